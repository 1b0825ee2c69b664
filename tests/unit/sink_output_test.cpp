// The sink's output takes a batch whole or not at all.  A file-size limit
// (RLIMIT_FSIZE) makes a real write fail part way, as a full disk does,
// without needing one; raising it again is the disk growing again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "output.h"
#include "temp_dir.h"

namespace {

using quorixevt::Output;

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Files written while this lives may not grow beyond limit bytes.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit)
    {
        signal(SIGXFSZ, SIG_IGN); // the write fails with EFBIG instead
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit r = old_;
        r.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &r);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &old_); }

private:
    rlimit old_{};
};

std::string batch(int from, int count)
{
    std::string lines;
    for (int i = from; i < from + count; ++i)
        lines += "{\"event\":" + std::to_string(i) + ",\"text\":\"" + std::string(40, 'x') + "\"}\n";
    return lines;
}

TEST(SinkOutput, AFailedBatchLeavesTheOwnedFileAtItsLastWholeLine)
{
    qxtest::TempDir dir;
    const std::string path = dir.path("events.jsonl");
    Output out;
    std::string why;
    ASSERT_TRUE(out.open_owned(path, &why)) << why;
    std::string expected;
    for (int round = 0; round < 6; ++round) {
        const std::string lines = batch(round * 10, 10);
        {
            FileSizeLimit full(expected.size() + lines.size() / 2 + 7); // room for half a batch and a bit
            EXPECT_FALSE(out.append(lines));
            EXPECT_EQ(errno, EFBIG);
        }
        EXPECT_EQ(slurp(path), expected) << "round " << round;
        EXPECT_EQ(out.length(), expected.size());
        ASSERT_TRUE(out.append(lines)); // the disk grew again: the batch once
        expected += lines;
    }
    EXPECT_EQ(slurp(path), expected);
}

TEST(SinkOutput, AFailedBatchOnStandardOutputIsCutBackWhenItIsAFile)
{
    qxtest::TempDir dir;
    const std::string path = dir.path("stdout.jsonl");
    std::ofstream(path) << batch(0, 3);
    const pid_t child = fork();
    if (child == 0) {
        const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
        dup2(fd, 1);
        Output out;
        out.use_standard_output();
        bool refused = false;
        {
            FileSizeLimit full(std::filesystem::file_size(path) + 100);
            refused = !out.append(batch(3, 5));
        }
        _exit(refused && out.append(batch(8, 1)) ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(slurp(path), batch(0, 3) + batch(8, 1));
}

TEST(SinkOutput, AFileIsTakenUpToItsLastWholeLine)
{
    qxtest::TempDir dir;
    const struct {
        const char* what;
        std::string contents;
        bool ok;
        std::string kept;
    } cases[] = {
        {"whole lines", batch(0, 2), true, batch(0, 2)},
        {"a torn last line", batch(0, 2) + "{\"event\":2,\"te", true, batch(0, 2)},
        {"empty", "", true, ""},
        {"a fragment alone", "{\"ev", true, ""},
        {"more than a line could be without a line end", "x\n" + std::string(3 << 20, 'y'), false, ""},
    };
    for (const auto& c : cases) {
        const std::string path = dir.path("out");
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.contents;
        Output out;
        std::string why;
        ASSERT_TRUE(out.open_owned(path, &why)) << why;
        uint64_t length = 0;
        EXPECT_EQ(out.whole_length(&length), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(length, c.kept.size()) << c.what;
            EXPECT_EQ(slurp(path), c.kept) << c.what;
        } else {
            EXPECT_EQ(slurp(path), c.contents) << c.what; // not the sink's: left alone
        }
    }
    Output folder;
    std::string why;
    EXPECT_FALSE(folder.open_owned(dir.path(), &why));
    EXPECT_FALSE(why.empty());
}

TEST(SinkOutput, CutsBackToARecordedLength)
{
    qxtest::TempDir dir;
    const std::string path = dir.path("out");
    std::ofstream(path) << batch(0, 4);
    Output out;
    std::string why;
    ASSERT_TRUE(out.open_owned(path, &why));
    ASSERT_TRUE(out.cut_to(batch(0, 2).size()));
    EXPECT_EQ(slurp(path), batch(0, 2));
    ASSERT_TRUE(out.cut_to(1u << 30)); // beyond: what it holds
    EXPECT_EQ(out.length(), batch(0, 2).size());
    ASSERT_TRUE(out.append(batch(2, 1)));
    EXPECT_EQ(slurp(path), batch(0, 3));
}

// A copy-and-truncate rotation empties the file under the sink: the next
// batch goes at its new end, not after a hole of zero bytes.
TEST(SinkOutput, AFileCutByAnotherIsWrittenAtItsNewEnd)
{
    qxtest::TempDir dir;
    const std::string path = dir.path("out");
    Output out;
    std::string why;
    ASSERT_TRUE(out.open_owned(path, &why));
    ASSERT_TRUE(out.append(batch(0, 3)));
    std::filesystem::resize_file(path, 0);
    ASSERT_TRUE(out.append(batch(3, 1)));
    EXPECT_EQ(slurp(path), batch(3, 1));
    EXPECT_EQ(out.length(), batch(3, 1).size());
}

} // namespace
