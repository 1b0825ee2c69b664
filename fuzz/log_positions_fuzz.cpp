// The positions payload reader on arbitrary bytes: never a crash, and what
// it accepts is written back into a payload that reads as the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "log_positions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view payload(reinterpret_cast<const char*>(data), size);
    qx::PositionsStore store, again;
    if (!qx::PositionsStore::parse(payload, store).empty())
        return 0;
    if (!qx::PositionsStore::parse(store.serialize(), again).empty() || !(again == store))
        std::abort();
    return 0;
}
