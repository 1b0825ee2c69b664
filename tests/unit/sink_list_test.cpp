// EVENTHOST: the sinks it names, in their order, and a clear line for each
// entry that names none.
#include <gtest/gtest.h>

#include <algorithm>

#include "sink_list.h"

using qxhost::parse_sink_list;

TEST(SinkList, GoodListsGiveEverySinkInOrder)
{
    // Each row gives a value, the host:port shown for each sink, and the host strings handed on.
    // The test passes 5011 as the default port, which is used when an entry names none.
    const struct {
        std::string value;
        std::vector<std::string> shown; // host:port of each
        std::vector<std::string> hosts; // as handed to the transport
    } cases[] = {
        {"sink", {"sink:5011"}, {"sink"}},
        {"sink:6000", {"sink:6000"}, {"sink"}},
        {"a,b:1,c:65535", {"a:5011", "b:1", "c:65535"}, {"a", "b", "c"}},
        {"192.0.2.1:7000,sink.example.com", {"192.0.2.1:7000", "sink.example.com:5011"}, {"192.0.2.1", "sink.example.com"}},
        {"[::1]", {"[::1]:5011"}, {"::1"}},
        {"[::1]:6000,[2001:db8::2]:7", {"[::1]:6000", "[2001:db8::2]:7"}, {"::1", "2001:db8::2"}},
        {"::1", {"[::1]:5011"}, {"::1"}}, // a bare IPv6 address names no port
        {"fe80::1%eth0,a", {"[fe80::1%eth0]:5011", "a:5011"}, {"fe80::1%eth0", "a"}},
        {"::ffff:192.0.2.1", {"[::ffff:192.0.2.1]:5011"}, {"::ffff:192.0.2.1"}},
        {"a,a", {"a:5011", "a:5011"}, {"a", "a"}},
        {"\tsink", {"\tsink:5011"}, {"\tsink"}}, // the name is the resolver's to refuse
    };
    for (const auto& c : cases) {
        const qxhost::SinkList list = parse_sink_list(c.value, 5011);
        // The first problem is printed so that a failing row shows why it failed.
        EXPECT_TRUE(list.problems.empty()) << c.value << ": " << (list.problems.empty() ? "" : list.problems[0]);
        std::vector<std::string> shown, hosts;
        for (const qxhost::SinkAddress& s : list.sinks) {
            shown.push_back(s.shown);
            hosts.push_back(s.host);
            // The text after the last ':' must be the port; for a bracketed IPv6 sink the last ':'
            // comes after the ']'.
            EXPECT_EQ(s.shown.substr(s.shown.rfind(':') + 1), std::to_string(s.port)) << c.value;
        }
        EXPECT_EQ(shown, c.shown) << c.value;
        EXPECT_EQ(hosts, c.hosts) << c.value;
    }
}

TEST(SinkList, EveryBadEntryIsNamedAndTheGoodOnesKept)
{
    // Each expected problem only needs to appear inside its line, in order; kept lists the shown
    // form of the sinks that survive. The rows show that "000005011" is refused although its value
    // is 5011. A trailing empty entry gets an extra hint about commas, and "," gives two empty
    // entries.
    const struct {
        std::string value;
        std::vector<std::string> problems; // in order, each a part of its line
        std::vector<std::string> kept;
    } cases[] = {
        {"a,,b", {"entry 2 \"\": it is empty"}, {"a:5011", "b:5011"}},
        {"a,", {"entry 2 \"\": it is empty (entries are separated by one comma, without blanks)"}, {"a:5011"}},
        {",", {"entry 1 \"\"", "entry 2 \"\""}, {}},
        {"a:0", {"entry 1 \"a:0\": the port is not a whole number from 1 to 65535"}, {}},
        {"a:65536,b", {"the port is not a whole number from 1 to 65535"}, {"b:5011"}},
        {"a:", {"the port is not"}, {}},
        {"a:50x1", {"the port is not"}, {}},
        {"a:+5", {"the port is not"}, {}},
        {"a:000005011", {"the port is not"}, {}},
        {":5011", {"no host before the \":\""}, {}},
        {"[::1", {"an address in brackets without its \"]\""}, {}},
        {"[]:5011", {"the brackets hold no address"}, {}},
        {"[::1]5011", {"only \":port\" may follow the \"]\""}, {}},
        {"[::1]:", {"the port is not"}, {}},
        {"[::1]:99999", {"the port is not"}, {}},
        {"a]b", {"a bracket outside an IPv6 address in brackets"}, {}},
        {"host:5011:6000", {"neither a name with \":port\" nor an IPv6 address"}, {}},
        {"fe80::1%", {"neither a name"}, {}},
        {"a:1,b:x,c,[d", {"entry 2 \"b:x\"", "entry 4 \"[d\""}, {"a:1", "c:5011"}},
    };
    for (const auto& c : cases) {
        const qxhost::SinkList list = parse_sink_list(c.value, 5011);
        // The count is asserted first so that problems[i] below stays in range.
        ASSERT_EQ(list.problems.size(), c.problems.size()) << c.value;
        for (size_t i = 0; i < c.problems.size(); ++i) {
            // Every line must start with "EVENTHOST entry ", which also names the entry's
            // position.
            EXPECT_EQ(list.problems[i].rfind("EVENTHOST entry ", 0), 0u) << list.problems[i];
            EXPECT_NE(list.problems[i].find(c.problems[i]), std::string::npos) << c.value << ": " << list.problems[i];
        }
        std::vector<std::string> kept;
        for (const qxhost::SinkAddress& s : list.sinks)
            kept.push_back(s.shown);
        EXPECT_EQ(kept, c.kept) << c.value;
    }
}

TEST(SinkList, AValueOfManyBadEntriesGivesTenLinesAndACount)
{
    // The 40001 commas make 40002 entries: entries 1 to 40000 are empty, entry 40001 is "sink",
    // and entry 40002 is 300 x's with port 0. That gives 40001 bad entries.
    const std::string value = std::string(40000, ',') + "sink," + std::string(300, 'x') + ":0";
    const qxhost::SinkList list = parse_sink_list(value, 5011);
    ASSERT_EQ(list.sinks.size(), 1u);
    EXPECT_EQ(list.sinks[0].shown, "sink:5011");
    // Ten lines name entries and the eleventh counts the rest: 40001 minus 10 is 39991.
    ASSERT_EQ(list.problems.size(), 11u);
    // Entry 1 carries the hint about commas even though it is not the last entry.
    EXPECT_EQ(list.problems[0], "EVENTHOST entry 1 \"\": it is empty (entries are separated by one comma, without blanks)");
    EXPECT_EQ(list.problems[10], "EVENTHOST: 39991 more entries name no sink");
    size_t longest = 0;
    for (const std::string& p : list.problems)
        longest = std::max(longest, p.size());
    // Every line stays under 200 bytes, although the last entry alone is 302 bytes.
    EXPECT_LT(longest, 200u); // an entry is shown cut, never the whole value
    const qxhost::SinkList one = parse_sink_list(std::string(300, 'x') + ":0", 5011);
    ASSERT_EQ(one.problems.size(), 1u);
    // The 302-byte entry is shown as its first 100 bytes followed by "...".
    EXPECT_EQ(one.problems[0], "EVENTHOST entry 1 \"" + std::string(100, 'x') + "...\": the port is not a whole number "
                               "from 1 to 65535");
}
