// Match groups and the rule file that fills them.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "directive.h"
#include "file_follow.h"
#include "file_status.h"
#include "pcrelog.h"
#include "pcrelog_engine.h"

namespace {

// A rule file line is read in pieces of at most this many characters.
constexpr size_t kRuleLineMax = 4095;

pcre* compile(const char* pattern, const char** error, int* erroffset)
{
    return pcre_compile(pattern, 0, error, erroffset, nullptr);
}

// Drops the line end: the newline and a carriage return before it.
void chop_line_end(char* line, size_t& size)
{
    if (size > 0 && line[size - 1] == '\n') {
        line[--size] = '\0';
        if (size > 0 && line[size - 1] == '\r')
            line[--size] = '\0';
    }
}

// The value after key when the line holds it, else null.
const char* value_of(const char* line, const char* key)
{
    const char* at = std::strstr(line, key);
    return at != nullptr ? at + std::strlen(key) : nullptr;
}

unsigned read_unsigned(const char* text)
{
    return static_cast<unsigned>(qx::read_long(text));
}

struct RuleFileState {
    MatchGroup* group;
    const qxpcre::SkippedRule* on_skip;
    MatchRule* current = nullptr;
    unsigned interval_seconds = 0;
    unsigned interval_matches = 0;
};

void set_attribute(MatchRule* rule, const char* pair)
{
    const char* equals = std::strchr(pair, '=');
    if (equals == nullptr)
        return;
    char* name = qxpcre::copy_text(pair, static_cast<size_t>(equals - pair));
    if (name != nullptr)
        matchrule_set_attribute(rule, name, const_cast<char*>(equals + 1)); // a repeated name keeps its first value
    std::free(name);
}

// Compiles a "rule.regex=" pattern into a new current rule of the group.  A
// pattern that does not compile is passed over; 0, or the failing status.
int add_rule(RuleFileState& s, const char* pattern)
{
    const char* error = nullptr;
    int erroffset = 0;
    pcre* code = compile(pattern, &error, &erroffset);
    if (code == nullptr) {
        if (s.on_skip != nullptr && *s.on_skip)
            (*s.on_skip)(pattern, error, erroffset);
        return 0;
    }
    MatchRule* rule = nullptr;
    if (int rc = matchrule_new(&rule, code, s.group->match_action, nullptr); rc != 0) {
        pcre_free(code);
        return rc;
    }
    rule->match_filter = qxpcre::new_pattern_filter(pattern);
    const int rc = matchgroup_add_rule(s.group, rule);
    matchrule_free(&rule); // the group holds the rule from here on
    if (rc == 0)
        s.current = rule;
    return rc;
}

// Applies every key the line holds, in the file format's order; 0, or the
// status of a rule that could not be added.
int apply_line(RuleFileState& s, const char* line)
{
    MatchRule* rule = s.current;
    if (const char* v = value_of(line, "rule.id="); v != nullptr && rule != nullptr)
        matchrule_set_id(rule, read_unsigned(v));
    if (const char* v = value_of(line, "rule.interval_seconds="))
        s.interval_seconds = read_unsigned(v);
    if (const char* v = value_of(line, "rule.interval_matches="))
        s.interval_matches = read_unsigned(v);
    if (value_of(line, "rule.interval_enable=yes") != nullptr && rule != nullptr)
        matchrule_enable_match_interval(rule, s.interval_seconds, s.interval_matches);
    if (const char* v = value_of(line, "rule.desc="); v != nullptr && rule != nullptr)
        matchrule_set_desc(rule, const_cast<char*>(v));
    if (const char* v = value_of(line, "rule.msg="); v != nullptr && rule != nullptr)
        matchrule_set_message(rule, const_cast<char*>(v));
    if (const char* v = value_of(line, "rule.attribute="); v != nullptr && rule != nullptr)
        set_attribute(rule, v);
    if (const char* v = value_of(line, "rule.regex="))
        return add_rule(s, v);
    return 0;
}

int read_rule_lines(int fd, RuleFileState& s)
{
    qxpcre::LineReader reader(kRuleLineMax);
    if (!reader.valid())
        return ENOMEM;
    char line[kRuleLineMax + 1];
    qxpcre::Line piece;
    while (reader.next(fd, piece)) {
        // A line is text up to its first zero byte.
        size_t size = piece.match_size;
        std::memcpy(line, piece.data, size);
        line[size] = '\0';
        if (piece.match_size == piece.size)
            chop_line_end(line, size);
        if (line[0] == '#')
            continue;
        if (int rc = apply_line(s, line); rc != 0)
            return rc;
    }
    return 0;
}

} // namespace

namespace qxpcre {

// Only a plain file is a rule file: a folder would read as an empty one.
int load_rule_file(MatchGroup* mg, const char* rulefile, const SkippedRule& on_skip)
{
    if (mg == nullptr || rulefile == nullptr)
        return EINVAL;
    int fd = -1;
    if (int rc = qx::open_to_follow(rulefile, &fd); rc != 0)
        return rc;
    RuleFileState state{mg, &on_skip};
    const int rc = read_rule_lines(fd, state);
    qx::close_file(fd);
    return rc;
}

} // namespace qxpcre

extern "C" {

int matchgroup_new(MatchGroup** mgp, char* name, char* prematch)
{
    if (mgp == nullptr || prematch == nullptr)
        return EINVAL;
    auto* mg = static_cast<MatchGroup*>(std::calloc(1, sizeof(MatchGroup)));
    if (mg == nullptr)
        return errno != 0 ? errno : ENOMEM;
    if (name != nullptr && (mg->name = strdup(name)) == nullptr) {
        std::free(mg);
        return ENOMEM;
    }
    mg->pcre_prematch = compile(prematch, &mg->errstr, &mg->erroffset);
    if (mg->pcre_prematch == nullptr) {
        std::free(mg->name);
        std::free(mg);
        return 1;
    }
    mg->pcre_prematch_extra = qxpcre::study_pattern(mg->pcre_prematch);
    mg->prematch_filter = qxpcre::new_pattern_filter(prematch);
    if ((mg->prematch_source = strdup(prematch)) == nullptr) {
        matchgroup_free(&mg);
        return ENOMEM;
    }
    *mgp = mg;
    return 0;
}

int matchgroup_free(MatchGroup** mgp)
{
    if (mgp == nullptr || *mgp == nullptr)
        return EINVAL;
    MatchGroup* mg = *mgp;
    for (SList* node = mg->matchrule_list; node != nullptr; node = slist_get_next(node)) {
        auto* rule = static_cast<MatchRule*>(slist_get_data(node));
        matchrule_free(&rule);
    }
    slist_free(&mg->matchrule_list);
    pcre_free_study(mg->pcre_prematch_extra);
    pcre_free(mg->pcre_prematch);
    qxpcre::free_pattern_filter(mg->prematch_filter);
    std::free(mg->prematch_source);
    std::free(mg->name);
    std::free(mg);
    *mgp = nullptr;
    return 0;
}

int matchgroup_set_action_callback(MatchGroup* mg, MatchActionCallback maf, void* callbackarg)
{
    if (mg == nullptr)
        return EINVAL;
    mg->match_action = maf;
    mg->action_arg = callbackarg;
    return 0;
}

int matchgroup_add_rule(MatchGroup* mg, MatchRule* mr)
{
    if (mg == nullptr || mr == nullptr)
        return EINVAL;
    if (int rc = slist_item_add(&mg->matchrule_list, mr); rc != 0)
        return rc;
    ++mr->refcount;
    return 0;
}

int matchgroup_load_rule_file(MatchGroup* mg, char* rulefile, int)
{
    return qxpcre::load_rule_file(mg, rulefile, {});
}

} // extern "C"
