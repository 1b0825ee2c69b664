/*
 * Scales byte counts for display by powers of 1024.
 */
#include "loggrowth.h"

extern "C" {

const char* const SizeString[8] = {"B", "KB", "MB", "GB", "TB", "PB", "EB", nullptr};

int size_to_scale(uint64_t* sizep)
{
    if (sizep == nullptr)
        return 0;
    uint64_t value = *sizep;
    int scale = 0;
    // The loop stops at 1024 or less: 1048576 gives 1024 with scale 1, shown as 1024KB.
    while (value > 1024) {
        value >>= 10;
        ++scale;
    }
    *sizep = value;
    return scale <= 6 ? scale : 0;
}

} // extern "C"
