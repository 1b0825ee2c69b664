// Splitting a string into pieces at one separator character.
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "quorix/dorun.h"

namespace {

// The pieces of the calling thread's last split.
struct SplitResult {
    std::vector<std::string> pieces;
    std::vector<char*> items;
};

// Per thread: the array and strings handed out stay valid until the same thread calls strnsplit
// again.
thread_local SplitResult last_split;

} // namespace

extern "C" int strnsplit(const char* str, int len, char sep, char*** items, int* count)
{
    // *count is read as the most pieces wanted, then overwritten with the number found.
    if (str == nullptr || items == nullptr || count == nullptr || len < 0 || *count < 1)
        return EINVAL;
    const int most = *count;
    SplitResult& r = last_split;
    r.pieces.clear();
    r.items.clear();
    std::string_view rest(str, static_cast<size_t>(len));
    // The input ends at the first NUL within len bytes.
    rest = rest.substr(0, rest.find('\0'));
    // An empty input gives no pieces, but once a piece exists the loop goes on with an empty rest,
    // so "a," gives "a" and "". When the count reaches most, the last piece keeps the unsplit
    // rest: "a,b,c" with most 2 gives "a" and "b,c".
    while (!rest.empty() || !r.pieces.empty()) {
        if (static_cast<int>(r.pieces.size()) + 1 == most) {
            r.pieces.emplace_back(rest);
            break;
        }
        size_t cut = rest.find(sep);
        r.pieces.emplace_back(rest.substr(0, cut));
        if (cut == std::string_view::npos)
            break;
        rest.remove_prefix(cut + 1);
    }
    for (std::string& p : r.pieces)
        r.items.push_back(p.data());
    *items = r.items.data();
    *count = static_cast<int>(r.items.size());
    return 0;
}
