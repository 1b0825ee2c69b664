// Entry points, configuration and poll thread of the process plug-in.
#include "qx_process.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "counter.h"
#include "directive.h"
#include "method_reply.h"
#include "poll_loop.h"
#include "process_eval.h"
#include "process_rules.h"
#include "shown_text.h"

// Shared by init, the poll thread, method calls and close.
ModuleData module_data;

namespace {

qx::PollThread poller;

// The arrays' first size; they grow to hold every process of the table.
constexpr uint32_t kProcArraySize = 2048;
constexpr uint64_t kStartDelayMs = 2000000; // 2000 seconds

void release_module()
{
    // The pointers are nulled so a later release does not free the arrays twice.
    qxproc::free_rules(&module_data.rulelist);
    std::free(module_data.procarray);
    std::free(module_data.procarrayold);
    module_data.procarray = module_data.procarrayold = nullptr;
    if (module_data.trigger != nullptr)
        trigger_free(&module_data.trigger);
}

// A snapshot of every process into *list (grown, with *twin, as the table
// needs); 0, or the logged code.
int take_snapshot(ProcessInfo** list, uint32_t& capacity, uint32_t& count, ProcessInfo** twin = nullptr)
{
    // One capacity serves both arrays, so growing one grows the twin as well.
    const int rc =
        qxproc::snapshot_all(module_data.moduleinfo, qxproc::process_table(), list, &capacity, &count, twin);
    if (rc != 0)
        vector_log_entry(module_data.moduleinfo, "enumerate_processes(): rc=%d(%s)\n", rc, std::strerror(rc));
    return rc;
}

size_t rule_count()
{
    size_t n = 0;
    for (SList* node = module_data.rulelist; node != nullptr; node = slist_get_next(node))
        ++n;
    return n;
}

// The cycles after the start delay, until the trigger is activated.  A failed
// snapshot judges nothing and terminates nothing; the next good one is
// compared with the last good one, its CPU time spread over the intervals
// between them.
void run_cycles()
{
    ModuleData& md = module_data;
    EventData* event = nullptr;
    eventdata_new(&event);
    eventdata_clear(event);
    qx::counter_store(md.curinterval, 0);
    // Sized once from the rules at start; evaluate_cycle stops at the end of the rules or of
    // laststates, whichever comes first.
    std::vector<int32_t> laststates(rule_count());
    md.procoldcount = 0;
    // A baseline for the first cycle; if it fails, procoldcount stays 0, every process is seen as
    // new, and nothing is judged until the next cycle.
    take_snapshot(&md.procarrayold, md.procarraysize, md.procoldcount, &md.procarray);
    uint32_t intervals = 1;
    // Ends when trigger_sleep returns nonzero, which quorix_module_close brings about by
    // activating the trigger.
    while (trigger_sleep(md.trigger, static_cast<int>(md.pollintervalsecs)) == 0) {
        qx::PassMark pass(md.moduleinfo);
        EventChain* chain = nullptr;
        vector_eventchain_open(md.moduleinfo, &chain);
        if (take_snapshot(&md.procarray, md.procarraysize, md.proccount, &md.procarrayold) == 0) {
            const qxproc::CycleContext ctx{md.moduleinfo, md.rulelist, md.tickssec, intervals, qxproc::process_table()};
            qxproc::evaluate_cycle(ctx, {md.procarray, md.proccount}, {md.procarrayold, md.procoldcount}, laststates,
                                   qx::EventTarget::into_chain(event, chain, module_data.moduleinfo));
            // The pointers swap, not the records, so this cycle's snapshot is next cycle's
            // previous without copying.
            std::swap(md.procarray, md.procarrayold);
            md.procoldcount = md.proccount;
            intervals = 1;
        } else {
            // Example: two failed snapshots then a good one give intervals 3, and the CPU time
            // grown over those three polls is divided by 3.
            ++intervals;
        }
        vector_eventchain_close(&chain);
        // Counted every cycle, failed snapshots included; the "curinterval" method reports it.
        qx::counter_increment(md.curinterval);
    }
    eventdata_free(&event);
}

// One line of the listing.  The name is shown as every text shows it
// (control characters, which a process may put in its own name, as '?', so
// that every process stays one line); a state that is not a visible
// character is shown as '-'.
void append_line(std::string& out, const ProcessInfo& p)
{
    char name[sizeof p.pi_procname];
    // strnlen bounds the name, since a full 32-character name has no terminator.
    qx::shown_name_into(name, sizeof name, std::string_view(p.pi_procname, strnlen(p.pi_procname, sizeof name)));
    const unsigned char state = static_cast<unsigned char>(p.pi_state);
    using UL = unsigned long;
    char line[512];
    // Only characters from '!' to '~' are printed as states, so a space or control character
    // cannot break the columns.
    const int n = std::snprintf(line, sizeof line, "%5d %-32s %c %9lu %9lu %9lu %9lu\n", p.pi_pid, name,
                                state > 0x20 && state < 0x7F ? p.pi_state : '-', UL{p.pi_utime},
                                UL{p.pi_stime}, UL{p.pi_vsize}, UL{p.pi_rss});
    // The widest line this format can give is far below 512 characters, so n is the whole length
    // written.
    out.append(line, static_cast<size_t>(n));
}

qx::MethodReply reply_processlist(void*, const char*)
{
    struct Free {
        void operator()(ProcessInfo* p) const { std::free(p); }
    };
    uint32_t capacity = kProcArraySize;
    // A buffer of its own, so a listing never touches the poll thread's two arrays.
    ProcessInfo* records = static_cast<ProcessInfo*>(std::calloc(capacity, sizeof(ProcessInfo)));
    if (records == nullptr)
        return {qx::kMethodNoMemory, false, {}};
    uint32_t count = 0;
    const int rc = take_snapshot(&records, capacity, count);
    // Taken only after the snapshot, because growing the buffer may have replaced records.
    std::unique_ptr<ProcessInfo, Free> list(records);
    if (rc != 0)
        return {rc, false, {}};
    try {
        qx::MethodReply reply;
        // An estimate of the line length; bad_alloc from the reserve or from any append becomes
        // kMethodNoMemory.
        reply.text.reserve(size_t{count} * 96);
        for (uint32_t i = 0; i < count; ++i)
            append_line(reply.text, list.get()[i]);
        return reply;
    } catch (const std::bad_alloc&) {
        return {qx::kMethodNoMemory, false, {}};
    }
}

} // namespace

extern "C" {

int parse_configfile(char* filepath)
{
    return qx::read_directives(module_data.moduleinfo, filepath, "WatchProcess", [](char* line) {
        qxproc::add_rule_line(module_data.moduleinfo, &module_data.rulelist, line);
    });
}

void* poll_thread(void*)
{
    // Cycles run only when the start wait returns true; otherwise the thread only logs its exit.
    if (poller.wait(kStartDelayMs))
        run_cycles();
    vector_log_entry(module_data.moduleinfo, "Exiting poll thread\n");
    return nullptr;
}

int quorix_module_init(ModuleInfo* mi)
{
    if (int rc = qx::begin_init(module_data, poller, mi, "process"); rc != 0)
        return rc;
    ModuleData& md = module_data;
    // Defaults set before the configuration is read; tickssec 1 matches process times kept in
    // whole seconds.
    md.pollintervalsecs = 60;
    md.procarraysize = kProcArraySize;
    md.tickssec = 1;
    char path[512];
    quorix_get_component_filepath(path, sizeof path, "etc", "\\passive.conf");
    if (const int rc = parse_configfile(path); rc != 0) {
        vector_log_entry(mi, "Error parsing configuration data. rc=%d(%s)\n", rc, std::strerror(rc));
        release_module();
        return qx::kStartFailed;
    }
    md.procarray = static_cast<ProcessInfo*>(std::calloc(md.procarraysize, sizeof(ProcessInfo)));
    md.procarrayold = static_cast<ProcessInfo*>(std::calloc(md.procarraysize, sizeof(ProcessInfo)));
    if (md.procarray == nullptr || md.procarrayold == nullptr) {
        vector_log_entry(mi, "Failed to allocate process array memory.\n");
        release_module();
        return qx::kStartFailed;
    }
    if (trigger_new(&md.trigger) != 0) {
        vector_log_entry(mi, "Failed to allocate trigger.\n");
        release_module();
        return qx::kStartFailed;
    }
    for (SList* node = md.rulelist; node != nullptr; node = slist_get_next(node))
        static_cast<ProcessRule*>(slist_get_data(node))->rulestat.eventrc = -1;
    if (const int rc = qx::start_poll_thread(poller, mi, &md.polltid, poll_thread, md.pollintervalsecs); rc != 0) {
        release_module();
        return rc;
    }
    return 0;
}

int quorix_module_close(ModuleInfo* mi)
{
    if (mi == nullptr)
        return 1;
    // Activating the trigger wakes trigger_sleep so the poll loop can end before the join;
    // releasing after the join keeps the thread from reaching freed arrays.
    if (module_data.trigger != nullptr)
        trigger_activate(module_data.trigger);
    poller.stop_and_join();
    release_module();
    return 0;
}

int quorix_module_execute_method(char* method, QuorixHeader* nh, char** responsedata, uint32_t* responsedatalen)
{
    const qx::Method methods[] = {
        {"curinterval", qx::reply_counter, &module_data.curinterval},
        {"processlist", reply_processlist, nullptr},
    };
    return qx::execute_method(methods, method, nh, responsedata, responsedatalen);
}

} // extern "C"
