// Event logs on Linux: the systemd journal.  "System" is the system
// journal, "Application" every journal, any other name the journal files
// in that directory.  Each entry written after the log was opened becomes
// one record: the source is its syslog identifier, the event id a numeric
// EVENT_ID field (0 otherwise), the type follows its priority, its message
// is the first insertion string and its uid the user identifier.
#include <systemd/sd-journal.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "eventlog_reader.h"
#include "eventlog_record.h"

namespace qxevl {

namespace {

struct Journal {
    explicit Journal(sd_journal* journal) : j(journal) {}
    sd_journal* j;
    // The number of the entry after the current position: the current
    // entry is the last one handed out (or the last one before opening).
    uint32_t next = 1;
    // The current entry's fields, reused from record to record.
    std::string source, comm, computer, message;
    bool has_message = false;
    bool has_uid = false;
    uint32_t uid = 0, eventid = 0;
    uint16_t type = EVENTLOG_INFORMATION_TYPE;
    uint32_t seconds = 0;
};

// A whole decimal number of 32 bits, or nothing.
bool read_u32(std::string_view text, uint32_t& out)
{
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return !text.empty() && ec == std::errc() && ptr == end;
}

// Priorities 0-3 are errors, 4 warnings, 5-7 (and none) information.
uint16_t type_of_priority(std::string_view priority)
{
    uint32_t p = 6;
    read_u32(priority, p);
    if (p <= 3)
        return EVENTLOG_ERROR_TYPE;
    return p == 4 ? EVENTLOG_WARNING_TYPE : EVENTLOG_INFORMATION_TYPE;
}

void take_field(Journal& jl, std::string_view name, std::string_view value)
{
    if (name == "MESSAGE") {
        jl.message = value;
        jl.has_message = true;
    } else if (name == "SYSLOG_IDENTIFIER") {
        jl.source = value;
    } else if (name == "_COMM") {
        jl.comm = value;
    } else if (name == "_HOSTNAME") {
        jl.computer = value;
    } else if (name == "PRIORITY") {
        jl.type = type_of_priority(value);
    } else if (name == "EVENT_ID") {
        if (!read_u32(value, jl.eventid))
            jl.eventid = 0;
    } else if (name == "_UID") {
        jl.has_uid = read_u32(value, jl.uid);
    }
}

// Takes what the record needs from the current entry, in one pass over its
// fields (each NAME=value, the value cut at a NUL it may hold).
void load_entry(Journal& jl)
{
    jl.source.clear();
    jl.comm.clear();
    jl.computer.clear();
    jl.message.clear();
    jl.has_message = jl.has_uid = false;
    jl.eventid = 0;
    jl.type = type_of_priority("");
    const void* data = nullptr;
    size_t length = 0;
    SD_JOURNAL_FOREACH_DATA(jl.j, data, length)
    {
        const std::string_view f(static_cast<const char*>(data), length);
        const size_t equals = f.find('=');
        if (equals == std::string_view::npos)
            continue;
        const std::string_view value = f.substr(equals + 1);
        take_field(jl, f.substr(0, equals), value.substr(0, value.find('\0')));
    }
    if (jl.source.empty())
        jl.source.swap(jl.comm);
    uint64_t usec = 0;
    sd_journal_get_realtime_usec(jl.j, &usec);
    jl.seconds = static_cast<uint32_t>(usec / 1000000);
}

constexpr uint32_t align4(uint64_t n)
{
    return static_cast<uint32_t>((n + 3) & ~uint64_t{3});
}

// Offsets of the parts of the current entry's record.
struct Layout {
    uint32_t strings, sid, data, length;
};

Layout layout_of(const Journal& jl)
{
    Layout l{};
    l.strings = align4(sizeof(EVENTLOGRECORD) + jl.source.size() + 1 + jl.computer.size() + 1);
    l.sid = align4(l.strings + (jl.has_message ? jl.message.size() + 1 : 0));
    l.data = l.sid + (jl.has_uid ? sizeof(uint32_t) : 0);
    l.length = l.data + sizeof(uint32_t); // the closing copy of Length
    return l;
}

void write_record(const Journal& jl, const Layout& l, uint32_t number, char* out)
{
    std::memset(out, 0, l.length);
    EVENTLOGRECORD head{};
    head.Length = l.length;
    head.Reserved = 0x654c664c; // the layout's signature, "LfLe"
    head.RecordNumber = number;
    head.TimeGenerated = head.TimeWritten = jl.seconds;
    head.EventID = jl.eventid;
    head.EventType = jl.type;
    head.NumStrings = jl.has_message ? 1 : 0;
    head.StringOffset = l.strings;
    head.UserSidLength = jl.has_uid ? sizeof(uint32_t) : 0;
    head.UserSidOffset = l.sid;
    head.DataOffset = l.data;
    std::memcpy(out, &head, sizeof head);
    char* at = out + sizeof head;
    std::memcpy(at, jl.source.data(), jl.source.size());
    at += jl.source.size() + 1;
    std::memcpy(at, jl.computer.data(), jl.computer.size());
    std::memcpy(out + l.strings, jl.message.data(), jl.message.size());
    std::memcpy(out + l.sid, &jl.uid, head.UserSidLength);
    std::memcpy(out + l.length - sizeof(uint32_t), &l.length, sizeof(uint32_t));
}

// Moves the position so that the next entry read is number first.
void seek_record(Journal& jl, uint32_t first)
{
    if (first > jl.next) {
        const int moved = sd_journal_next_skip(jl.j, first - jl.next);
        jl.next += moved > 0 ? static_cast<uint32_t>(moved) : 0;
    } else if (first < jl.next) {
        const int moved = sd_journal_previous_skip(jl.j, jl.next - first);
        jl.next -= moved > 0 ? static_cast<uint32_t>(moved) : 0;
    }
}

class JournalReader final : public RecordReader {
public:
    void* open(const char* name) override
    {
        sd_journal* j = nullptr;
        int rc = 0;
        if (std::strcmp(name, "System") == 0)
            rc = sd_journal_open(&j, SD_JOURNAL_SYSTEM);
        else if (std::strcmp(name, "Application") == 0)
            rc = sd_journal_open(&j, 0);
        else
            rc = sd_journal_open_directory(&j, name, 0);
        if (rc < 0)
            return nullptr;
        auto* jl = new (std::nothrow) Journal(j);
        if (jl == nullptr) {
            sd_journal_close(j);
            return nullptr;
        }
        sd_journal_get_fd(j); // watches for new journal files
        // Entries written from now on are new: the position is the last
        // entry, or the head when there is none yet.
        sd_journal_seek_tail(j);
        if (sd_journal_previous(j) <= 0)
            sd_journal_seek_head(j);
        return jl;
    }

    uint32_t next_record_number(void* log) override { return static_cast<Journal*>(log)->next; }

    ReadResult read(void* log, uint32_t first, void* buf, uint32_t size) override
    {
        auto& jl = *static_cast<Journal*>(log);
        sd_journal_process(jl.j);
        seek_record(jl, first);
        if (jl.next != first)
            return {0, 0};
        uint32_t used = 0;
        while (sd_journal_next(jl.j) > 0) {
            load_entry(jl);
            const Layout l = layout_of(jl);
            if (l.length > size - used) {
                sd_journal_previous(jl.j); // read at the next pass
                return {used, used == 0 ? l.length : 0};
            }
            write_record(jl, l, jl.next++, static_cast<char*>(buf) + used);
            used += l.length;
        }
        return {used, 0};
    }

    void close(void* log) override
    {
        auto* jl = static_cast<Journal*>(log);
        sd_journal_close(jl->j);
        delete jl;
    }
};

} // namespace

RecordReader& platform_record_reader()
{
    static JournalReader reader;
    return reader;
}

} // namespace qxevl
