// qxevent's command line: the input's NUL-separated pieces are the arguments.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "qxevent.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::freopen("/dev/null", "w", stdout); // the usage text is not of interest
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The first argument is the program name; each zero byte ends an argument, so "a\0b" gives
    // qxevent, a, b, and an empty input gives one empty argument.
    std::vector<std::string> pieces{"qxevent"};
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            pieces.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    pieces.push_back(current);
    // The pointers point into the strings in pieces, so pieces must stay unchanged until the parse
    // ends; the final nullptr ends argv as a real one does.
    std::vector<char*> argv;
    for (std::string& p : pieces)
        argv.push_back(p.data());
    argv.push_back(nullptr);
    qxevent::EventOptions options;
    qxevent::parse_command_line(static_cast<int>(pieces.size()), argv.data(), options);
    // Once data is parsed, its stated length must match the bytes kept.
    if (options.has_data && options.evtdatalen != options.evtdata.size())
        __builtin_trap();
    return 0;
}
