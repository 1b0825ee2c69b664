// Entry points, configuration, poll loop and check of the log watch plug-in.
#include "qx_log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "directive.h"
#include "emission.h"
#include "errorscan.h"
#include "file_follow.h"
#include "file_status.h"
#include "log_follower.h"
#include "log_positions.h"
#include "logcheck.h"
#include "method_reply.h"
#include "poll_loop.h"
#include "positions_file.h"

ModuleData module_data;

namespace {

// What each log's files measured and where their scans stand, kept in the
// state folder across restarts.  Before the poll thread, so that a host
// that ends without close destroys the thread (stopped and joined) first.
qx::PositionsStore positions;
qx::PositionsFile positions_file;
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

// The positions of a log by its path; a second directive on the same path
// gets positions of its own.
qx::LogPositions& positions_for(const char* logpath)
{
    std::string key = logpath;
    const auto taken = [&](const std::string& k) {
        for (SList* node = module_data.loglist; node != nullptr; node = slist_get_next(node)) {
            const auto* other = static_cast<const LogData*>(slist_get_data(node));
            if (other->positions == &positions.logs[k])
                return true;
        }
        return false;
    };
    for (int n = 2; positions.logs.count(key) != 0 && taken(key); ++n)
        key = std::string(logpath) + "#" + std::to_string(n);
    return positions.logs[key];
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
    if (slist_item_add(&module_data.loglist, ld) != 0) {
        free_log(ld);
        return;
    }
    ld->positions = &positions_for(ld->logpath);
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

// The error-text scan of the bytes [start, end); done as scan_for_text
// sets it.
int scan_growth(LogData* ld, EventChain* ec, EventData* ev, uint64_t start, uint64_t end, uint64_t* done = nullptr)
{
    if (ld == nullptr || ec == nullptr || ev == nullptr)
        return EINVAL;
    if (ld->errormatch == nullptr)
        return 0;
    int fd = -1;
    if (int rc = qx::open_for_reading(ld->logpath, &fd); rc != 0)
        return rc;
    ScanTarget target{ld, ec, ev};
    int rc = qxlog::scan_for_text(fd, start, end, ld->errormatch, emit_hit, &target, &poller, done);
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

// Scans what the log holds beyond what was scanned: the growth, and bytes
// that could not be read at an earlier check.  A stop keeps the position of
// the last whole chunk scanned.
void scan_new_bytes(LogData& ld, EventChain* chain, EventData* event, uint64_t size)
{
    if (ld.errormatch == nullptr || ld.scannedto >= size) {
        ld.scannedto = size;
        return;
    }
    uint64_t done = ld.scannedto;
    const int rc = scan_growth(&ld, chain, event, ld.scannedto, size, &done);
    if (rc == ECANCELED) {
        ld.scannedto = done; // the plug-in is being closed
        return;
    }
    note_scan_outcome(ld, rc);
    if (rc == 0)
        ld.scannedto = size;
}

// Relates a file found at the path to what was measured before.  The same
// file goes on (unless its beginning was rewritten: then all of it is new);
// another file is taken from the positions: one known from before (switched
// back in, or the same after a restart) goes on from where it stood, one
// made since the previous check counts whole, an older one from its size
// (logged).  The first check of a log with no history passes over its
// content.
void relate_file(LogData& ld, const qx::FsStatus& st)
{
    auto& pos = *static_cast<qx::LogPositions*>(ld.positions);
    const qx::FileIdentity id{st.device, st.index};
    int fd = -1;
    if (qx::open_to_follow(ld.logpath, &fd) != 0)
        fd = -1; // unreadable, or no plain file (a pipe would block): taken as unchanged
    const bool first_watch = pos.last_pass_ns == 0;
    if (first_watch) {
        ld.scannedto = (ld.flags & LOGFLAG_FIRSTGROWTH) != 0 ? st.size : 0;
    } else if ((ld.flags & LOGFLAG_FIRSTGROWTH) == 0 && id == qx::FileIdentity{ld.lastdevice, ld.lastindex}) {
        bool same = st.size >= ld.lastsize;
        if (same && fd >= 0 && qx::fingerprint_matches(fd, pos.entry(id).fingerprint, same) == 0 && !same)
            ld.lastsize = 0;
        if (!same)
            ld.scannedto = 0; // truncated, or rewritten past its old size
    } else {
        qx::FileFacts facts;
        qx::file_facts(ld.logpath, facts);
        ld.flags &= ~static_cast<uint32_t>(LOGFLAG_FIRSTGROWTH);
        switch (qx::resume_point(pos, fd, id, facts)) {
        case qx::Resume::known: {
            const qx::FileEntry& e = *pos.find(id);
            ld.lastsize = e.size <= st.size ? e.size : 0;
            ld.scannedto = e.offset <= st.size ? e.offset : 0;
            break;
        }
        case qx::Resume::rewritten:
        case qx::Resume::new_file:
            ld.lastsize = ld.scannedto = 0;
            break;
        case qx::Resume::older_file:
            ld.lastsize = ld.scannedto = st.size;
            vector_log_entry(module_data.moduleinfo,
                             "%s: a file older than the previous check took the path; it is measured from its size "
                             "%llu\n",
                             ld.logpath, static_cast<unsigned long long>(st.size));
            break;
        }
    }
    ld.lastdevice = id.volume;
    ld.lastindex = id.index;
    pos.current = id;
    qx::FileEntry& e = pos.entry(id);
    if (fd >= 0) {
        qx::take_fingerprint(fd, e.fingerprint);
        qx::close_file(fd);
    }
}

// The file followed at the previous check was rotated away: what it gained
// after that check is scanned in its rotated file, before the new file.
void scan_rotated_rest(LogData& ld, EventChain* chain, EventData* event, const qx::FileIdentity& old)
{
    auto& pos = *static_cast<qx::LogPositions*>(ld.positions);
    qx::FileEntry* e = pos.find(old);
    if (ld.errormatch == nullptr || e == nullptr || old == qx::FileIdentity{})
        return;
    const std::string rotated = qx::find_rotated_file(ld.logpath, old);
    int fd = -1;
    qx::FollowStatus st;
    if (rotated.empty() || qx::open_to_follow(rotated.c_str(), &fd) != 0)
        return;
    if (qx::follow_status(fd, st) == 0 && st.identity == old && st.size > e->offset) {
        ScanTarget target{&ld, chain, event};
        uint64_t done = e->offset;
        if (qxlog::scan_for_text(fd, e->offset, st.size, ld.errormatch, emit_hit, &target, &poller, &done) == 0)
            done = st.size;
        e->offset = done;
        e->size = st.size;
    }
    qx::close_file(fd);
}

// Keeps what the check measured in the log's positions.
void remember_check(LogData& ld, int64_t started)
{
    auto& pos = *static_cast<qx::LogPositions*>(ld.positions);
    pos.last_pass_ns = started;
    qx::FileEntry& e = pos.entry(pos.current);
    e.size = ld.lastsize;
    e.offset = ld.scannedto;
    e.seen = started / 1000000000;
    pos.drop_gone(e.seen);
}

void check_log(LogData& ld, EventChain* chain, EventData* event)
{
    ModuleInfo* mi = module_data.moduleinfo;
    vector_log_entry(mi, "Processing log %s\n", ld.logpath);
    const time_t now = std::time(nullptr);
    const int64_t started = qx::wall_clock_ns();
    vector_log_entry(mi, "%s: stat()...\n", ld.logpath);
    char text[kTextSize];
    int length = 0;
    uint32_t state = 1;
    qx::FsStatus st;
    const bool found = qx::fs_status_with_identity(ld.logpath, st) == 0;
    if (found && qx::is_directory(st))
        errno = EISDIR; // a folder is no log: never an "Okay" for a mistyped path
    if (!found || qx::is_directory(st)) {
        length = qxlog::format_missing_text(text, sizeof text, ld.logpath, errno);
        qxlog::forget_file(ld);
        ld.scannedto = 0;
    } else {
        const qx::FileIdentity before = static_cast<qx::LogPositions*>(ld.positions)->current;
        relate_file(ld, st);
        if (!(before == qx::FileIdentity{st.device, st.index}))
            scan_rotated_rest(ld, chain, event, before);
        const qxlog::CheckOutcome c = qxlog::check_found_log(ld, st, now, text, sizeof text);
        state = c.state;
        length = c.length;
        scan_new_bytes(ld, chain, event, st.size);
        ld.lastsize = st.size;
        remember_check(ld, started);
    }
    qx::emit_result(qx::EventTarget::into_chain(event, chain), qx::Emission::SampleAndChange,
                    {state, ld.objectname, text, static_cast<uint32_t>(length)}, ld.lastrc);
    ld.lastrc = state;
}

void load_positions()
{
    positions_file.load(module_data.moduleinfo, "log", positions);
}

void save_positions()
{
    positions_file.save(positions);
}

int parse_with_positions(char* path)
{
    load_positions();
    return parse_configfile(path);
}

} // namespace

extern "C" {

int parse_log_growth(LogData* ld, EventChain* ec, EventData* ev)
{
    if (ld == nullptr)
        return EINVAL;
    return scan_growth(ld, ec, ev, ld->lastsize, kToTheEnd);
}

int parse_configfile(char* filepath)
{
    return qx::read_directives(module_data.moduleinfo, filepath, "WatchLog", [](char* line) { add_log(line); });
}

// The positions are written after every cycle and once more when the
// stop ends the thread.
void* poll_thread(void*)
{
    qx::run_fixed_cadence<LogData>(
        poller, module_data.moduleinfo, module_data.curinterval, module_data.loglist, check_log,
        [](LogData& ld) { vector_log_entry(module_data.moduleinfo, "Checking log %s\n", ld.logpath); },
        qx::Cadence{}, save_positions);
    save_positions();
    return nullptr;
}

int quorix_module_init(ModuleInfo* mi)
{
    return qx::init_fixed_cadence(module_data, poller, mi, "log", parse_with_positions, poll_thread);
}

int quorix_module_close(ModuleInfo* mi)
{
    const int rc = qx::close_items(mi, poller, module_data.loglist, free_log);
    if (rc == 0) {
        positions_file.close();
        positions.logs.clear();
    }
    return rc;
}

int quorix_module_execute_method(char* method, QuorixHeader* nh, char** responsedata, uint32_t* responsedatalen)
{
    return qx::execute_curinterval(module_data.curinterval, method, nh, responsedata, responsedatalen);
}

} // extern "C"
