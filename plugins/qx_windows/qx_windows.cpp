// Entry points, configuration, methods and poll loop of the Windows system
// plug-in.
#include "qx_windows.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "counter.h"
#include "counter_source.h"
#include "directive.h"
#include "event_object.h"
#include "method_reply.h"
#include "poll_loop.h"
#include "windows_checks.h"

ModuleData module_data;

namespace {

constexpr int kLineSize = 256;
// The poll thread's first wait, which a request cuts short.
constexpr uint64_t kStartDelayMs = 2000;
constexpr uint64_t kPassMs = 60000;
constexpr uint64_t kRateSpanMs = 1000;
// What pdhquery returns when no value could be read.
constexpr int kQueryFailed = 5;

qx::PollThread poller;
// The wake-up event: private to the plug-in, so no other plug-in's wake-up
// reaches this poll thread.
std::unique_ptr<qx::EventObject> wakeup;

ModuleInfo* mi()
{
    return module_data.moduleinfo;
}

// Method calls and close set flags while the poll thread reads and clears them, so every access
// goes through an atomic reference.
std::atomic_ref<uint32_t> pollflags()
{
    return std::atomic_ref<uint32_t>(module_data.pollflags);
}

// The flag is stored before the event is set, so the thread it wakes sees it. With replace, the
// flag overwrites all others, as close does with STOP; otherwise it is added to any pending ones.
void request(uint32_t flag, bool replace)
{
    if (replace)
        pollflags().store(flag);
    else
        pollflags().fetch_or(flag);
    wakeup->set();
    qx::time_source().wake();
}

// ---- configuration ----

constexpr qx::AttributeSpec kCounterAttributes[] = {
    {"objectname", qx::set_string<&PdhCounter::objectname>},
    {"warnmin", qx::set_double<&PdhCounter::warnmin>},
    {"warnmax", qx::set_double<&PdhCounter::warnmax>},
    {"critmin", qx::set_double<&PdhCounter::critmin>},
    {"critmax", qx::set_double<&PdhCounter::critmax>},
};

constexpr qx::AttributeSpec kServiceAttributes[] = {
    {"objectname", qx::set_string<&ServiceData::objectname>},
    {"restart", qx::set_long<&ServiceData::restart>},
};

// Builds one counter from a WatchCounter line; on any failure the partly built counter is freed
// and the line is skipped. The sample array has avgintervals slots, so avgintervals must be set
// before the file is read.
void add_counter(char* line)
{
    qx::DirectiveLine d;
    if (!qx::split_directive_logged(mi(), line, d))
        return;
    PdhCounter* pc = pdhcounter_new();
    if (pc == nullptr || (pc->path = strdup(d.object)) == nullptr) {
        pdhcounter_free(pc);
        vector_log_entry(mi(), "Out of memory reading counter %s\n", d.object);
        return;
    }
    if (!qx::apply_attributes_logged(mi(), pc->path, d.attributes, kCounterAttributes, pc)) {
        pdhcounter_free(pc);
        return;
    }
    pc->sample = static_cast<double*>(std::calloc(module_data.avgintervals, sizeof(double)));
    if (pc->sample == nullptr || slist_item_add(&module_data.counterlist, pc) != 0) {
        vector_log_entry(mi(), "Out of memory reading counter %s\n", pc->path);
        pdhcounter_free(pc);
    }
}

void add_service(char* line)
{
    qx::DirectiveLine d;
    if (!qx::split_directive_logged(mi(), line, d))
        return;
    auto* sd = static_cast<ServiceData*>(std::calloc(1, sizeof(ServiceData)));
    if (sd == nullptr || (sd->servicename = strdup(d.object)) == nullptr) {
        std::free(sd);
        vector_log_entry(mi(), "Out of memory reading service %s\n", d.object);
        return;
    }
    sd->curstate = 4;
    // A service with a bad attribute is freed, so it is neither logged nor watched.
    if (!qx::apply_attributes_logged(mi(), sd->servicename, d.attributes, kServiceAttributes, sd)) {
        qxwin::service_free(sd);
        return;
    }
    vector_log_entry(mi(), "Watching service %s: restart=%d\n", sd->servicename, sd->restart);
    if (slist_item_add(&module_data.servicelist, sd) != 0)
        qxwin::service_free(sd);
}

// ---- poll loop ----

void close_query()
{
    // Can be called twice; the pointer is cleared either way.
    if (module_data.pollquery != nullptr)
        qxwin::Counters::get().close_query(module_data.pollquery);
    module_data.pollquery = nullptr;
}

// The query is closed before the lists are freed and rebuilt, then opened again for the new
// counters. curinterval returns to 0 because the fresh sample arrays hold nothing yet.
void reload()
{
    vector_log_entry(mi(), "Poll thread is reloading configuration.\n");
    // Taken before the file is read: a request made during the reload
    // stays set and is served by another one.
    pollflags().fetch_and(~uint32_t{POLLFLAG_RELOAD});
    close_query();
    qxwin::free_lists();
    module_data.avgintervals = qxwin::kAvgIntervals;
    module_data.curinterval = 0;
    qxwin::build_lists();
    initialize_pdh_query();
    vector_log_entry(mi(), "Poll thread has reloaded configuration.\n");
}

void shut_down()
{
    vector_log_entry(mi(), "Poll thread is exiting(requested).\n");
    close_query();
    qxwin::free_lists();
    // The stop flag is cleared only after the lists are gone.
    pollflags().fetch_and(~uint32_t{POLLFLAG_STOP});
}

// Each pass collects, stores one sample per counter in slot curinterval and checks services. When
// curinterval reaches avgintervals, the averaged checks run and it returns to 0: with avgintervals
// 5, passes one to four only sample, and the fifth also checks counters and disks.
void run_pass()
{
    qx::PassMark pass(mi());
    if (module_data.pollquery != nullptr)
        qxwin::Counters::get().collect(module_data.pollquery);
    qxwin::sample_counters(module_data.counterlist, module_data.curinterval);
    ++module_data.curinterval;
    qx::counter_increment(module_data.mpd.pollintervals);
    services_check_status(module_data.servicelist);
    if (module_data.curinterval != module_data.avgintervals)
        return;
    system_counters_status(module_data.counterlist);
    counters_check_status(module_data.counterlist);
    disks_check_status(module_data.disklist);
    module_data.curinterval = 0;
}

// Waits ms (or until a request comes).
void wait_for_request(uint64_t ms)
{
    // Whether the wait ended by timeout or by a request is not returned; the loop reads the flags
    // either way.
    qx::time_source().wait(*wakeup, ms);
}

// ---- methods ----

qx::MethodReply pdhquery(void*, const char* argdata)
{
    // Uses a query of its own, apart from the poll thread's, opened and closed within this call.
    qxwin::CounterSource& source = qxwin::Counters::get();
    void* query = nullptr;
    if (!source.open_query(&query, 1))
        return {kQueryFailed, false, ""};
    void* counter = nullptr;
    double value = 0;
    bool read = false;
    if (source.add_counter(query, argdata, 1, &counter)) {
        source.collect(query);
        // Rate counters need two collections; the span between them is a
        // measurement, not a poll wait, so it is not scaled.
        qx::EventObject pause(true);
        // A fresh event that nothing sets, so the wait lasts the whole span.
        pause.wait_ms(kRateSpanMs);
        source.collect(query);
        read = source.read_double(counter, &value);
    }
    source.close_query(query);
    // A counter that gives no value is not answered with a made-up figure.
    if (!read)
        return {kQueryFailed, false, ""};
    char text[256];
    qxwin::format_text(text, sizeof text, "%f", value);
    return {0, true, text};
}

qx::MethodReply modstatus(void*, const char*)
{
    char text[256];
    qxwin::format_text(text, sizeof text, "Module status: methodcalls=%lu pollintervals=%lu",
                       static_cast<unsigned long>(qx::counter_load(module_data.mpd.methodcalls)),
                       static_cast<unsigned long>(qx::counter_load(module_data.mpd.pollintervals)));
    return {0, true, text};
}

qx::MethodReply reloadconfig(void*, const char*)
{
    // The flag is added rather than stored, so a pending stop survives.
    request(POLLFLAG_RELOAD, false);
    return {0, false, ""};
}

constexpr qx::Method kMethods[] = {
    {"pdhquery", pdhquery, nullptr},
    {"modstatus", modstatus, nullptr},
    {"reloadconfig", reloadconfig, nullptr},
};

} // namespace

namespace qxwin {

const qx::StopSignal* stop_signal()
{
    return &poller;
}

// Returns the length written: the full length when it fit, otherwise size - 1, so size 8 with 12
// characters needed gives 7. An encoding error leaves an empty string and returns 0.
uint32_t format_text(char* text, size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, size, format, args);
    va_end(args);
    if (n < 0) {
        text[0] = '\0';
        return 0;
    }
    return static_cast<uint32_t>(static_cast<size_t>(n) < size ? n : size - 1);
}

// Disks first, then the built-in system counters, then the WatchCounter, WatchDisk and
// WatchService lines of passive.conf.
void build_lists()
{
    create_disk_list();
    system_counters_add();
    char path[256];
    quorix_get_component_filepath(path, sizeof path, "etc", "passive.conf");
    passive_config_parse(path);
}

void free_lists()
{
    free_counter_list();
    free_disk_list();
    free_service_list();
}

} // namespace qxwin

extern "C" {

int passive_config_parse(char* filepath)
{
    if (filepath == nullptr)
        return 1;
    // Only the WatchCounter pass reports a file that cannot be read. The WatchDisk and
    // WatchService passes then read the same file, and their results are ignored.
    if (int rc = qx::read_directives(filepath, "WatchCounter", kLineSize, [](char* line) { add_counter(line); });
        rc != 0) {
        vector_log_entry(mi(), "Cannot read configuration file %s: %s\n", filepath,
                         rc == ENODEV ? "not a regular file" : std::strerror(rc));
        return rc;
    }
    qx::read_directives(filepath, "WatchDisk", kLineSize, [](char* line) { qxwin::disk_line(line); });
    qx::read_directives(filepath, "WatchService", kLineSize, [](char* line) { add_service(line); });
    return 0;
}

void* poll_thread(void*)
{
    // A stop requested during the start delay skips opening the query.
    wait_for_request(kStartDelayMs);
    if ((pollflags().load() & POLLFLAG_STOP) == 0)
        initialize_pdh_query();
    module_data.curinterval = 0;
    for (;;) {
        // Reset before reading the requests: one made after this wakes the
        // next wait.
        wakeup->reset();
        // Reload is handled before the stop check, so when both are pending the lists are rebuilt
        // and then freed.
        if (pollflags().load() & POLLFLAG_RELOAD)
            reload();
        if (pollflags().load() & POLLFLAG_STOP) {
            shut_down();
            return nullptr;
        }
        run_pass();
        wait_for_request(kPassMs);
    }
}

int quorix_module_init(ModuleInfo* mi)
{
    if (int rc = qx::begin_init(module_data, poller, mi, "windows"); rc != 0)
        return rc;
    // Set before build_lists, which sizes each counter's sample array by it.
    module_data.avgintervals = qxwin::kAvgIntervals;
    wakeup = std::make_unique<qx::EventObject>(true);
    if (!wakeup->valid()) {
        wakeup.reset();
        vector_log_entry(mi, "Failed to create poll event.\n");
        return qx::kStartFailed;
    }
    module_data.pollevent = wakeup.get();
    qxwin::build_lists();
    if (poller.start(&module_data.pollthread, poll_thread) != 0) {
        vector_log_entry(mi, "Failed to create poll thread.\n");
        // The thread could not start, so the lists it would have freed are freed here.
        qxwin::free_lists();
        return qx::kStartFailed;
    }
    module_data.pollthreadid = static_cast<uint32_t>(poller.system_id());
    vector_log_entry(mi, "Poll thread started successfully.\n");
    return 0;
}

int quorix_module_close(ModuleInfo* mi)
{
    if (mi == nullptr)
        return 1;
    // Without a wakeup event, init never got that far or close already ran, so there is no thread
    // to stop.
    if (wakeup == nullptr)
        return 0;
    // The thread frees the lists on its way out; close waits until it has.
    request(POLLFLAG_STOP, true);
    poller.stop_and_join();
    qxwin::free_lists(); // a thread that never started left them
    module_data.pollevent = nullptr;
    wakeup.reset();
    return 0;
}

int quorix_module_execute_method(char* method, QuorixHeader* nh, char** responsedata, uint32_t* responsedatalen)
{
    if (method == nullptr || nh == nullptr || responsedata == nullptr || responsedatalen == nullptr)
        return qx::kMethodNullArgument;
    // Counted before the method name is looked up, so unknown names are counted too.
    qx::counter_increment(module_data.mpd.methodcalls);
    return qx::execute_method(kMethods, method, nh, responsedata, responsedatalen);
}

} // extern "C"
