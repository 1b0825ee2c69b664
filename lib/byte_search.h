// Finding a byte string in a buffer, as fast as the platform allows.
#ifndef QX_BYTE_SEARCH_H
#define QX_BYTE_SEARCH_H

#include <cstddef>
#include <string_view>

namespace qx {

// The first occurrence of needle in [from, to), or null.
const char* find_bytes(const char* from, const char* to, std::string_view needle);

// Whether searches may compare thirty-two bytes at once (AVX2).
bool wide_compares();

} // namespace qx

#endif
