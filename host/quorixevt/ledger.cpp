#include "ledger.h"

#include <cerrno>
#include <cstring>

#include "quorix/comm.h"

namespace quorixevt {

namespace {

// A slot: u32 identity length, the identity (up to 255 bytes, zero
// padded), then the u64 sequence at kSequenceAt; numbers in network order.
constexpr long kSlotSize = 272;
constexpr long kSequenceAt = 264;
static_assert(4 + COMM_IDENTITY_MAX <= kSequenceAt);

void put_u64(unsigned char* p, uint64_t v)
{
    for (int i = 7; i >= 0; --i, v >>= 8)
        p[i] = static_cast<unsigned char>(v);
}

uint64_t get_u64(const unsigned char* p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = v << 8 | p[i];
    return v;
}

uint32_t get_u32(const unsigned char* p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

bool write_at(FILE* f, long offset, const unsigned char* data, size_t size)
{
    return std::fseek(f, offset, SEEK_SET) == 0 && std::fwrite(data, 1, size, f) == size && std::fflush(f) == 0;
}

} // namespace

Ledger::~Ledger()
{
    if (file_ != nullptr)
        std::fclose(file_);
}

bool Ledger::open(const std::string& path, std::string* why)
{
    file_ = std::fopen(path.c_str(), "r+b");
    if (file_ == nullptr && errno == ENOENT)
        file_ = std::fopen(path.c_str(), "w+b");
    if (file_ == nullptr) {
        *why = std::strerror(errno);
        return false;
    }
    unsigned char slot[kSlotSize];
    // A slot cut short by an end in the middle of its write is left out and
    // written over.
    while (std::fread(slot, 1, sizeof slot, file_) == sizeof slot) {
        const uint32_t idlen = get_u32(slot);
        if (idlen > 0 && idlen <= COMM_IDENTITY_MAX)
            entries_[std::string(reinterpret_cast<char*>(slot + 4), idlen)] = Entry{get_u64(slot + kSequenceAt), slots_};
        ++slots_;
    }
    return true;
}

Ledger::Entry* Ledger::find(std::string_view identity)
{
    if (auto it = entries_.find(std::string(identity)); it != entries_.end())
        return &it->second;
    if (identity.empty() || identity.size() > COMM_IDENTITY_MAX)
        return nullptr;
    unsigned char slot[kSlotSize] = {};
    const auto idlen = static_cast<uint32_t>(identity.size());
    slot[0] = static_cast<unsigned char>(idlen >> 24);
    slot[1] = static_cast<unsigned char>(idlen >> 16);
    slot[2] = static_cast<unsigned char>(idlen >> 8);
    slot[3] = static_cast<unsigned char>(idlen);
    std::memcpy(slot + 4, identity.data(), identity.size());
    if (!write_at(file_, slots_ * kSlotSize, slot, sizeof slot))
        return nullptr;
    return &(entries_[std::string(identity)] = Entry{0, slots_++});
}

bool Ledger::record(Entry* entry, uint64_t written)
{
    unsigned char bytes[8];
    put_u64(bytes, written);
    if (!write_at(file_, entry->slot * kSlotSize + kSequenceAt, bytes, sizeof bytes))
        return false;
    entry->written = written;
    return true;
}

} // namespace quorixevt
