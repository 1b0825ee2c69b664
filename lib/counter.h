// 32-bit counters of the plug-ins' records that the poll thread writes and a
// method call reads without a lock: every access is a relaxed atomic one.
#ifndef QX_COUNTER_H
#define QX_COUNTER_H

#include <atomic>
#include <cstdint>

namespace qx {

inline uint32_t counter_load(uint32_t& c)
{
    return std::atomic_ref<uint32_t>(c).load(std::memory_order_relaxed);
}

inline void counter_store(uint32_t& c, uint32_t v)
{
    std::atomic_ref<uint32_t>(c).store(v, std::memory_order_relaxed);
}

inline void counter_increment(uint32_t& c)
{
    std::atomic_ref<uint32_t>(c).fetch_add(1, std::memory_order_relaxed);
}

} // namespace qx

#endif
