/*
 * Takes resident bytes as the process working set; a failed query gives 0.
 */
#include <windows.h>
#include <psapi.h>

#include "process_memory.h"

namespace quorixd {

uint64_t resident_bytes()
{
    PROCESS_MEMORY_COUNTERS counters{};
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters))
        return 0;
    return counters.WorkingSetSize;
}

} // namespace quorixd
