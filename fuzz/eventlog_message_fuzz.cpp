// Arbitrary bytes as the message table of a message file, and the message
// found (or the bytes themselves) filled with insertion strings: a table
// that lies about its sizes is never read outside its bytes, and the filled
// text never passes its room.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "eventlog_message_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    uint32_t id;
    std::memcpy(&id, data, 4);
    std::string text;
    bool utf16 = false;
    if (!qxevl::message_from_table(data + 4, size - 4, id, text, &utf16))
        text.assign(reinterpret_cast<const char*>(data + 4), size - 4);
    const char* inserts[] = {"7", "", "a %1 b", nullptr, "%2!s!"};
    char out[64];
    const size_t room = 1 + (size % sizeof out);
    const size_t n = qxevl::expand_message(text, inserts, 5, out, room);
    const size_t written = std::strlen(out);
    if (written >= room || written > n)
        std::abort();
    return 0;
}
