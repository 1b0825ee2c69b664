/*
 * Checks the state-file helpers: a CRC-32 checksum, state_path, which names a file in a var folder
 * under the home and makes that folder, and a write/read pair that stores a payload under a kind
 * and a version. Tests that touch files first set up a TempHome, so every path lies in a throwaway
 * root. Reads end as ok, missing, set_aside or failed. Damaged files are written byte for byte
 * with put, and the reader must move them to a .bad name.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>

#include "process.h"
#include "state_file.h"
#ifndef _WIN32
#include <sys/stat.h>
#endif
#include "temp_home.h"

namespace {

namespace fs = std::filesystem;

// Binary mode and the default truncation put exactly these bytes on disk, NULs and high bytes
// included, in place of whatever was there.
void put(const fs::path& path, const std::string& contents)
{
    std::ofstream(path, std::ios::binary) << contents;
}

TEST(StateFile, Crc32IsTheIeeeChecksum)
{
    EXPECT_EQ(qx::crc32(""), 0u);
    EXPECT_EQ(qx::crc32("123456789"), 0xCBF43926u);
    // Passing an earlier result as the second argument continues the checksum, so "12345" and then
    // "6789" gives the same value as the nine digits in one call.
    EXPECT_EQ(qx::crc32("6789", qx::crc32("12345")), 0xCBF43926u);
}

TEST(StateFile, PathLiesInTheStateFolderWhichIsMadeOnFirstUse)
{
    qxtest::TempHome home;
    const std::string path = qx::state_path("follow.qx_log");
    EXPECT_EQ(fs::path(path), home.root() / "var" / "follow.qx_log");
    EXPECT_TRUE(fs::is_directory(home.root() / "var"));
}

TEST(StateFile, NoFolderWhereAFileStandsInItsPlace)
{
    qxtest::TempHome home;
    put(home.root() / "var", "not a folder");
    std::string why;
    // A plain file named var blocks the folder, so the path comes back empty and the reason names
    // var.
    EXPECT_EQ(qx::state_path("x", &why), "");
    EXPECT_NE(why.find("var"), std::string::npos) << why;
}

TEST(StateFile, WrittenPayloadReadsBackWholeAndPrivate)
{
    qxtest::TempHome home;
    const std::string path = qx::state_path("s");
    // The length 24 keeps the NUL and the bytes after it, which the pointer-only constructor would
    // drop, and stops just before the literal's final newline.
    const std::string payload = std::string("line one\nbinary \0\xff bytes\n", 24);
    std::string why, back;
    ASSERT_TRUE(qx::write_state_file(path, "positions", 3, payload, why)) << why;
    ASSERT_EQ(qx::read_state_file(path, "positions", 3, back, why), qx::StateRead::ok) << why;
    EXPECT_EQ(back, payload);
    // The mode must be exactly owner read and write, with no group or other bits.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(path + ".tmp"));

    ASSERT_TRUE(qx::write_state_file(path, "positions", 3, "", why)) << why;
    ASSERT_EQ(qx::read_state_file(path, "positions", 3, back, why), qx::StateRead::ok) << why;
    EXPECT_EQ(back, "");
}

TEST(StateFile, MissingFileIsAFirstStart)
{
    qxtest::TempHome home;
    std::string why, back = "left alone";
    // No file at the path counts as missing rather than failed, and the output string keeps what
    // it held.
    EXPECT_EQ(qx::read_state_file(qx::state_path("none"), "k", 1, back, why), qx::StateRead::missing);
    EXPECT_EQ(back, "left alone");
}

// Every kind of bad file is set aside under .bad, with its bytes kept, and
// a reason that says what was wrong.
TEST(StateFile, BadFilesAreSetAsideWithTheirReason)
{
    qxtest::TempHome home;
    const std::string good_path = qx::state_path("good");
    std::string why;
    ASSERT_TRUE(qx::write_state_file(good_path, "k", 2, "abc\n", why));
    const std::string good = qxtest::slurp(good_path);
    struct Case {
        const char* name;
        std::string contents;
        const char* reason;
    };
    // Each case breaks one field of the header line (magic word, kind, version, payload length,
    // checksum) or the payload. "other kind" keeps the good file's checksum and payload. "flipped
    // byte" keeps the length, so only the checksum can catch it.
    const Case cases[] = {
        {"empty", "", "no header line"},
        {"junk", "\x7f" "ELF\x02\x01\n....", "not a state file"},
        {"other kind", "QXSTATE j 2 4 " + good.substr(good.find('\n') - 8), "another kind"},
        {"other version", "QXSTATE k 9 4 00000000\nabc\n", "version 9, not 2"},
        {"cut short", good.substr(0, good.size() - 1), "cut short"},
        {"extended", good + "x", "cut short or extended"},
        {"flipped byte", good.substr(0, good.size() - 2) + "X\n", "checksum"},
        {"bad length", "QXSTATE k 2 -4 00000000\nabc\n", "unreadable header"},
        {"trailing words", "QXSTATE k 2 4 00000000 more\nabc\n", "unreadable header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = qx::state_path("bad");
        put(path, c.contents);
        std::string back;
        EXPECT_EQ(qx::read_state_file(path, "k", 2, back, why), qx::StateRead::set_aside);
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        EXPECT_NE(why.find("set aside"), std::string::npos) << why;
        // Setting aside is a rename: nothing is left at the path, and .bad holds the exact bytes,
        // replaced by each later case.
        EXPECT_FALSE(fs::exists(path));
        EXPECT_EQ(qxtest::slurp(path + ".bad"), c.contents);
    }
}

#ifndef _WIN32
// Whatever was left at the temporary file's name is replaced, never opened:
// a FIFO would block the writer, a link would have its target truncated.
TEST(StateFile, WhatStandsAtTheTemporaryNameIsReplacedNotOpened)
{
    qxtest::TempHome home;
    const std::string path = qx::state_path("tmp");
    const std::string victim = (home.root() / "victim").string();
    put(victim, "keep me");
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
    };
    const Case cases[] = {
        {"fifo", [](const std::string& tmp) { ASSERT_EQ(mkfifo(tmp.c_str(), 0600), 0); }},
        {"link", [&](const std::string& tmp) { fs::create_symlink(victim, tmp); }},
        {"stale file", [](const std::string& tmp) { put(tmp, "half a state file"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make(path + ".tmp");
        std::string why, back;
        ASSERT_TRUE(qx::write_state_file(path, "k", 1, "payload\n", why)) << why;
        ASSERT_EQ(qx::read_state_file(path, "k", 1, back, why), qx::StateRead::ok) << why;
        EXPECT_EQ(back, "payload\n");
        // symlink_status does not follow links, so a link left at the .tmp name would count here
        // even if its target were gone.
        EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".tmp")));
        EXPECT_EQ(qxtest::slurp(victim), "keep me");
    }
}
#endif

TEST(StateFile, AFolderInThePlaceOfTheFileIsAFailureNotACrash)
{
    qxtest::TempHome home;
    const std::string path = qx::state_path("dir");
    fs::create_directory(path);
    std::string why, back;
    // A directory at the path reads as failed, not as missing or set aside. The failed write's
    // reason then carries the system's own error text.
    EXPECT_EQ(qx::read_state_file(path, "k", 1, back, why), qx::StateRead::failed);
    EXPECT_FALSE(qx::write_state_file(home.root() / "var" / "no-such" / "x", "k", 1, "a", why));
    EXPECT_NE(why.find("No such file"), std::string::npos) << why;
}

} // namespace
