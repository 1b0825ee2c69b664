#include <algorithm>
#include <functional>

#include "byte_search.h"

namespace qx {

// The Windows runtime has no memmem: a Boyer-Moore-Horspool search, whose
// skip table for bytes lives on the stack.
const char* find_bytes(const char* from, const char* to, std::string_view needle)
{
    const char* hit = std::search(from, to, std::boyer_moore_horspool_searcher(needle.begin(), needle.end()));
    return hit != to ? hit : nullptr;
}

// Never here: GCC for 64-bit Windows does not align the stack to 32 bytes,
// so code with 32-byte vectors may spill them to misaligned slots (GCC bug
// 54412).  The 16-byte comparisons serve.
bool wide_compares()
{
    return false;
}

} // namespace qx
