// The sink's names in a NATS stream, and what it may acknowledge of the
// stream's confirmations.
#include <gtest/gtest.h>

#include "stream_names.h"
#include "stream_progress.h"

using namespace quorixevt;

TEST(StreamNames, SubjectTokens)
{
    const struct {
        std::string host, token;
    } cases[] = {
        {"web01", "web01"},       {"web-01_a", "web-01_a"}, {"web01.example.com", "web01_example_com"},
        {"", "_"},                {"a b*c>d", "a_b_c_d"},   {std::string("x\0y", 3), "x_y"},
        {"h\xc3\xa9te", "h__te"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(subject_token(c.host), c.token) << c.host;
    // A long name keeps its start and a hash of the whole: two long names
    // that differ only at the end stay apart.
    const std::string a(70000, 'a'), b = a + "b";
    EXPECT_EQ(subject_token(a).size(), kMostTokenBytes);
    EXPECT_EQ(subject_token(a).substr(0, 10), "aaaaaaaaaa");
    EXPECT_NE(subject_token(a), subject_token(b));
    EXPECT_EQ(subject_token(std::string(kMostTokenBytes, 'x')), std::string(kMostTokenBytes, 'x'));
}

TEST(StreamNames, FilterCoversTheSinksSubjects)
{
    const struct {
        const char* filter;
        bool covers;
    } cases[] = {
        {"quorix.events.>", true}, {"quorix.>", true},          {">", true},
        {"*.events.>", true},      {"quorix.events.*", false},  {"quorix.events", false},
        {"other.>", false},        {"quorix.events.x.>", false}, {"quorix.*", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(subject_covers(c.filter, "quorix.events.>"), c.covers) << c.filter;
}

TEST(StreamNames, SubjectPrefixes)
{
    EXPECT_TRUE(valid_subject_prefix("quorix.events"));
    EXPECT_TRUE(valid_subject_prefix("q"));
    for (const char* bad : {"", ".", "a..b", "a.", ".a", "a.*", "a.>", "a b", "a.b\n"})
        EXPECT_FALSE(valid_subject_prefix(bad)) << bad;
}

TEST(StreamNames, MessageIdsRoundTripAndTwoCertificatesNeverShareASender)
{
    const std::string one = sender_name(std::string("\x01\x02", 2) + "web01/1");
    const std::string two = sender_name(std::string("\x01\x03", 2) + "web01/1");
    EXPECT_EQ(one.size(), 64u);
    EXPECT_NE(one, two);
    std::string sender;
    unsigned long long sequence = 0;
    ASSERT_TRUE(parse_message_id(message_id(one, 18446744073709551615ull), &sender, &sequence));
    EXPECT_EQ(sender, one);
    EXPECT_EQ(sequence, 18446744073709551615ull);
    for (const char* bad : {"", ":", "abc", "abc:", ":12", "abc:12x", "abc:-1", "abc:99999999999999999999"})
        EXPECT_FALSE(parse_message_id(bad, &sender, &sequence)) << bad;
}

TEST(StreamProgress, AcknowledgesOnlyBelowTheFirstUnconfirmed)
{
    StreamProgress p;
    p.start("s", 10);
    for (uint64_t q = 11; q <= 15; ++q)
        p.published("s", q);
    uint64_t through = 0;
    EXPECT_FALSE(p.confirm("s", 13, &through)); // 11 and 12 wait
    EXPECT_FALSE(p.confirm("s", 12, &through));
    EXPECT_TRUE(p.confirm("s", 11, &through));
    EXPECT_EQ(through, 13u);
    EXPECT_FALSE(p.confirm("s", 11, &through)); // twice: nothing new
    EXPECT_FALSE(p.confirm("s", 99, &through)); // never published
    EXPECT_FALSE(p.confirm("s", 15, &through));
    EXPECT_TRUE(p.confirm("s", 14, &through));
    EXPECT_EQ(through, 15u);
    EXPECT_EQ(p.confirmed("s"), 15u);
    EXPECT_EQ(p.waiting("s"), 0u);
}

TEST(StreamProgress, AFailureHoldsTheSenderBackUntilItsEventsComeAgain)
{
    StreamProgress p;
    p.start("s", 0);
    for (uint64_t q = 1; q <= 4; ++q)
        p.published("s", q);
    uint64_t through = 0;
    EXPECT_TRUE(p.confirm("s", 1, &through));
    p.abandon("s"); // 2 failed: what waits is forgotten
    EXPECT_FALSE(p.confirm("s", 3, &through)); // a late confirmation changes nothing
    EXPECT_EQ(p.confirmed("s"), 1u);
    p.published("s", 1); // a resend of what is in: nothing to wait for
    EXPECT_EQ(p.waiting("s"), 0u);
    for (uint64_t q = 2; q <= 4; ++q)
        p.published("s", q);
    EXPECT_FALSE(p.confirm("s", 4, &through));
    EXPECT_FALSE(p.confirm("s", 3, &through));
    EXPECT_TRUE(p.confirm("s", 2, &through));
    EXPECT_EQ(through, 4u);
    p.forget("s");
    EXPECT_EQ(p.confirmed("s"), 0u);
}

TEST(StreamProgress, ASharedLedgerAheadOfTheSenderRaisesWhatIsKnown)
{
    StreamProgress p;
    p.start("s", 5);
    p.published("s", 6);
    p.start("s", 8); // another sink wrote up to 8
    EXPECT_EQ(p.confirmed("s"), 8u);
    uint64_t through = 0;
    EXPECT_FALSE(p.confirm("s", 6, &through));
    EXPECT_EQ(p.confirmed("s"), 8u);
}

TEST(StreamProgress, AnEventStoredAfterALaterOneOfItsSenderIsOutOfOrder)
{
    StreamProgress p;
    p.start("s", 0);
    const struct {
        uint64_t sequence, stream_sequence;
        bool in_order;
    } stores[] = {
        {1, 100, true}, {2, 101, true}, {4, 103, true}, // 3 lost, 4 went in
        {3, 104, false},                                // 3 sent again lands after 4
        {5, 105, true},  {5, 105, true},                // the same store told twice
        {6, 106, true},  {8, 107, true},                // a gap in the sequences is no disorder
    };
    for (const auto& s : stores)
        EXPECT_EQ(p.stored_in_order("s", s.sequence, s.stream_sequence), s.in_order) << s.sequence;
    EXPECT_TRUE(p.stored_in_order("unknown", 1, 1)); // nothing known of it
}
