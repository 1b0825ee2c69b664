// What the sink has written, kept so that a restarted sink writes a resent
// event once and leaves its output exactly as acknowledged.
//
// For each resending sender -- its key is the fingerprint of its
// certificate and the identity it says hello with, so that no client can
// speak for an identity it does not hold -- the last sequence written, and
// the day it was last seen; for an output file the sink owns, the file and
// its length after the last batch recorded.
//
// Two files: a snapshot, written whole through the state-file facility
// (versioned, checksummed, replaced by rename, 0600), and beside it a
// journal of small checksummed records appended per batch.  Opening reads
// both and writes a fresh snapshot (leaving out senders not seen for
// keep_days) with an empty journal of the next generation; so does a
// journal grown past its limit, or a new day.  A record cut short or
// corrupt ends the journal: what follows it is not trusted.
#ifndef QUORIXEVT_LEDGER_H
#define QUORIXEVT_LEDGER_H

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "output.h"

namespace quorixevt {

// Where the owned output stood after the last batch recorded.
struct OutputMark {
    bool known = false;
    FileId id{};
    uint64_t length = 0;
};

// The ledger's contents as read from its files: for the sink, and for the
// tests and the fuzz target of the reader.
struct LedgerImage {
    struct Slot {
        std::string key;
        uint32_t day = 0;
        uint64_t written = 0;
    };
    uint64_t generation = 0;
    OutputMark output;
    std::vector<Slot> slots;
};

// The snapshot's payload into image; false and why when it is not one.
bool parse_ledger_snapshot(std::string_view payload, LedgerImage& image, std::string* why);
// Applies the journal's records of image's generation; the bytes of good
// records read (0 when the journal belongs to another generation).
size_t replay_ledger_journal(std::string_view journal, LedgerImage& image);

class Ledger {
public:
    struct Entry {
        std::string key;
        uint64_t written = 0; // every sequence up to it is in the output
        uint32_t slot = 0;
        uint32_t day = 0;     // last seen, in days since 1970
        int users = 0;        // connections that hold it: kept however old
    };
    struct Settings {
        uint32_t keep_days = 30;
        size_t most_senders = 200000;
        uint64_t journal_limit = 16u << 20;
    };

    Ledger() = default;
    ~Ledger();
    Ledger(const Ledger&) = delete;
    Ledger& operator=(const Ledger&) = delete;

    // Reads the ledger at path (a first start finds none) and starts a new
    // generation; false and why when it cannot be read or written.  What
    // was set aside or dropped is in notes, a line each.
    bool open(const std::string& path, Settings settings, uint32_t today, std::string* why,
              std::vector<std::string>* notes);

    // The entry of key, a new one when it has none; null and why when the
    // ledger is full or cannot be written.
    Entry* find(std::string_view key, uint32_t today, std::string* why);
    // Records written for entry (may be null) and, when given, the owned
    // output's length after the batch; false and why when refused.
    bool record(Entry* entry, uint64_t written, const uint64_t* output_length, uint32_t today, std::string* why);
    // Records the owned output's file and length; false and why.
    bool record_output(FileId id, uint64_t length, std::string* why);

    const OutputMark& output() const { return output_; }
    size_t size() const { return entries_.size(); }

    // A sender's key: the certificate's fingerprint, then the identity.
    static std::string key_of(std::string_view fingerprint, std::string_view identity);
    static uint32_t day_now();

private:
    bool compact(uint32_t today, std::string* why, std::vector<std::string>* notes);
    bool append(const std::string& records);

    std::string path_;
    Settings settings_;
    int journal_ = -1;
    int lock_ = -1; // one sink at a time per ledger
    uint64_t journal_length_ = 0;
    uint64_t generation_ = 0;
    uint32_t compacted_day_ = 0;
    OutputMark output_;
    std::unordered_map<std::string, Entry> entries_;
};

} // namespace quorixevt

#endif
