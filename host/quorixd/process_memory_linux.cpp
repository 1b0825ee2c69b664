/*
 * Reads resident memory from /proc/self/statm, whose second field counts pages, and multiplies it
 * by the page size.
 */
#include <unistd.h>

#include <cstdio>

#include "process_memory.h"

namespace quorixd {

uint64_t resident_bytes()
{
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr)
        return 0;
    unsigned long long size = 0, resident = 0;
    const bool read = std::fscanf(f, "%llu %llu", &size, &resident) == 2;
    std::fclose(f);
    const long page = sysconf(_SC_PAGESIZE);
    // An unreadable file or page size gives 0, meaning unknown.
    return read && page > 0 ? resident * static_cast<uint64_t>(page) : 0;
}

} // namespace quorixd
