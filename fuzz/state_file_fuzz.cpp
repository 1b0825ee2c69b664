// The state file check on arbitrary contents: never a crash, and a payload
// it accepts is exactly the bytes after the header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "state_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view contents(reinterpret_cast<const char*>(data), size);
    std::string_view payload;
    if (qx::check_state_contents(contents, "positions", 1, payload).empty()) {
        if (payload.data() + payload.size() != contents.data() + contents.size())
            std::abort();
    }
    return 0;
}
