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
        {"bad \xff\xc3", "\"bad \\u00ff\\u00c3\""},                  // invalid bytes are kept as code points
        {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},                // a surrogate is not UTF-8
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(qxhost::json_string(in), out);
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
