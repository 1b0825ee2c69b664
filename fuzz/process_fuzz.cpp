// The process plug-in's parsers of outside input: a WatchProcess line
// (rules and match lists, then matched against names), and the /proc
// texts of a process whose name its owner chose.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "procenum_linux.h"
#include "process_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const bool rule = (data[0] & 1) == 0;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (!rule) {
        ProcessInfo p{};
        qxproc::parse_stat(text.c_str(), p, {100, 4096});
        qxproc::real_uid(text.c_str());
        return 0;
    }
    // The line as the configuration search hands it out (whole; kept to 4 KiB
    // here so that each run stays short).
    std::vector<char> line(text.begin(), text.begin() + static_cast<long>(text.size() < 4096 ? text.size() : 4096));
    line.push_back('\0');
    SList* rules = nullptr;
    qxproc::add_rule_line(nullptr, &rules, line.data());
    for (std::string name : {std::string("sqlservr.exe"), std::string(), text.substr(0, 31)})
        rulelist_find_process_match(rules, name.data());
    qxproc::free_rules(&rules);
    return 0;
}
