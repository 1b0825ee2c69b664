#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "directive.h"

namespace {

struct Item {
    char* objectname;
    uint32_t checkinterval;
    uint32_t flags;
    uint64_t warnsize;
    double warntime;
};

constexpr qx::AttributeSpec kSpecs[] = {
    {"objectname", qx::set_string<&Item::objectname>},
    {"checkinterval", qx::set_long<&Item::checkinterval>},
    {"warnmissing", qx::set_flag<&Item::flags, 0x1>},
    {"warnsize", qx::set_long<&Item::warnsize>},
    {"warntime", qx::set_double<&Item::warntime>},
};

struct Parsed {
    qx::LineKind kind;
    std::string object;
    Item item{};
    std::vector<std::string> unknown;
};

Parsed parse(std::string line_text)
{
    std::vector<char> line(line_text.begin(), line_text.end());
    line.push_back('\0');
    Parsed p;
    qx::DirectiveLine d;
    p.kind = qx::split_directive(line.data(), d);
    if (p.kind != qx::LineKind::Item)
        return p;
    p.object = d.object;
    p.item.checkinterval = 5;
    qx::apply_attributes(d.attributes, kSpecs, &p.item,
                         [](const char* name, void* ctx) { static_cast<Parsed*>(ctx)->unknown.emplace_back(name); }, &p);
    return p;
}

std::string object_name(const Parsed& p)
{
    return p.item.objectname != nullptr ? p.item.objectname : "(null)";
}

struct GrammarCase {
    const char* line;
    qx::LineKind kind;
    const char* object;
    const char* objectname;
    uint32_t checkinterval;
    uint32_t flags;
};

TEST(DirectiveGrammar, Table)
{
    using K = qx::LineKind;
    const GrammarCase cases[] = {
        {"WatchDir '/tmp/a' objectname=A,checkinterval=1", K::Item, "/tmp/a", "A", 1, 0},
        {"WatchDir \"/tmp/with blank\" checkinterval=2", K::Item, "/tmp/with blank", "(null)", 2, 0},
        {"#WatchDir '/tmp/a' checkinterval=1", K::Comment, "", "(null)", 0, 0},
        {"# WatchDir '/tmp/a'", K::Comment, "", "(null)", 0, 0},
        // blanks after the commas keep only the first pair
        {"WatchDir '/d' objectname=A, checkinterval=1", K::Item, "/d", "A", 5, 0},
        // an unquoted object swallows the attributes
        {"WatchDir /d checkinterval=1", K::Item, "/d checkinterval=1", "(null)", 5, 0},
        // an unknown name makes the rest of its line fall away
        {"WatchDir '/d' foo=1,checkinterval=1", K::Item, "/d", "(null)", 5, 0},
        {"WatchDir '/d' checkinterval=3,foo=1,objectname=B", K::Item, "/d", "(null)", 3, 0},
        // names are case-sensitive; the last of a repeated name wins
        {"WatchDir '/d' CheckInterval=1", K::Item, "/d", "(null)", 5, 0},
        {"WatchDir '/d' objectname=A,objectname=B", K::Item, "/d", "B", 5, 0},
        {"WatchDir '/d' warnmissing=1", K::Item, "/d", "(null)", 5, 1},
        {"WatchDir '/d' warnmissing=0", K::Item, "/d", "(null)", 5, 0},
        {"WatchDir '/d' checkinterval=-1", K::Item, "/d", "(null)", 4294967295u, 0},
        {"WatchDir '/d' checkinterval=abc", K::Item, "/d", "(null)", 0, 0},
        // a known name without a value is ignored
        {"WatchDir '/d' objectname", K::Item, "/d", "(null)", 5, 0},
        {"WatchDir '/d' checkinterval=", K::Item, "/d", "(null)", 5, 0},
        {"WatchDir '/d'", K::Item, "/d", "(null)", 5, 0},
        // a line with no object
        {"WatchDir", K::NoObject, "", "(null)", 0, 0},
        {"WatchDir   ", K::NoObject, "", "(null)", 0, 0},
        {"WatchDir ''", K::NoObject, "", "(null)", 0, 0},
        {"", K::Comment, "", "(null)", 0, 0},
    };
    for (const GrammarCase& c : cases) {
        Parsed p = parse(c.line);
        EXPECT_EQ(p.kind, c.kind) << c.line;
        if (p.kind != qx::LineKind::Item)
            continue;
        EXPECT_EQ(p.object, c.object) << c.line;
        EXPECT_EQ(object_name(p), c.objectname) << c.line;
        EXPECT_EQ(p.item.checkinterval, c.checkinterval) << c.line;
        EXPECT_EQ(p.item.flags, c.flags) << c.line;
        std::free(p.item.objectname);
    }
}

TEST(DirectiveGrammar, UnknownNamesAreReportedAsTheTokenizerSeesThem)
{
    Parsed p = parse("WatchEventLog 'System' priority=5");
    EXPECT_EQ(p.unknown, (std::vector<std::string>{"priority", "5"}));
    p = parse("WatchDir '/d' foo=1,checkinterval=1");
    EXPECT_EQ(p.unknown, (std::vector<std::string>{"foo", "1,checkinterval", "1"}));
}

TEST(DirectiveGrammar, NumbersFollowTheirFieldWidth)
{
    Parsed p = parse("WatchLog '/l' warnsize=-2,warntime=0.5");
    EXPECT_EQ(p.item.warnsize, static_cast<uint64_t>(-2)); // widened with its sign
    EXPECT_DOUBLE_EQ(p.item.warntime, 0.5);
    p = parse("WatchLog '/l' warnsize=5000000000");
    EXPECT_EQ(p.item.warnsize, 5000000000u);
}

TEST(DirectiveGrammar, LineAtExactlyTheBufferSizeIsReadToItsEnd)
{
    // 255 characters, as a 256-byte line buffer holds them: the last
    // attribute ends at the line's NUL and nothing beyond is read.
    std::string head = "WatchDir '/d' objectname=";
    std::string line = head + std::string(255 - head.size() - 2, 'n') + ",x";
    ASSERT_EQ(line.size(), 255u);
    Parsed p = parse(line);
    ASSERT_EQ(p.kind, qx::LineKind::Item);
    EXPECT_EQ(object_name(p), std::string(255 - head.size() - 2, 'n'));
    EXPECT_EQ(p.unknown, (std::vector<std::string>{"x"}));
    std::free(p.item.objectname);
}

TEST(Tokenizer, FollowsStrtokRules)
{
    char text[] = ",,a,,b,";
    qx::Tokenizer tok(text);
    EXPECT_STREQ(tok.next(","), "a");
    EXPECT_STREQ(tok.next(","), "b");
    EXPECT_EQ(tok.next(","), nullptr);
    EXPECT_EQ(tok.next(","), nullptr);
    qx::Tokenizer empty;
    EXPECT_EQ(empty.next(","), nullptr);
}

TEST(ReadDirectives, ReturnsOpenCodesAndFeedsLinesInOrder)
{
    EXPECT_EQ(qx::read_directives(nullptr, "K", 256, [](char*) {}), 1);
    EXPECT_EQ(qx::read_directives("/nonexistent/passive.conf", "K", 256, [](char*) {}), ENOENT);
    std::vector<std::string> seen;
    int rc = qx::read_directives(QX_FIXTURES "/etc/passive.conf", "WatchSample", 256,
                                 [&](char* line) { seen.emplace_back(line); });
    EXPECT_EQ(rc, 0);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].rfind("WatchSample 'first'", 0), 0u);
}

} // namespace
