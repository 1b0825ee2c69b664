// Event log record processing: reading, walking, message texts, states.
#include "eventlog_records.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "emission.h"
#include "eventlog_message.h"
#include "eventlog_reader.h"

namespace qxevl {

namespace {

constexpr uint32_t kHeadSize = sizeof(EVENTLOGRECORD);
constexpr int kMostInserts = 32;
constexpr size_t kTextSize = 512;
constexpr size_t kMostTextChars = 255;
// The largest single record read with a buffer of its own.
constexpr uint32_t kLargestRecord = 16u << 20;

ModuleInfo* host()
{
    return module_data.moduleinfo;
}

// The zero-terminated string starting at at, or null when none ends before end.
const char* string_in(const char* at, const char* end)
{
    if (at >= end || std::memchr(at, '\0', static_cast<size_t>(end - at)) == nullptr)
        return nullptr;
    return at;
}

// The insertion strings of the record [base, end): at most NumStrings and
// at most kMostInserts, as many as lie wholly inside the record.
int collect_inserts(const EVENTLOGRECORD& head, const char* base, const char* end, const char** inserts)
{
    if (head.StringOffset < kHeadSize || head.StringOffset >= head.Length)
        return 0;
    const int wanted = std::min<int>(head.NumStrings, kMostInserts);
    const char* at = base + head.StringOffset;
    int n = 0;
    while (n < wanted) {
        const char* s = string_in(at, end);
        if (s == nullptr)
            break;
        inserts[n++] = s;
        at += std::strlen(s) + 1;
    }
    return n;
}

void replace_line_breaks(char* text)
{
    for (char* p = text; *p != '\0'; ++p) {
        if (*p == '\r' || *p == '\n')
            *p = '|';
    }
}

// The event text of a record: its event code, a space, the message and a
// closing "|" when one was found; line breaks turned into "|"; at most 255
// characters.  -1 when the record yields no event.
int format_text(const WEventLog& wel, const EVENTLOGRECORD& head, const char* source, const char** inserts,
                int ninserts, char (&text)[kTextSize])
{
    const int prefix = std::snprintf(text, sizeof text, "EventID=%d ", static_cast<int>(head.EventID & 0xFFFF));
    // The message and its zero, then room for the closing "|" and the zero.
    const size_t room = sizeof text - static_cast<size_t>(prefix) - 1;
    const MessageRequest req{wel.sourcelog, source, head.EventID, inserts, ninserts};
    const int written = message_source().format(host(), req, text + prefix, room);
    if (written == kNoMessageSource)
        return -1;
    char* end = text + prefix + std::clamp(written, 0, static_cast<int>(room) - 1);
    if (written > 0)
        *end++ = '|';
    *end = '\0';
    replace_line_breaks(text);
    const size_t length = std::min(std::strlen(text), kMostTextChars);
    text[length] = '\0';
    return static_cast<int>(length);
}

// Emits the event of one whole record [base, base + head.Length), unless
// its event code or source is ignored.
void handle_record(WEventLog& wel, const EVENTLOGRECORD& head, const char* base)
{
    const int code = static_cast<int>(head.EventID & 0xFFFF);
    if (avltree_exists(wel.ignoreidtree, &code))
        return;
    const char* end = base + head.Length;
    const char* source = string_in(base + kHeadSize, end);
    if (source == nullptr) {
        vector_log_entry(host(), "Record %lu of eventlog '%s' has no source name, skipping it.\n",
                         static_cast<unsigned long>(head.RecordNumber), wel.sourcelog);
        return;
    }
    if (avltree_exists(wel.ignoresrctree, source))
        return;
    const uint32_t state = record_state(wel, head.EventType);
    if (state < least_state(wel))
        return;
    const char* inserts[kMostInserts];
    const int ninserts = collect_inserts(head, base, end, inserts);
    char text[kTextSize];
    const int length = format_text(wel, head, source, inserts, ninserts, text);
    if (length < 0)
        return;
    qx::emit_result(qx::EventTarget::singly(wel.qxevent, host()), qx::Emission::Occurrence,
                    {state, wel.objectname, text, static_cast<uint32_t>(length)}, 0,
                    qx::kFlagNotify);
}

void count_record(WEventLog& wel, const EVENTLOGRECORD& head)
{
    ++wel.processedcount;
    wel.lastevent = head.RecordNumber + 1;
}

// A record too large for the log's buffer: read alone into a buffer of the
// size the read asked for, or passed over with a log line.
uint32_t read_large_record(WEventLog& wel, uint32_t needed, uint64_t most)
{
    std::unique_ptr<char[]> buf;
    if (needed <= kLargestRecord)
        buf.reset(new (std::nothrow) char[needed]);
    const ReadResult r = buf != nullptr ? record_reader().read(wel.loghandle, wel.lastevent, buf.get(), needed)
                                        : ReadResult{0, needed};
    if (r.bytes == 0) {
        vector_log_entry(host(), "Record %lu of eventlog '%s' needs %lu bytes and cannot be read, skipping it.\n",
                         static_cast<unsigned long>(wel.lastevent), wel.sourcelog,
                         static_cast<unsigned long>(needed));
        ++wel.processedcount;
        ++wel.lastevent;
        return needed;
    }
    walk_records(wel, buf.get(), r.bytes, most);
    return r.bytes;
}

} // namespace

uint32_t record_state(const WEventLog& wel, uint16_t type)
{
    auto either = [](uint32_t set, uint32_t fallback) { return set != 0 ? set : fallback; };
    switch (type) {
    case EVENTLOG_ERROR_TYPE:
        return either(wel.errorpriority, 2);
    case EVENTLOG_WARNING_TYPE:
        return either(wel.warnpriority, 1);
    case EVENTLOG_INFORMATION_TYPE:
        return wel.infopriority;
    case EVENTLOG_AUDIT_SUCCESS:
        return wel.successpriority;
    case EVENTLOG_AUDIT_FAILURE:
        return either(wel.failpriority, 2);
    default:
        return 3;
    }
}

void walk_records(WEventLog& wel, const char* buf, uint32_t bytes, uint64_t most)
{
    wel.webytes = bytes;
    const char* at = buf;
    for (uint64_t handled = 0; wel.webytes > 0 && handled < most; ++handled) {
        EVENTLOGRECORD head;
        if (wel.webytes < kHeadSize) {
            vector_log_entry(host(), "Eventlog '%s': %lu bytes left that hold no whole record, skipping them.\n",
                             wel.sourcelog, static_cast<unsigned long>(wel.webytes));
            return;
        }
        std::memcpy(&head, at, sizeof head); // records need not be aligned
        if (head.Length < 1) {
            vector_log_entry(host(), "DEBUG: elp->Length < 1: terminating loop\n");
            return;
        }
        if (head.Length < kHeadSize || head.Length > wel.webytes) {
            vector_log_entry(host(),
                             "Record %lu of eventlog '%s' claims %lu bytes where %lu are left, skipping the rest.\n",
                             static_cast<unsigned long>(head.RecordNumber), wel.sourcelog,
                             static_cast<unsigned long>(head.Length), static_cast<unsigned long>(wel.webytes));
            count_record(wel, head);
            return;
        }
        handle_record(wel, head, at);
        count_record(wel, head);
        wel.webytes -= head.Length;
        at += head.Length;
    }
}

uint32_t read_slice(WEventLog& wel, uint64_t most)
{
    if (wel.loghandle == nullptr || wel.webuffer == nullptr || most == 0)
        return 0; // a disabled log
    const ReadResult r = record_reader().read(wel.loghandle, wel.lastevent, wel.webuffer, WEL_BUFFER_SIZE);
    wel.webytes = r.bytes;
    if (r.bytes > 0) {
        walk_records(wel, wel.webuffer, r.bytes, most);
        return r.bytes;
    }
    return r.needed > WEL_BUFFER_SIZE ? read_large_record(wel, r.needed, most) : 0;
}

} // namespace qxevl

extern "C" {

int process_eventlog_records(WEventLog* wel)
{
    if (wel == nullptr)
        return 1;
    qxevl::read_slice(*wel);
    return 0;
}

} // extern "C"
