// Follows one log path line by line so that no line is lost and none is
// handed over twice: through rename rotations (the old file is read to its
// end, then every file rotated in between, oldest first, then the new one),
// copy-and-truncate (the copy is read from where the old file stood, then
// the file from its new beginning), files switched in and back, partial
// lines (held until their newline comes) and restarts (positions kept by
// identity and fingerprint, see log_positions.h).
//
// A pass reads blocks and hands the whole lines of each block to a line
// consumer, which reports how much it handled: a stop signal ends the pass
// after the last line handled, and the position kept is that line's end.
#ifndef QX_LOG_FOLLOWER_H
#define QX_LOG_FOLLOWER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "log_files.h"
#include "log_positions.h"
#include "stop_signal.h"

namespace qx {

// The size of the first line of [data, data + size): up to and with its
// newline when one comes within max bytes, else max bytes (a piece of a
// longer line), else all of it (a partial line handed alone).
size_t first_line_size(const char* data, size_t size, size_t max);

class LineConsumer {
public:
    // Handles the lines of [data, data + size), cut with first_line_size.
    // Returns the bytes handled: size, or fewer (whole lines) to end the
    // pass there, when the stop signal came.
    virtual size_t consume(const char* data, size_t size) = 0;

protected:
    ~LineConsumer() = default;
};

// Whether name is one of the log's rotated files: the log's own name, a
// '.', '-' or '_' and a digit (app.log.1, app.log-20240101) or, when glob
// is not empty, a name that matches it ('*' any run, '?' one character).  Compressed files (.gz,
// .bz2, .xz, .zst, .lz4, .Z, .zip) are never read.
bool is_rotated_name(const std::string& name, const std::string& log_name, const std::string& glob);
// The path of the rotated file of the log at log_path (found by
// is_rotated_name in the log's folder) whose identity is id; "" when none.
std::string find_rotated_file(const std::string& log_path, const FileIdentity& id, const std::string& glob = "");
// '*' and '?' matching of the whole text.
bool glob_matches(const char* glob, const char* text);

// How a file found at a log's path relates to what the log's positions
// know.
enum class Resume {
    known,      // an entry with its identity and fingerprint: go on from the entry
    rewritten,  // the followed file, its beginning changed: read it from its start
    new_file,   // made after the previous pass: read it from its start
    older_file, // made before the previous pass and never followed: start at its end
};
// Classifies the file with identity id and facts, open as fd (-1 when it
// cannot be read: its fingerprint is then taken as unchanged).  An entry
// whose fingerprint no longer matches (a reused identity) is dropped.
Resume resume_point(LogPositions& pos, int fd, const FileIdentity& id, const FileFacts& facts);

class LogFollower {
public:
    using Note = std::function<void(const std::string&)>;

    // max_line: the longest line handed over whole; longer ones come in
    // pieces of max_line bytes.
    LogFollower(std::string path, size_t max_line);
    ~LogFollower();
    LogFollower(const LogFollower&) = delete;
    LogFollower& operator=(const LogFollower&) = delete;

    // Keeps the positions in p (owned by the caller, outliving this) from
    // now on instead of in the follower's own record.
    void attach(LogPositions& p) { pos_ = &p; }
    LogPositions& positions() { return *pos_; }
    void set_rotated_glob(std::string glob) { glob_ = std::move(glob); }
    // How long a partial line waits for its newline before it is handed
    // alone (default 5 s).
    void set_partial_wait_ms(int64_t ms) { partial_wait_ms_ = ms; }
    // Where the follower's log lines go (an older file switched in, a
    // rotated file that cannot be read).
    void set_note(Note note) { note_ = std::move(note); }

    // Opens the file at the path: it continues from its position when the
    // positions know it (same identity and fingerprint), else it starts at
    // its end (the first time the path is watched) or by the rules of a
    // file that appeared at the path (see pass).  0 or the errno.
    int open();
    void close();
    bool is_open() const { return fd_ >= 0; }

    enum class Outcome {
        same,     // the same file was followed on
        reopened, // the file at the path was replaced and the new one followed
        stopped,  // the consumer ended the pass (stop signal)
    };
    // One pass: every line appended since the previous pass, in every file
    // of the log (see the top of this file).  A new file at the path is read
    // from its beginning when it was made after the previous pass, and from
    // the size it had when found otherwise (logged).  Opens the follower
    // when closed.  0 and the outcome, or the errno of a failure to open the
    // file at the path (the old one then stays followed).
    int pass(LineConsumer& consumer, Outcome& outcome);
    // Reads the followed file on from its position, without looking at the
    // path or at rotated files.
    Outcome read_on(LineConsumer& consumer);

    // The followed file's position (bytes handled) and identity.
    uint64_t offset() const;
    FileIdentity identity() const { return pos_->current; }
    int fd() const { return fd_; }

private:
    struct Candidate;
    FileEntry& current_entry() { return pos_->entry(pos_->current); }
    int open_file(const FileFacts* facts);
    uint64_t start_offset(int fd, const FileIdentity& id, const FileFacts& facts, uint64_t size);
    bool truncated();
    bool restart_truncated(LineConsumer& consumer, const FileIdentity& at_path, bool& stopped);
    Outcome read_followed(LineConsumer& consumer);
    Outcome read_file(int fd, FileEntry& e, LineConsumer& consumer, bool final);
    void lengthen_fingerprint(FileEntry& e);
    bool partial_due(const FileEntry& e, size_t held);
    bool read_siblings(LineConsumer& consumer, const FileIdentity& at_path, const FileEntry* copy_of, bool& stopped);
    void record_siblings_as_read();
    bool copies_followed(int fd, const Fingerprint& head);
    bool still_copies_followed(const std::string& full, FileEntry& e, uint64_t size);
    bool consider_sibling(const std::string& full, const FileFacts& f, const FileEntry* copy_of, Candidate& c);
    bool read_candidate(Candidate& c, LineConsumer& consumer, bool& stopped);
    void note(const std::string& text) const;
    void note_unreadable(const std::string& path, const FileIdentity& id, int rc);
    void readable(const FileIdentity& id);

    std::string path_, dir_, name_, glob_;
    size_t max_line_;
    size_t cap_;
    std::unique_ptr<char[]> buf_;
    int fd_ = -1;
    LogPositions own_;
    LogPositions* pos_ = &own_;
    int64_t partial_wait_ms_ = 5000;
    FileIdentity partial_id_{};
    uint64_t partial_offset_ = UINT64_MAX;
    int64_t partial_since_ms_ = 0;
    Note note_;
    std::vector<FileIdentity> unreadable_; // rotated files logged as unreadable
};

} // namespace qx

#endif
