// Entry points, configuration and poll loop of the event log plug-in.
#include "qx_eventlog.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>

#include "directive.h"
#include "eventlog_positions.h"
#include "eventlog_reader.h"
#include "eventlog_records.h"
#include "method_reply.h"
#include "poll_loop.h"

ModuleData module_data;

namespace {

qx::PollThread poller;

constexpr int kMostPieces = 256;
constexpr uint64_t kStartDelayMs = 2000;
constexpr uint32_t kMostCatchup = 100000000;

// What a log does beyond its record: how much it reports after a restart,
// and whether it is still catching up with what was written meanwhile.
struct LogProgress {
    uint32_t catchup = qxevl::kDefaultCatchup;
    uint32_t minstate = 0; // records of a lower state are passed over
    bool catching_up = false;
    uint64_t caught = 0; // records handled while catching up
};
std::map<const WEventLog*, LogProgress> progress;
qxevl::LogPositions positions;

ModuleInfo* host()
{
    return module_data.moduleinfo;
}

int compare_ids(const void* a, const void* b)
{
    return integer_compare(static_cast<const int*>(a), static_cast<const int*>(b));
}

int compare_names(const void* a, const void* b)
{
    return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

void free_log(WEventLog* wel)
{
    progress.erase(wel);
    std::free(wel->webuffer);
    std::free(wel->sourcelog);
    std::free(wel->objectname);
    avltree_free(&wel->ignoreidtree); // a tree never made is refused
    avltree_free(&wel->ignoresrctree);
    if (wel->loghandle != nullptr)
        qxevl::record_reader().close(wel->loghandle);
    eventdata_free(&wel->qxevent);
    std::free(wel);
}

// Calls fn with each piece of a ":"-separated value.
template <class Fn>
void for_each_piece(const char* value, Fn&& fn)
{
    char** pieces = nullptr;
    int count = kMostPieces;
    if (strnsplit(value, static_cast<int>(std::strlen(value)), ':', &pieces, &count) != 0)
        return;
    for (int i = 0; i < count; ++i)
        fn(pieces[i]);
}

bool set_objectname(void* item, const char* value)
{
    auto* wel = static_cast<WEventLog*>(item);
    std::free(wel->objectname);
    wel->objectname = strdup(value);
    vector_log_entry(host(), "Setting objectname = '%s'\n", value);
    return true;
}

// Event codes are the low 16 bits of a record's event id.
constexpr long long kLargestEventCode = 0xFFFF;

// Whether every piece of an ignoreid value reads whole as an event code.
bool valid_id_list(const char* value)
{
    bool valid = true;
    for_each_piece(value, [&valid](const char* piece) {
        valid = valid && qx::is_integer_in(piece, 0, kLargestEventCode);
    });
    return valid;
}

bool add_ignored_ids(void* item, const char* value)
{
    auto* wel = static_cast<WEventLog*>(item);
    for_each_piece(value, [wel](const char* piece) {
        auto* id = static_cast<int*>(std::malloc(sizeof(int)));
        if (id == nullptr)
            return;
        *id = static_cast<int>(std::strtol(piece, nullptr, 10));
        vector_log_entry(host(), "Ignoring eventid %lu\n", static_cast<unsigned long>(static_cast<uint32_t>(*id)));
        avltree_insert(wel->ignoreidtree, id);
    });
    return true;
}

bool add_ignored_sources(void* item, const char* value)
{
    auto* wel = static_cast<WEventLog*>(item);
    for_each_piece(value, [wel](const char* piece) {
        char* source = strdup(piece);
        if (source == nullptr)
            return;
        vector_log_entry(host(), "Ignoring event source '%s'\n", source);
        avltree_insert(wel->ignoresrctree, source);
    });
    return true;
}

// catchup=N: at most N records written while the plug-in was not running
// are reported at its start; the rest are skipped with a log line.
bool set_catchup(void* item, const char* value)
{
    auto* wel = static_cast<WEventLog*>(item);
    const char* end = value + std::strlen(value);
    uint32_t n = 0;
    auto [ptr, ec] = std::from_chars(value, end, n);
    if (ptr == value || ec != std::errc() || ptr != end || n > kMostCatchup) {
        vector_log_entry(host(), "Invalid catchup value (%s), using %lu.\n", value,
                         static_cast<unsigned long>(qxevl::kDefaultCatchup));
        return true; // the line is watched with the default
    }
    progress[wel].catchup = n;
    return true;
}

// minstate=N: only records of state N or above become events (2: errors
// and audit failures); the others are read and passed over like ignored ones.
constexpr auto valid_minstate = qx::integer_in<0, 3>;

bool set_minstate(void* item, const char* value)
{
    const auto state = static_cast<uint32_t>(std::atoi(value));
    progress[static_cast<WEventLog*>(item)].minstate = state;
    vector_log_entry(host(), "Reporting records of state %lu and above\n", static_cast<unsigned long>(state));
    return true;
}

constexpr qx::AttributeSpec kAttributes[] = {
    {"objectname", set_objectname},
    {"ignoreid", add_ignored_ids, valid_id_list},
    {"ignoresrc", add_ignored_sources},
    {"catchup", set_catchup},
    {"minstate", set_minstate, valid_minstate},
};

void log_invalid_attribute(const char* name, void*)
{
    vector_log_entry(host(), "Invalid attribute (%s), skipping.\n", name);
}

// make_log's answer for a line with a value that cannot be read (logged):
// that line is skipped, the file read on.
constexpr int kLineRefused = -1;

struct ParseState {
    int rc = 0;
    bool stopped = false;
};

// Builds the log of one line; ENOMEM (after the log line naming the
// allocation) when memory ran out, or the code of a tree that could not be
// made.
int make_log(const qx::DirectiveLine& d, WEventLog*& out)
{
    auto* wel = static_cast<WEventLog*>(std::calloc(1, sizeof(WEventLog)));
    if (wel == nullptr) {
        vector_log_entry(host(), "Memory allocation failure (wel)\n");
        return ENOMEM;
    }
    int rc = avltree_new(&wel->ignoreidtree, compare_ids, avlvalue_free);
    if (rc == 0)
        rc = avltree_new(&wel->ignoresrctree, compare_names, avlvalue_free);
    if (rc != 0) {
        vector_log_entry(host(), "Memory allocation failure (avltree)\n");
        free_log(wel);
        return rc;
    }
    if ((wel->sourcelog = strdup(d.object)) == nullptr || eventdata_new(&wel->qxevent) != 0) {
        vector_log_entry(host(), "Memory allocation failure (wel->sourcelog)\n");
        free_log(wel);
        return ENOMEM;
    }
    if (!qx::apply_attributes_logged(host(), d.object, d.attributes, kAttributes, wel, log_invalid_attribute)) {
        free_log(wel);
        return kLineRefused;
    }
    if ((wel->webuffer = static_cast<char*>(std::malloc(WEL_BUFFER_SIZE))) == nullptr) {
        vector_log_entry(host(), "Memory allocation failure (wel->webuffer)\n");
        free_log(wel);
        return ENOMEM;
    }
    out = wel;
    return 0;
}

void add_log(char* line, ParseState& state)
{
    if (state.stopped)
        return;
    qx::DirectiveLine d;
    switch (qx::split_directive(line, d)) {
    case qx::LineKind::Comment:
        return;
    case qx::LineKind::NoObject:
        vector_log_entry(host(), "WatchEventLog line without a log name, skipping it.\n");
        return;
    case qx::LineKind::Item:
        break;
    }
    WEventLog* wel = nullptr;
    const int rc = make_log(d, wel);
    if (rc == kLineRefused)
        return;
    if (rc != 0) {
        state.rc = rc;
        state.stopped = true;
        return;
    }
    vector_log_entry(host(), "Watching eventlog='%s'\n", wel->sourcelog);
    if (slist_item_add(&module_data.wellist, wel) != 0)
        free_log(wel);
}

void free_logs()
{
    for (SList* node = module_data.wellist; node != nullptr; node = slist_get_next(node))
        free_log(static_cast<WEventLog*>(slist_get_data(node)));
    slist_free(&module_data.wellist);
}

// A log with a kept position continues after it; one without starts at
// the record the log will write next.
void place_log(WEventLog* wel)
{
    qxevl::RecordReader& reader = qxevl::record_reader();
    const std::string* kept = positions.find(wel->sourcelog);
    const uint32_t next = kept != nullptr ? reader.resume(wel->loghandle, *kept) : 0;
    if (next != 0) {
        wel->lastevent = next;
        progress[wel].catching_up = true;
        return;
    }
    if (kept != nullptr)
        vector_log_entry(host(), "Eventlog '%s': the kept position is of no use, starting at the newest record.\n",
                         wel->sourcelog);
    wel->lastevent = reader.next_record_number(wel->loghandle);
}

void keep_positions()
{
    for (SList* node = module_data.wellist; node != nullptr; node = slist_get_next(node)) {
        auto* wel = static_cast<WEventLog*>(slist_get_data(node));
        if (wel->loghandle != nullptr)
            positions.set(wel->sourcelog, qxevl::record_reader().position(wel->loghandle, wel->lastevent));
    }
    positions.save(host());
}

// Opens every log; one that cannot be opened stays in the list, disabled.
void open_logs()
{
    positions.load(host());
    for (SList* node = module_data.wellist; node != nullptr; node = slist_get_next(node)) {
        auto* wel = static_cast<WEventLog*>(slist_get_data(node));
        wel->loghandle = qxevl::record_reader().open(wel->sourcelog);
        if (wel->loghandle != nullptr)
            place_log(wel);
        else
            vector_log_entry(host(), "Failed to open eventlog '%s', disabling it.\n", wel->sourcelog);
    }
    keep_positions();
}

// Records written while the plug-in was not running are reported up to the
// log's catchup; then the log moves on to its newest record.
void end_catchup(WEventLog* wel, LogProgress& p)
{
    p.catching_up = false;
    wel->lastevent = qxevl::record_reader().skip_to_newest(wel->loghandle);
    vector_log_entry(host(),
                     "Eventlog '%s': reported %lu records written while it was not watched (catchup=%lu), "
                     "skipping the rest up to the newest record.\n",
                     wel->sourcelog, static_cast<unsigned long>(p.caught), static_cast<unsigned long>(p.catchup));
}

// Reads the log until it is caught up, a slice at a time, ending early on
// the stop signal.
void read_log(WEventLog* wel)
{
    LogProgress& p = progress[wel];
    while (!poller.requested()) {
        const uint64_t before = wel->processedcount;
        const uint64_t most = p.catching_up ? p.catchup - p.caught : UINT64_MAX;
        const uint32_t bytes = most == 0 ? 0 : qxevl::read_slice(*wel, most);
        if (p.catching_up)
            p.caught += wel->processedcount - before;
        if (p.catching_up && p.caught >= p.catchup && (bytes != 0 || most == 0)) {
            end_catchup(wel, p);
            continue;
        }
        if (bytes == 0) {
            p.catching_up = false;
            return;
        }
    }
}

void process_logs()
{
    for (SList* node = module_data.wellist; node != nullptr; node = slist_get_next(node)) {
        auto* wel = static_cast<WEventLog*>(slist_get_data(node));
        if (wel->loghandle != nullptr)
            read_log(wel);
    }
    keep_positions();
}

// What init made, in reverse order; the poll thread has ended.
void release_module()
{
    free_logs();
    positions.clear();
    if (module_data.eventchain != nullptr)
        vector_eventchain_close(&module_data.eventchain);
    eventdata_free(&module_data.event);
    module_data.threadcond = nullptr;
}

int start_thread()
{
    if (int rc = poller.start(&module_data.polltid, poll_thread); rc != 0) {
        if (poller.stop_signal() == nullptr)
            vector_log_entry(host(), "An error occured creating the condition object. (rc=%d)\n", rc);
        else
            vector_log_entry(host(), "Failed to start poll thread.\n");
        return qx::kStartFailed;
    }
    module_data.threadcond = poller.stop_signal();
    vector_log_entry(host(), "Started poll thread (tid=%d) interval=%d\n", static_cast<int>(poller.system_id()),
                     static_cast<int>(module_data.pollinterval));
    return 0;
}

int init_module(ModuleInfo* mi)
{
    char path[256];
    quorix_get_component_filepath(path, sizeof path, "etc", "passive.conf");
    if (int rc = parse_configfile(path); rc != 0) {
        vector_log_entry(mi, "An error occured while reading the config file. (rc=%d)\n", rc);
        return rc;
    }
    if (int rc = eventdata_new(&module_data.event); rc != 0)
        return rc;
    if (int rc = vector_eventchain_open(mi, &module_data.eventchain); rc != 0) {
        vector_log_entry(mi, "Failed to open the eventchain. (rc=%d)\n", rc);
        return rc;
    }
    return start_thread();
}

} // namespace

uint32_t qxevl::least_state(const WEventLog& wel)
{
    const auto it = progress.find(&wel);
    return it == progress.end() ? 0 : it->second.minstate;
}

extern "C" {

int integer_compare(const int* int1, const int* int2)
{
    if (*int1 == *int2)
        return 0;
    return *int1 > *int2 ? 1 : -1;
}

int avlvalue_free(void* value)
{
    std::free(value);
    return 0;
}

int parse_configfile(char* filepath)
{
    ParseState state;
    if (int rc = qx::read_directives(module_data.moduleinfo, filepath, "WatchEventLog",
                                     [&state](char* line) { add_log(line, state); });
        rc != 0)
        return rc;
    return state.rc;
}

void* poll_thread(void*)
{
    if (!poller.wait(kStartDelayMs))
        return nullptr;
    qx::counter_store(module_data.curinterval, 0);
    open_logs();
    while (poller.wait(uint64_t{module_data.pollinterval} * 1000)) {
        qx::PassMark pass(module_data.moduleinfo);
        process_logs();
        qx::counter_increment(module_data.curinterval);
    }
    return nullptr;
}

int quorix_module_init(ModuleInfo* mi)
{
    if (int rc = qx::begin_init(module_data, poller, mi, "eventlog"); rc != 0)
        return rc;
    module_data.pollinterval = 15;
    const int rc = init_module(mi);
    if (rc != 0)
        release_module();
    return rc;
}

// Close stops the poll thread and waits for it to end before it frees the
// logs, so no pass can touch them afterwards.
int quorix_module_close(ModuleInfo* mi)
{
    if (mi == nullptr)
        return 1;
    poller.stop_and_join();
    release_module();
    return 0;
}

int quorix_module_execute_method(char* method, QuorixHeader* nh, char** responsedata, uint32_t* responsedatalen)
{
    return qx::execute_curinterval(module_data.curinterval, method, nh, responsedata, responsedatalen);
}

} // extern "C"
