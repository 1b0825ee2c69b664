// The text of configuration files: what counts as UTF-8 (a file that is not
// is read in the ANSI code page on Windows), and a byte-order mark that
// does not hide the first line.
#include <gtest/gtest.h>

#include <string>

#include "config_text.h"
#include "quorix/conffile.h"
#include "temp_dir.h"

namespace {

// Each row pairs a text with the verdict qxconf::valid_utf8 must give, and its label goes to
// SCOPED_TRACE so a failing row names itself. The empty text is valid. An embedded NUL is accepted
// like any other byte, so the std::string keeps its explicit length of 3.
TEST(ConfigText, WhatIsUtf8)
{
    struct Case {
        const char* what;
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"empty", "", true},
        {"ASCII", "WatchLog '/var/log/x' objectname=X", true},
        {"two-byte letter", "W\xC3\xBC", true},
        {"three-byte letters", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", true},
        {"four-byte letter", "\xF0\x9F\x98\x80", true},
        {"largest code point", "\xF4\x8F\xBF\xBF", true},
        {"ANSI u umlaut", "W\xFC.log", false},
        {"lone continuation byte", "a\x80z", false},
        {"cut sequence at the end", "ab\xE6\x97", false},
        {"cut sequence before ASCII", "\xE6\x97z", false},
        {"overlong slash", "\xC0\xAF", false},
        {"overlong three-byte", "\xE0\x80\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"F5 lead", "\xF5\x80\x80\x80", false},
        {"NUL inside", std::string("a\0b", 3), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(qxconf::valid_utf8(c.text), c.valid);
    }
}

TEST(ConfigText, ByteOrderMarkDoesNotHideTheFirstLine)
{
    qxtest::TempDir t;
    // The file opens with a byte-order mark directly before the first WatchDir. The search must
    // still return that line without the mark, and then the second line in order.
    const std::string path = t.file("passive.conf", "\xEF\xBB\xBFWatchDir '/a' objectname=A\nWatchDir '/b'\n");
    ConfigFile* cf = nullptr;
    ASSERT_EQ(configfile_open(&cf, path.c_str()), 0);
    configfile_search_begin(cf, "WatchDir");
    char line[256];
    ASSERT_EQ(configfile_search_next(cf, line, sizeof line), 0);
    EXPECT_STREQ(line, "WatchDir '/a' objectname=A");
    ASSERT_EQ(configfile_search_next(cf, line, sizeof line), 0);
    EXPECT_STREQ(line, "WatchDir '/b'");
    configfile_close(&cf);
}

// The notice handler writes here because the lambda passed to configfile_set_notice_handler
// captures nothing.
std::string noticed;

TEST(ConfigText, NoticesGoToTheHandler)
{
    configfile_set_notice_handler([](const char* line) { noticed = line; });
    qxconf::notice("x: not UTF-8");
    // The handler is cleared before the check so that notices from later tests do not reach this
    // global.
    configfile_set_notice_handler(nullptr);
    EXPECT_EQ(noticed, "x: not UTF-8");
}

} // namespace
