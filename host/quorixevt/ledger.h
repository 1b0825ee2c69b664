// The last sequence the sink wrote for each sender that resends, kept in a
// file of fixed-size slots so that an update is one small write in place
// and survives the sink's own end, however abrupt.
#ifndef QUORIXEVT_LEDGER_H
#define QUORIXEVT_LEDGER_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorixevt {

class Ledger {
public:
    struct Entry {
        uint64_t written = 0; // every sequence up to it is in the output
        long slot = 0;
    };

    Ledger() = default;
    ~Ledger();
    Ledger(const Ledger&) = delete;
    Ledger& operator=(const Ledger&) = delete;

    // Opens path, creating it, and reads its slots; false with the reason.
    bool open(const std::string& path, std::string* why);
    // The identity's entry, a new one (in a new slot) when it has none;
    // null when the file cannot take it.
    Entry* find(std::string_view identity);
    // Stores written for the entry; false when the file refused it.
    bool record(Entry* entry, uint64_t written);
    size_t size() const { return entries_.size(); }

private:
    FILE* file_ = nullptr;
    std::unordered_map<std::string, Entry> entries_;
    long slots_ = 0;
};

} // namespace quorixevt

#endif
