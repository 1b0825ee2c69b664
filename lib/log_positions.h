// Where the log plug-ins stand in the files they follow, kept across
// restarts of the agent.  A file is known by its identity (device and
// inode, or volume and file index) and a fingerprint of its first bytes,
// since identities are reused: a file whose fingerprint differs from its
// entry is another file.  One state file per plug-in holds the positions
// of all its logs.
#ifndef QX_LOG_POSITIONS_H
#define QX_LOG_POSITIONS_H

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "file_follow.h"
#include "state_file.h"

namespace qx {

// Bytes of a file's beginning that make its fingerprint.
constexpr uint32_t kFingerprintBytes = 1024;

struct Fingerprint {
    uint32_t length = 0; // bytes hashed: up to kFingerprintBytes, fewer while the file is shorter
    uint32_t crc = 0;    // CRC-32 of those bytes
    bool operator==(const Fingerprint&) const = default;
};

// The fingerprint of the open file fd: its first min(size, 1024) bytes.
// 0, or the errno of a failed seek or read.  Moves the file position.
int take_fingerprint(int fd, Fingerprint& out);
// Whether the first fp.length bytes of fd still hash to fp.crc (a file now
// shorter does not match).  0 and the answer in match, or the errno.
int fingerprint_matches(int fd, const Fingerprint& fp, bool& match);

// One file of a log: a file followed at the log's path now or before, or a
// rotated file found beside it.
struct FileEntry {
    FileIdentity identity{};
    Fingerprint fingerprint;
    uint64_t offset = 0; // bytes handled; a partial line counts as not read
    uint64_t size = 0;   // the size found at the last check
    int64_t seen = 0;    // when the file was last found (seconds since the epoch)
    bool operator==(const FileEntry&) const = default;
};

// Entries not found for this long are dropped.
constexpr int64_t kForgetAfterSeconds = 24 * 60 * 60;

struct LogPositions {
    int64_t last_pass_ns = 0;  // start of the last whole pass (wall clock)
    FileIdentity current{};    // the file followed at the path
    std::vector<FileEntry> files;

    FileEntry* find(const FileIdentity& id);
    // The entry of id, made (zeroed, with its identity) when missing.
    FileEntry& entry(const FileIdentity& id);
    void forget(const FileIdentity& id);
    // Drops the entries not seen since now - kForgetAfterSeconds.
    void drop_gone(int64_t now_s);
    bool operator==(const LogPositions&) const = default;
};

// The positions of every log of one plug-in, by the log's path.
struct PositionsStore {
    std::map<std::string, LogPositions> logs;

    // The state file's payload: one "log" line per log, followed by one
    // "file" line per entry.
    std::string serialize() const;
    // Reads a payload written by serialize: "" on success, else what is
    // wrong with it (out is then left empty).
    static std::string parse(std::string_view payload, PositionsStore& out);
    bool operator==(const PositionsStore&) const = default;
};

constexpr std::string_view kPositionsKind = "positions";
constexpr uint32_t kPositionsVersion = 1;

// Reads the plug-in's positions from the state file at path.  For every
// outcome but ok, why says what happened; a payload that cannot be parsed is
// set aside like a corrupt file.
StateRead load_positions(const std::string& path, PositionsStore& out, std::string& why);
// Writes the positions whole; false and why on failure.
bool save_positions(const std::string& path, const PositionsStore& store, std::string& why);

} // namespace qx

#endif
