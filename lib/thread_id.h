// The system's identifier of the calling thread, as logs show it.
#ifndef QX_THREAD_ID_H
#define QX_THREAD_ID_H

#include <cstdint>

namespace qx {

uint64_t current_thread_id();

} // namespace qx

#endif
