// Numbers in network order (big-endian), as the wire frames carry them.
#ifndef QX_NETWORK_ORDER_H
#define QX_NETWORK_ORDER_H

#include <cstdint>

namespace qxhost {

// Most significant byte first: 0x01020304 is stored as 01 02 03 04.
inline void put_u32(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

inline uint32_t get_u32(const unsigned char* p)
{
    // Each byte is widened to uint32_t before the shift, so no int shift reaches the sign bit.
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

inline void put_u64(unsigned char* p, uint64_t v)
{
    // The high 32 bits are written first.
    put_u32(p, static_cast<uint32_t>(v >> 32));
    put_u32(p + 4, static_cast<uint32_t>(v));
}

inline uint64_t get_u64(const unsigned char* p)
{
    return uint64_t{get_u32(p)} << 32 | get_u32(p + 4);
}

} // namespace qxhost

#endif
