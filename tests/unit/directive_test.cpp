/*
 * These tests cover the directive reader. split_directive classifies a configuration line and
 * splits off its quoted object, and apply_attributes writes comma-separated name=value pairs into
 * a struct through a table of AttributeSpec setters. read_directives feeds the matching lines of a
 * file to a callback. The parse helper chains the first two the way a module would. The *_logged
 * variants take the host's info and report skipped lines and unreadable values to the
 * RecordingHost log, which the tests read back. Tokenizer and first_value are tested too.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "directive.h"
#include "quorix/conffile.h"
#include "recording_host.h"
#include "temp_home.h"

namespace {

// Target struct for kSpecs. objectname is allocated by its setter and released by the tests with
// std::free.
struct Item {
    char* objectname;
    uint32_t checkinterval;
    uint32_t flags;
    uint64_t warnsize;
    double warntime;
};

// Each spec binds an attribute name to a setter templated on a member pointer. warnmissing sets
// bit 0x1 in flags rather than storing a number.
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

// Copies the text into a mutable NUL-terminated buffer because split_directive takes a char*. The
// object is copied into a std::string before the buffer goes out of scope.
Parsed parse(std::string line_text)
{
    std::vector<char> line(line_text.begin(), line_text.end());
    line.push_back('\0');
    Parsed p;
    qx::DirectiveLine d;
    p.kind = qx::split_directive(line.data(), d);
    // Lines that are not items keep only their kind, and their Item stays zero.
    if (p.kind != qx::LineKind::Item)
        return p;
    p.object = d.object;
    // 5 is a sentinel: a checkinterval still at 5 after parsing shows that no value was stored.
    p.item.checkinterval = 5;
    // The unknown-name callback receives &p as its context and appends each reported name to
    // p.unknown.
    qx::apply_attributes(d.attributes, kSpecs, &p.item,
                         [](const char* name, void* ctx) { static_cast<Parsed*>(ctx)->unknown.emplace_back(name); }, &p);
    return p;
}

std::string object_name(const Parsed& p)
{
    // Maps a null objectname to "(null)" so the table can compare plain strings.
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
    // Each row gives the expected kind, object, objectname, checkinterval and flags. checkinterval
    // 5 means the value was not stored. For example, "checkinterval=4294967295" fits a uint32_t
    // and is stored, while 4294967296 does not. warnmissing=2 still sets the flag, but "yes" does
    // not.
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
        // a value the field cannot hold whole is not stored
        {"WatchDir '/d' checkinterval=-1", K::Item, "/d", "(null)", 5, 0},
        {"WatchDir '/d' checkinterval=abc", K::Item, "/d", "(null)", 5, 0},
        {"WatchDir '/d' checkinterval=2GB", K::Item, "/d", "(null)", 5, 0},
        {"WatchDir '/d' checkinterval=4294967296", K::Item, "/d", "(null)", 5, 0},
        {"WatchDir '/d' checkinterval=4294967295", K::Item, "/d", "(null)", 4294967295u, 0},
        {"WatchDir '/d' warnmissing=yes", K::Item, "/d", "(null)", 5, 0},
        {"WatchDir '/d' warnmissing=2", K::Item, "/d", "(null)", 5, 1},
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
        // Only the kind is checked for non-item lines.
        if (p.kind != qx::LineKind::Item)
            continue;
        EXPECT_EQ(p.object, c.object) << c.line;
        EXPECT_EQ(object_name(p), c.objectname) << c.line;
        EXPECT_EQ(p.item.checkinterval, c.checkinterval) << c.line;
        EXPECT_EQ(p.item.flags, c.flags) << c.line;
        // Releases the objectname that may have been stored; std::free accepts null.
        std::free(p.item.objectname);
    }
}

TEST(DirectiveGrammar, UnknownNamesAreReportedAsTheTokenizerSeesThem)
{
    Parsed p = parse("WatchEventLog 'System' priority=5");
    // After an unknown name the rest of the line is reported in pieces split only at '='. That is
    // why "1,checkinterval" comes back as one piece.
    EXPECT_EQ(p.unknown, (std::vector<std::string>{"priority", "5"}));
    p = parse("WatchDir '/d' foo=1,checkinterval=1");
    EXPECT_EQ(p.unknown, (std::vector<std::string>{"foo", "1,checkinterval", "1"}));
}

TEST(DirectiveGrammar, NumbersAreReadWholeInTheirFieldsRange)
{
    // Both fields start at 7, so an expected 7 means the value was refused and not stored.
    const struct {
        const char* attributes;
        uint64_t warnsize; // 7: not stored
        double warntime;   // 7: not stored
    } cases[] = {
        {"warnsize=5000000000,warntime=0.5", 5000000000u, 0.5}, // 64-bit sizes stay 64-bit
        {"warnsize=9223372036854775807", 9223372036854775807u, 7},
        {"warnsize=9223372036854775808", 7, 7},
        {"warnsize=-2", 7, 7},
        {"warnsize=+12", 12, 7},
        {"warnsize=1e3", 7, 7},
        {"warnsize=0x10", 7, 7},
        {"warnsize=12 ", 12, 7},
        {"warntime=-1.5", 7, -1.5},
        {"warntime=2.5e2", 7, 250},
        {"warntime=1e999", 7, 7},
        {"warntime=inf", 7, 7},
        {"warntime=nan", 7, 7},
        {"warntime=0x1p3", 7, 7},
        {"warntime=1.5s", 7, 7},
        {"warntime=.", 7, 7},
    };
    for (const auto& c : cases) {
        Item item{};
        item.warnsize = 7;
        item.warntime = 7;
        std::string attributes = c.attributes;
        // This overload takes no unknown-name callback.
        qx::apply_attributes(attributes.data(), kSpecs, &item);
        EXPECT_EQ(item.warnsize, c.warnsize) << c.attributes;
        EXPECT_DOUBLE_EQ(item.warntime, c.warntime) << c.attributes;
    }
}

TEST(DirectiveValues, AnObjectNameTheEventRecordCannotCarryRefusesTheLine)
{
    // kMaxObjectName is the longest accepted name. One byte more refuses the whole line, leaves
    // objectname null and logs the value cut to 64 characters followed by "...".
    for (const size_t length : {qx::kMaxObjectName, qx::kMaxObjectName + 1}) {
        qxtest::RecordingHost host;
        Item item{};
        std::string attributes = "objectname=" + std::string(length, 'o');
        const bool readable = qx::apply_attributes_logged(host.info(), "/o", attributes.data(), kSpecs, &item);
        EXPECT_EQ(readable, length <= qx::kMaxObjectName) << length;
        EXPECT_EQ(item.objectname != nullptr, readable) << length;
        EXPECT_EQ(host.has_log("Line for '/o': objectname=" + std::string(64, 'o') +
                               "... cannot be read; the line is skipped\n"),
                  !readable)
            << length;
        std::free(item.objectname);
    }
}

TEST(DirectiveGrammar, LineAtExactlyTheBufferSizeIsReadToItsEnd)
{
    // 255 characters, as a 256-byte line buffer holds them: the last
    // attribute ends at the line's NUL and nothing beyond is read.
    std::string head = "WatchDir '/d' objectname=";
    // head is 25 characters, so 228 'n's plus ",x" make 255. The trailing x, a name without '=',
    // is reported as unknown.
    std::string line = head + std::string(255 - head.size() - 2, 'n') + ",x";
    ASSERT_EQ(line.size(), 255u);
    Parsed p = parse(line);
    ASSERT_EQ(p.kind, qx::LineKind::Item);
    EXPECT_EQ(object_name(p), std::string(255 - head.size() - 2, 'n'));
    EXPECT_EQ(p.unknown, (std::vector<std::string>{"x"}));
    std::free(p.item.objectname);
}

// Separators in a row and at either end yield no empty tokens. Once the text is used up, every
// further call returns null. A default-constructed Tokenizer yields nothing.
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
    // A null path gives 1 rather than an errno value, and a missing file gives ENOENT.
    EXPECT_EQ(qx::read_directives(nullptr, "K", 256, [](char*) {}), 1);
    EXPECT_EQ(qx::read_directives("/nonexistent/passive.conf", "K", 256, [](char*) {}), ENOENT);
    std::vector<std::string> seen;
    // Lines reach the callback in file order, so the first one seen is the first WatchSample line
    // of the fixture.
    int rc = qx::read_directives(QX_FIXTURES "/etc/passive.conf", "WatchSample", 256,
                                 [&](char* line) { seen.emplace_back(line); });
    EXPECT_EQ(rc, 0);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].rfind("WatchSample 'first'", 0), 0u);
}

struct Strict {
    uint32_t checkinterval;
    uint32_t checkport;
    double warntime;
};

// The third field adds a validator that runs after parsing. From the cases below: valid_port
// refuses 0 and 70000 but accepts 65535, valid_count refuses a negative, an overflow and a suffix,
// and valid_decimal refuses a negative and nan.
constexpr qx::AttributeSpec kStrictSpecs[] = {
    {"checkinterval", qx::set_long<&Strict::checkinterval>, qx::valid_count},
    {"checkport", qx::set_long<&Strict::checkport>, qx::valid_port},
    {"warntime", qx::set_double<&Strict::warntime>, qx::valid_decimal},
};

TEST(DirectiveValues, UnreadableValuesAreLoggedAndRefuseTheLine)
{
    const struct {
        const char* attributes;
        bool readable;
        const char* log; // the one log line, or ""
    } cases[] = {
        {"checkinterval=7,checkport=65535,warntime=0.5", true, ""},
        {"checkport=70000", false, "Line for '/o': checkport=70000 cannot be read; the line is skipped\n"},
        {"checkport=0", false, "Line for '/o': checkport=0 cannot be read; the line is skipped\n"},
        {"checkinterval=abc", false, "Line for '/o': checkinterval=abc cannot be read; the line is skipped\n"},
        {"checkinterval=-1", false, "Line for '/o': checkinterval=-1 cannot be read; the line is skipped\n"},
        {"checkinterval=4294967296", false,
         "Line for '/o': checkinterval=4294967296 cannot be read; the line is skipped\n"},
        {"checkinterval=12x", false, "Line for '/o': checkinterval=12x cannot be read; the line is skipped\n"},
        {"warntime=-0.5", false, "Line for '/o': warntime=-0.5 cannot be read; the line is skipped\n"},
        {"warntime=nan", false, "Line for '/o': warntime=nan cannot be read; the line is skipped\n"},
        {"foo=1,checkinterval=2", true,
         "Line for '/o': unknown attribute 'foo'; it and the attributes after it are ignored\n"},
    };
    for (const auto& c : cases) {
        qxtest::RecordingHost host;
        Strict item{};
        std::string attributes = c.attributes;
        // A value that fails to read refuses the whole line. An unknown name only logs, and the
        // line is still readable. No case logs more than one line.
        EXPECT_EQ(qx::apply_attributes_logged(host.info(), "/o", attributes.data(), kStrictSpecs, &item), c.readable)
            << c.attributes;
        const std::vector<std::string> logs = host.logs();
        EXPECT_EQ(logs.empty() ? std::string() : logs[0], c.log) << c.attributes;
        EXPECT_LE(logs.size(), 1u) << c.attributes;
    }
}

TEST(DirectiveLines, SkippedLinesAreLogged)
{
    qxtest::RecordingHost host;
    qx::DirectiveLine d;
    // The comment line is skipped without a log. The line with two blanks before the object is
    // treated as having no object and is logged, as is the bare keyword.
    for (std::string line : {"# WatchDir '/x'", "WatchDir  '/x' checkinterval=1", "WatchDir"}) {
        EXPECT_FALSE(qx::split_directive_logged(host.info(), line.data(), d));
    }
    EXPECT_EQ(host.logs(), (std::vector<std::string>{"Skipped a line without an object: WatchDir  '/x' checkinterval=1\n",
                                                     "Skipped a line without an object: WatchDir\n"}));
}

TEST(ReadDirectives, LinesOfAnyLengthAreWholeAndOverlongOnesRefused)
{
    qxtest::TempHome home;
    const std::string object(5000, 'p');
    // The first line's 5000-character object is far beyond 256 bytes yet delivered whole. The
    // second line reaches kMaxDirectiveLine and is refused.
    home.write_etc("passive.conf", "WatchDir '/" + object + "' checkinterval=1\n" + "WatchDir '/" +
                                       std::string(qx::kMaxDirectiveLine, 'q') + "'\n");
    qxtest::RecordingHost host;
    std::vector<std::string> seen;
    const std::string path = (home.root() / "etc/passive.conf").string();
    EXPECT_EQ(qx::read_directives(host.info(), path.c_str(), "WatchDir", [&](char* line) { seen.emplace_back(line); }),
              0);
    EXPECT_EQ(seen, (std::vector<std::string>{"WatchDir '/" + object + "' checkinterval=1"}));
    ASSERT_EQ(host.logs().size(), 1u);
    // The log quotes the refused line cut to 64 characters, that is "WatchDir '/" (11) plus 53
    // 'q's, then "...".
    EXPECT_EQ(host.logs()[0], "Skipped a WatchDir line of 65535 bytes or more: WatchDir '/" + std::string(53, 'q') +
                                  "...\n");
}

// A first value (a key's path) past 1 KiB is whole; one past the limit is
// none rather than a cut path.
TEST(DirectiveValues, FirstValuesOfAnyLengthAreWholeAndOverlongOnesRefused)
{
    qxtest::TempHome home;
    const std::string key = "/" + std::string(3000, 'k') + ".pem";
    home.write_etc("quorixd.conf", "PUBLICKEY " + key + "\nPRIVATEKEY /" + std::string(qx::kMaxDirectiveLine, 'p') +
                                       "\n");
    ConfigFile* cf = nullptr;
    const std::string path = (home.root() / "etc/quorixd.conf").string();
    ASSERT_EQ(configfile_open(&cf, path.c_str()), 0);
    // first_value returns the token after the keyword up to one of the given delimiters. A
    // 3000-character path comes back whole, and an overlong one gives the empty string.
    EXPECT_EQ(qx::first_value(cf, "PUBLICKEY", " \t\r\n"), key);
    EXPECT_EQ(qx::first_value(cf, "PRIVATEKEY", " \t\r\n"), "");
    configfile_close(&cf);
}

TEST(ReadDirectives, AConfigurationThatCannotBeReadIsLogged)
{
    qxtest::TempHome home;
    home.write_etc("empty.conf", "");
    const std::string etc = (home.root() / "etc").string();
    // Each case logs exactly one line. A directory gives EISDIR. An empty file returns 0 but logs
    // that there is nothing to watch.
    const struct {
        std::string path;
        int rc;
        std::string log;
    } cases[] = {
        {etc + "/missing.conf", ENOENT,
         "Cannot read configuration file " + etc + "/missing.conf: " + std::strerror(ENOENT) + "\n"},
        {etc, EISDIR, "Cannot read configuration file " + etc + ": " + std::strerror(EISDIR) + "\n"},
        {etc + "/empty.conf", 0, "No WatchDir line in " + etc + "/empty.conf: nothing to watch\n"},
    };
    for (const auto& c : cases) {
        qxtest::RecordingHost host;
        EXPECT_EQ(qx::read_directives(host.info(), c.path.c_str(), "WatchDir", [](char*) {}), c.rc) << c.path;
        EXPECT_EQ(host.logs(), std::vector<std::string>{c.log}) << c.path;
    }
}

} // namespace
