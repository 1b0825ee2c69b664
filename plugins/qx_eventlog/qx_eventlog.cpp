// Entry points, configuration and poll loop of the event log plug-in.
#include "qx_eventlog.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "directive.h"
#include "eventlog_reader.h"
#include "method_reply.h"
#include "poll_loop.h"

ModuleData module_data;

namespace {

qx::PollThread poller;

constexpr int kMostPieces = 256;
constexpr uint64_t kStartDelayMs = 2000;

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

constexpr qx::AttributeSpec kAttributes[] = {
    {"objectname", set_objectname},
    {"ignoreid", add_ignored_ids, valid_id_list},
    {"ignoresrc", add_ignored_sources},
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

// Opens every log; one that cannot be opened stays in the list, disabled.
// An opened log starts at the record the log will write next.
void open_logs()
{
    qxevl::RecordReader& reader = qxevl::record_reader();
    for (SList* node = module_data.wellist; node != nullptr; node = slist_get_next(node)) {
        auto* wel = static_cast<WEventLog*>(slist_get_data(node));
        wel->loghandle = reader.open(wel->sourcelog);
        if (wel->loghandle != nullptr)
            wel->lastevent = reader.next_record_number(wel->loghandle);
        else
            vector_log_entry(host(), "Failed to open eventlog '%s', disabling it.\n", wel->sourcelog);
    }
}

void process_logs()
{
    for (SList* node = module_data.wellist; node != nullptr; node = slist_get_next(node)) {
        auto* wel = static_cast<WEventLog*>(slist_get_data(node));
        if (wel->loghandle == nullptr)
            continue;
        if (int rc = process_eventlog_records(wel); rc != 0)
            vector_log_entry(host(), "process_eventlog_records(): rc=%d\n", rc);
    }
}

// What init made, in reverse order; the poll thread has ended.
void release_module()
{
    free_logs();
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
