// Rule files through the loader, and message templates built with arbitrary
// match vectors.  The input is cut at its first two zero bytes: the rule
// file, a template, then the subject line; the bytes after the subject give
// the offset vector, the substring count and the buffer size.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pcrelog.h"

namespace {

int no_action(MatchRule*, MatchData*)
{
    return 0;
}

// The next field of the input, up to a zero byte or the end.
std::string take_field(const uint8_t*& p, const uint8_t* end)
{
    const auto* zero = static_cast<const uint8_t*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
    const uint8_t* stop = zero != nullptr ? zero : end;
    std::string field(reinterpret_cast<const char*>(p), static_cast<size_t>(stop - p));
    p = zero != nullptr ? zero + 1 : end;
    return field;
}

int take_int(const uint8_t*& p, const uint8_t* end)
{
    int v = 0;
    const size_t n = std::min<size_t>(sizeof v, static_cast<size_t>(end - p));
    std::memcpy(&v, p, n);
    p += n;
    return v;
}

// Builds rule's message for the match described by the rest of the input,
// and checks that it stays inside the buffer and is terminated.
void construct(MatchRule* rule, std::string& subject, const uint8_t* p, const uint8_t* end)
{
    int ovector[MATCH_OFFSET_INTS];
    for (int& v : ovector)
        v = take_int(p, end) % 64;
    MatchData md{subject.data(), ovector, take_int(p, end) % 20};
    const int size = 1 + std::abs(take_int(p, end) % 600);
    char* buffer = static_cast<char*>(std::malloc(static_cast<size_t>(size)));
    int len = size;
    if (matchrule_construct_message(rule, &md, buffer, &len) == 0 &&
        (len < 1 || len > size || buffer[len - 1] != '\0'))
        __builtin_trap();
    std::free(buffer);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static char path[] = "/tmp/qx_logpcre_rules_fuzzXXXXXX";
    static int fd = mkstemp(path);
    if (fd < 0)
        return 0;
    const uint8_t* p = data;
    const uint8_t* end = data + size;
    const std::string rules = take_field(p, end);
    std::string tmpl = take_field(p, end);
    std::string subject = take_field(p, end);
    if (ftruncate(fd, 0) != 0 || pwrite(fd, rules.data(), rules.size(), 0) != static_cast<ssize_t>(rules.size()))
        return 0;
    MatchGroup* group = nullptr;
    if (matchgroup_new(&group, nullptr, const_cast<char*>(".")) != 0)
        return 0;
    matchgroup_set_action_callback(group, no_action, nullptr);
    matchgroup_load_rule_file(group, path, 0);
    for (SList* node = group->matchrule_list; node != nullptr; node = slist_get_next(node)) {
        auto* rule = static_cast<MatchRule*>(slist_get_data(node));
        construct(rule, subject, p, end);
        matchrule_set_message(rule, tmpl.data());
        construct(rule, subject, p, end);
    }
    matchgroup_free(&group);
    return 0;
}
