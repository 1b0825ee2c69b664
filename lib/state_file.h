// State that outlives the agent: small files in the agent's state folder
// ("var" under QUORIX_HOME, the installed state folder otherwise), each
// written whole to a temporary file, flushed and renamed over the old one,
// so a reader finds the old contents or the new ones, never a mix.
//
// A file starts with one header line, "QXSTATE <kind> <version> <length>
// <crc32>\n", followed by exactly <length> bytes of payload whose CRC-32 is
// <crc32> (hexadecimal).  The payload's own layout belongs to its writer.  A
// file whose header, kind, version, length or checksum does not match is set
// aside (renamed to "<name>.bad") so that it is neither read again nor lost
// for a post-mortem.
#ifndef QX_STATE_FILE_H
#define QX_STATE_FILE_H

#include <cstdint>
#include <string>
#include <string_view>

namespace qx {

// CRC-32 (IEEE 802.3, as zlib computes it) of data, continuing from crc.
uint32_t crc32(std::string_view data, uint32_t crc = 0);

// The full path of name in the agent's state folder, creating the folder
// when missing; "" (and why) when there is no folder to write in.
std::string state_path(std::string_view name, std::string* why = nullptr);

enum class StateRead {
    missing,   // no file: a first start
    ok,        // payload holds what was written
    set_aside, // corrupt, another kind or another version: renamed to .bad
    failed,    // could not be read (permissions, I/O): left where it is
};

// Reads the state file at path, written as kind at version.  For every
// outcome but ok, why says what happened (with the system's error text).
StateRead read_state_file(const std::string& path, std::string_view kind, uint32_t version, std::string& payload,
                          std::string& why);

// The check read_state_file makes of a file's contents: "" and the payload
// in payload when header and payload match, else what is wrong.
std::string check_state_contents(std::string_view contents, std::string_view kind, uint32_t version,
                                 std::string_view& payload);

// Writes payload as the whole new contents of path: a temporary file beside
// it, flushed to the disk, then renamed over path.  false and why on
// failure, with path's old contents untouched.
bool write_state_file(const std::string& path, std::string_view kind, uint32_t version, std::string_view payload,
                      std::string& why);

// The platform half: whole-file replacement and folders.
namespace state_fs {
// Writes data to tmp, flushes it to the disk and renames it over path; on
// failure removes tmp and returns the errno.
int replace_file(const std::string& tmp, const std::string& path, std::string_view data);
// Makes the folder (one level) when missing; 0 or the errno.
int make_folder(const std::string& path);
// Renames from over to; 0 or the errno.
int rename_over(const std::string& from, const std::string& to);
// Reads the whole file, up to max bytes (EFBIG beyond); 0, ENOENT when it
// does not exist, or the errno.
int read_whole(const std::string& path, size_t max, std::string& out);
} // namespace state_fs

} // namespace qx

#endif
