// Append-only segment files: framing, scanning and the folder of segments.
#include "state_segments.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "state_file.h"

namespace qx {

namespace {

// The first four bytes of every segment head; scan_head reports not_segment when they differ.
constexpr std::string_view kSegmentMagic = "QXSG";
constexpr std::string_view kSegmentSuffix = ".qxseg";
// Segment file names are exactly this many zero-padded decimal digits, followed by the suffix.
constexpr int kNumberDigits = 20;
// Larger than any segment this code writes (a segment plus one batch).
constexpr size_t kSegmentFileMax = size_t{1} << 30;

// Reads the four bytes at at as a little-endian number: bytes 05 00 00 00 give 5. Callers ensure
// that at + 4 lies within bytes.
uint32_t get_u32(std::string_view bytes, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
    return v;
}

// Writes v in the little-endian order that get_u32 reads.
void put_u32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string at_byte(size_t offset)
{
    return " at byte " + std::to_string(offset);
}

SegmentScan scan_head(std::string_view contents)
{
    SegmentScan scan;
    if (contents.size() < kSegmentHeadSize) {
        // A head cut short is a segment whose first write did not finish,
        // unless what is there already differs from a head.
        const bool head_prefix = segment_head().compare(0, contents.size(), contents) == 0;
        scan.fault = head_prefix ? SegmentFault::cut_tail : SegmentFault::not_segment;
        scan.why = head_prefix ? "the head is cut short" : "not a segment file";
        return scan;
    }
    if (contents.substr(0, 4) != kSegmentMagic) {
        scan.fault = SegmentFault::not_segment;
        scan.why = "not a segment file";
    } else if (const uint32_t version = get_u32(contents, 4); version != kSegmentVersion) {
        scan.fault = SegmentFault::other_version;
        scan.why = "version " + std::to_string(version) + ", not " + std::to_string(kSegmentVersion);
    } else {
        // On a fault here good_length stays 0; it moves past the head only when both magic and
        // version match.
        scan.good_length = kSegmentHeadSize;
    }
    return scan;
}

// The segment number of a file name "<20 digits>.qxseg", 0 when it is not one.
uint64_t segment_number(std::string_view name)
{
    // Anything else gives 0, which open skips; append numbers segments from 1, so 0 never names
    // one of them.
    if (name.size() != kNumberDigits + kSegmentSuffix.size() || name.substr(kNumberDigits) != kSegmentSuffix)
        return 0;
    uint64_t n = 0;
    const char* end = name.data() + kNumberDigits;
    auto [ptr, ec] = std::from_chars(name.data(), end, n);
    return ec == std::errc() && ptr == end ? n : 0;
}

} // namespace

std::string segment_head()
{
    std::string head(kSegmentMagic);
    put_u32(head, kSegmentVersion);
    return head;
}

void frame_segment_record(std::string& out, std::string_view payload)
{
    put_u32(out, static_cast<uint32_t>(payload.size()));
    put_u32(out, crc32(payload));
    out.append(payload);
}

SegmentScan scan_segment(std::string_view contents)
{
    SegmentScan scan = scan_head(contents);
    if (scan.fault != SegmentFault::none)
        return scan;
    // Walks the file frame by frame; each good record advances good_length, so on a fault it marks
    // the end of the last good record. E.g. after the 8-byte head, a 5-byte record ends at 8 + 8 +
    // 5 = 21.
    size_t at = kSegmentHeadSize;
    while (at < contents.size()) {
        const size_t left = contents.size() - at;
        if (left < kSegmentFrameSize) {
            scan.fault = SegmentFault::cut_tail;
            scan.why = "a record's frame is cut short" + at_byte(at);
            break;
        }
        const uint32_t length = get_u32(contents, at), crc = get_u32(contents, at + 4);
        // A length over kSegmentRecordMax is damage even when enough bytes follow, so it is
        // checked before the cut-short test.
        if (length > kSegmentRecordMax) {
            scan.fault = SegmentFault::bad_record;
            scan.why = "a record length of " + std::to_string(length) + at_byte(at);
            break;
        }
        // left is at least kSegmentFrameSize here, so the subtraction cannot wrap.
        if (left - kSegmentFrameSize < length) {
            scan.fault = SegmentFault::cut_tail;
            scan.why = "a record is cut short" + at_byte(at);
            break;
        }
        const std::string_view payload = contents.substr(at + kSegmentFrameSize, length);
        if (crc32(payload) != crc) {
            scan.fault = SegmentFault::bad_record;
            scan.why = "a record's checksum does not match" + at_byte(at);
            break;
        }
        scan.records.push_back(payload);
        at += kSegmentFrameSize + length;
        scan.good_length = at;
    }
    return scan;
}

SegmentFolder::SegmentFolder(std::string folder, size_t segment_bytes, LogFn log)
    : folder_(std::move(folder)), segment_bytes_(segment_bytes), log_(std::move(log))
{
    // Trailing separators are trimmed so path_of never doubles the slash; a lone "/" stays as it
    // is.
    while (folder_.size() > 1 && (folder_.back() == '/' || folder_.back() == '\\'))
        folder_.pop_back();
}

SegmentFolder::~SegmentFolder()
{
    if (lock_ != -1)
        segment_fs::unlock_file(lock_);
}

std::string SegmentFolder::path_of(uint64_t segment) const
{
    char name[kNumberDigits + 1];
    // Zero-padded to 20 digits, enough for any 64-bit number, so segment 7 becomes
    // "00000000000000000007.qxseg".
    std::snprintf(name, sizeof name, "%020llu", static_cast<unsigned long long>(segment));
    return folder_ + "/" + name + std::string(kSegmentSuffix);
}

bool SegmentFolder::open(std::vector<Loaded>& out)
{
    // open can be called again: the list of segments is rebuilt each time, and a lock already held
    // is kept rather than taken twice.
    segments_.clear();
    std::vector<std::string> names;
    int err = state_fs::make_folder(folder_);
    if (err == 0 && lock_ == -1)
        lock_ = segment_fs::lock_file(folder_ + "/lock", err);
    if (err == EWOULDBLOCK) {
        log_(folder_ + ": in use by another process");
        return false;
    }
    if (err == 0)
        err = segment_fs::list_folder(folder_, names);
    if (err != 0) {
        log_(folder_ + ": " + std::strerror(err));
        return false;
    }
    std::vector<uint64_t> numbers;
    for (const std::string& name : names) {
        if (const uint64_t n = segment_number(name); n != 0)
            numbers.push_back(n);
    }
    std::sort(numbers.begin(), numbers.end());
    // Only the newest segment is passed as last, because only that one is written to next and may
    // be cut.
    for (size_t i = 0; i < numbers.size(); ++i)
        load_one(numbers[i], i + 1 == numbers.size(), out);
    return true;
}

void SegmentFolder::load_one(uint64_t segment, bool last, std::vector<Loaded>& out)
{
    const std::string path = path_of(segment);
    std::string contents;
    const int err = state_fs::read_whole(path, kSegmentFileMax, contents);
    SegmentScan scan;
    if (err == 0) {
        scan = scan_segment(contents);
    } else {
        scan.fault = SegmentFault::not_segment;
        scan.why = err == EFBIG ? "larger than any segment" : std::strerror(err);
    }
    if (scan.fault == SegmentFault::not_segment || scan.fault == SegmentFault::other_version) {
        // A file that vanished between listing and reading is not renamed; either way the segment
        // is left out of segments_ and none of its records are loaded.
        const int moved = err == ENOENT ? err : state_fs::rename_over(path, path + ".bad");
        log_(path + ": " + scan.why +
             (moved == 0 ? "; set aside as " + path + ".bad" : std::string("; cannot set it aside: ") + std::strerror(moved)));
        return;
    }
    for (std::string_view record : scan.records)
        out.push_back(Loaded{segment, std::string(record)});
    // bytes starts as the whole file's size, so a damaged segment that is not the last counts at
    // its full size.
    uint64_t bytes = contents.size();
    if (scan.fault != SegmentFault::none) {
        std::string fate = "; the records after it are skipped";
        // The segment written to next must end at a good record; one that
        // cannot be cut counts as full, so the next batch starts another.
        if (last) {
            const int cut = segment_fs::cut_file(path, scan.good_length);
            fate = cut == 0 ? "; cut at the last good record" : "; cannot cut it: " + std::string(std::strerror(cut));
            // A failed cut counts the segment at the larger of its size and segment_bytes_, which
            // the check in append then treats as full.
            bytes = cut == 0 ? scan.good_length : std::max<uint64_t>(bytes, segment_bytes_);
        }
        log_(path + ": " + scan.why + ", " + std::to_string(scan.records.size()) + " good records before it" + fate);
    }
    segments_.push_back(Segment{segment, bytes});
}

uint64_t SegmentFolder::append(const std::vector<std::string>& payloads, std::string& why)
{
    // A new segment takes the next number, or 1 when there is none; because its bytes start at 0,
    // the batch below begins with the head.
    if (segments_.empty() || segments_.back().bytes >= segment_bytes_)
        segments_.push_back(Segment{segments_.empty() ? 1 : segments_.back().number + 1, 0});
    Segment& current = segments_.back();
    std::string batch = current.bytes == 0 ? segment_head() : std::string();
    for (const std::string& payload : payloads)
        frame_segment_record(batch, payload);
    const std::string path = path_of(current.number);
    if (const int err = segment_fs::append_flushed(path, batch); err != 0) {
        why = path + ": " + std::strerror(err);
        // On failure current.bytes is left as it was.
        return 0;
    }
    current.bytes += batch.size();
    return current.number;
}

bool SegmentFolder::remove_before(uint64_t first_live, std::string& why)
{
    // size() > 1 keeps the last segment, the one written to, whatever its number.
    while (segments_.size() > 1 && segments_.front().number < first_live) {
        const std::string path = path_of(segments_.front().number);
        if (const int err = segment_fs::remove_file(path); err != 0) {
            why = path + ": " + std::strerror(err);
            return false;
        }
        segments_.erase(segments_.begin());
    }
    return true;
}

bool SegmentFolder::remove_all(std::string& why)
{
    // UINT64_MAX makes every segment but the last eligible for removal.
    if (!remove_before(UINT64_MAX, why))
        return false;
    if (segments_.empty())
        return true;
    // The last entry stays, with the next number and 0 bytes, so the next append writes a fresh
    // head into a new file.
    const Segment last = segments_.back();
    if (const int err = segment_fs::remove_file(path_of(last.number)); err != 0) {
        why = path_of(last.number) + ": " + std::strerror(err);
        return false;
    }
    // Numbers go on rising, so an old file left behind is never taken for a new one.
    segments_.back() = Segment{last.number + 1, 0};
    return true;
}

bool SegmentFolder::has_before(uint64_t first_live) const
{
    // Mirrors the loop condition of remove_before.
    return segments_.size() > 1 && segments_.front().number < first_live;
}

uint64_t SegmentFolder::bytes() const
{
    // Sums the counted sizes; for a last segment that could not be cut, this is the larger of its
    // file size and segment_bytes_.
    uint64_t total = 0;
    for (const Segment& s : segments_)
        total += s.bytes;
    return total;
}

} // namespace qx
