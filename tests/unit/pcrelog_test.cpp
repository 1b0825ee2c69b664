// The rule engine of the log pattern plug-in: message templates, the rule
// file, match intervals, the running average, and the input source on real
// files (long lines, zero bytes, partial lines, rotation and truncation).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "average.h"
#include "pcrelog.h"
#include "pcrelog_engine.h"
#include "pcrelog_filter.h"
#include "temp_dir.h"

namespace {

// Returns the compiled pattern, or null on a syntax error, with the message and offset discarded.
pcre* compile(const char* pattern)
{
    const char* error = nullptr;
    int offset = 0;
    return pcre_compile(pattern, 0, &error, &offset, nullptr);
}

// What the actions saw: the rule's id and the message its template built.
struct Seen {
    // One "id:message" entry for each action call, in call order.
    std::vector<std::string> messages;
};

// The action callback: the rule's argument is the `Seen` to fill, the message is built into 512
// bytes, and the returned length counts the terminating zero (the template tests check `strlen` +
// 1), hence `len - 1`.
int record_action(MatchRule* rule, MatchData* md)
{
    void* arg = nullptr;
    matchrule_get_argument(rule, &arg);
    char text[512];
    int len = sizeof text;
    matchrule_construct_message(rule, md, text, &len);
    unsigned id = 0;
    matchrule_get_id(rule, &id);
    static_cast<Seen*>(arg)->messages.push_back(std::to_string(id) + ":" + std::string(text, len - 1));
    return 0;
}

// Holds one reference to a rule built from `pattern` with `record_action` and a null argument; on
// success the rule keeps the compiled pattern, and the destructor drops the reference.
struct RuleFixture {
    MatchRule* rule = nullptr;
    explicit RuleFixture(const char* pattern) { EXPECT_EQ(matchrule_new(&rule, compile(pattern), record_action, nullptr), 0); }
    ~RuleFixture() { matchrule_free(&rule); }
};

// The items of a parsed template, written as "literal" and $n.
std::vector<std::string> template_items(MatchRule* mr)
{
    std::vector<std::string> out;
    // The parsed template is a list of items, each either a literal string or a group number.
    for (SList* n = mr->template_list; n != nullptr; n = slist_get_next(n)) {
        auto* t = static_cast<MatchTemplate*>(slist_get_data(n));
        out.push_back(t->type == MATCHTEMPLATE_STRING ? "'" + std::string(t->value.string) + "'"
                                                      : "$" + std::to_string(t->value.number));
    }
    return out;
}

TEST(MatchTemplate, ParsingAndConstruction)
{
    // A '$' with digits names a group, and a '$' without digits stands for group 0, the whole
    // match ("cost $ 5", "$1$$2"). A number too large for `unsigned` is held as 4294967295, which
    // names no group and adds nothing. An empty template is one empty literal, and no template
    // gives an empty message. A 10-byte buffer keeps 9 characters and the zero.
    const struct Case {
        const char* tmpl; // null: no template at all
        std::vector<std::string> items;
        int buffer;
        const char* message;
    } cases[] = {
        {"Error: $1 in $2", {"'Error: '", "$1", "' in '", "$2"}, 512, "Error: disk in /var"},
        {"$1$2", {"$1", "$2"}, 512, "disk/var"},
        {"cost $ 5", {"'cost '", "$0", "' 5'"}, 512, "cost failed disk on /var 5"},
        {"$12abc", {"$12", "'abc'"}, 512, "abc"},
        {"x$", {"'x'", "$0"}, 512, "xfailed disk on /var"},
        {"$1$$2", {"$1", "$0", "$2"}, 512, "diskfailed disk on /var/var"},
        {"", {"''"}, 512, ""},
        {nullptr, {}, 512, ""},
        {"Error: $1 in $2", {"'Error: '", "$1", "' in '", "$2"}, 10, "Error: di"},
        {"$99999999999", {"$4294967295"}, 512, ""},
    };
    // "failed (\w+) on (/\w+)" matches all of it, with group 1 "disk" and group 2 "/var".
    char subject[] = "failed disk on /var";
    RuleFixture f("failed (\\w+) on (/\\w+)");
    int ov[MATCH_OFFSET_INTS];
    // The match is made once with the fixture's rule; each case's template comes from a fresh rule
    // but is filled from these offsets.
    const int rc = pcre_exec(f.rule->pcre_match, nullptr, subject, sizeof subject - 1, 0, 0, ov, MATCH_OFFSET_INTS);
    ASSERT_EQ(rc, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tmpl != nullptr ? c.tmpl : "(none)");
        RuleFixture r("x");
        if (c.tmpl != nullptr) {
            ASSERT_EQ(matchrule_set_message(r.rule, const_cast<char*>(c.tmpl)), 0);
            EXPECT_STREQ(r.rule->template_str, c.tmpl);
        }
        EXPECT_EQ(template_items(r.rule), c.items);
        MatchData md{subject, ov, rc};
        // The buffer is prefilled with '#', so a missing terminator would show in the comparison.
        std::vector<char> buffer(static_cast<size_t>(c.buffer), '#');
        int len = c.buffer;
        ASSERT_EQ(matchrule_construct_message(r.rule, &md, buffer.data(), &len), 0);
        EXPECT_STREQ(buffer.data(), c.message);
        // On return, `len` is the number of bytes written, the terminating zero included.
        EXPECT_EQ(len, static_cast<int>(std::strlen(c.message)) + 1);
    }
}

TEST(MatchTemplate, AGroupThatTookNoPartIsEmpty)
{
    RuleFixture r("(a)?(b)");
    matchrule_set_message(r.rule, const_cast<char*>("[$1][$2]"));
    char subject[] = "b";
    int ov[MATCH_OFFSET_INTS];
    // Group 1 takes no part in matching "b", so the library leaves its offsets unset while the
    // count of 3 still covers it; the template adds nothing for it.
    const int rc = pcre_exec(r.rule->pcre_match, nullptr, subject, 1, 0, 0, ov, MATCH_OFFSET_INTS);
    ASSERT_EQ(rc, 3);
    MatchData md{subject, ov, rc};
    char out[16];
    int len = sizeof out;
    matchrule_construct_message(r.rule, &md, out, &len);
    EXPECT_STREQ(out, "[][b]");
}

TEST(MatchTemplate, OffsetsOutsideTheSubjectAddNothing)
{
    RuleFixture r("x");
    matchrule_set_message(r.rule, const_cast<char*>("[$0][$1][$2][$15][$16]"));
    // Only group 0 (bytes 0 to 3, "abc") is a usable span: group 1 ends before it starts and group
    // 2 ends past the six-byte subject. The count of 1000 claims far more groups than any vector
    // here holds, and `$15` and `$16` still add nothing.
    int ov[MATCH_OFFSET_INTS] = {0, 3, 2, 1, 0, 99};
    char subject[] = "abcdef";
    MatchData md{subject, ov, 1000};
    char out[64];
    int len = sizeof out;
    ASSERT_EQ(matchrule_construct_message(r.rule, &md, out, &len), 0);
    EXPECT_STREQ(out, "[abc][][][][]");
    // A zero buffer length, and match data that is null, are each refused with EINVAL.
    len = 0;
    EXPECT_EQ(matchrule_construct_message(r.rule, &md, out, &len), EINVAL);
    EXPECT_EQ(matchrule_construct_message(r.rule, nullptr, out, &len), EINVAL);
}

TEST(MatchRule, AttributesDescriptionAndReferences)
{
    RuleFixture f("x");
    MatchRule* mr = f.rule;
    // A second value for an existing attribute name is refused with EEXIST and the first kept;
    // names are compared case-sensitively.
    EXPECT_EQ(matchrule_set_attribute(mr, const_cast<char*>("eventrc"), const_cast<char*>("2")), 0);
    EXPECT_EQ(matchrule_set_attribute(mr, const_cast<char*>("eventrc"), const_cast<char*>("3")), EEXIST);
    EXPECT_STREQ(matchrule_get_attribute_value(mr, const_cast<char*>("eventrc")), "2");
    EXPECT_EQ(matchrule_get_attribute_value(mr, const_cast<char*>("EVENTRC")), nullptr);
    EXPECT_EQ(matchrule_delete_attribute(mr, const_cast<char*>("eventrc")), 0);
    EXPECT_EQ(matchrule_delete_attribute(mr, const_cast<char*>("eventrc")), ENOENT);
    // A 6-byte buffer holds five characters and the zero, so "disk failures" comes back as "disk
    // ", and an unset description comes back empty.
    char desc[6];
    EXPECT_EQ(matchrule_get_desc(mr, desc, sizeof desc), 0);
    EXPECT_STREQ(desc, "");
    matchrule_set_desc(mr, const_cast<char*>("disk failures"));
    EXPECT_EQ(matchrule_get_desc(mr, desc, sizeof desc), 0);
    EXPECT_STREQ(desc, "disk ");
    MatchRule* second = nullptr;
    // A null pattern or a null action is refused with EINVAL.
    EXPECT_EQ(matchrule_new(&second, nullptr, record_action, nullptr), EINVAL);
    pcre* y = compile("y");
    EXPECT_EQ(matchrule_new(&second, y, nullptr, nullptr), EINVAL); // the pattern stays the caller's
    pcre_free(y);
    // The group's reference keeps the rule alive past its creator's.
    MatchGroup* mg = nullptr;
    // Adding the rule to the group takes a second reference, so freeing through `alias` only drops
    // the count to 1 and leaves the pointer as it was.
    ASSERT_EQ(matchgroup_new(&mg, nullptr, const_cast<char*>(".")), 0);
    ASSERT_EQ(matchgroup_add_rule(mg, mr), 0);
    MatchRule* alias = mr;
    EXPECT_EQ(matchrule_free(&alias), 0);
    EXPECT_EQ(alias, mr);
    EXPECT_EQ(mr->refcount, 1);
    // The fixture's reference is restored so that `matchgroup_free` drops only the group's,
    // leaving 1 for the fixture's destructor.
    ++mr->refcount; // the fixture's reference again
    matchgroup_free(&mg);
    EXPECT_EQ(mg, nullptr);
    EXPECT_EQ(mr->refcount, 1);
}

// Each case gives match times and whether `record_match` lets the action run at each. With 60 s
// and 3 required it runs only at the fourth match, 30 s, and not at 100 s. Requiring 0 behaves as
// requiring 1. With 5 s and 2 required, the matches at 0 and 3 s are too far before 9 s to count,
// and it first runs at 11 s.
TEST(MatchInterval, WindowsOnAClock)
{
    const time_t t0 = 1700000000;
    const struct Case {
        unsigned seconds, required;
        std::vector<int> at;     // seconds after t0
        std::vector<bool> runs;  // whether the action runs at each
    } cases[] = {
        {60, 3, {0, 10, 20, 30, 40, 50, 100}, {false, false, false, true, false, false, false}},
        {60, 0, {0, 10, 20, 100, 101}, {false, true, true, false, true}},
        {60, 1, {0, 10, 20, 100, 101}, {false, true, true, false, true}},
        {5, 2, {0, 3, 9, 10, 11}, {false, false, false, false, true}},
    };
    for (const Case& c : cases) {
        RuleFixture f("x");
        matchrule_enable_match_interval(f.rule, c.seconds, c.required);
        std::vector<bool> runs;
        for (int at : c.at)
            runs.push_back(qxpcre::record_match(*f.rule, t0 + at));
        EXPECT_EQ(runs, c.runs) << c.seconds << "/" << c.required;
        // `matches_total` counts every match, whether or not the action ran.
        EXPECT_EQ(f.rule->matches_total, c.at.size());
    }
    RuleFixture off("x");
    matchrule_enable_match_interval(off.rule, 60, 3);
    // Once disabled, the first match runs the action, yet `matchrule_get_match_interval` still
    // reports the stored 60 and 3.
    matchrule_disable_match_interval(off.rule);
    EXPECT_TRUE(qxpcre::record_match(*off.rule, t0));
    unsigned s = 0, m = 0;
    matchrule_get_match_interval(off.rule, &s, &m);
    EXPECT_EQ(s, 60u);
    EXPECT_EQ(m, 3u);
}

// A group named "APP" whose prematch "." passes every line, with actions recorded into `seen`;
// `load` writes the content to a rule file and loads it with flags 0.
class RuleFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(matchgroup_new(&group, const_cast<char*>("APP"), const_cast<char*>(".")), 0);
        matchgroup_set_action_callback(group, record_action, &seen);
    }
    void TearDown() override { matchgroup_free(&group); }
    int load(const std::string& content)
    {
        std::string path = dir.file("test.rules", content);
        return matchgroup_load_rule_file(group, path.data(), 0);
    }
    std::vector<MatchRule*> rules()
    {
        std::vector<MatchRule*> out;
        for (SList* n = group->matchrule_list; n != nullptr; n = slist_get_next(n))
            out.push_back(static_cast<MatchRule*>(slist_get_data(n)));
        return out;
    }
    qxtest::TempDir dir;
    MatchGroup* group = nullptr;
    Seen seen;
};

TEST_F(RuleFile, KeysApplyToTheRuleOfTheLatestRegexLine)
{
    // Keys before the first regex line belong to no rule and are dropped. The second "eventrc" is
    // refused, keeping 2, and "noequals" adds nothing. "(unclosed" fails to compile and makes no
    // rule, so "eventflags" still lands on the first rule. Only a line starting with '#' is
    // skipped, and the indented one still gives the third rule, whose pattern matches " x".
    ASSERT_EQ(load("rule.id=7\n"
                   "rule.msg=ignored\n"
                   "rule.regex=first (\\d+)\n"
                   "rule.id=1\r\n"
                   "rule.desc=the first\n"
                   "rule.msg=got $1\n"
                   "rule.attribute=eventrc=2\n"
                   "rule.attribute=eventrc=3\n"
                   "rule.attribute=noequals\n"
                   "rule.regex=(unclosed\n"
                   "rule.attribute=eventflags=0\n"
                   "rule.regex=second rule.id=5\n"
                   "# rule.regex=commented\n"
                   " # rule.regex=x\n"
                   "rule.interval_seconds=60\n"
                   "rule.interval_matches=3\n"
                   "rule.interval_enable=no\n"),
              0);
    std::vector<MatchRule*> r = rules();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0]->id, 5u); // from the regex line after it
    EXPECT_STREQ(r[0]->desc, "the first");
    EXPECT_STREQ(r[0]->template_str, "got $1");
    EXPECT_STREQ(matchrule_get_attribute_value(r[0], const_cast<char*>("eventrc")), "2");
    EXPECT_STREQ(matchrule_get_attribute_value(r[0], const_cast<char*>("eventflags")), "0");
    // The loader drops its own reference, so the group holds the only one.
    EXPECT_EQ(r[0]->refcount, 1); // the group's reference only
    EXPECT_EQ(r[1]->id, 0u);
    EXPECT_EQ(r[1]->template_str, nullptr);
    const char subject[] = "second rule.id=5";
    int ov[MATCH_OFFSET_INTS];
    EXPECT_EQ(pcre_exec(r[1]->pcre_match, nullptr, subject, sizeof subject - 1, 0, 0, ov, MATCH_OFFSET_INTS), 1);
    EXPECT_EQ(pcre_exec(r[2]->pcre_match, nullptr, " x", 2, 0, 0, ov, MATCH_OFFSET_INTS), 1);
    EXPECT_EQ(r[2]->ruleflags & MRFLAG_INTERVAL, 0u);
}

// The interval seconds and match count carry over to later rules, but each rule needs its own
// enable line: "c" has none and gets no flags.
TEST_F(RuleFile, IntervalValuesCarryOverFromRuleToRule)
{
    ASSERT_EQ(load("rule.regex=a\nrule.interval_seconds=30\nrule.interval_matches=2\nrule.interval_enable=yes\n"
                   "rule.regex=b\nrule.interval_enable=yes\nrule.regex=c\n"),
              0);
    std::vector<MatchRule*> r = rules();
    ASSERT_EQ(r.size(), 3u);
    for (int i : {0, 1}) {
        EXPECT_EQ(r[i]->ruleflags & MRFLAG_INTERVAL, static_cast<uint32_t>(MRFLAG_INTERVAL));
        EXPECT_EQ(r[i]->intv_seconds, 30u);
        EXPECT_EQ(r[i]->intv_req_matches, 2u);
    }
    EXPECT_EQ(r[2]->ruleflags, 0u);
}

TEST_F(RuleFile, LongLinesComeInPiecesAndFailuresAreReported)
{
    // The second piece of an over-long line starts with the key.
    ASSERT_EQ(load("rule.regex=a\n" + std::string(4095, ' ') + "rule.id=9\n"), 0);
    ASSERT_EQ(rules().size(), 1u);
    EXPECT_EQ(rules()[0]->id, 9u);
    EXPECT_EQ(matchgroup_load_rule_file(group, const_cast<char*>("/nonexistent/x.rules"), 0), ENOENT);
    MatchGroup* bare = nullptr;
    ASSERT_EQ(matchgroup_new(&bare, nullptr, const_cast<char*>("x")), 0);
    std::string path = dir.file("a.rules", "rule.regex=(bad\nrule.regex=good\nrule.regex=never\n");
    // A group with no action callback refuses to load with EINVAL and adds no rule, not even ones
    // that compile.
    EXPECT_EQ(matchgroup_load_rule_file(bare, path.data(), 0), EINVAL); // no action set
    EXPECT_EQ(bare->matchrule_list, nullptr);
    matchgroup_free(&bare);
    // A prematch that does not compile gives 1, and a null prematch EINVAL.
    EXPECT_EQ(matchgroup_new(&bare, nullptr, const_cast<char*>("(x")), 1);
    EXPECT_EQ(matchgroup_new(&bare, nullptr, nullptr), EINVAL);
}

// `average_new` keeps a fixed number of slots, and the average is their sum divided by that
// number, with unfilled slots counting as zero: (10 + 20) / 4 truncates to 7, and -7 / 2 truncates
// toward zero to -3.
TEST(Average, Table)
{
    int32_t i32 = 0;
    Average* a = average_new(AVERAGE_INT32, 4);
    average_get_average(a, &i32);
    EXPECT_EQ(i32, 0);
    for (int32_t v : {10, 20})
        average_push_value(a, &v);
    average_get_average(a, &i32);
    EXPECT_EQ(i32, 7);
    average_free(a);

    a = average_new(AVERAGE_INT32, 2);
    int32_t minus7 = -7;
    average_push_value(a, &minus7);
    average_get_average(a, &i32);
    EXPECT_EQ(i32, -3);
    average_free(a);

    // With 3 slots, pushing 1 to 4 overwrites the oldest, so slot 0 holds 4 and the average of 4,
    // 2 and 3 is 3.
    a = average_new(AVERAGE_INT64, 3);
    for (int64_t v : {1, 2, 3, 4})
        average_push_value(a, &v);
    EXPECT_EQ(a->average[0].i64, 4);
    int64_t i64 = 0;
    average_get_average(a, &i64);
    EXPECT_EQ(i64, 3);
    average_free(a);

    a = average_new(AVERAGE_DOUBLE, 2);
    for (double v : {1.0, 2.0})
        average_push_value(a, &v);
    double d = 0;
    average_get_average(a, &d);
    EXPECT_DOUBLE_EQ(d, 1.5);
    average_free(a);

    // 4.5 over three slots, two of them unfilled, is 1.5.
    a = average_new(AVERAGE_FLOAT, 3);
    float f = 4.5f;
    average_push_value(a, &f);
    average_get_average(a, &f);
    EXPECT_FLOAT_EQ(f, 1.5f);
    average_free(a);

    a = average_new(AVERAGE_INT32, 2);
    for (int32_t v : {INT32_MAX, 2})
        average_push_value(a, &v);
    average_get_average(a, &i32); // the sum wraps
    EXPECT_EQ(i32, static_cast<int32_t>(static_cast<uint32_t>(INT32_MAX) + 2u) / 2);
    average_free(a);

    // Types outside the known ones, zero slots and null averages are refused.
    EXPECT_EQ(average_new(0, 3), nullptr);
    EXPECT_EQ(average_new(5, 3), nullptr);
    EXPECT_EQ(average_new(AVERAGE_INT32, 0), nullptr);
    EXPECT_EQ(average_free(nullptr), EINVAL);
    EXPECT_EQ(average_push_value(nullptr, &f), EINVAL);
    EXPECT_EQ(average_get_average(nullptr, &f), EINVAL);
}

// An input source on a real file with one catch-all rule, or the rules given.
class Source : public ::testing::Test {
protected:
    void make(const char* prematch, const std::string& rules, int buflen = 8192)
    {
        ASSERT_EQ(matchgroup_new(&group, nullptr, const_cast<char*>(prematch)), 0);
        matchgroup_set_action_callback(group, record_action, &seen);
        std::string rf = dir.file("r.rules", rules);
        ASSERT_EQ(matchgroup_load_rule_file(group, rf.data(), 0), 0);
        ASSERT_EQ(inputsource_new(&source, const_cast<char*>("APP"), log.data(), buflen), 0);
        ASSERT_EQ(inputsource_set_matchgroup(source, group), 0);
    }
    void TearDown() override
    {
        inputsource_close(source);
        inputsource_free(&source);
        matchgroup_free(&group);
    }
    void append(const std::string& text, const std::string& path = "")
    {
        // Each call opens the file to append in binary mode, so text lands at the end with zero
        // bytes kept.
        std::ofstream(path.empty() ? log : path, std::ios::app | std::ios::binary) << text;
    }
    std::vector<std::string> take()
    {
        // Swapping empties `seen`, so each `take` returns only the messages since the last one.
        std::vector<std::string> out;
        out.swap(seen.messages);
        return out;
    }

    qxtest::TempDir dir;
    std::string log = dir.file("app.log");
    MatchGroup* group = nullptr;
    InputSource* source = nullptr;
    Seen seen;
};

// `$1` is the line without its newline: '.' does not match a newline, and '$' matches before a
// final one.
const std::string kEchoRule = "rule.regex=^(.*)$\nrule.msg=$1\n";

TEST_F(Source, BufferSizesAndStates)
{
    // A requested buffer of 100 bytes is raised to 4096.
    make(".", kEchoRule, 100);
    EXPECT_EQ(source->bufalloclen, 4096);
    // Before `inputsource_open`, processing and matching a line are each refused with EINVAL, and
    // a second open gives EBUSY.
    EXPECT_EQ(inputsource_process(source), EINVAL);
    EXPECT_EQ(inputsource_line_match(source), EINVAL);
    append("before open\n");
    ASSERT_EQ(inputsource_open(source), 0);
    EXPECT_EQ(inputsource_open(source), EBUSY);
    // Opening starts at the end of what is already there: 12 is the length of "before open\n",
    // which is never matched.
    EXPECT_EQ(source->offset, 12);
    // `inputsource_line_match` handles at most one line per call and returns 1 when a rule's
    // action ran; `inputsource_process` handles all the lines still waiting.
    EXPECT_EQ(inputsource_line_match(source), 0); // nothing new
    append("after\nskip\n");
    EXPECT_EQ(inputsource_line_match(source), 1);
    EXPECT_EQ(take(), std::vector<std::string>{"0:after"});
    EXPECT_EQ(inputsource_process(source), INPUTSOURCE_SAME_FILE);
    EXPECT_EQ(take(), std::vector<std::string>{"0:skip"});
    EXPECT_EQ(inputsource_close(source), 0);
    // Closing an already closed source still returns 0.
    EXPECT_EQ(inputsource_close(source), 0);
    inputsource_free(&source);
    ASSERT_EQ(inputsource_new(&source, nullptr, log.data(), 8192), 0);
    EXPECT_EQ(source->bufalloclen, 8192);
    InputSource* kept = source;
    // A null path gives EINVAL and sets `source` to null, so `kept` keeps the earlier source to be
    // freed.
    EXPECT_EQ(inputsource_new(&source, nullptr, nullptr, 8192), EINVAL);
    EXPECT_EQ(source, nullptr);
    inputsource_free(&kept);
    std::string missing = dir.path("missing.log");
    ASSERT_EQ(inputsource_new(&source, nullptr, missing.data(), 8192), 0);
    // A missing file is accepted by `inputsource_new` and refused only at open, with ENOENT.
    EXPECT_EQ(inputsource_open(source), ENOENT);
    // Only files are followed: a pipe would block, a device never end.
    for (const auto& [path, rc] : {std::pair<std::string, int>{dir.path(), EISDIR}, {"/dev/zero", EINVAL}}) {
        inputsource_free(&source);
        ASSERT_EQ(inputsource_new(&source, nullptr, const_cast<char*>(path.c_str()), 8192), 0);
        EXPECT_EQ(inputsource_open(source), rc) << path;
    }
    const std::string fifo = dir.path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    inputsource_free(&source);
    ASSERT_EQ(inputsource_new(&source, nullptr, const_cast<char*>(fifo.c_str()), 8192), 0);
    EXPECT_EQ(inputsource_open(source), EINVAL);
}

TEST_F(Source, LongLinesZeroBytesAndPartialLines)
{
    // `$1` is up to the first three bytes and `$3` the newline, if the piece has one, so each
    // message shows where a piece starts and whether it ends the line.
    make(".", "rule.regex=^(.{0,3})(.*?)(\\n?)$\nrule.msg=$1|$3\nrule.attribute=x=y\n", 4096);
    ASSERT_EQ(inputsource_open(source), 0);
    const std::string long_line = "abc" + std::string(9000, 'x') + "\n";
    append(long_line);
    // The zero byte ends the text the rule sees, so this line gives "ze" with no newline.
    append(std::string("ze\0ro\n", 6));
    append("part");
    inputsource_process(source);
    // 9004 bytes: pieces of 4095, 4095 and 814 (the last with the newline);
    // the line without its newline waits for it.
    EXPECT_EQ(take(), (std::vector<std::string>{"0:abc|", "0:xxx|", "0:xxx|\n", "0:ze|"}));
    // 9004 + 6 bytes are consumed, and "part" stays unread until its newline comes.
    EXPECT_EQ(source->offset, static_cast<int64_t>(long_line.size() + 6));
    append("tial\n");
    inputsource_process(source);
    EXPECT_EQ(take(), std::vector<std::string>{"0:par|\n"});
    // "partial\n" adds 9 bytes.
    EXPECT_EQ(source->offset, static_cast<int64_t>(long_line.size() + 6 + 9));
    // One that has waited its bound is matched alone, and its rest later.
    qxpcre::follower_of(source).set_partial_wait_ms(0);
    append("cut");
    inputsource_process(source);
    append(" here\n");
    inputsource_process(source);
    // " here\n" is the rest of the line cut after "cut", matched on its own with its newline.
    EXPECT_EQ(take(), (std::vector<std::string>{"0:cut|", "0: he|\n"}));
}

TEST_F(Source, PrematchGatesTheRulesAndTheFirstMatchingRuleWins)
{
    // Rule 1 comes first in the file, so it alone takes "ERROR disk sdb", though rule 2 would
    // match it too.
    make("ERROR|WARN", "rule.regex=disk (\\w+)\nrule.id=1\nrule.msg=disk $1\n"
                       "rule.regex=ERROR\nrule.id=2\nrule.msg=error\n");
    ASSERT_EQ(inputsource_open(source), 0);
    append("INFO disk sda\n");
    // A line the prematch rejects gives `PCRE_ERROR_NOMATCH`, while "WARN nothing" passes the
    // prematch, matches no rule and gives 0.
    EXPECT_EQ(inputsource_line_match(source), PCRE_ERROR_NOMATCH);
    append("ERROR disk sdb\nWARN nothing\nERROR other\n");
    EXPECT_EQ(inputsource_line_match(source), 1);
    EXPECT_EQ(inputsource_line_match(source), 0);
    EXPECT_EQ(inputsource_line_match(source), 1);
    EXPECT_EQ(take(), (std::vector<std::string>{"1:disk sdb", "2:error"}));
    std::vector<MatchRule*> rules;
    for (SList* n = group->matchrule_list; n != nullptr; n = slist_get_next(n))
        rules.push_back(static_cast<MatchRule*>(slist_get_data(n)));
    // Each rule counts only the line it took; rule 2 is not charged for the line rule 1 took
    // first.
    EXPECT_EQ(rules[0]->matches_total, 1u);
    EXPECT_EQ(rules[1]->matches_total, 1u);
    EXPECT_NE(source->last_match, 0);
}

TEST_F(Source, ReplacedFileIsFinishedThenFollowedFromItsBeginning)
{
    // Opening after "old 1" starts past it, so "old 2" is the first line read.
    make(".", kEchoRule);
    append("old 1\n");
    ASSERT_EQ(inputsource_open(source), 0);
    append("old 2\n");
    // A writer still holding the old file goes on writing after the rename.
    int writer = open(log.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
    ASSERT_EQ(write(writer, "old 3\n", 6), 6);
    append("new 1\nnew 2\n");
    EXPECT_EQ(inputsource_process(source), INPUTSOURCE_REOPENED);
    // The old file is read to its end, "old 3" written after the rename included, before the new
    // file is followed from its start.
    EXPECT_EQ(take(), (std::vector<std::string>{"0:old 2", "0:old 3", "0:new 1", "0:new 2"}));
    ASSERT_EQ(write(writer, "old 4\n", 6), 6); // before the writer reopens
    close(writer);
    append("new 3\n");
    EXPECT_EQ(inputsource_process(source), INPUTSOURCE_SAME_FILE);
    // The rotated file is still read, so "old 4" comes before "new 3", and the source reports the
    // same file.
    EXPECT_EQ(take(), (std::vector<std::string>{"0:old 4", "0:new 3"}));
    append("old 5\n", log + ".1"); // whenever a rotated file gains lines
    EXPECT_EQ(inputsource_process(source), INPUTSOURCE_SAME_FILE);
    EXPECT_EQ(take(), std::vector<std::string>{"0:old 5"});
    EXPECT_EQ(inputsource_process(source), INPUTSOURCE_SAME_FILE);
    // Nothing new has been written, so nothing is matched.
    EXPECT_EQ(take(), std::vector<std::string>{});
}

TEST_F(Source, TruncatedFileIsFollowedFromItsNewBeginning)
{
    make(".", kEchoRule);
    ASSERT_EQ(inputsource_open(source), 0);
    append("one\ntwo\nthree\n");
    inputsource_process(source);
    EXPECT_EQ(take().size(), 3u);
    // The file is cut below the 14 bytes already read, so reading restarts at its beginning, and
    // "four\n" leaves the offset at 5.
    ASSERT_EQ(truncate(log.c_str(), 0), 0);
    append("four\n");
    EXPECT_EQ(inputsource_process(source), INPUTSOURCE_SAME_FILE);
    EXPECT_EQ(take(), std::vector<std::string>{"0:four"});
    EXPECT_EQ(source->offset, 5);
}

TEST_F(Source, AFileGoneForAMomentKeepsTheStream)
{
    make(".", kEchoRule);
    ASSERT_EQ(inputsource_open(source), 0);
    int writer = open(log.c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
    ASSERT_EQ(write(writer, "late\n", 5), 5);
    close(writer);
    // With nothing at the path, the old stream is read on and the source reports the same file.
    EXPECT_EQ(inputsource_process(source), INPUTSOURCE_SAME_FILE);
    EXPECT_EQ(take(), std::vector<std::string>{"0:late"});
    append("back\n");
    // Once a file is at the path again, it is opened and read from its start.
    EXPECT_EQ(inputsource_process(source), INPUTSOURCE_REOPENED);
    EXPECT_EQ(take(), std::vector<std::string>{"0:back"});
}

TEST_F(Source, ANewFileThatCannotBeOpenedIsTriedAgain)
{
    make(".", kEchoRule);
    ASSERT_EQ(inputsource_open(source), 0);
    ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
    ASSERT_EQ(mkdir(log.c_str(), 0755), 0); // something at the path that is no file
    // The directory at the path cannot be opened: the error is returned, but the source stays open
    // on the old stream and tries again later.
    EXPECT_EQ(inputsource_process(source), EISDIR);
    EXPECT_TRUE(source->state & INPUTSOURCE_STATE_OPEN);
    ASSERT_EQ(rmdir(log.c_str()), 0);
    append("back\n");
    EXPECT_EQ(inputsource_process(source), INPUTSOURCE_REOPENED);
    EXPECT_EQ(take(), std::vector<std::string>{"0:back"});
}

} // namespace

namespace {

// The lines a prematch passes, line by line with the library alone.
std::vector<std::string> passing(const char* prematch, const std::vector<std::string>& lines)
{
    // The expected lines: those the prematch alone matches, each cut at its first zero byte and
    // shown as record_action would show it with id 0.
    pcre* code = compile(prematch);
    std::vector<std::string> out;
    int ov[MATCH_OFFSET_INTS];
    for (const std::string& line : lines) {
        // The line ends at its first zero byte, as the text the source hands to its rules does in
        // the zero-byte test above.
        const int length = static_cast<int>(strnlen(line.data(), line.size()));
        if (pcre_exec(code, nullptr, line.data(), length, 0, 0, ov, MATCH_OFFSET_INTS) < 0)
            continue;
        std::string text(line.data(), static_cast<size_t>(length));
        // The rule's message leaves the newline out, so it is dropped here as well.
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        out.push_back("0:" + text);
    }
    pcre_free(code);
    return out;
}

// Each prematch, sliced through the source (which may pass over lines by searching for texts taken
// from the prematch), must let through exactly the lines a plain match of the prematch lets
// through. The catch-all rule turns every line that passes into a message.
TEST_F(Source, PassesOverLinesOnlyWhenThePrematchCannotMatchThem)
{
    const std::vector<std::string> lines = {
        "INFO all good\n", "ERROR disk\n", "WARN low\n", "error lower case\n", "x ERRO\n", "RROR\n",
        "WAR\n", "N\n", std::string("hidden\0ERROR\n", 13), "EWARN\n", "E\n", "\n",
        "INFO Worker reported to the Warehouse REST API, WARM cache, ERRATA sheet, erroneous errand\n",
        "2026-12-12T13:00:01.000 web01 app[4001]: ERROR request id=7 failed\n", "status is now WARN\n",
        "Warn: wArN and ErRoR\n", "FATAL CRIT ALERT TRACE NOTICE DEBUG INFO\n", "EARN WRROR\n",
        "no level here\n", "ends with ERROR",
    };
    const char* prematches[] = {"ERROR|WARN", "(?i)error",   "ERR(OR)?",      "^WARN",         "R$",
                                "WARN|",      "E",           "[EW]R",         "(?<=x )ERRO",   "RROR\\n",
                                "N\\n|WARN",  "ERRO?R|WAR", "x*ERROR|WARN", "[]|E]RR|N$",  "WA(R|x)N|E(R)R",
                                "ERR(?i)OR|warn", "a{0}ERROR", "EWARN|hid", "(?i)error|warn", "[EW](RROR|ARN)",
                                ".*(ERROR|WARN)", "(ERROR|WARN)$", "ERROR|WARN|INFO|DEBUG|NOTICE|TRACE|FATAL|CRIT|ALERT",
                                "(?i)[ew](rror|arn)\\b", "ERROR request id=(\\d+)", "\\bWARN\\n", "(?i)^warn"};
    for (const char* prematch : prematches) {
        SCOPED_TRACE(prematch);
        qxtest::TempDir d;
        // Each prematch gets a fresh directory and log, and `TearDown` at the end of the round
        // frees the source and group before the next `make`.
        log = d.file("app.log");
        // The "(?s)" rule takes any line, zero bytes included, and `$1` drops a final newline.
        make(prematch, "rule.regex=(?s)^(.*?)\\n?$\nrule.msg=$1\n");
        ASSERT_EQ(inputsource_open(source), 0);
        qxpcre::follower_of(source).set_partial_wait_ms(0); // the last line has no newline
        std::string text;
        for (const std::string& line : lines)
            text += line;
        append(text);
        inputsource_process(source);
        std::vector<std::string> got;
        for (std::string& m : take())
            got.push_back(m.substr(0, m.find('\0')));
        EXPECT_EQ(got, passing(prematch, lines));
        TearDown();
    }
}

} // namespace

namespace {

// `texts` are the strings one of which every match must contain. `caseless` says they are compared
// ignoring case, and `exact` is expected true only where the pattern is nothing but alternatives
// of texts.
struct TextsCase {
    const char* pattern;
    bool caseless;
    bool exact;
    std::vector<std::string> texts; // empty: nothing derived
};

TEST(PatternTexts, WhatEveryMatchHolds)
{
    // Alternatives, optional groups and small classes of plain characters expand to every text
    // they spell. Lookaround, anchors and other items around the texts keep them but clear
    // `exact`. A quantifier cuts a text before the item it applies to, as ERROR{2} gives ERRO.
    // ERROR{,2} is no quantifier, so it is read as plain text.
    const TextsCase cases[] = {
        {"ERROR|WARN", false, true, {"ERROR", "WARN"}},
        {"(?i)error|warn", true, true, {"error", "warn"}},
        {"(?i)ERROR|Warn", true, true, {"error", "warn"}},
        {"[EW](RROR|ARN)", false, true, {"ERROR", "EARN", "WRROR", "WARN"}},
        {"(?i)[EW]rr", true, true, {"err", "wrr"}},
        {".*(ERROR|WARN)", false, false, {"ERROR", "WARN"}},
        {"(ERROR|WARN)$", false, false, {"ERROR", "WARN"}},
        {"^ERROR", false, false, {"ERROR"}},
        {"ERROR|WARN|INFO|DEBUG|NOTICE|TRACE|FATAL|CRIT|ALERT", false, true,
         {"ERROR", "WARN", "INFO", "DEBUG", "NOTICE", "TRACE", "FATAL", "CRIT", "ALERT"}},
        {"ERR(OR)?", false, true, {"ERROR", "ERR"}},
        {"(?:ERR|WAR)(?:OR|N)", false, true, {"ERROR", "ERRN", "WAROR", "WARN"}},
        {"(?<name>ERROR)|(?'w'WARN)|(?P<c>CRIT)", false, true, {"ERROR", "WARN", "CRIT"}},
        {"ERROR disk (\\w+) failed", false, false, {"ERROR disk "}},
        {"(?:FATAL|CRIT) (\\w+) (.*)", false, false, {"FATAL ", "CRIT "}},
        {"x*ERROR|WARN", false, false, {"ERROR", "WARN"}},
        {"a{0}ERROR", false, false, {"ERROR"}},
        {"ERROR{2}", false, false, {"ERRO"}},
        {"ERROR{1}", false, true, {"ERROR"}},
        {"ERROR{,2}", false, true, {"ERROR{,2}"}},
        {"[^E]RROR", false, false, {"RROR"}},
        {"[a-z]ERROR", false, false, {"ERROR"}},
        {"[]|E]RR", false, true, {"]RR", "|RR", "ERR"}},
        {"(?=ERROR)WARN", false, false, {"WARN"}},
        {"\\.log\\b", false, false, {".log"}},
        {"a\\tb(?#note)c", false, true, {"a\tbc"}},
        // A comment between an item and its quantifier: the quantifier is
        // the item's (ERROR(?#x)? is ERROR?).
        {"ERROR(?#x)?", false, true, {"ERROR", "ERRO"}},
        {"ERROR(?#x)(?#y){0}", false, false, {"ERRO"}},
        {"a(?#x)*b", false, false, {"b"}},
        {"ERR++OR", false, false, {"ER"}},
        // Nothing: an empty alternative, classes only, options and forms
        // the reader does not take.
        {"ERROR|", false, false, {}},
        {"\\d+", false, false, {}},
        {"(?s)ERROR", false, false, {}},
        {"ERR(?i)OR", false, false, {}},
        {"\\QERROR\\E", false, false, {}},
        {"(*CR)ERROR", false, false, {}},
        {"(?>ERROR)", false, false, {}},
        {"\\x45RROR", false, false, {}},
        {"(ERROR)\\1", false, false, {}},
        {"(?i)\xc9RROR", false, false, {}},
        {"", false, false, {}},
        {"[[:]||:]]R", false, false, {}}, // a '[' member, then empty alternatives
        {"[[:alpha:]]ERROR", false, false, {"ERROR"}},
    };
    // The caseless and exact flags are compared only where texts were derived.
    for (const TextsCase& c : cases) {
        SCOPED_TRACE(c.pattern);
        const qxpcre::PatternTexts t = qxpcre::pattern_texts(c.pattern);
        EXPECT_EQ(t.texts, c.texts);
        if (!c.texts.empty()) {
            EXPECT_EQ(t.caseless, c.caseless);
            EXPECT_EQ(t.exact, c.exact);
        }
        PatternFilter* f = qxpcre::new_pattern_filter(c.pattern);
        // A filter is built exactly when texts are derived.
        EXPECT_EQ(f != nullptr, !c.texts.empty());
        qxpcre::free_pattern_filter(f);
    }
}

// Every search against a plain one, on text made of the needles' own
// letters, for ranges cut anywhere (also a few bytes before the end of
// what may be read).
TEST(LiteralSearch, FindsWhatAPlainSearchFinds)
{
    // Needles and text are drawn from the same few letters in both cases, plus a newline and a
    // space, so occurrences are frequent.
    const char alphabet[] = "ERWANrewan\n ";
    uint64_t seed = 12345;
    // A 64-bit linear congruential generator with a fixed seed, so every run draws the same cases;
    // its high bits give the choice.
    auto next = [&seed](size_t n) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<size_t>(seed >> 33) % n;
    };
    for (int round = 0; round < 400; ++round) {
        qx::LiteralSearch search;
        std::vector<std::pair<std::string, bool>> needles;
        // Every third round is caseless, every fifth draws up to 32 needles (up to 6 otherwise),
        // and even rounds draw needles of 3 to 6 bytes, odd ones 1 to 4.
        const bool caseless = round % 3 == 0;
        const size_t count = 1 + next(round % 5 == 0 ? 32 : 6);
        for (size_t i = 0; i < count; ++i) {
            std::string n;
            for (size_t j = (round % 2 == 0 ? 3 : 1) + next(4); j > 0; --j)
                n += alphabet[next(sizeof alphabet - 1)];
            ASSERT_TRUE(search.add(n, caseless));
            needles.emplace_back(n, caseless);
        }
        // Once `count` has reached `kMostNeedles`, one more add must be refused; below that, "x"
        // is added, and it is never found because the text has no 'x'.
        EXPECT_FALSE(search.add("x", false) && count == qx::LiteralSearch::kMostNeedles);
        std::string text;
        for (size_t j = next(300); j > 0; --j)
            text += alphabet[next(sizeof alphabet - 1)];
        // `lo` and `hi` cut a range anywhere in the text. `find` and `present` are also given the
        // end of the whole text, as the end of what may be read, and must still report only
        // needles lying wholly inside the range.
        const size_t lo = text.empty() ? 0 : next(text.size() + 1);
        const size_t hi = lo + next(text.size() - lo + 1);
        const char* base = text.data();
        // An occurrence must fit wholly inside the range and agree byte by byte, with both sides
        // lowered when the needle is caseless.
        auto holds = [&](size_t at, const std::pair<std::string, bool>& n) {
            if (at < lo || at + n.first.size() > hi)
                return false;
            for (size_t k = 0; k < n.first.size(); ++k) {
                char a = text[at + k], b = n.first[k];
                if (n.second) {
                    a = static_cast<char>(std::tolower(static_cast<unsigned char>(a)));
                    b = static_cast<char>(std::tolower(static_cast<unsigned char>(b)));
                }
                if (a != b)
                    return false;
            }
            return true;
        };
        // Bit i is set when needle i occurs anywhere in the range; up to 32 needles fit in the
        // mask.
        uint32_t want = 0;
        for (size_t i = 0; i < needles.size(); ++i)
            for (size_t at = lo; at < hi; ++at)
                if (holds(at, needles[i]))
                    want |= 1u << i;
        size_t which = 0;
        const char* got = search.find(base + lo, base + hi, base + text.size(), &which);
        EXPECT_EQ(got != nullptr, want != 0) << text;
        if (got != nullptr) {
            // What `find` reports must be a real occurrence of the needle it names in `which`.
            EXPECT_TRUE(holds(static_cast<size_t>(got - base), needles[which]));
        }
        // `present` must give the same mask of every needle in the range.
        EXPECT_EQ(search.present(base + lo, base + hi, base + text.size()), want) << text;
    }
}

// The rules of a rule file (whose texts are searched for) against the same
// rules made by hand (whose texts are unknown, so every one is run): the
// same actions, messages and counters.
TEST_F(Source, RulesTriedOnlyWhereTheirTextsAreGiveWhatEveryRuleGives)
{
    const char* patterns[] = {"ERROR disk (\\w+) failed", "(?i)warn(ing)? (\\d+)", "(?:FATAL|CRIT) (\\w+)",
                              "x*(ERR|WAR)OR\\b", "\\d+ ms$", "(ERROR|WARN) (.*)"};
    std::string rules;
    for (const char* p : patterns)
        rules += std::string("rule.regex=") + p + "\nrule.msg=$0|$1\n";
    const std::string text = "INFO Worker reported in 12 ms\nERROR disk sda failed\nERROR disk\nwarning 42\n"
                             "WARN 7 CRIT x\nFATAL sched\nWAROR\nERROR other\nINFO ERRATA WARM 3 ms\n"
                             "ERROR disk sdb failed WARN 9\n";
    std::vector<std::vector<std::string>> runs;
    std::vector<std::vector<uint32_t>> totals;
    for (bool by_hand : {false, true}) {
        qxtest::TempDir d;
        log = d.file("app.log");
        // The hand-made round loads an empty rule file and then adds the same patterns itself,
        // dropping its creation reference so that the group holds each rule.
        make("ERROR|WARN|(?i)warn|CRIT|FATAL|ms", by_hand ? "" : rules);
        if (by_hand) {
            for (const char* p : patterns) {
                MatchRule* rule = nullptr;
                ASSERT_EQ(matchrule_new(&rule, compile(p), record_action, nullptr), 0);
                matchrule_set_message(rule, const_cast<char*>("$0|$1"));
                matchgroup_add_rule(group, rule);
                matchrule_free(&rule);
            }
        }
        std::vector<uint32_t> counts;
        for (SList* n = group->matchrule_list; n != nullptr; n = slist_get_next(n)) {
            auto* rule = static_cast<MatchRule*>(slist_get_data(n));
            // Rules read from the file get a text filter, and rules made by hand do not.
            EXPECT_EQ(rule->match_filter == nullptr, by_hand);
        }
        ASSERT_EQ(inputsource_open(source), 0);
        append(text);
        inputsource_process(source);
        for (SList* n = group->matchrule_list; n != nullptr; n = slist_get_next(n))
            counts.push_back(static_cast<MatchRule*>(slist_get_data(n))->matches_total);
        runs.push_back(take());
        totals.push_back(counts);
        TearDown();
    }
    EXPECT_EQ(runs[0], runs[1]);
    EXPECT_EQ(totals[0], totals[1]);
    EXPECT_EQ(runs[0].size(), 9u); // WAROR fails the prematch
}

} // namespace

namespace {

// Patterns built at random from the forms the texts are read from (words
// of a few letters, classes, groups, alternatives, quantifiers, anchors,
// lookaround, (?i)), against lines made of the same letters: every line
// pcre_exec matches is handed on by the walk over the block, and a line the
// texts alone pass is one that pcre_exec matches.
class PatternMaker {
public:
    explicit PatternMaker(uint64_t seed) : seed_(seed) {}
    // The same generator as the search test, so a seed always gives the same patterns and lines.
    size_t pick(size_t n)
    {
        seed_ = seed_ * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<size_t>(seed_ >> 33) % n;
    }
    // One to three items, with an alternative of a deeper pattern one time in four.
    std::string pattern(int depth = 0)
    {
        std::string p;
        for (size_t n = 1 + pick(3); n > 0; --n)
            p += item(depth);
        if (pick(4) == 0)
            p += "|" + pattern(depth + 1);
        return p;
    }
    std::string line()
    {
        // Lines are built from pieces that may hold newlines and brackets, so the text's lines are
        // cut unevenly.
        static const char* const kPieces[] = {"ERR", "OR", "WA", "RN", "e", "r", "w", "a", "n", " ", "x", "\n", "[", "]"};
        std::string l;
        for (size_t n = pick(12); n > 0; --n)
            l += kPieces[pick(sizeof kPieces / sizeof *kPieces)];
        return l;
    }

private:
    std::string item(int depth)
    {
        static const char* const kAtoms[] = {"E", "R", "W", "A", "N", "e", "r", "w", "x", " ", "\\n", ".", "\\w", "\\d",
                                             "[EW]", "[^E]", "[a-c]", "[]R]", "[EWRAN]", "\\b", "^", "$", "(?=E)",
                                             "(?<!x)", "\\.", "[[:alpha:]]"};
        static const char* const kQuantifiers[] = {"", "", "", "", "?", "*", "+", "{2}", "{0,1}", "{1,}", "??", "*+", "(?#c)?", "(?#c)*"};
        // Up to depth 3, one item in five is a group, plain or capturing, holding a whole pattern.
        std::string atom = depth < 3 && pick(5) == 0 ? "(" + std::string(pick(2) ? "?:" : "") + pattern(depth + 1) + ")"
                                                     : kAtoms[pick(sizeof kAtoms / sizeof *kAtoms)];
        // A group that begins "(?" but not "(?:" is a lookaround; a plain group never begins that
        // way, since no atom begins with '?'.
        const bool lookaround = atom.size() > 2 && atom[0] == '(' && atom[1] == '?' && atom[2] != ':';
        // Assertions take no quantifier, since they match no characters.
        const bool assertion = atom == "\\b" || atom == "^" || atom == "$" || lookaround;
        return atom + (assertion ? "" : kQuantifiers[pick(sizeof kQuantifiers / sizeof *kQuantifiers)]);
    }
    uint64_t seed_;
};

TEST(PatternTexts, RandomPatternsAgainstTheLibrary)
{
    PatternMaker maker(2026);
    int derived = 0, exact = 0;
    for (int round = 0; round < 3000; ++round) {
        // One pattern in four is made caseless, and patterns that fail to compile are skipped.
        std::string pattern = (maker.pick(4) == 0 ? "(?i)" : "") + maker.pattern();
        pcre* code = compile(pattern.c_str());
        if (code == nullptr)
            continue;
        PatternFilter* filter = qxpcre::new_pattern_filter(pattern.c_str());
        derived += filter != nullptr;
        exact += filter != nullptr && filter->exact;
        std::string text;
        for (int i = 0; i < 8; ++i)
            text += maker.line() + "\n";
        // One time in three the line bound is 1 to 8 bytes, so lines are handled in pieces;
        // otherwise 4096.
        const size_t max_line = maker.pick(3) == 0 ? 1 + maker.pick(8) : 4096;
        const qxpcre::BlockLines block(text.data(), text.size(), max_line);
        std::vector<std::pair<size_t, bool>> handed;
        // `walk_lines` calls back for each line it hands on, saying whether the texts alone make
        // the match sure; the starting offsets are recorded in the order handed.
        qxpcre::walk_lines(block, filter, [&](const qxpcre::Line& line, bool sure) {
            handed.emplace_back(static_cast<size_t>(line.data - text.data()), sure);
            return true;
        });
        size_t h = 0;
        // Every line, cut by the same bound, is matched with the library. Each line it matches
        // must have been handed on, and each handed on as sure must match.
        for (size_t at = 0; at < text.size();) {
            const qxpcre::Line line = block.line_at(at);
            int ov[MATCH_OFFSET_INTS];
            const bool matched =
                pcre_exec(code, nullptr, line.data, static_cast<int>(line.match_size), 0, 0, ov, MATCH_OFFSET_INTS) >= 0;
            const bool was_handed = h < handed.size() && handed[h].first == at;
            EXPECT_TRUE(was_handed || !matched) << pattern << " on " << std::string(line.data, line.size);
            if (was_handed && handed[h].second) {
                EXPECT_TRUE(matched) << pattern << " on " << std::string(line.data, line.size);
            }
            h += was_handed;
            at += line.size;
        }
        // Every handed offset must be the start of one of the block's lines, visited in order.
        EXPECT_EQ(h, handed.size()) << pattern;
        qxpcre::free_pattern_filter(filter);
        pcre_free(code);
    }
    // The forms are readable often enough for the comparison to mean something.
    EXPECT_GT(derived, 300);
    EXPECT_GT(exact, 50);
}

} // namespace
