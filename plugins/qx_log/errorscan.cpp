#include "errorscan.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "byte_search.h"
#include "file_status.h"

namespace qxlog {

namespace {

// Bytes read at once: whole chunks, so that chunks stay aligned to start.
constexpr size_t kReadBlock = 8 * kScanChunk;
// Bytes kept from one read to the next so that an occurrence across a chunk
// boundary can be found; enough for any needle a directive line can hold.
constexpr size_t kCarryMax = 256;

void report_hit(const char* hit, const char* chunk_end, HitFn fn, void* ctx)
{
    const char* newline = static_cast<const char*>(std::memchr(hit, '\n', static_cast<size_t>(chunk_end - hit)));
    const char* end = newline != nullptr ? newline : std::min(chunk_end, hit + kHitCut);
    size_t length = std::min(static_cast<size_t>(end - hit), kHitTextMax);
    if (const void* nul = std::memchr(hit, '\0', length))
        length = static_cast<size_t>(static_cast<const char*>(nul) - hit);
    fn(hit, length, ctx);
}

// Fills up to want bytes unless the file ends first; the count read.
size_t read_block(int fd, char* buf, size_t want)
{
    size_t got = 0;
    while (got < want) {
        long n = qx::read_some(fd, buf + got, static_cast<unsigned>(want - got));
        if (n <= 0)
            break; // the end, or a failed read, which ends the scan like the end
        got += static_cast<size_t>(n);
    }
    return got;
}

// Reads the up to overlap bytes before start into the room before data and
// leaves the file at start; 0 when there are none or they cannot be read.
size_t load_carry(int fd, uint64_t start, size_t overlap, char* data)
{
    const size_t back = static_cast<size_t>(std::min<uint64_t>(overlap, start));
    if (back == 0 || qx::seek_to(fd, start - back) != 0)
        return 0;
    return read_block(fd, data - back, back) == back ? back : 0;
}

} // namespace

int scan_for_text(int fd, uint64_t start, uint64_t end, std::string_view needle, HitFn hit, void* ctx,
                  const qx::StopSignal* stop, uint64_t* done)
{
    if (needle.empty() || end <= start)
        return 0;
    const size_t overlap = std::min(needle.size() - 1, kCarryMax);
    char buf[kCarryMax + kReadBlock];
    char* const data = buf + kCarryMax;
    // bytes before data that belong to the previous read: at the start, the
    // bytes before the range, so that an occurrence written half before it
    // (and not found by the scan that ended there) is found now
    size_t carried = load_carry(fd, start, overlap, data);
    if (carried == 0) {
        if (int rc = qx::seek_to(fd, start); rc != 0)
            return rc;
    }
    for (uint64_t pos = start; pos < end;) {
        if (stop != nullptr && stop->requested()) {
            if (done != nullptr)
                *done = pos;
            return ECANCELED;
        }
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kReadBlock, end - pos));
        const size_t n = read_block(fd, data, want);
        for (size_t off = 0; off < n; off += kScanChunk) {
            const char* chunk_end = data + std::min(off + kScanChunk, n);
            const size_t back = std::min(overlap, off + carried);
            if (const char* h = qx::find_bytes(data + off - back, chunk_end, needle))
                report_hit(h, chunk_end, hit, ctx);
        }
        carried = std::min(overlap, carried + n);
        std::memmove(data - carried, data + n - carried, carried);
        pos += n;
        if (n < want)
            break;
    }
    return 0;
}

} // namespace qxlog
