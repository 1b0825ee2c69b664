// The sink's sequence ledger: what it records survives a reopen, a key is
// bound to a certificate's fingerprint, and a corrupt, cut or foreign file
// never makes it claim more than was written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "ledger.h"
#include "temp_dir.h"

namespace {

using quorixevt::Ledger;

// The day number handed to the ledger on each open, find and record. Tests shift it to age
// entries.
constexpr uint32_t kToday = 20000;
const std::string kPrintA(32, 'A'), kPrintB(32, 'B');

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void spill(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Opens the ledger in its constructor. It keeps the failure reason and any notes, and runs every
// later find and record on the same day as the open.
struct Opened {
    Ledger ledger;
    std::string why;
    std::vector<std::string> notes;
    bool ok = false;
    uint32_t today;
    Opened(const std::string& path, uint32_t day = kToday, Ledger::Settings s = {}) : today(day)
    {
        ok = ledger.open(path, s, today, &why, &notes);
    }
    Ledger::Entry* find(const std::string& print, const std::string& identity)
    {
        std::string ignored;
        return ledger.find(Ledger::key_of(print, identity), today, &ignored);
    }
    // A null entry together with a length records only the output length, as the first test does.
    bool record(Ledger::Entry* e, uint64_t written, const uint64_t* length = nullptr)
    {
        std::string ignored;
        return ledger.record(e, written, length, today, &ignored);
    }
};

TEST(Ledger, RecordsSurviveAReopenAndKeysAreBoundToTheCertificate)
{
    qxtest::TempDir dir;
    const std::string path = dir.path("var/state");
    {
        Opened o(path);
        ASSERT_TRUE(o.ok) << o.why;
        Ledger::Entry* a = o.find(kPrintA, "agent-a");
        Ledger::Entry* b = o.find(kPrintA, "agent-b");
        // The same identity under another fingerprint gets its own entry, so a second certificate
        // cannot take over an existing sender's sequence.
        Ledger::Entry* impostor = o.find(kPrintB, "agent-a"); // another certificate, the same identity
        ASSERT_TRUE(a != nullptr && b != nullptr && impostor != nullptr);
        EXPECT_EQ(o.find(kPrintA, "agent-a"), a); // the same entry, no second slot
        EXPECT_NE(impostor, a);
        EXPECT_TRUE(o.record(a, 41));
        EXPECT_TRUE(o.record(b, uint64_t{1} << 40));
        EXPECT_TRUE(o.record(impostor, uint64_t{1} << 61));
        EXPECT_TRUE(o.record(a, 42));
        const uint64_t length = 1234;
        EXPECT_TRUE(o.record(nullptr, 0, &length));
    }
    // The first reopen rebuilds from the journal. Because that reopen folds the journal into a
    // snapshot, the second one reads the snapshot.
    for (int reopen = 0; reopen < 2; ++reopen) { // from the journal, then from the snapshot it became
        Opened o(path);
        ASSERT_TRUE(o.ok) << o.why;
        EXPECT_TRUE(o.notes.empty()) << o.notes[0];
        EXPECT_EQ(o.ledger.size(), 3u);
        EXPECT_EQ(o.find(kPrintA, "agent-a")->written, 42u);
        EXPECT_EQ(o.find(kPrintA, "agent-b")->written, uint64_t{1} << 40);
        EXPECT_EQ(o.find(kPrintB, "agent-a")->written, uint64_t{1} << 61);
        EXPECT_EQ(o.ledger.output().length, 1234u);
    }
    struct stat st {};
    for (const std::string& file : {path, path + ".journal"}) {
        ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
        // Both the snapshot and the journal must be readable and writable by the owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << file; // it lists every identity
    }
}

// Whatever is wrong with the files, the ledger claims no sequence above
// what was recorded: a resent event may be written again, never dropped.
TEST(Ledger, DamagedFilesClaimNothingThatWasNotWritten)
{
    qxtest::TempDir dir;
    const std::string path = dir.path("state");
    std::string snapshot, journal, old_journal;
    {
        Opened o(path);
        o.record(o.find(kPrintA, "kept"), 7);
        // The journal of the first generation, kept so it can later be replayed against the newer
        // snapshot.
        old_journal = slurp(path + ".journal");
    }
    {
        Opened o(path);
        // Taken after the reopen has folded kept=7 into the snapshot. The journal that follows
        // holds kept=9, then late=5.
        snapshot = slurp(path);
        o.record(o.find(kPrintA, "kept"), 9);
        o.record(o.find(kPrintA, "late"), 5);
        journal = slurp(path + ".journal");
    }
    // Two journal cuts are traced: cutting the last record loses only late, while cutting inside
    // the first record falls back to the snapshot's 7. A journal from the generation before is
    // skipped without a note. A damaged or foreign snapshot drops the journal too, leaving 0 for
    // both.
    const struct {
        const char* what;
        std::string snapshot, journal;
        uint64_t kept, late; // written, as reopened
        bool noted;
    } cases[] = {
        {"whole", snapshot, journal, 9, 5, false},
        {"journal cut in its last record", snapshot, journal.substr(0, journal.size() - 3), 9, 0, true},
        {"journal cut in its first record", snapshot, journal.substr(0, 30), 7, 0, true},
        {"a byte of the journal changed", snapshot,
         journal.substr(0, journal.size() - 2) + char(journal[journal.size() - 2] ^ 0x40) + journal.back(), 9, 0, true},
        {"a journal of the generation before", snapshot, old_journal, 7, 0, false},
        {"snapshot with a byte changed", snapshot.substr(0, snapshot.size() - 1) + char(snapshot.back() ^ 1), journal,
         0, 0, true},
        {"snapshot of another program", "QXSTATE other 1 0 0\n", journal, 0, 0, true},
        {"an old slot file", std::string(272, '\0'), journal, 0, 0, true},
        {"no snapshot, its journal alone", "", journal, 0, 0, false},
    };
    // Each case writes the snapshot and journal it names, or removes the snapshot when that case
    // has none, then reopens the ledger.
    for (const auto& c : cases) {
        std::filesystem::remove(path + ".bad");
        if (c.snapshot.empty())
            std::filesystem::remove(path);
        else
            spill(path, c.snapshot);
        spill(path + ".journal", c.journal);
        Opened o(path);
        ASSERT_TRUE(o.ok) << c.what << ": " << o.why;
        EXPECT_EQ(o.find(kPrintA, "kept")->written, c.kept) << c.what;
        EXPECT_EQ(o.find(kPrintA, "late")->written, c.late) << c.what;
        EXPECT_EQ(!o.notes.empty(), c.noted) << c.what << (o.notes.empty() ? "" : ": " + o.notes[0]);
    }
}

TEST(Ledger, SendersNotSeenForTheDaysAreForgotten)
{
    qxtest::TempDir dir;
    const std::string path = dir.path("state");
    Ledger::Settings keep{};
    keep.keep_days = 30;
    {
        // "old" is last seen 31 days before kToday. "seen" is found again at kToday - 1, which
        // renews its day.
        Opened o(path, kToday - 31, keep);
        o.record(o.find(kPrintA, "old"), 3);
        o.record(o.find(kPrintA, "seen"), 4);
    }
    {
        Opened o(path, kToday - 1, keep);
        o.find(kPrintA, "seen"); // seen again: its day moves
    }
    Opened o(path, kToday, keep);
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.ledger.size(), 1u);
    ASSERT_EQ(o.notes.size(), 1u);
    // At kToday only "old" has gone unseen for more than keep_days. It is dropped, and one note
    // reports the count.
    EXPECT_EQ(o.notes[0], "the sequence ledger forgot 1 senders not seen for 30 days");
    EXPECT_EQ(o.find(kPrintA, "seen")->written, 4u);
}

TEST(Ledger, RefusesWhatItCannotHoldAndSaysWhy)
{
    qxtest::TempDir dir;
    std::ofstream(dir.path("file")) << "not a folder";
    // A path under a regular file cannot be opened, and the reason is reported instead of a crash.
    Opened bad(dir.path("file/state"));
    EXPECT_FALSE(bad.ok);
    EXPECT_FALSE(bad.why.empty());

    Ledger::Settings small{};
    small.most_senders = 2;
    Opened o(dir.path("state"), kToday, small);
    ASSERT_TRUE(o.ok) << o.why;
    // While o holds the ledger, a second open of the same path is refused.
    Opened second(dir.path("state")); // a second sink on the same ledger
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.why, "another sink uses it");
    std::string why;
    // A key longer than 32 + 255 bytes, or an empty key, is refused without taking a slot.
    EXPECT_EQ(o.ledger.find(std::string(32 + 256, 'i'), kToday, &why), nullptr);
    EXPECT_EQ(o.ledger.find("", kToday, &why), nullptr);
    EXPECT_NE(o.find(kPrintA, "one"), nullptr);
    EXPECT_NE(o.find(kPrintA, "two"), nullptr);
    // With most_senders at 2, a third new sender is refused and the reason names the limit.
    // Senders already known are still found.
    EXPECT_EQ(o.ledger.find(Ledger::key_of(kPrintA, "three"), kToday, &why), nullptr);
    EXPECT_EQ(why, "the sequence ledger holds 2 senders, the most it takes");
    EXPECT_NE(o.find(kPrintA, "one"), nullptr); // a known sender still comes in
}

// A busy sink's journal is folded into a new snapshot when it passes its
// limit; nothing recorded before or after is lost.
TEST(Ledger, AJournalPastItsLimitStartsANewGeneration)
{
    qxtest::TempDir dir;
    const std::string path = dir.path("state");
    Ledger::Settings small{};
    small.journal_limit = 4096;
    {
        Opened o(path, kToday, small);
        Ledger::Entry* a = o.find(kPrintA, "a");
        for (uint64_t n = 1; n <= 1000; ++n) {
            const uint64_t length = n * 100;
            ASSERT_TRUE(o.record(a, n, &length));
            // Every record keeps the journal within the limit plus one record's slack of 64 bytes.
            // The last values (1000, and 1000 × 100 for the length) survive the reopen.
            EXPECT_LE(std::filesystem::file_size(path + ".journal"), 4096u + 64u);
        }
    }
    Opened o(path, kToday, small);
    EXPECT_EQ(o.find(kPrintA, "a")->written, 1000u);
    EXPECT_EQ(o.ledger.output().length, 100000u);
}

// A ledger that cannot be written says so: the batch is refused, and what
// was recorded before stays.
TEST(Ledger, ALedgerThatCannotGrowSaysWhy)
{
    qxtest::TempDir dir;
    const std::string path = dir.path("state");
    {
        Opened o(path);
        Ledger::Entry* a = o.find(kPrintA, "a");
        ASSERT_TRUE(o.record(a, 5));
        // SIGXFSZ is ignored so a write past the limit fails with EFBIG instead of killing the
        // process. The limit is set to the journal's current size, so the next append cannot fit.
        signal(SIGXFSZ, SIG_IGN);
        rlimit old{};
        getrlimit(RLIMIT_FSIZE, &old);
        rlimit full = old;
        full.rlim_cur = std::filesystem::file_size(path + ".journal");
        setrlimit(RLIMIT_FSIZE, &full);
        std::string why;
        const bool recorded = o.ledger.record(a, 6, nullptr, kToday, &why);
        Ledger::Entry* b = o.ledger.find(Ledger::key_of(kPrintA, "b"), kToday, &why);
        setrlimit(RLIMIT_FSIZE, &old);
        EXPECT_FALSE(recorded);
        EXPECT_EQ(b, nullptr);
        // The reason carries strerror's text for EFBIG. The entry keeps 5, since the failed record
        // changes nothing in memory, and the reopen confirms it.
        EXPECT_EQ(why, "cannot write the sequence ledger: File too large");
        EXPECT_EQ(a->written, 5u);
    }
    Opened again(path);
    EXPECT_EQ(again.find(kPrintA, "a")->written, 5u);
}

TEST(Ledger, ReaderTakesOnlyWholeSnapshots)
{
    quorixevt::LedgerImage image;
    std::string why;
    // 33 bytes stand for the snapshot header. The 4-byte sender count that follows is big-endian,
    // so "\0\0\0\1" means one sender.
    const std::string header(8 + 25, '\0');
    const struct {
        std::string payload;
        bool ok;
    } cases[] = {
        {header + std::string("\0\0\0\0", 4), true},
        {header + std::string("\0\0\0\1", 4), false},                                // a sender it does not hold
        {header + std::string("\xff\xff\xff\xff", 4), false},                        // a count that is a lie
        {header + std::string("\0\0\0\1", 4) + std::string(12, '\0') + std::string(2, '\0'), false}, // a key of no bytes
        {header + std::string("\0\0\0\1", 4) + std::string(12, '\0') + std::string("\0\1k", 3), true},
        {header + std::string("\0\0\0\0", 4) + "x", false},                          // bytes after the end
        {header.substr(0, 10), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quorixevt::parse_ledger_snapshot(c.payload, image, &why), c.ok) << c.payload.size() << why;
}

} // namespace
