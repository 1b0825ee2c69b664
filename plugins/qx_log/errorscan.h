// The error-text scan of the bytes a log gained.
#ifndef QX_LOG_ERRORSCAN_H
#define QX_LOG_ERRORSCAN_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "stop_signal.h"

namespace qxlog {

constexpr size_t kScanChunk = 8192;
constexpr size_t kHitCut = 128;    // a hit without a newline after it in its chunk
constexpr size_t kHitTextMax = 255; // what a 256-byte event text holds

using HitFn = void (*)(const char* text, size_t length, void* ctx);

// Scans the bytes [start, end) of the open file fd (end: UINT64_MAX for "to
// the end of the file") in chunks of 8192 bytes counted from start, and
// calls hit once per chunk that holds needle: the text runs from the first
// occurrence to the next newline in the chunk, or at most 128 bytes when
// none follows, cut at 255 bytes and at a NUL.  An occurrence that straddles
// two chunks counts for the chunk it ends in, so each is found exactly once.
// Returns 0, the errno of a failed seek, or ECANCELED when stop (may be
// null) was requested: it is asked between blocks of 64 KiB, and done (may
// be null) then says where the scanned whole chunks end, so that a later
// scan can go on from there.
int scan_for_text(int fd, uint64_t start, uint64_t end, std::string_view needle, HitFn hit, void* ctx,
                  const qx::StopSignal* stop = nullptr, uint64_t* done = nullptr);

} // namespace qxlog

#endif
