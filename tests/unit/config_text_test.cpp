// The text of configuration files: what counts as UTF-8 (a file that is not
// is read in the ANSI code page on Windows), and a byte-order mark that
// does not hide the first line.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "config_text.h"
#include "utf8.h"
#include "quorix/conffile.h"
#include "process.h"
#include "temp_dir.h"

namespace {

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
        EXPECT_EQ(qx::valid_utf8(c.text), c.valid);
    }
}

TEST(ConfigText, ByteOrderMarkDoesNotHideTheFirstLine)
{
    qxtest::TempDir t;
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

// A file saved as UTF-16 ("Unicode" in Windows' editors) is read as the
// same lines in UTF-8, in either byte order; a lone surrogate or an odd
// last byte become U+FFFD instead of ending the text.
TEST(ConfigText, Utf16FilesAreReadAsUtf8)
{
    const std::u16string lines = u"WatchService 'qx svc \u00FCn\u00EF' objectname=S\r\n"
                                 u"WatchDir 'C:\\\u65E5\u672C\\\U0001F600' objectname=D\r\n";
    const std::string wanted_service = "WatchService 'qx svc \xC3\xBCn\xC3\xAF' objectname=S";
    const std::string wanted_dir = "WatchDir 'C:\\\xE6\x97\xA5\xE6\x9C\xAC\\\xF0\x9F\x98\x80' objectname=D";
    struct Case {
        const char* what;
        bool big_endian;
        std::string tail; // bytes after the lines
        const char* last; // the last line's text
    };
    const Case cases[] = {
        {"little-endian", false, "", nullptr},
        {"big-endian", true, "", nullptr},
        {"lone high surrogate", false, std::string("W\0 \0\x00\xD8", 6), "W \xEF\xBF\xBD"},
        {"odd last byte", false, std::string("W\0 \0x", 5), "W \xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = c.big_endian ? "\xFE\xFF" : "\xFF\xFE";
        for (char16_t u : lines) {
            const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
            bytes += c.big_endian ? std::string{hi, lo} : std::string{lo, hi};
        }
        bytes += c.tail;
        qxtest::TempDir t;
        const std::string path = t.file("passive.conf", bytes);
        ConfigFile* cf = nullptr;
        ASSERT_EQ(configfile_open(&cf, path.c_str()), 0);
        char line[256];
        configfile_search_begin(cf, "WatchService");
        ASSERT_EQ(configfile_search_next(cf, line, sizeof line), 0);
        EXPECT_EQ(line, wanted_service);
        configfile_search_begin(cf, "WatchDir");
        ASSERT_EQ(configfile_search_next(cf, line, sizeof line), 0);
        EXPECT_EQ(line, wanted_dir);
        configfile_search_begin(cf, "W");
        if (c.last != nullptr) {
            ASSERT_EQ(configfile_search_next(cf, line, sizeof line), 0);
            EXPECT_EQ(std::string(line), c.last);
        } else {
            EXPECT_EQ(configfile_search_next(cf, line, sizeof line), ENOENT);
        }
        configfile_close(&cf);
    }
}

// A configuration path that names a named pipe (with no writer, or one that
// never writes) or a device is refused at once: the open waits for nobody.
TEST(ConfigText, PipesAndDevicesAreRefusedWithoutWaiting)
{
    qxtest::TempDir t;
    const std::string pipe = t.file("pipe.conf");
    std::remove(pipe.c_str());
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    for (const std::string& path : {pipe, std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        const int rc = qxtest::run_child_within(
            [&path] {
                ConfigFile* cf = nullptr;
                return configfile_open(&cf, path.c_str());
            },
            5000);
        EXPECT_EQ(rc, ENODEV);
    }
}

std::string noticed;

TEST(ConfigText, NoticesGoToTheHandler)
{
    configfile_set_notice_handler([](const char* line) { noticed = line; });
    qxconf::notice("x: not UTF-8");
    configfile_set_notice_handler(nullptr);
    EXPECT_EQ(noticed, "x: not UTF-8");
}

} // namespace
