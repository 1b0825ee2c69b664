// Append-only segment files in the agent's state folder: the half of the
// state facility for queues, beside the small files of state_file.h.
//
// A segment starts with an 8-byte head, "QXSG" and the format's version
// (32-bit, little-endian), followed by records, each framed as its payload's
// length and the payload's CRC-32 (32-bit little-endian each), then the
// payload.  A writer appends whole batches and flushes them; a reader takes
// the records up to the first one that is cut short or does not match its
// checksum, so a crash in the middle of a write costs at most the batch in
// flight, and a damaged file costs what follows the damage.
#ifndef QX_STATE_SEGMENTS_H
#define QX_STATE_SEGMENTS_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

constexpr uint32_t kSegmentVersion = 1;
constexpr size_t kSegmentHeadSize = 8;
constexpr size_t kSegmentFrameSize = 8; // length and CRC-32 before each payload
// No record is larger; a length beyond it is damage, not a record.
constexpr uint32_t kSegmentRecordMax = 1u << 20;

enum class SegmentFault {
    none,          // every byte belongs to a good record
    cut_tail,      // the last record (or the head) is incomplete: a write cut short
    bad_record,    // a record's length or checksum is wrong
    other_version, // a segment of another version of the format
    not_segment,   // not a segment file at all
};

struct SegmentScan {
    std::vector<std::string_view> records; // the good records, in order (views into the contents)
    size_t good_length = 0;                // the head and the good records
    SegmentFault fault = SegmentFault::none;
    std::string why; // what is wrong and where, "" when nothing
};

// Reads the records of a segment's contents.
SegmentScan scan_segment(std::string_view contents);
// The head a new segment starts with.
std::string segment_head();
// Appends one framed record to out.
void frame_segment_record(std::string& out, std::string_view payload);

// A queue of records kept in numbered segment files of one folder.  Not
// thread-safe: one thread owns it.
class SegmentFolder {
public:
    using LogFn = std::function<void(const std::string&)>;
    struct Loaded {
        uint64_t segment;
        std::string payload;
    };

    // folder is created when missing; segments grow to about segment_bytes.
    SegmentFolder(std::string folder, size_t segment_bytes, LogFn log);
    ~SegmentFolder();
    SegmentFolder(const SegmentFolder&) = delete;
    SegmentFolder& operator=(const SegmentFolder&) = delete;
    // Takes the folder for this process alone (two writers would mix their
    // records) and reads every segment, oldest first, into out; segments
    // that are damaged are logged, the last is cut at its last good record,
    // and one that is not a segment of this version is set aside as
    // "<name>.bad".  false (with a log line) when the folder cannot be used:
    // it cannot be made or read, or another process holds it.
    bool open(std::vector<Loaded>& out);
    // Appends the records as one batch, flushed to the disk before it
    // returns; the number of the segment that holds them, 0 on failure (with
    // why).  A new segment is started when the current one is full.
    uint64_t append(const std::vector<std::string>& payloads, std::string& why);
    // Removes the segments numbered below first_live, except the one written
    // to.  false with why when one cannot be removed.
    bool remove_before(uint64_t first_live, std::string& why);
    // Removes every segment, the one written to too (the next batch starts
    // a new one).  false with why when one cannot be removed.
    bool remove_all(std::string& why);
    // Whether remove_before(first_live) has a segment to remove.
    bool has_before(uint64_t first_live) const;
    // The number of the oldest segment kept (the one written to when it is
    // the only one; 0 before the first).
    uint64_t oldest() const { return segments_.empty() ? 0 : segments_.front().number; }
    // The bytes the segment files hold.
    uint64_t bytes() const;

private:
    std::string path_of(uint64_t segment) const;
    void load_one(uint64_t segment, bool last, std::vector<Loaded>& out);

    std::string folder_;
    size_t segment_bytes_;
    LogFn log_;
    struct Segment {
        uint64_t number;
        uint64_t bytes;
    };
    std::vector<Segment> segments_; // oldest first; the last is written to
    intptr_t lock_ = -1;
};

// The platform half of the segment files.
namespace segment_fs {
// The names of the regular files in folder; 0 or the errno.
int list_folder(const std::string& folder, std::vector<std::string>& names);
// Appends data at the end of path (created when missing), flushed to the
// disk; on failure cuts the file back to its old length; 0 or the errno.
int append_flushed(const std::string& path, std::string_view data);
// Cuts path to length bytes, flushed; 0 or the errno.
int cut_file(const std::string& path, uint64_t length);
// Removes path; 0 (also when it was gone) or the errno.
int remove_file(const std::string& path);
// Holds the lock file path for this process alone: its handle, or -1 with
// the errno in err (EWOULDBLOCK when another process holds it).
intptr_t lock_file(const std::string& path, int& err);
void unlock_file(intptr_t lock);
} // namespace segment_fs

} // namespace qx

#endif
