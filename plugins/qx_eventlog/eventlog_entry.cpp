// The record helpers: the account of a record's user and the debug dump.
#include <cstdio>
#include <cstring>

#include "eventlog_message.h"
#include "qx_eventlog.h"

namespace {

constexpr int kBytesPerLine = 16;

void append_byte(char* line, size_t& used, unsigned char byte)
{
    // Printable bytes as themselves; controls, blank, DEL and bytes from 128
    // as two hexadecimal digits.
    const char* format = byte >= 33 && byte <= 126 ? " %c " : "%02x ";
    used += static_cast<size_t>(std::snprintf(line + used, 4, format, byte));
}

} // namespace

extern "C" {

int event_get_username(EVENTLOGRECORD* evrp, char* buffer, int len)
{
    if (evrp == nullptr || buffer == nullptr)
        return 1;
    if (len > 0)
        buffer[0] = '\0';
    const uint32_t offset = evrp->UserSidOffset, length = evrp->UserSidLength;
    if (len < 1 || length == 0 || offset < sizeof(EVENTLOGRECORD) || offset > evrp->Length ||
        length > evrp->Length - offset)
        return 22; // no user identifier inside the record
    const char* sid = reinterpret_cast<const char*>(evrp) + offset;
    char name[256];
    if (int rc = qxevl::message_source().account_name(sid, length, name, sizeof name); rc != 0)
        return rc;
    std::strncpy(buffer, name, static_cast<size_t>(len));
    buffer[len - 1] = '\0';
    return 0;
}

void eventlog_entry_dump(EVENTLOGRECORD* elp)
{
    if (elp == nullptr)
        return;
    const auto* bytes = reinterpret_cast<const unsigned char*>(elp);
    char line[(kBytesPerLine + 1) * 3 + 2];
    size_t used = 0;
    for (uint32_t i = 0; i < elp->Length; ++i) {
        append_byte(line, used, bytes[i]);
        if (i != 0 && i % kBytesPerLine == 0) {
            line[used++] = '\n';
            line[used] = '\0';
            vector_log_entry(module_data.moduleinfo, "%s", line);
            used = 0;
        }
    }
    if (used > 0) {
        line[used++] = '\n';
        line[used] = '\0';
        vector_log_entry(module_data.moduleinfo, "%s", line);
    }
}

} // extern "C"
