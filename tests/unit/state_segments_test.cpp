/*
 * Tests the segment store. scan_segment reads the bytes of one segment, a head and then framed
 * records, and reports the records up to the first fault along with the length that was good.
 * SegmentFolder keeps numbered .qxseg files in a queue folder, writes each batch into one segment,
 * and loads every record back in order on open. The Folder fixture builds a SegmentFolder with a
 * small segment size and gathers its log lines, which the tests search for exact damage reports.
 * An open folder stays locked until its SegmentFolder is destroyed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <fstream>
#include <string>
#include <vector>

#include "state_file.h"
#include "process.h"
#include "state_segments.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qx::SegmentFault;

void put(const fs::path& path, const std::string& contents)
{
    std::ofstream(path, std::ios::binary) << contents;
}

// Builds a segment in memory, the head and then each record framed in turn, in the form
// scan_segment reads.
std::string segment_of(const std::vector<std::string>& records)
{
    std::string s = qx::segment_head();
    for (const std::string& r : records)
        qx::frame_segment_record(s, r);
    return s;
}

TEST(StateSegments, ScanTakesTheRecordsUpToTheFirstBadOne)
{
    const std::string good = segment_of({"alpha", "", "gamma"});
    // This is the end of the second record: the head, two frames, the five bytes of "alpha" and
    // none for the empty record. In the good segment the third frame starts here.
    const size_t first_two = qx::kSegmentHeadSize + 2 * qx::kSegmentFrameSize + 5;
    std::string flipped = good;
    flipped[first_two + qx::kSegmentFrameSize + 2] ^= 0x20; // inside "gamma"
    std::string flipped_length = good;
    flipped_length[qx::kSegmentHeadSize + 3] = '\x7f'; // the first record claims 2 GiB
    std::string other_version = good;
    // Byte 4 of the head is the version, which is 1 here, so 2 is another version.
    other_version[4] = 2;
    struct Case {
        const char* name;
        std::string contents;
        SegmentFault fault;
        std::vector<std::string> records;
        size_t good_length;
    } cases[] = {
        {"good", good, SegmentFault::none, {"alpha", "", "gamma"}, good.size()},
        {"head only", qx::segment_head(), SegmentFault::none, {}, qx::kSegmentHeadSize},
        {"cut in the last payload", good.substr(0, good.size() - 2), SegmentFault::cut_tail, {"alpha", ""}, first_two},
        {"cut in the last frame", good.substr(0, first_two + 3), SegmentFault::cut_tail, {"alpha", ""}, first_two},
        {"a flipped byte", flipped, SegmentFault::bad_record, {"alpha", ""}, first_two},
        {"a flipped length", flipped_length, SegmentFault::bad_record, {}, qx::kSegmentHeadSize},
        {"other version", other_version, SegmentFault::other_version, {}, 0},
        {"empty", "", SegmentFault::cut_tail, {}, 0},
        {"head cut short", "QXS", SegmentFault::cut_tail, {}, 0},
        {"not a segment", "QXSTATE forwarder 1 0 0\n", SegmentFault::not_segment, {}, 0},
        {"short junk", "ab", SegmentFault::not_segment, {}, 0},
    };
    // An empty input or a head cut short reads as a cut tail, while other foreign bytes are not a
    // segment. A cut or a bad record keeps the records before it, and good_length is where they
    // end, or 0 when the head itself is unusable.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qx::SegmentScan scan = qx::scan_segment(c.contents);
        EXPECT_EQ(scan.fault, c.fault);
        EXPECT_EQ(scan.fault == SegmentFault::none, scan.why.empty()) << scan.why;
        EXPECT_EQ(std::vector<std::string>(scan.records.begin(), scan.records.end()), c.records);
        EXPECT_EQ(scan.good_length, c.good_length);
    }
}

struct Folder {
    qxtest::TempDir dir;
    std::vector<std::string> log;
    // segment_bytes is the size at which a segment counts as full, and open's result is checked
    // against expected here. Loaded records come back through the caller's vector, and the
    // returned folder holds the lock until it is destroyed.
    std::unique_ptr<qx::SegmentFolder> open(std::vector<qx::SegmentFolder::Loaded>& loaded,
                                            size_t segment_bytes = 100, bool expected = true)
    {
        auto f = std::make_unique<qx::SegmentFolder>((fs::path(dir.path()) / "queue").string(), segment_bytes,
                                                     [this](const std::string& line) { log.push_back(line); });
        EXPECT_EQ(f->open(loaded), expected);
        return f;
    }
    std::vector<fs::path> files() const
    {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(fs::path(dir.path()) / "queue"))
            if (e.path().filename() != "lock")
                out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string all_log() const
    {
        std::string all;
        for (const std::string& l : log)
            all += l + "\n";
        return all;
    }
};

std::vector<std::string> payloads_of(const std::vector<qx::SegmentFolder::Loaded>& loaded)
{
    std::vector<std::string> out;
    for (const auto& l : loaded)
        out.push_back(l.payload);
    return out;
}

TEST(StateSegments, BatchesFillSegmentsInTurnAndComeBackInOrder)
{
    Folder folder;
    std::vector<qx::SegmentFolder::Loaded> loaded;
    std::string why;
    {
        auto f = folder.open(loaded);
        EXPECT_TRUE(loaded.empty());
        const std::string forty(40, 'x');
        EXPECT_EQ(f->append({"one", forty}, why), 1u) << why;
        EXPECT_EQ(f->append({forty, forty}, why), 1u) << why; // 1 is not full until it holds 100 bytes
        // Segment 1 took the second batch even though that pushed it past 100 bytes, because it
        // was not yet full. With 123 payload bytes plus its head and four frames it is full now,
        // so "five" opens segment 2.
        EXPECT_EQ(f->append({"five"}, why), 2u) << why;
        EXPECT_EQ(f->bytes(), fs::file_size(fs::path(folder.dir.path()) / "queue" / "00000000000000000001.qxseg") +
                                 fs::file_size(fs::path(folder.dir.path()) / "queue" / "00000000000000000002.qxseg"));
    }
    // The first folder was destroyed at the end of the block, which freed the lock, so this reopen
    // loads every record in append order.
    auto again = folder.open(loaded);
    EXPECT_EQ(payloads_of(loaded), (std::vector<std::string>{"one", std::string(40, 'x'), std::string(40, 'x'),
                                                            std::string(40, 'x'), "five"}));
    EXPECT_EQ(loaded.front().segment, 1u);
    EXPECT_EQ(loaded.back().segment, 2u);
    EXPECT_TRUE(folder.log.empty()) << folder.all_log();
    // The segment written to is never removed; older ones are.
    EXPECT_TRUE(again->has_before(3));
    EXPECT_TRUE(again->remove_before(3, why)) << why;
    // Segment 2 is below 3 but is the one in use, so only segment 1 goes and nothing older is
    // left.
    EXPECT_EQ(folder.files(), std::vector<fs::path>{"00000000000000000002.qxseg"});
    EXPECT_FALSE(again->has_before(3));
    EXPECT_EQ(again->append({"six"}, why), 2u);
    // Everything delivered: no file is left, and numbers go on rising.
    EXPECT_TRUE(again->remove_all(why)) << why;
    EXPECT_TRUE(folder.files().empty());
    EXPECT_EQ(again->append({"seven"}, why), 3u);
    EXPECT_EQ(folder.files(), std::vector<fs::path>{"00000000000000000003.qxseg"});
}

TEST(StateSegments, ACutTailIsCutAndAppendedAfterAndADamagedOlderSegmentIsSkippedFromTheDamage)
{
    Folder folder;
    std::vector<qx::SegmentFolder::Loaded> loaded;
    std::string why;
    const fs::path first = fs::path(folder.dir.path()) / "queue" / "00000000000000000001.qxseg";
    const fs::path second = fs::path(folder.dir.path()) / "queue" / "00000000000000000002.qxseg";
    {
        // With a 30-byte limit the first batch fills segment 1 and the second batch goes to
        // segment 2.
        auto f = folder.open(loaded, 30);
        f->append({"aaaaaaaa", "bbbbbbbb", "cccccccc"}, why);
        f->append({"dddddddd", "eeeeeeee"}, why);
    }
    std::string one = qxtest::slurp(first), two = qxtest::slurp(second);
    // The head, two frames and the eight bytes of "aaaaaaaa" lead to the second payload, and one
    // bit of its fourth byte flips.
    one[qx::kSegmentHeadSize + 2 * qx::kSegmentFrameSize + 8 + 3] ^= 1; // "bbbbbbbb"
    put(first, one);
    put(second, two.substr(0, two.size() - 3)); // "eeeeeeee" cut short
    {
        auto f = folder.open(loaded, 30);
        EXPECT_EQ(payloads_of(loaded), (std::vector<std::string>{"aaaaaaaa", "dddddddd"}));
        const std::string log = folder.all_log();
        // Byte 24 is where the bad record starts in each file: the head plus one frame plus eight
        // payload bytes. The older segment drops "cccccccc" along with the damaged record, while
        // the tail segment is cut to that length.
        EXPECT_NE(log.find("00000000000000000001.qxseg: a record's checksum does not match at byte 24, 1 good "
                           "records before it; the records after it are skipped"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("00000000000000000002.qxseg: a record is cut short at byte 24, 1 good records before it; "
                           "cut at the last good record"),
                  std::string::npos)
            << log;
        EXPECT_EQ(fs::file_size(second), qx::kSegmentHeadSize + qx::kSegmentFrameSize + 8);
        // Cut back to 24 bytes, segment 2 is under its limit again, so this batch follows
        // "dddddddd".
        EXPECT_EQ(f->append({"ffffffff"}, why), 2u) << why;
    }
    folder.log.clear();
    loaded.clear();
    folder.open(loaded, 30);
    EXPECT_EQ(payloads_of(loaded), (std::vector<std::string>{"aaaaaaaa", "dddddddd", "ffffffff"}));
    // Segment 1 is left as it was, so its damage is logged on every open, while segment 2 was cut
    // clean and logs nothing.
    EXPECT_EQ(folder.log.size(), 1u) << folder.all_log(); // the older damage, again
}

TEST(StateSegments, OtherVersionsAndStrangersAreSetAsideAndOtherNamesLeftAlone)
{
    Folder folder;
    std::vector<qx::SegmentFolder::Loaded> loaded;
    fs::create_directories(fs::path(folder.dir.path()) / "queue");
    std::string newer = segment_of({"from the future"});
    newer[4] = 9;
    put(fs::path(folder.dir.path()) / "queue" / "00000000000000000001.qxseg", newer);
    put(fs::path(folder.dir.path()) / "queue" / "00000000000000000002.qxseg", "hello, world");
    put(fs::path(folder.dir.path()) / "queue" / "notes.txt", "mine");
    put(fs::path(folder.dir.path()) / "queue" / "1.qxseg", segment_of({"short name"}));
    fs::create_directories(fs::path(folder.dir.path()) / "queue" / "00000000000000000003.qxseg"); // a folder
    auto f = folder.open(loaded);
    EXPECT_TRUE(loaded.empty());
    const std::string log = folder.all_log();
    // Files with a segment name but another version or foreign bytes are renamed aside and logged.
    // None of the other entries is loaded, and notes.txt stays where it was.
    EXPECT_NE(log.find("00000000000000000001.qxseg: version 9, not 1; set aside as "), std::string::npos) << log;
    EXPECT_NE(log.find("00000000000000000002.qxseg: not a segment file; set aside as "), std::string::npos) << log;
    std::string why;
    // Nothing usable remains, and neither the set-aside files nor the folder named like segment 3
    // raise the number, so this batch starts segment 1.
    EXPECT_EQ(f->append({"new"}, why), 1u) << why;
    EXPECT_TRUE(fs::exists(fs::path(folder.dir.path()) / "queue" / "00000000000000000001.qxseg.bad"));
    EXPECT_TRUE(fs::exists(fs::path(folder.dir.path()) / "queue" / "notes.txt"));
}

TEST(StateSegments, AFolderIsHeldByOneWriterAtATime)
{
    Folder folder;
    std::vector<qx::SegmentFolder::Loaded> loaded;
    std::string why;
    auto first = folder.open(loaded);
    first->append({"mine"}, why);
    // A second open of the same queue fails even within one process, logs one line and loads
    // nothing.
    auto second = folder.open(loaded, 100, false);
    ASSERT_EQ(folder.log.size(), 1u);
    EXPECT_NE(folder.log[0].find("queue: in use by another process"), std::string::npos) << folder.log[0];
    EXPECT_TRUE(loaded.empty());
    first.reset(); // released with its holder
    folder.open(loaded);
    EXPECT_EQ(payloads_of(loaded), std::vector<std::string>{"mine"});
}

TEST(StateSegments, AFolderThatCannotBeMadeIsAFailureNotACrash)
{
    qxtest::TempDir dir;
    put(fs::path(dir.path()) / "queue", "a file where the folder should be");
    std::vector<std::string> log;
    qx::SegmentFolder f((fs::path(dir.path()) / "queue").string(), 100, [&](const std::string& l) { log.push_back(l); });
    std::vector<qx::SegmentFolder::Loaded> loaded;
    // A plain file stands where the queue folder must go, so open fails and its one log line
    // carries the system's error text.
    EXPECT_FALSE(f.open(loaded));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("Not a directory"), std::string::npos) << log[0];
}

} // namespace
