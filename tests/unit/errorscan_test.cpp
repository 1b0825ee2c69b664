// The error-text scan: chunking, cuts and the straddling occurrence.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "errorscan.h"
#include "file_status.h"
#include "process.h"
#include "temp_dir.h"

namespace {

std::vector<std::string> scan(const std::string& content, uint64_t start = 0, uint64_t end = UINT64_MAX,
                              const std::string& needle = "ERROR")
{
    qxtest::TempDir t;
    std::string path = t.file("log", content);
    int fd = open(path.c_str(), O_RDONLY);
    std::vector<std::string> hits;
    int rc = qxlog::scan_for_text(
        fd, start, end, needle,
        [](const char* text, size_t len, void* ctx) { static_cast<std::vector<std::string>*>(ctx)->emplace_back(text, len); },
        &hits);
    EXPECT_EQ(rc, 0);
    close(fd);
    return hits;
}

TEST(ErrorScan, OneHitPerChunkUpToItsNewline)
{
    EXPECT_EQ(scan("ok\nERROR one\nERROR two\n"), std::vector<std::string>{"ERROR one"});
    std::string two_chunks = std::string(8192, 'x') + "\nERROR second chunk\n";
    two_chunks.replace(100, 9, "ERROR a\n\n");
    EXPECT_EQ(scan(two_chunks), (std::vector<std::string>{"ERROR a", "ERROR second chunk"}));
    EXPECT_TRUE(scan("nothing here\n").empty());
}

TEST(ErrorScan, CutsWithoutNewlineAtTheChunkOr128Bytes)
{
    std::string at_end = std::string(8192 - 10, '.') + "ERROR tail" + "\nnext";
    EXPECT_EQ(scan(at_end), std::vector<std::string>{"ERROR tail"}); // chunk ends right after it
    std::string long_line = "ERROR " + std::string(400, 'z');
    EXPECT_EQ(scan(long_line), std::vector<std::string>{long_line.substr(0, 128)});
    std::string long_until_newline = "ERROR " + std::string(400, 'z') + "\n";
    EXPECT_EQ(scan(long_until_newline), std::vector<std::string>{long_until_newline.substr(0, 255)});
    std::string with_nul = std::string("ERROR bin\0ary\n", 14);
    EXPECT_EQ(scan(with_nul), std::vector<std::string>{"ERROR bin"});
}

TEST(ErrorScan, AnOccurrenceAcrossTheChunkBoundaryIsFoundOnce)
{
    std::string content = std::string(8192 - 3, '.') + "ERROR split\n";
    EXPECT_EQ(scan(content), std::vector<std::string>{"ERROR split"});
    // across the boundary of two reads of the scanner as well
    std::string far = std::string(8 * 8192 - 2, '.') + "ERROR far\n" + std::string(100, '.') + "ERROR same chunk\n";
    EXPECT_EQ(scan(far), std::vector<std::string>{"ERROR far"});
}

TEST(ErrorScan, ReadsOnlyTheRangeAsked)
{
    std::string content = "ERROR old\n" + std::string(50, '.') + "ERROR new\nERROR later\n";
    const uint64_t start = 10 + 50;
    EXPECT_EQ(scan(content, start), std::vector<std::string>{"ERROR new"});
    EXPECT_TRUE(scan(content, start, start + 4).empty()); // "ERRO" is not a hit
    EXPECT_TRUE(scan(content, 5, 5).empty());
}

// A text written in two pieces, one before a check and one after it, is
// found by the scan of the second piece: the first saw only "ERR".
TEST(ErrorScan, AnOccurrenceAcrossTheStartOfTheRangeIsFoundThere)
{
    const std::string content = "line 1 ERROR in two pieces\nERROR next\n";
    for (uint64_t cut = 8; cut < 12; ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_TRUE(scan(content, 0, cut).empty());
        EXPECT_EQ(scan(content, cut), std::vector<std::string>{"ERROR in two pieces"});
    }
    EXPECT_EQ(scan(content, 12), std::vector<std::string>{"ERROR next"}); // wholly before: seen already
}

} // namespace

namespace {

// A log replaced by a named pipe between the size check and the scan: the
// open for the scan waits for no writer, and the scan ends with a reason.
TEST(ErrorScan, ALogReplacedByANamedPipeHoldsNothing)
{
    qxtest::TempDir t;
    const std::string pipe = t.file("log");
    std::remove(pipe.c_str());
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const int rc = qxtest::run_child_within(
        [&pipe] {
            int fd = -1;
            if (qx::open_for_reading(pipe.c_str(), &fd) != 0)
                return 1;
            const int scan = qxlog::scan_for_text(fd, 10, 20, "ERROR", [](const char*, size_t, void*) {}, nullptr);
            qx::close_file(fd);
            return scan != 0 ? 2 : 3;
        },
        5000);
    EXPECT_EQ(rc, 2);
}

} // namespace
