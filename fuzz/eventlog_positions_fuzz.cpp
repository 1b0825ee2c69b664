// The event log plug-in's kept positions read from arbitrary payloads:
// never a crash, and what is read, written again, reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "eventlog_positions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string payload(reinterpret_cast<const char*>(data), size);
    const auto positions = qxevl::LogPositions::decode(payload);
    if (qxevl::LogPositions::decode(qxevl::LogPositions::encode(positions)) != positions)
        std::abort();
    return 0;
}
