// The texts derived from a pattern against the pattern itself.  The input
// is a pattern up to its first newline, one byte that sets the longest line
// (the follower cuts longer ones in pieces), then a block of log lines.
// Every line that plain pcre_exec matches must be handed on by the walk over
// the block and hold the texts (found alike by both searches); a line the texts alone pass must be
// one that pcre_exec matches; and the walk hands on lines exactly where the
// plain cutting of the block puts them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pcrelog.h"
#include "pcrelog_engine.h"
#include "pcrelog_filter.h"

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

struct Handed {
    size_t at;
    bool sure;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto* nl = static_cast<const uint8_t*>(std::memchr(data, '\n', size));
    if (nl == nullptr || static_cast<size_t>(nl - data) + 1 >= size)
        return 0;
    const std::string pattern(reinterpret_cast<const char*>(data), static_cast<size_t>(nl - data));
    if (pattern.find('\0') != std::string::npos)
        return 0;
    const size_t max_line = nl[1] < 200 ? 4096 : 1 + nl[1] % 40;
    const std::string text(reinterpret_cast<const char*>(nl + 2), size - static_cast<size_t>(nl - data) - 2);

    const char* error = nullptr;
    int offset = 0;
    pcre* code = pcre_compile(pattern.c_str(), 0, &error, &offset, nullptr);
    if (code == nullptr)
        return 0;
    PatternFilter* filter = qxpcre::new_pattern_filter(pattern.c_str());
    // A bounded search: a line on which the pattern runs out of steps is
    // neither a match nor a miss.
    pcre_extra limits{};
    limits.flags = PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
    limits.match_limit = 20000;
    limits.match_limit_recursion = 2000;

    const qxpcre::BlockLines block(text.data(), text.size(), max_line);
    const char* end = text.data() + text.size();
    std::vector<Handed> handed;
    qxpcre::walk_lines(block, filter, [&](const qxpcre::Line& line, bool sure) {
        handed.push_back({static_cast<size_t>(line.data - text.data()), sure});
        return true;
    });

    size_t next_handed = 0;
    for (size_t at = 0; at < text.size();) {
        const qxpcre::Line line = block.line_at(at);
        int ov[MATCH_OFFSET_INTS];
        const int rc = pcre_exec(code, &limits, line.data, static_cast<int>(line.match_size), 0, 0, ov,
                                 MATCH_OFFSET_INTS);
        const bool matched = rc >= 0;
        const bool unknown = rc == PCRE_ERROR_MATCHLIMIT || rc == PCRE_ERROR_RECURSIONLIMIT;
        const bool was_handed = next_handed < handed.size() && handed[next_handed].at == at;
        if (filter == nullptr)
            check(was_handed && !handed[next_handed].sure);
        if (matched)
            check(was_handed);
        if (was_handed && handed[next_handed].sure && !unknown)
            check(matched);
        if (filter != nullptr) {
            const char* hi = line.data + line.match_size;
            const bool holds = filter->search.find(line.data, hi, end) != nullptr;
            check(holds == (filter->search.present(line.data, hi, end) != 0));
            if (matched)
                check(holds);
            if (filter->exact && !unknown)
                check(holds == matched);
        }
        if (was_handed)
            ++next_handed;
        at += line.size;
    }
    check(next_handed == handed.size()); // nothing handed off a line's start
    qxpcre::free_pattern_filter(filter);
    pcre_free(code);
    return 0;
}
