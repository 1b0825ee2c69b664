/*
 * Keeps each sender's written count and the output file's mark durable as a snapshot plus an
 * append-only journal of CRC-framed records. open takes a lock file, loads the snapshot, replays
 * journal records of the snapshot's generation, and then compacts: a fresh snapshot of generation
 * + 1 and a new journal that starts with a record naming it. find, record and record_output append
 * a record before changing memory, so a failed write leaves memory as the files describe it.
 * Journal records name senders by slot, a dense index renumbered at each compaction.
 */
#include "ledger.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "delivery_frame.h"
#include "journal_file.h"
#include "state_file.h"

namespace quorixevt {

namespace {

// Kind and version passed to read_state_file and write_state_file for the snapshot.
constexpr std::string_view kSnapshotKind = "quorixevt-ledger";
constexpr uint32_t kSnapshotVersion = 1;
// 32 + 255 = 287 bytes; longer keys are refused by find, by snapshot parsing and by replay.
constexpr size_t kMostKey = 32 + 255;     // a fingerprint and an identity
// A record whose length exceeds this ends the replay.
constexpr uint32_t kMostRecord = 1024;    // a journal record's body
// A batch record with this slot updates only the output length.
constexpr uint32_t kNoSlot = 0xFFFFFFFFu; // a batch of no resending sender

// Journal records: u32 body length, u32 CRC-32 of the body, the body; its
// first byte says what it is.
enum Record : unsigned char {
    kGeneration = 'G', // u64 generation: the journal's first record
    kSlot = 'S',       // u32 slot, u32 day, u16 key length, key
    kBatch = 'B',      // u32 slot, u64 written, u8 has length, u64 output length
    kOutput = 'O',     // u64 device, u64 inode, u64 length
};

// u16 is written high byte first, the order Reader::u16 reads back.
class Writer {
public:
    void u8(unsigned char v) { s_ += static_cast<char>(v); }
    void u16(uint16_t v)
    {
        u8(static_cast<unsigned char>(v >> 8));
        u8(static_cast<unsigned char>(v));
    }
    void u32(uint32_t v)
    {
        unsigned char b[4];
        qxhost::put_u32(b, v);
        s_.append(reinterpret_cast<char*>(b), 4);
    }
    void u64(uint64_t v)
    {
        unsigned char b[8];
        qxhost::put_u64(b, v);
        s_.append(reinterpret_cast<char*>(b), 8);
    }
    void bytes(std::string_view b) { s_ += b; }
    std::string& str() { return s_; }

private:
    std::string s_;
};

// Reads numbers and bytes while they are there; ok() turns false at the
// first read past the end.
class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}
    bool ok() const { return ok_; }
    bool at_end() const { return s_.empty(); }
    const unsigned char* take(size_t n)
    {
        if (!ok_ || s_.size() < n) {
            ok_ = false;
            return nullptr;
        }
        const auto* p = reinterpret_cast<const unsigned char*>(s_.data());
        s_.remove_prefix(n);
        return p;
    }
    unsigned char u8()
    {
        const unsigned char* p = take(1);
        return p != nullptr ? p[0] : 0;
    }
    uint16_t u16()
    {
        const unsigned char* p = take(2);
        return p != nullptr ? static_cast<uint16_t>(p[0] << 8 | p[1]) : 0;
    }
    uint32_t u32()
    {
        const unsigned char* p = take(4);
        return p != nullptr ? qxhost::get_u32(p) : 0;
    }
    uint64_t u64()
    {
        const unsigned char* p = take(8);
        return p != nullptr ? qxhost::get_u64(p) : 0;
    }
    std::string_view bytes(size_t n)
    {
        const unsigned char* p = take(n);
        return p != nullptr ? std::string_view(reinterpret_cast<const char*>(p), n) : std::string_view();
    }

private:
    std::string_view s_;
    bool ok_ = true;
};

// 25 bytes: the known flag, device, inode and length, read back by get_output in the same order.
void put_output(Writer& w, const OutputMark& m)
{
    w.u8(m.known ? 1 : 0);
    w.u64(m.id.device);
    w.u64(m.id.inode);
    w.u64(m.length);
}

OutputMark get_output(Reader& r)
{
    OutputMark m;
    m.known = r.u8() != 0;
    m.id.device = r.u64();
    m.id.inode = r.u64();
    m.length = r.u64();
    return m;
}

// One journal record around body.
std::string framed(const std::string& body)
{
    Writer w;
    w.u32(static_cast<uint32_t>(body.size()));
    w.u32(qx::crc32(body));
    w.bytes(body);
    return std::move(w.str());
}

std::string generation_record(uint64_t generation)
{
    Writer w;
    w.u8(kGeneration);
    w.u64(generation);
    return framed(w.str());
}

// The key length fits in u16 because find refuses keys over kMostKey.
std::string slot_record(const Ledger::Entry& e)
{
    Writer w;
    w.u8(kSlot);
    w.u32(e.slot);
    w.u32(e.day);
    w.u16(static_cast<uint16_t>(e.key.size()));
    w.bytes(e.key);
    return framed(w.str());
}

// A null entry writes kNoSlot; a null length writes flag 0 and a zero length, and replay then
// leaves the output length alone.
std::string batch_record(const Ledger::Entry* e, uint64_t written, const uint64_t* length)
{
    Writer w;
    w.u8(kBatch);
    w.u32(e != nullptr ? e->slot : kNoSlot);
    w.u64(written);
    w.u8(length != nullptr ? 1 : 0);
    w.u64(length != nullptr ? *length : 0);
    return framed(w.str());
}

std::string output_record(const OutputMark& m)
{
    Writer w;
    w.u8(kOutput);
    put_output(w, m);
    return framed(w.str());
}

// One record's body applied to image; false when it cannot be one.
bool apply_record(Reader& r, LedgerImage& image)
{
    switch (r.u8()) {
    case kSlot: {
        const uint32_t slot = r.u32(), day = r.u32();
        const uint16_t keylen = r.u16();
        const std::string_view key = r.bytes(keylen);
        // The slot may equal the count of slots, adding the next dense one, or name an existing
        // one with the same key, updating its day: with 3 slots, slot 3 adds a fourth and slot 5
        // is refused.
        if (!r.ok() || keylen == 0 || keylen > kMostKey || slot > image.slots.size())
            return false;
        if (slot == image.slots.size())
            image.slots.push_back(LedgerImage::Slot{std::string(key), day, 0});
        else if (image.slots[slot].key != key)
            return false;
        image.slots[slot].day = day;
        return true;
    }
    case kBatch: {
        const uint32_t slot = r.u32();
        const uint64_t written = r.u64();
        const bool has_length = r.u8() != 0;
        const uint64_t length = r.u64();
        // The slot must exist unless it is kNoSlot.
        if (!r.ok() || (slot != kNoSlot && slot >= image.slots.size()))
            return false;
        if (slot != kNoSlot)
            image.slots[slot].written = written;
        if (has_length)
            image.output.length = length;
        return true;
    }
    case kOutput:
        image.output = get_output(r);
        return r.ok();
    default:
        return false;
    }
}

} // namespace

// The header is 8 + 25 + 4 = 37 bytes: generation, output mark, slot count. On failure image may
// hold a partial result; open replaces it with an empty one.
bool parse_ledger_snapshot(std::string_view payload, LedgerImage& image, std::string* why)
{
    Reader r(payload);
    image.generation = r.u64();
    image.output = get_output(r);
    const uint32_t count = r.u32();
    // Each slot takes at least 15 bytes: a count beyond what the payload
    // could hold is a lie, not a reason to reserve memory.
    if (!r.ok() || count > payload.size() / 15) {
        *why = "its header is cut short or counts more senders than it holds";
        return false;
    }
    image.slots.clear();
    image.slots.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        LedgerImage::Slot s;
        s.day = r.u32();
        s.written = r.u64();
        const uint16_t keylen = r.u16();
        s.key = std::string(r.bytes(keylen));
        if (!r.ok() || keylen == 0 || keylen > kMostKey) {
            *why = "sender " + std::to_string(i) + " is cut short or malformed";
            return false;
        }
        image.slots.push_back(std::move(s));
    }
    if (!r.at_end()) {
        *why = "bytes follow its last sender";
        return false;
    }
    return true;
}

// Returns the bytes of whole records used. Replay stops at the first zero or oversized length,
// short body, CRC mismatch or record that does not apply, keeping what came before; a missing or
// foreign generation record gives 0 and nothing is applied.
size_t replay_ledger_journal(std::string_view journal, LedgerImage& image)
{
    size_t used = 0;
    bool first = true;
    while (journal.size() - used >= 8) {
        Reader head(journal.substr(used, 8));
        const uint32_t length = head.u32(), crc = head.u32();
        if (length == 0 || length > kMostRecord || journal.size() - used - 8 < length)
            break;
        const std::string_view body = journal.substr(used + 8, length);
        if (qx::crc32(body) != crc)
            break;
        Reader r(body);
        if (first) {
            // Records of another generation are in the snapshot already.
            if (r.u8() != kGeneration || r.u64() != image.generation || !r.at_end())
                return 0;
            first = false;
        } else if (!apply_record(r, image) || !r.at_end()) {
            break;
        }
        used += 8 + length;
    }
    // A journal without even a whole generation record counts as 0 bytes used.
    return first ? 0 : used;
}

Ledger::~Ledger()
{
    // close_file ignores the negative values a failed create or lock leaves.
    journal_file::close_file(journal_);
    journal_file::close_file(lock_);
}

std::string Ledger::key_of(std::string_view fingerprint, std::string_view identity)
{
    // Plain concatenation, with no separator between the two.
    return std::string(fingerprint) + std::string(identity);
}

uint32_t Ledger::day_now()
{
    using namespace std::chrono;
    // Whole days since the system clock's epoch; a change of this number triggers the daily
    // compaction in record.
    return static_cast<uint32_t>(floor<days>(system_clock::now()).time_since_epoch().count());
}

// why and notes must not be null here. The lock is taken before any file is read, so only one
// process loads or compacts this ledger.
bool Ledger::open(const std::string& path, Settings settings, uint32_t today, std::string* why,
                  std::vector<std::string>* notes)
{
    path_ = path;
    settings_ = settings;
    std::error_code ignored; // a first start: the folder may be missing too
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    // Two sinks on one ledger would each cut the other's batches.
    lock_ = journal_file::lock(path + ".lock");
    if (lock_ < 0) {
        *why = -lock_ == EWOULDBLOCK ? "another sink uses it" : path + ".lock: " + std::strerror(-lock_);
        return false;
    }
    LedgerImage image;
    std::string payload;
    switch (qx::read_state_file(path, kSnapshotKind, kSnapshotVersion, payload, *why)) {
    case qx::StateRead::failed:
        return false;
    case qx::StateRead::set_aside:
        notes->push_back("the sequence ledger " + path + " was set aside: " + *why +
                         "; resent events may be written again");
        break;
    case qx::StateRead::ok:
        if (!parse_ledger_snapshot(payload, image, why)) {
            image = LedgerImage{};
            notes->push_back("the sequence ledger " + path + " is not readable (" + *why +
                             "); resent events may be written again");
        }
        break;
    case qx::StateRead::missing:
        break;
    }
    std::string journal;
    // The journal is read up to 64 MiB; ENOENT is the normal first start and adds no note.
    const int err = qx::state_fs::read_whole(path + ".journal", 64u << 20, journal);
    if (err != 0 && err != ENOENT)
        notes->push_back("the sequence ledger's journal " + path + ".journal is not readable: " + std::strerror(err));
    // The note appears only when some records were used; a journal dropped for its generation is
    // left out silently.
    if (const size_t used = replay_ledger_journal(journal, image); used < journal.size() && used != 0)
        notes->push_back("the sequence ledger's journal ends in " + std::to_string(journal.size() - used) +
                         " bytes that are not a whole record: left out");
    generation_ = image.generation;
    output_ = image.output;
    for (size_t i = 0; i < image.slots.size(); ++i) {
        LedgerImage::Slot& s = image.slots[i];
        // A slot's number is its index in the image, which replay has kept dense.
        Entry e{s.key, s.written, static_cast<uint32_t>(i), s.day, 0};
        entries_.insert_or_assign(std::move(s.key), std::move(e));
    }
    // Open always ends in compaction, folding the replayed records into a new snapshot with an
    // empty journal.
    return compact(today, why, notes);
}

// A new snapshot of what is known, without the senders not seen for
// keep_days (unless a connection holds them), then an empty journal of its
// generation.
bool Ledger::compact(uint32_t today, std::string* why, std::vector<std::string>* notes)
{
    size_t dropped = 0;
    for (auto it = entries_.begin(); it != entries_.end();) {
        const Entry& e = it->second;
        // today > e.day guards the unsigned subtraction when the clock went back. With keep_days
        // 30 and day 100, today 131 drops the sender and today 130 keeps it.
        if (e.users == 0 && today > e.day && today - e.day > settings_.keep_days) {
            it = entries_.erase(it);
            ++dropped;
        } else {
            ++it;
        }
    }
    if (dropped != 0 && notes != nullptr)
        notes->push_back("the sequence ledger forgot " + std::to_string(dropped) + " senders not seen for " +
                         std::to_string(settings_.keep_days) + " days");
    Writer w;
    // The snapshot carries generation_ + 1; generation_ itself advances only after the write
    // succeeded.
    w.u64(generation_ + 1);
    put_output(w, output_);
    w.u32(static_cast<uint32_t>(entries_.size()));
    uint32_t slot = 0;
    for (auto& [key, e] : entries_) {
        // Slots are renumbered in entries_ order, the order the snapshot lists them, so a slot is
        // its index when read back.
        e.slot = slot++;
        w.u32(e.day);
        w.u64(e.written);
        w.u16(static_cast<uint16_t>(key.size()));
        w.bytes(key);
    }
    if (!qx::write_state_file(path_, kSnapshotKind, kSnapshotVersion, w.str(), *why))
        return false;
    ++generation_;
    journal_file::close_file(journal_);
    // The new journal is created empty; if that fails journal_ stays negative, append then fails
    // with EBADF, and the next record compacts again.
    journal_ = journal_file::create(path_ + ".journal");
    journal_length_ = 0;
    if (journal_ < 0) {
        *why = path_ + ".journal: " + std::strerror(-journal_);
        return false;
    }
    // Set before the generation record is appended, so a failure there does not by itself trigger
    // another compaction on the same day.
    compacted_day_ = today;
    if (!append(generation_record(generation_))) {
        *why = path_ + ".journal: " + std::strerror(errno);
        return false;
    }
    return true;
}

bool Ledger::append(const std::string& records)
{
    if (journal_ < 0) {
        errno = EBADF;
        return false;
    }
    // journal_length_ advances only on success, since journal_file::append cuts the file back to
    // it on failure.
    if (!journal_file::append(journal_, journal_length_, records))
        return false;
    journal_length_ += records.size();
    return true;
}

Ledger::Entry* Ledger::find(std::string_view key, uint32_t today, std::string* why)
{
    if (key.empty() || key.size() > kMostKey) {
        *why = "a sender key of " + std::to_string(key.size()) + " bytes";
        return nullptr;
    }
    const std::string k(key);
    if (auto it = entries_.find(k); it != entries_.end()) {
        Entry& e = it->second;
        // A sender's day is journaled at most once a day; on failure it is put back so memory
        // matches the journal.
        if (e.day != today) {
            const uint32_t before = e.day;
            e.day = today;
            if (!append(slot_record(e))) {
                e.day = before;
                *why = std::string("cannot write the sequence ledger: ") + std::strerror(errno);
                return nullptr;
            }
        }
        return &e;
    }
    if (entries_.size() >= settings_.most_senders) {
        *why = "the sequence ledger holds " + std::to_string(entries_.size()) + " senders, the most it takes";
        return nullptr;
    }
    // The new slot is entries_.size(), the next dense index, which is what replay accepts as a new
    // slot.
    Entry e{k, 0, static_cast<uint32_t>(entries_.size()), today, 0};
    // Slots are numbered densely: a new one goes after the last.
    if (!append(slot_record(e))) {
        *why = std::string("cannot write the sequence ledger: ") + std::strerror(errno);
        return nullptr;
    }
    return &(entries_[k] = std::move(e));
}

bool Ledger::record(Entry* entry, uint64_t written, const uint64_t* output_length, uint32_t today, std::string* why)
{
    // The journal is compacted first when it is missing, past journal_limit or from another day.
    if (journal_ < 0 || journal_length_ > settings_.journal_limit || today != compacted_day_) {
        std::vector<std::string> notes;
        if (entry != nullptr)
            ++entry->users; // not forgotten while it is being recorded
        const bool compacted = compact(today, why, &notes);
        if (entry != nullptr)
            --entry->users;
        if (!compacted)
            return false;
    }
    // Built after compaction, so it carries the entry's renumbered slot.
    if (!append(batch_record(entry, written, output_length))) {
        *why = std::strerror(errno);
        return false;
    }
    // Memory changes only once the record is written.
    if (entry != nullptr)
        entry->written = written;
    if (output_length != nullptr)
        output_.length = *output_length;
    return true;
}

bool Ledger::record_output(FileId id, uint64_t length, std::string* why)
{
    // A recorded output is always known; output_ is replaced only after the append.
    const OutputMark mark{true, id, length};
    if (!append(output_record(mark))) {
        *why = std::strerror(errno);
        return false;
    }
    output_ = mark;
    return true;
}

} // namespace quorixevt
