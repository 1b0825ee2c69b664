/* Log growth measurement shared by the two log plug-ins: the remembered
 * size (and file identity) with its resets, the growth since the previous
 * check, the first-growth marker, and sizes scaled for display.  Each plug-in supplies its own growth
 * step (parse_log_growth).  Sizes and growth are 64-bit throughout, so files
 * of 4 GiB and more, and growth of more than 4 GiB between two checks, are
 * measured exactly. */
#ifndef QX_LOGGROWTH_H
#define QX_LOGGROWTH_H

#include <stdint.h>

#define LOGFLAG_WARNMISSING 0x1
#define LOGFLAG_REPORTSIZE 0x10
#define LOGFLAG_REPORTMODIFY 0x20
#define LOGFLAG_FIRSTGROWTH 0x10000000

#ifdef __cplusplus
extern "C" {
#endif

/* Units by scale: "B", "KB", "MB", "GB", "TB", "PB", "EB", then null. */
extern const char* const SizeString[8];

/* Divides *sizep by 1024 while it exceeds 1024; returns the number of
 * divisions (the index into SizeString).  Null gives 0. */
int size_to_scale(uint64_t* sizep);

#ifdef __cplusplus
}

namespace qxlog {

// Growth since the previous check of a log whose status query succeeded
// with size bytes.  The first check after start (LOGFLAG_FIRSTGROWTH set)
// passes over what the file holds then, whatever its size: it clears the
// marker and gives no growth.  After that, a file smaller than before was
// truncated or replaced: its whole content counts as new.
template <class Log>
uint64_t measure_growth(Log& ld, uint64_t size)
{
    if (ld.flags & LOGFLAG_FIRSTGROWTH) {
        ld.flags &= ~static_cast<uint32_t>(LOGFLAG_FIRSTGROWTH);
        ld.lastsize = size;
        return 0;
    }
    if (size < ld.lastsize)
        ld.lastsize = 0;
    return size - ld.lastsize;
}

// The log's status query failed: when the file is back, its whole content
// counts as growth and is scanned from the start.
template <class Log>
void forget_file(Log& ld)
{
    ld.lastsize = 0;
    ld.flags &= ~static_cast<uint32_t>(LOGFLAG_FIRSTGROWTH);
    if constexpr (requires { ld.lastindex; }) {
        ld.lastdevice = 0;
        ld.lastindex = 0;
    }
}

} // namespace qxlog

#endif

#endif
