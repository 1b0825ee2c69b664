#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "json_line.h"

namespace {

TEST(JsonLine, StringEscapes)
{
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"line\n\r\t", "\"line\\n\\r\\t\""},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
        {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""}, // valid UTF-8 passes
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(qxhost::json_string(in), out);
}

// Bytes that are not UTF-8 become U+FFFD, one for each run that began a
// character and does not end it; a JSON reader never sees a character
// that was not there.
TEST(JsonLine, BytesThatAreNotUtf8BecomeReplacementCharacters)
{
    const std::string r = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"bad \xff", "bad " + r},                           // never a byte of UTF-8
        {"cut \xc3", "cut " + r},                           // a lead byte at the end
        {"cut \xe2\x82", "cut " + r},                       // two of three bytes: one replacement
        {"\xe2\x82x", r + "x"},                             // the run ends at a byte that does not continue it
        {"\xc3\xc3\xa9", r + "\xc3\xa9"},                   // the second lead starts a whole character
        {"\x80\xbf", r + r},                                // continuation bytes alone
        {"\xc0\xaf", r + r},                                // an overlong form
        {"\xed\xa0\x80", r + r + r},                         // a surrogate is not UTF-8
        {"\xf4\x90\x80\x80", r + r + r + r},                  // beyond U+10FFFF
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},             // a whole four-byte character
        {"\xf0\x9f\x98", r},                               // three of its four bytes
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(qxhost::json_string(in), "\"" + out + "\"") << testing::PrintToString(in);
}

// A cut never leaves half a character: it falls before the character it
// would split.
TEST(JsonLine, CutsFallOnCharacterBoundaries)
{
    const std::string text = "ab\xc3\xa9" "\xe2\x82\xac" "\xf0\x9f\x98\x80" "z"; // a b é € 😀 z
    const struct {
        std::string s;
        size_t max, cut;
    } cases[] = {
        {text, 100, text.size()}, {text, 2, 2},   {text, 3, 2},   {text, 4, 4},   {text, 5, 4},
        {text, 6, 4},             {text, 7, 7},   {text, 8, 7},   {text, 10, 7},  {text, 11, 11},
        {text, 0, 0},             {"\x80\x80\x80\x80x", 2, 2},                      // no character to keep whole
        {"a\xc3", 1, 1},          {"a\xe2\x82", 2, 2},                                  // an incomplete tail: cut where asked
        {std::string(254, 'x') + "\xc3\xa9", 255, 254},                                  // the 255-byte cut of an event text
    };
    for (const auto& c : cases)
        EXPECT_EQ(qxhost::utf8_cut(c.s, c.max), c.cut) << c.max << " of " << testing::PrintToString(c.s);
}

TEST(JsonLine, EventObject)
{
    EventView v{1, 2, nullptr, "DISK", "full|x=1;2;3\n\0", 14, 0};
    std::string line = qxhost::event_json("dir", v);
    std::regex shape(R"(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z","module":"dir","state":2,"flags":1,)"
                     R"("object":"DISK","text":"full\|x=1;2;3\\n"\})");
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
    v.object = nullptr;
    EXPECT_NE(qxhost::event_json("dir", v).find("\"object\":null"), std::string::npos);
}

} // namespace
