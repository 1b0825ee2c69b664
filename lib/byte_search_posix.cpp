/*
 * Finds byte strings with the C library's memmem and tests once whether the CPU offers AVX2.
 */
#include <string.h>

#include "byte_search.h"

namespace qx {

const char* find_bytes(const char* from, const char* to, std::string_view needle)
{
    return static_cast<const char*>(memmem(from, static_cast<size_t>(to - from), needle.data(), needle.size()));
}

bool wide_compares()
{
    // Computed once, on the first call.
    static const bool ok = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return ok;
}

} // namespace qx
