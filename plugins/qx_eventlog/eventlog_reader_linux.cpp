// Event logs on Linux: the systemd journal.  "System" is the system
// journal, "Application" every journal, any other name the journal files
// in that directory.  Each entry written after the log was opened becomes
// one record: the source is its syslog identifier, the event id a numeric
// EVENT_ID field (0 otherwise), the type follows its priority, its message
// is the first insertion string and its uid the user identifier.
//
// In a directory every journal file is read on its own, in its own order,
// with a position of its own: files written by several hosts (a
// collector's) interleave in time, and one merged position would pass over
// the entries a file gains with time stamps older than the newest one read.
// A file is known by its device, inode and the file id in its header, so a
// rotated (renamed) file is still the one already read.
#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "eventlog_reader.h"
#include "eventlog_record.h"

namespace qxevl {

namespace {

// One journal (System, Application) or one file of a directory, read in
// its own order; its current entry is the last one handed out.
struct Source {
    std::string key; // the file's identity; "journal" for a whole journal
    sd_journal* j = nullptr;
    bool listed = true;
};

struct Journal {
    std::string folder; // "" for a whole journal
    std::vector<std::unique_ptr<Source, void (*)(Source*)>> sources;
    size_t at = 0;                          // the source being read
    bool at_end = true;                     // the last read found no more entries
    sd_journal* j = nullptr;                // the source of the current entry
    // The number of the entry read next.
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

void close_source(Source* s)
{
    if (s->j != nullptr)
        sd_journal_close(s->j);
    delete s;
}

using SourcePtr = std::unique_ptr<Source, void (*)(Source*)>;

// Puts a source after its newest entry, or at the head when it has none.
void seek_newest(sd_journal* j)
{
    sd_journal_seek_tail(j);
    if (sd_journal_previous(j) <= 0)
        sd_journal_seek_head(j);
}

bool is_journal_file(std::string_view name)
{
    auto ends = [name](std::string_view tail) {
        return name.size() > tail.size() && name.substr(name.size() - tail.size()) == tail;
    };
    return ends(".journal") || ends(".journal~");
}

// Device, inode and the 16-byte file id of the journal header (at byte 24):
// the same file under a new name is the same key, a new file at an old
// inode is not.  "" when it cannot be read.
std::string file_key(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return {};
    struct stat st;
    unsigned char id[16];
    const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && pread(fd, id, sizeof id, 24) == sizeof id;
    ::close(fd);
    if (!ok)
        return {};
    char key[96];
    int n = std::snprintf(key, sizeof key, "%llx:%llx:", static_cast<unsigned long long>(st.st_dev),
                          static_cast<unsigned long long>(st.st_ino));
    for (unsigned char b : id)
        n += std::snprintf(key + n, sizeof key - static_cast<size_t>(n), "%02x", b);
    return key;
}

Source* find_source(Journal& jl, const std::string& key)
{
    for (SourcePtr& s : jl.sources) {
        if (s->key == key)
            return s.get();
    }
    return nullptr;
}

// Opens a file that joined the directory; it starts at its head (every
// entry it holds is new) unless at_newest.
void add_file(Journal& jl, const std::string& path, const std::string& key, bool at_newest)
{
    SourcePtr s(new (std::nothrow) Source, close_source);
    if (s == nullptr)
        return;
    const char* paths[] = {path.c_str(), nullptr};
    if (sd_journal_open_files(&s->j, paths, 0) < 0)
        return;
    s->key = key;
    if (at_newest)
        seek_newest(s->j);
    else
        sd_journal_seek_head(s->j);
    jl.sources.push_back(std::move(s));
}

// Brings the directory's sources up to its files: new files are opened,
// files that are gone (vacuumed) are closed.  false when the directory
// cannot be read.
bool list_files(Journal& jl, bool at_newest)
{
    std::error_code ec;
    std::filesystem::directory_iterator it(jl.folder, ec);
    if (ec)
        return false;
    for (SourcePtr& s : jl.sources)
        s->listed = false;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        // The key is read anew each time: a name (system.journal after a
        // rotation) may stand for another file than before.
        const std::string key = is_journal_file(it->path().filename().string()) ? file_key(it->path().string()) : "";
        if (key.empty())
            continue;
        if (Source* s = find_source(jl, key))
            s->listed = true;
        else
            add_file(jl, it->path().string(), key, at_newest);
    }
    jl.sources.erase(std::remove_if(jl.sources.begin(), jl.sources.end(), [](const SourcePtr& s) { return !s->listed; }),
                     jl.sources.end());
    jl.at = 0;
    return true;
}

// Moves to the next entry of the sources, each read to its end in turn;
// false when none has one.
bool next_entry(Journal& jl)
{
    for (; jl.at < jl.sources.size(); ++jl.at) {
        Source& s = *jl.sources[jl.at];
        if (sd_journal_next(s.j) > 0) {
            jl.j = s.j;
            return true;
        }
    }
    return false;
}

void refresh(Journal& jl)
{
    if (!jl.folder.empty())
        list_files(jl, false); // a file that appears now holds new entries only
    for (SourcePtr& s : jl.sources)
        sd_journal_process(s->j);
    jl.at = 0;
}

// Continues one source after the entry of cursor: on it when it is still
// there, else on the last entry before where it stood.  A cursor that does
// not parse is no position: the source starts at its newest entry rather
// than reporting again all it holds.
void resume_source(sd_journal* j, const std::string& cursor)
{
    if (sd_journal_seek_cursor(j, cursor.c_str()) < 0) {
        seek_newest(j);
        return;
    }
    if (sd_journal_next(j) > 0 && sd_journal_test_cursor(j, cursor.c_str()) > 0)
        return;
    if (sd_journal_previous(j) <= 0)
        sd_journal_seek_head(j);
}

class JournalReader final : public RecordReader {
public:
    void* open(const char* name) override
    {
        auto jl = std::make_unique<Journal>();
        if (std::strcmp(name, "System") == 0 || std::strcmp(name, "Application") == 0) {
            SourcePtr s(new (std::nothrow) Source, close_source);
            if (s == nullptr ||
                sd_journal_open(&s->j, std::strcmp(name, "System") == 0 ? SD_JOURNAL_SYSTEM : 0) < 0)
                return nullptr;
            s->key = "journal";
            sd_journal_get_fd(s->j); // watches for new journal files
            // Entries written from now on are new.
            seek_newest(s->j);
            jl->sources.push_back(std::move(s));
        } else {
            jl->folder = name;
            if (!list_files(*jl, true))
                return nullptr;
        }
        return jl.release();
    }

    uint32_t next_record_number(void* log) override { return static_cast<Journal*>(log)->next; }

    ReadResult read(void* log, uint32_t first, void* buf, uint32_t size) override
    {
        auto& jl = *static_cast<Journal*>(log);
        // A read that goes on where a full buffer stopped the last one
        // continues with the same files; one after the end looks afresh.
        if (jl.at_end)
            refresh(jl);
        jl.at_end = false;
        // Records passed over (one too large to read) are skipped; a record
        // handed out is not read again.
        while (jl.next < first && next_entry(jl))
            ++jl.next;
        if (jl.next != first) {
            jl.at_end = true;
            return {0, 0};
        }
        uint32_t used = 0;
        while (next_entry(jl)) {
            load_entry(jl);
            const Layout l = layout_of(jl);
            if (l.length > size - used) {
                sd_journal_previous(jl.j); // read at the next pass
                return {used, used == 0 ? l.length : 0};
            }
            write_record(jl, l, jl.next++, static_cast<char*>(buf) + used);
            used += l.length;
        }
        jl.at_end = true;
        return {used, 0};
    }

    // One line per source with a current entry: its key, a tab, its cursor.
    std::string position(void* log, uint32_t) override
    {
        auto& jl = *static_cast<Journal*>(log);
        std::string out;
        for (const SourcePtr& s : jl.sources) {
            char* cursor = nullptr;
            if (sd_journal_get_cursor(s->j, &cursor) >= 0 && cursor != nullptr)
                out.append(s->key).append(1, '\t').append(cursor).append(1, '\n');
            std::free(cursor);
        }
        return out;
    }

    // Sources with a kept cursor continue after it; the others (files that
    // appeared while nobody read, or had no entry) start at their head.  An
    // empty position is a log that had no entry: all it holds now is new.
    uint32_t resume(void* log, const std::string& position) override
    {
        auto& jl = *static_cast<Journal*>(log);
        std::map<std::string, std::string> cursors;
        std::string_view rest(position);
        while (!rest.empty()) {
            const std::string_view line = rest.substr(0, rest.find('\n'));
            rest.remove_prefix(std::min(rest.size(), line.size() + 1));
            const size_t tab = line.find('\t');
            if (tab != std::string_view::npos && tab > 0 && tab + 1 < line.size())
                cursors[std::string(line.substr(0, tab))] = std::string(line.substr(tab + 1));
        }
        if (cursors.empty() && !position.empty())
            return 0; // not one of ours
        for (SourcePtr& s : jl.sources) {
            auto it = cursors.find(s->key);
            if (it != cursors.end())
                resume_source(s->j, it->second);
            else
                sd_journal_seek_head(s->j);
        }
        return jl.next;
    }

    uint32_t skip_to_newest(void* log) override
    {
        auto& jl = *static_cast<Journal*>(log);
        refresh(jl);
        for (SourcePtr& s : jl.sources)
            seek_newest(s->j);
        jl.at_end = true;
        return jl.next;
    }

    void close(void* log) override { delete static_cast<Journal*>(log); }
};

} // namespace

RecordReader& platform_record_reader()
{
    static JournalReader reader;
    return reader;
}

} // namespace qxevl
