// Directive lines of "passive.conf" as a plug-in cuts them.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "directive.h"

namespace {

struct Item {
    char* objectname;
    uint32_t checkinterval;
    uint32_t flags;
    uint64_t warnsize;
    double changepct;
};

constexpr qx::AttributeSpec kSpecs[] = {
    {"objectname", qx::set_string<&Item::objectname>},
    {"checkinterval", qx::set_long<&Item::checkinterval>},
    {"warnmissing", qx::set_flag<&Item::flags, 1>},
    {"warnsize", qx::set_long<&Item::warnsize>},
    {"changepct", qx::set_double<&Item::changepct>},
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The line as the configuration search hands it out: at most 255 bytes.
    std::vector<char> line(data, data + (size < 255 ? size : 255));
    line.push_back('\0');
    qx::DirectiveLine d;
    if (qx::split_directive(line.data(), d) != qx::LineKind::Item)
        return 0;
    Item item{};
    qx::apply_attributes(d.attributes, kSpecs, &item);
    std::free(item.objectname);
    return 0;
}
