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

} // namespace qx
