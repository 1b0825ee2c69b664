/* Log growth measurement shared by the two log plug-ins: the remembered
 * size with its resets, the growth since the previous check, the first-growth
 * marker, and sizes scaled for display.  Each plug-in supplies its own growth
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
// with size bytes.  A file smaller than before was truncated or replaced:
// its whole content counts as new.
template <class Log>
uint64_t measure_growth(Log& ld, uint64_t size)
{
    if (size < ld.lastsize)
        ld.lastsize = 0;
    return size - ld.lastsize;
}

// Whether the growth step runs for this growth.  The first growth of a log
// (the content present when watching began) is passed over once.
template <class Log>
bool growth_step_due(Log& ld, uint64_t growth)
{
    if (growth == 0)
        return false;
    if (ld.flags & LOGFLAG_FIRSTGROWTH) {
        ld.flags &= ~static_cast<uint32_t>(LOGFLAG_FIRSTGROWTH);
        return false;
    }
    return true;
}

} // namespace qxlog

#endif

#endif
