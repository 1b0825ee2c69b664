// EVENTHOST values: every entry is a sink or a problem (ten lines of them
// at most, then their count); a kept sink has a host and a port in range.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sink_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const qxhost::SinkList list = qxhost::parse_sink_list(in, 5011);
    size_t entries = 1;
    for (char c : in)
        entries += c == ',';
    const size_t bad = entries - list.sinks.size();
    if (list.sinks.size() > entries || list.problems.size() != (bad <= 10 ? bad : 11))
        std::abort();
    for (const qxhost::SinkAddress& s : list.sinks) {
        if (s.host.empty() || s.port < 1 || s.port > 65535 || s.shown.empty())
            std::abort();
    }
    return 0;
}
