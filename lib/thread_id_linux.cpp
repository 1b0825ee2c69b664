/*
 * Returns the kernel's id of the calling thread through the gettid system call.
 */
#include <sys/syscall.h>
#include <unistd.h>

#include "thread_id.h"

namespace qx {

uint64_t current_thread_id()
{
    return static_cast<uint64_t>(syscall(SYS_gettid));
}

} // namespace qx
