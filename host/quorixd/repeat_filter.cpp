/*
 * Hides lines a module logs again and again: each module's lines are numbered and each text's last
 * number kept, and a repeat shows only if another text repeated since this one last came.
 * state_changed forgets the texts so the next lines show.
 */
#include "repeat_filter.h"

#include <algorithm>

namespace quorixd {

bool RepeatFilter::first_time(const std::string& module, const std::string& text)
{
    if (!on_ || text.size() > kLongest)
        return true;
    Lines& m = modules_[module];
    const uint64_t number = ++m.count;
    const auto seen = m.last.find(text);
    if (seen == m.last.end()) {
        if (m.last.size() >= kRemembered)
            m.last.clear();
        m.last.emplace(text, number);
        return true;
    }
    const uint64_t before = seen->second;
    // Another line came twice since this one: a check went by without it.
    const bool steady = m.came_again <= before;
    m.came_again = std::max(m.came_again, before);
    seen->second = number;
    return !steady;
}

void RepeatFilter::state_changed(const std::string& module)
{
    if (const auto m = modules_.find(module); m != modules_.end())
        m->second.last.clear();
}

} // namespace quorixd
