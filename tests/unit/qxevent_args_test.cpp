// qxevent's command line: numbers read whole in their ranges, repeat
// counts, and texts that must fit the event before any connection is made.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qxevent.h"

namespace {

// Holds the parser's verdict together with the options it filled in, so a test can check both.
struct Outcome {
    qxevent::Parsed parsed;
    qxevent::EventOptions options;
};

// Puts the program name first, as main receives it. The args are taken by value, so the pointers
// from data() point into this local copy, which lives until parse_command_line returns.
Outcome parse(std::vector<std::string> args)
{
    args.insert(args.begin(), "qxevent");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    // The options start value-initialized, so any field the parser leaves alone reads as its
    // default.
    Outcome o{};
    o.parsed = qxevent::parse_command_line(static_cast<int>(argv.size()), argv.data(), o.options);
    return o;
}

TEST(QxeventArguments, NumberTable)
{
    using P = qxevent::Parsed;
    // The rows show the rules: -R 0 and the smallest int leave repeats at 1, while values above
    // 1000000, outside int or with trailing characters are refused. -r and -f take the whole
    // unsigned 32-bit range but refuse a sign, empty text or a value past 4294967295.
    const struct {
        std::vector<std::string> args;
        P parsed;
        int repeats;
        uint32_t rc, flags;
    } cases[] = {
        {{"-R", "3"}, P::Send, 3, 0, 0},
        {{"-R", "0"}, P::Send, 1, 0, 0},
        {{"-R", "-2147483648"}, P::Send, 1, 0, 0},
        {{"-R", "2147483648"}, P::BadArguments, 1, 0, 0},
        {{"-R", "99999999999"}, P::BadArguments, 1, 0, 0},
        {{"-R", "1000000"}, P::Send, 1000000, 0, 0},
        {{"-R", "1000001"}, P::BadArguments, 1, 0, 0},
        {{"-R", "3x"}, P::BadArguments, 1, 0, 0},
        {{"-r", "abc"}, P::BadArguments, 1, 0, 0},
        {{"-r", ""}, P::BadArguments, 1, 0, 0},
        {{"-r", "-1"}, P::BadArguments, 1, 0, 0},
        {{"-r", "2"}, P::Send, 1, 2, 0},
        {{"-r", "4294967295"}, P::Send, 1, 4294967295u, 0},
        {{"-f", "4294967296"}, P::BadArguments, 1, 0, 0},
        {{"-f", "1", "-r", "2", "-R", "2"}, P::Send, 2, 2, 1},
        {{"-o", "X", "-r"}, P::Send, 1, 0, 0}, // a value option at the end is ignored
    };
    for (const auto& c : cases) {
        Outcome o = parse(c.args);
        EXPECT_EQ(o.parsed, c.parsed) << testing::PrintToString(c.args);
        // The fields are compared only for an accepted command line; for a refused row the table's
        // 1, 0, 0 are not checked.
        if (c.parsed != P::Send)
            continue;
        EXPECT_EQ(o.options.eventrepeats, c.repeats) << testing::PrintToString(c.args);
        EXPECT_EQ(o.options.evtrc, c.rc) << testing::PrintToString(c.args);
        EXPECT_EQ(o.options.evtflags, c.flags) << testing::PrintToString(c.args);
    }
}

// A trailing -d with no value after it is still accepted, but it sets no text: has_data stays
// false and the length stays 0.
TEST(QxeventArguments, DataAsTheLastArgumentSendsNoText)
{
    Outcome o = parse({"-o", "ONCE", "-d"});
    EXPECT_EQ(o.parsed, qxevent::Parsed::Send);
    EXPECT_FALSE(o.options.has_data);
    EXPECT_EQ(o.options.evtdatalen, 0u);
}

TEST(QxeventArguments, TextsThatDoNotFitTheEventAreABadCommandLine)
{
    using P = qxevent::Parsed;
    const struct {
        std::string option;
        size_t fits, too_long;
    } cases[] = {{"-d", 65536, 65537}, {"-H", 255, 256}, {"-o", 1023, 1024}};
    for (const auto& c : cases) {
        EXPECT_EQ(parse({c.option, std::string(c.fits, 'x')}).parsed, P::Send) << c.option;
        EXPECT_EQ(parse({c.option, std::string(c.too_long, 'x')}).parsed, P::BadArguments) << c.option;
    }
}

} // namespace
