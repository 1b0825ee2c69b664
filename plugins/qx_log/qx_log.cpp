// Entry points, configuration, poll loop and check of the log watch plug-in.
#include "qx_log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "directive.h"
#include "emission.h"
#include "errorscan.h"
#include "file_status.h"
#include "logcheck.h"
#include "method_reply.h"
#include "poll_loop.h"

ModuleData module_data;

namespace {

qx::PollThread poller;

constexpr int kTextSize = 256;
constexpr uint64_t kToTheEnd = UINT64_MAX;
// Set in a log's flags while its scan fails, so that the failure is logged
// once and not at every check.
constexpr uint32_t kScanFailing = 0x20000000;

void free_log(LogData* ld)
{
    std::free(ld->logpath);
    std::free(ld->objectname);
    std::free(ld->errormatch);
    std::free(ld->matchobjectname);
    std::free(ld);
}

void add_log(char* line)
{
    qx::DirectiveLine d;
    if (!qx::split_directive_logged(module_data.moduleinfo, line, d))
        return; // comments and lines without a path
    auto* ld = static_cast<LogData*>(std::calloc(1, sizeof(LogData)));
    if (ld == nullptr || (ld->logpath = strdup(d.object)) == nullptr) {
        std::free(ld);
        vector_log_entry(module_data.moduleinfo, "Out of memory reading log %s\n", d.object);
        return;
    }
    ld->checkinterval = 5;
    ld->flags = LOGFLAG_FIRSTGROWTH;
    if (!qx::apply_attributes_logged(module_data.moduleinfo, ld->logpath, d.attributes,
                                     qxlog::kLogAttributes<LogData>, ld)) {
        free_log(ld);
        return;
    }
    vector_log_entry(module_data.moduleinfo, "Watching log %s\n", ld->logpath);
    if (slist_item_add(&module_data.loglist, ld) != 0)
        free_log(ld);
}

struct ScanTarget {
    const LogData* log;
    EventChain* chain;
    EventData* event;
};

void emit_hit(const char* text, size_t length, void* ctx)
{
    const auto* t = static_cast<ScanTarget*>(ctx);
    const char* object = t->log->matchobjectname != nullptr ? t->log->matchobjectname : t->log->objectname;
    qx::emit_result(qx::EventTarget::into_chain(t->event, t->chain), qx::Emission::Occurrence,
                    {2, object, text, static_cast<uint32_t>(length)}, 0, qx::kFlagNotify);
}

// The error-text scan of the bytes [lastsize, end).
int scan_growth(LogData* ld, EventChain* ec, EventData* ev, uint64_t end)
{
    if (ld == nullptr || ec == nullptr || ev == nullptr)
        return EINVAL;
    if (ld->errormatch == nullptr)
        return 0;
    int fd = -1;
    if (int rc = qx::open_for_reading(ld->logpath, &fd); rc != 0)
        return rc;
    ScanTarget target{ld, ec, ev};
    int rc = qxlog::scan_for_text(fd, ld->lastsize, end, ld->errormatch, emit_hit, &target, &poller);
    qx::close_file(fd);
    return rc;
}

// Logs a scan failure once per run of failing checks, and the recovery.
void note_scan_outcome(LogData& ld, int rc)
{
    const bool was_failing = (ld.flags & kScanFailing) != 0;
    if (rc != 0 && !was_failing)
        vector_log_entry(module_data.moduleinfo, "%s: cannot scan for '%s': %s\n", ld.logpath, ld.errormatch,
                         std::strerror(rc));
    if (rc == 0 && was_failing)
        vector_log_entry(module_data.moduleinfo, "%s: scanned again\n", ld.logpath);
    ld.flags = rc != 0 ? ld.flags | kScanFailing : ld.flags & ~kScanFailing;
}

// Scans what the check measured; lastsize moves on only past bytes that
// were scanned, so a log that could not be opened is scanned from the same
// place at the next check that can open it.
void scan_measured_growth(LogData& ld, EventChain* chain, EventData* event, uint64_t size, uint64_t growth)
{
    if (qxlog::growth_step_due(ld, growth)) {
        const int rc = scan_growth(&ld, chain, event, size);
        if (rc == ECANCELED)
            return; // the plug-in is being closed
        note_scan_outcome(ld, rc);
        if (rc != 0)
            return;
    }
    ld.lastsize = size;
}

void check_log(LogData& ld, EventChain* chain, EventData* event)
{
    ModuleInfo* mi = module_data.moduleinfo;
    vector_log_entry(mi, "Processing log %s\n", ld.logpath);
    const time_t now = std::time(nullptr);
    vector_log_entry(mi, "%s: stat()...\n", ld.logpath);
    char text[kTextSize];
    int length = 0;
    uint32_t state = 1;
    qx::FsStatus st;
    if (qx::fs_status_with_identity(ld.logpath, st) != 0) {
        length = qxlog::format_missing_text(text, sizeof text, ld.logpath, errno);
        qxlog::forget_file(ld);
    } else {
        const uint64_t growth = qxlog::measure_growth(ld, st);
        const qxlog::Thresholds t = qxlog::thresholds_of(ld);
        const int64_t age = static_cast<int64_t>(now) - static_cast<int64_t>(st.mtime);
        const qxlog::Verdict v = qxlog::judge_log(t, st.size, age, growth);
        state = v.state;
        length = qxlog::format_log_text(text, sizeof text, ld.logpath, v.reason, st.size,
                                        static_cast<time_t>(st.mtime), growth, t);
        scan_measured_growth(ld, chain, event, st.size, growth);
    }
    qx::emit_result(qx::EventTarget::into_chain(event, chain), qx::Emission::SampleAndChange,
                    {state, ld.objectname, text, static_cast<uint32_t>(length)}, ld.lastrc);
    ld.lastrc = state;
}

} // namespace

extern "C" {

int parse_log_growth(LogData* ld, EventChain* ec, EventData* ev)
{
    return scan_growth(ld, ec, ev, kToTheEnd);
}

int parse_configfile(char* filepath)
{
    return qx::read_directives(module_data.moduleinfo, filepath, "WatchLog", [](char* line) { add_log(line); });
}

void* poll_thread(void*)
{
    qx::run_fixed_cadence<LogData>(
        poller, module_data.moduleinfo, module_data.curinterval, module_data.loglist, check_log,
        [](LogData& ld) { vector_log_entry(module_data.moduleinfo, "Checking log %s\n", ld.logpath); });
    return nullptr;
}

int quorix_module_init(ModuleInfo* mi)
{
    return qx::init_fixed_cadence(module_data, poller, mi, "log", parse_configfile, poll_thread);
}

int quorix_module_close(ModuleInfo* mi)
{
    return qx::close_items(mi, poller, module_data.loglist, free_log);
}

int quorix_module_execute_method(char* method, QuorixHeader* nh, char** responsedata, uint32_t* responsedatalen)
{
    return qx::execute_curinterval(module_data.curinterval, method, nh, responsedata, responsedatalen);
}

} // extern "C"
