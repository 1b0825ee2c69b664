/*
 * Returns the calling thread's Windows thread identifier, widened to 64 bits.
 */
#include <windows.h>

#include "thread_id.h"

namespace qx {

uint64_t current_thread_id()
{
    return GetCurrentThreadId();
}

} // namespace qx
