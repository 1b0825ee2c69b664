#include "repeat_filter.h"

namespace quorixd {

bool RepeatFilter::first_time(const std::string& module, const std::string& text)
{
    if (!on_ || text.size() > kLongest)
        return true;
    std::unordered_set<std::string>& seen = seen_[module];
    if (seen.count(text) != 0)
        return false;
    if (seen.size() >= kRemembered)
        seen.clear();
    seen.insert(text);
    return true;
}

} // namespace quorixd
