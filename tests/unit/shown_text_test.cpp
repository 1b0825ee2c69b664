/*
 * Checks how names and paths are made fit to show. Control characters, DEL and '|' become '?',
 * while UTF-8 text stays as it is. A copy into a buffer cuts before any character that would not
 * fit. A long path keeps its start and end with an ellipsis between them, and no multi-byte
 * character is split at either cut.
 */
#include <gtest/gtest.h>

#include <string>

#include "shown_text.h"

namespace {

TEST(ShownName, ControlCharactersAndBarsBecomeQuestionMarks)
{
    const struct {
        std::string name, shown;
    } cases[] = {
        {"plain-name.exe", "plain-name.exe"},
        {"x\n[quorixd] ok", "x?[quorixd] ok"},
        {"a|b=1;2;3", "a?b=1;2;3"},
        {std::string("nul\0in", 6), "nul?in"},
        {"tab\there\r\x7f\x1b[31m", "tab?here???[31m"},
        {"caf\xc3\xa9 \xe2\x80\xa6", "caf\xc3\xa9 \xe2\x80\xa6"}, // UTF-8 is shown as it is
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qx::shown_name(c.name), c.shown) << c.name;
}

TEST(ShownName, IntoABufferCutAtACharacterBoundary)
{
    char out[8];
    // The buffer of 8 holds 7 bytes and the terminator. The return value counts the bytes written
    // without the terminator, so "abc|def\nghi" gives "abc?def" and 7.
    EXPECT_EQ(qx::shown_name_into(out, sizeof out, "abc|def\nghi"), 7u);
    EXPECT_STREQ(out, "abc?def");
    // "abcdef" is 6 bytes and é is 2 more; with the terminator that needs 9 bytes, so é is left
    // out whole and 6 is returned.
    EXPECT_EQ(qx::shown_name_into(out, sizeof out, "abcdef\xc3\xa9"), 6u); // the two-byte character does not fit
    EXPECT_STREQ(out, "abcdef");
    // A size of 1 leaves room only for the terminator.
    EXPECT_EQ(qx::shown_name_into(out, 1, "abc"), 0u);
    EXPECT_STREQ(out, "");
}

TEST(ShownPath, TheMiddleOfALongPathIsElided)
{
    const std::string ellipsis = "\xe2\x80\xa6";
    EXPECT_EQ(qx::shown_path("/short/path", 40), "/short/path");
    const std::string path = "/first/" + std::string(1000, 'm') + "/last";
    const std::string shown = qx::shown_path(path, 40);
    // The result is exactly 40 bytes, with "/first/" kept at the front and "/last" at the end.
    EXPECT_EQ(shown.size(), 40u);
    EXPECT_EQ(shown.rfind("/first/", 0), 0u) << shown;
    EXPECT_EQ(shown.substr(shown.size() - 5), "/last") << shown;
    EXPECT_NE(shown.find(ellipsis), std::string::npos) << shown;
    // Multi-byte characters at the cuts are never split.
    std::string utf8 = "/";
    for (int i = 0; i < 60; ++i)
        utf8 += "\xc3\xa9";
    const std::string cut = qx::shown_path(utf8, 21);
    EXPECT_LE(cut.size(), 21u);
    // The walk starts after the leading '/' and steps over either the 3-byte ellipsis or a 2-byte
    // é; a split character would throw the steps out of line and fail the comparison.
    for (size_t i = 1; i < cut.size();) {
        if (cut.compare(i, 3, ellipsis) == 0) {
            i += 3;
            continue;
        }
        EXPECT_EQ(cut.compare(i, 2, "\xc3\xa9"), 0) << i << " " << cut;
        i += 2;
    }
    // Control characters are shown as in a name.
    EXPECT_EQ(qx::shown_path("/a\nb|c", 40), "/a?b?c");
    // With a limit of 2 the result is just the first 2 bytes, with no ellipsis.
    EXPECT_EQ(qx::shown_path("/abcdef", 2), "/a");
}

} // namespace
