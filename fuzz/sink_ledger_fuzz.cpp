// The sink's ledger reader on arbitrary files: the first four bytes say how
// many of the rest are the snapshot's payload, what follows is the journal.
// Never a crash; the journal's good records are a prefix of it, and every
// sender read has a key of a size a sender can have.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ledger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    const size_t split = (size_t{data[0]} << 24 | size_t{data[1]} << 16 | size_t{data[2]} << 8 | data[3]) % (size - 3);
    const std::string_view rest(reinterpret_cast<const char*>(data + 4), size - 4);
    quorixevt::LedgerImage image;
    std::string why;
    if (!quorixevt::parse_ledger_snapshot(rest.substr(0, split), image, &why)) {
        if (why.empty())
            std::abort();
        image = quorixevt::LedgerImage{};
    }
    const std::string_view journal = rest.substr(split);
    if (quorixevt::replay_ledger_journal(journal, image) > journal.size())
        std::abort();
    for (const auto& slot : image.slots) {
        if (slot.key.empty() || slot.key.size() > 32 + 255)
            std::abort();
    }
    return 0;
}
