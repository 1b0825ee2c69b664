// The agent's own resident memory, from the platform.
#ifndef QUORIXD_PROCESS_MEMORY_H
#define QUORIXD_PROCESS_MEMORY_H

#include <cstdint>

namespace quorixd {

// Bytes of this process in physical memory; 0 when unknown.
uint64_t resident_bytes();

} // namespace quorixd

#endif
