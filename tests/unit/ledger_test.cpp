// The sink's sequence ledger: what it records survives a reopen, and a slot
// cut short by an abrupt end is left out and written over.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ledger.h"
#include "temp_dir.h"

namespace {

using quorixevt::Ledger;

TEST(Ledger, RecordsSurviveAReopen)
{
    qxtest::TempDir dir;
    const std::string path = dir.path("state");
    {
        Ledger ledger;
        std::string why;
        ASSERT_TRUE(ledger.open(path, &why)) << why;
        Ledger::Entry* a = ledger.find("agent-a");
        Ledger::Entry* b = ledger.find("agent-b");
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(ledger.find("agent-a"), a); // the same entry, no second slot
        EXPECT_TRUE(ledger.record(a, 41));
        EXPECT_TRUE(ledger.record(b, uint64_t{1} << 40));
        EXPECT_TRUE(ledger.record(a, 42));
    }
    Ledger again;
    std::string why;
    ASSERT_TRUE(again.open(path, &why)) << why;
    EXPECT_EQ(again.size(), 2u);
    EXPECT_EQ(again.find("agent-a")->written, 42u);
    EXPECT_EQ(again.find("agent-b")->written, uint64_t{1} << 40);
    EXPECT_EQ(again.find("agent-c")->written, 0u);
}

TEST(Ledger, ASlotCutShortIsWrittenOver)
{
    qxtest::TempDir dir;
    const std::string path = dir.path("state");
    {
        Ledger ledger;
        std::string why;
        ASSERT_TRUE(ledger.open(path, &why));
        ledger.record(ledger.find("kept"), 7);
    }
    const auto whole = std::filesystem::file_size(path);
    std::ofstream(path, std::ios::app | std::ios::binary) << std::string(100, 'x'); // an end mid-write
    {
        Ledger ledger;
        std::string why;
        ASSERT_TRUE(ledger.open(path, &why));
        EXPECT_EQ(ledger.size(), 1u);
        ledger.record(ledger.find("new"), 9);
    }
    EXPECT_EQ(std::filesystem::file_size(path), 2 * whole);
    Ledger ledger;
    std::string why;
    ASSERT_TRUE(ledger.open(path, &why));
    EXPECT_EQ(ledger.find("kept")->written, 7u);
    EXPECT_EQ(ledger.find("new")->written, 9u);
}

TEST(Ledger, RefusesWhatItCannotHold)
{
    qxtest::TempDir dir;
    Ledger ledger;
    std::string why;
    std::ofstream(dir.path("file")) << "not a folder";
    EXPECT_FALSE(ledger.open(dir.path("file/state"), &why));
    EXPECT_FALSE(why.empty());
    ASSERT_TRUE(ledger.open(dir.path("new/folder/state"), &why)) << why; // made on first start
    EXPECT_EQ(ledger.find(std::string(256, 'i')), nullptr);
    EXPECT_EQ(ledger.find(""), nullptr);
}

} // namespace
