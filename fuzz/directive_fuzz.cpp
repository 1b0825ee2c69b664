// Directive lines of "passive.conf" as a plug-in cuts them.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "directive.h"

namespace {

// The fields the specs write into; each input starts from a zeroed Item, and objectname is freed
// after each input.
struct Item {
    char* objectname;
    uint32_t checkinterval;
    uint32_t flags;
    uint64_t warnsize;
    double changepct;
};

// Each spec ties an attribute name to the setter of one Item field and, for all but objectname, a
// check of its value.
constexpr qx::AttributeSpec kSpecs[] = {
    {"objectname", qx::set_string<&Item::objectname>},
    {"checkinterval", qx::set_long<&Item::checkinterval>, qx::valid_count},
    {"warnmissing", qx::set_flag<&Item::flags, 1>, qx::valid_switch},
    {"warnsize", qx::set_long<&Item::warnsize>, qx::valid_size},
    {"changepct", qx::set_double<&Item::changepct>, qx::valid_decimal},
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The line as the configuration search hands it out, whole.
    std::vector<char> line(data, data + size);
    line.push_back('\0');
    qx::DirectiveLine d;
    // Lines that do not split into an object and its attributes stop here.
    if (!qx::split_directive_logged(nullptr, line.data(), d))
        return 0;
    Item item{};
    qx::apply_attributes_logged(nullptr, d.object, d.attributes, kSpecs, &item);
    std::free(item.objectname);
    return 0;
}
