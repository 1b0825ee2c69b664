// LOGLEVEL info's repeat filter, on sequences of lines as plug-ins write
// them: which lines are written.  A check's lines repeating at every check
// are quiet; a line that comes back after a check without it, and every
// line after a reported state change, is written again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "repeat_filter.h"

namespace {

struct Case {
    const char* name;
    std::vector<std::string> lines; // "module:text"; "module:!" is a state change of the module
    std::string written;            // the lines written, in order, joined by " "
};

std::string run(const Case& c)
{
    quorixd::RepeatFilter filter;
    filter.enable(true);
    std::string written;
    for (const std::string& line : c.lines) {
        const std::string module = line.substr(0, line.find(':'));
        const std::string text = line.substr(line.find(':') + 1);
        if (text == "!")
            filter.state_changed(module);
        else if (filter.first_time(module, text))
            written += (written.empty() ? "" : " ") + line;
    }
    return written;
}

TEST(RepeatFilter, WritesWhatIsNewOrComesBack)
{
    const Case cases[] = {
        {"a check's lines are written once", {"m:C", "m:P", "m:C", "m:P", "m:C", "m:P"}, "m:C m:P"},
        {"a failure that stays is written once",
         {"m:C", "m:F", "m:C", "m:F", "m:C", "m:F"},
         "m:C m:F"},
        {"a failure after a recovery is written again",
         {"m:C", "m:F", "m:C", "m:F", "m:C", "m:R", "m:C", "m:C", "m:F", "m:C", "m:F"},
         "m:C m:F m:R m:F"},
        {"a failure back after one check without it",
         {"m:C", "m:P", "m:F", "m:C", "m:P", "m:C", "m:P", "m:F"},
         "m:C m:P m:F m:F"},
        {"a recovery again after a failure", {"m:C", "m:R", "m:C", "m:F", "m:C", "m:R"}, "m:C m:R m:F m:R"},
        {"a state change writes the module's lines again",
         {"m:F", "m:F", "m:!", "m:F", "m:F", "m:!", "m:!", "m:F"},
         "m:F m:F m:F"},
        {"modules apart", {"a:C", "b:C", "a:C", "b:!", "a:C", "b:C"}, "a:C b:C b:C"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(run(c), c.written) << c.name;
}

TEST(RepeatFilter, OffWritesEverything)
{
    quorixd::RepeatFilter filter;
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(filter.first_time("m", "C"));
}

// Lines that all differ (a counter in each) never grow the memory beyond
// its bound: it starts afresh, and every line is still written.
TEST(RepeatFilter, LinesThatAllDifferAreAllWritten)
{
    quorixd::RepeatFilter filter;
    filter.enable(true);
    for (int i = 0; i < 20000; ++i)
        ASSERT_TRUE(filter.first_time("m", "grew by " + std::to_string(i))) << i;
    EXPECT_TRUE(filter.first_time("m", std::string(2000, 'x')));
    EXPECT_TRUE(filter.first_time("m", std::string(2000, 'x'))); // too long to remember
}

} // namespace
