#include "ledger.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "delivery_frame.h"
#include "quorix/comm.h"

namespace quorixevt {

namespace {

// A slot: u32 identity length, the identity (up to 255 bytes, zero
// padded), then the u64 sequence at kSequenceAt; numbers in network order.
constexpr long kSlotSize = 272;
constexpr long kSequenceAt = 264;
static_assert(4 + COMM_IDENTITY_MAX <= kSequenceAt);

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
    if (file_ == nullptr && errno == ENOENT) {
        // The first start: its folder may not exist yet either.
        std::error_code ignored;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
        file_ = std::fopen(path.c_str(), "w+b");
    }
    if (file_ == nullptr) {
        *why = std::strerror(errno);
        return false;
    }
    unsigned char slot[kSlotSize];
    // A slot cut short by an end in the middle of its write is left out and
    // written over.
    while (std::fread(slot, 1, sizeof slot, file_) == sizeof slot) {
        const uint32_t idlen = qxhost::get_u32(slot);
        if (idlen > 0 && idlen <= COMM_IDENTITY_MAX)
            entries_[std::string(reinterpret_cast<char*>(slot + 4), idlen)] = Entry{qxhost::get_u64(slot + kSequenceAt), slots_};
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
    qxhost::put_u32(slot, idlen);
    std::memcpy(slot + 4, identity.data(), identity.size());
    if (!write_at(file_, slots_ * kSlotSize, slot, sizeof slot))
        return nullptr;
    return &(entries_[std::string(identity)] = Entry{0, slots_++});
}

bool Ledger::record(Entry* entry, uint64_t written)
{
    unsigned char bytes[8];
    qxhost::put_u64(bytes, written);
    if (!write_at(file_, entry->slot * kSlotSize + kSequenceAt, bytes, sizeof bytes))
        return false;
    entry->written = written;
    return true;
}

} // namespace quorixevt
