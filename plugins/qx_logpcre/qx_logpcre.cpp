// Entry points, configuration, poll loop, file check and match action of the
// log pattern plug-in.
#include "qx_logpcre.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "change_watch.h"
#include "counter.h"
#include "directive.h"
#include "emission.h"
#include "file_status.h"
#include "log_positions.h"
#include "logcheck.h"
#include "method_reply.h"
#include "mutex_lock.h"
#include "pcrelog_engine.h"
#include "poll_loop.h"
#include "positions_file.h"

ModuleData module_data;

namespace {

// What the poll thread uses comes before it, so that a host that ends
// without close destroys the thread (stopped and joined) first.
// Set by the change watch (and by the stop): the poll thread reads the logs.
std::unique_ptr<qx::EventObject> wake;
std::unique_ptr<qx::ChangeWatch> watch;
// Where each log stands, kept in the state folder across restarts.
qx::PositionsStore positions;
qx::PositionsFile positions_file;
qx::PollThread poller;
bool loop_sync_created = false;

constexpr int kTextSize = 512;
constexpr int kPathSize = 512;
constexpr int kInputBuffer = 8192;

// The attributes of the log watch plug-in, then the rule file and prematch.
constexpr auto kAttributes = [] {
    constexpr auto& common = qxlog::kLogAttributes<LogData>;
    std::array<qx::AttributeSpec, std::size(common) + 3> all{};
    size_t i = 0;
    for (const qx::AttributeSpec& spec : common)
        all[i++] = spec;
    all[i++] = {"rulefile", qx::set_string<&LogData::rulefile>};
    all[i++] = {"prematch", qx::set_string<&LogData::prematch>};
    all[i++] = {"rotated", qx::set_string<&LogData::rotated>};
    return all;
}();

void free_log(LogData* ld)
{
    inputsource_close(ld->inputsrc);
    inputsource_free(&ld->inputsrc);
    matchgroup_free(&ld->matchgroup);
    std::free(ld->rulefile);
    std::free(ld->prematch);
    std::free(ld->logpath);
    std::free(ld->objectname);
    std::free(ld->errormatch);
    std::free(ld->matchobjectname);
    std::free(ld->rotated);
    std::free(ld);
}

// The name a set-up failure is logged with.
const char* label_of(const LogData* ld)
{
    return ld->objectname != nullptr ? ld->objectname : "(null)";
}

bool logged_failure(const char* format, const LogData* ld, int rc)
{
    if (rc != 0)
        vector_log_entry(module_data.moduleinfo, format, label_of(ld), rc);
    return rc != 0;
}

// The positions of a log: by its path, and a second directive on the same
// path gets positions of its own.
qx::LogPositions& positions_of(const LogData* ld)
{
    static std::vector<std::string> taken;
    if (module_data.loglist == nullptr)
        taken.clear();
    std::string key = ld->logpath;
    for (int n = 2; std::find(taken.begin(), taken.end(), key) != taken.end(); ++n)
        key = std::string(ld->logpath) + "#" + std::to_string(n);
    taken.push_back(key);
    return positions.logs[key];
}

// Hands the follower of the log its positions, its rotated-file names, its
// log lines and the stop signal.
void set_up_follower(LogData* ld)
{
    qx::LogFollower& f = qxpcre::follower_of(ld->inputsrc);
    f.attach(positions_of(ld));
    if (ld->rotated != nullptr)
        f.set_rotated_glob(ld->rotated);
    f.set_note([](const std::string& text) { vector_log_entry(module_data.moduleinfo, "%s\n", text.c_str()); });
    qxpcre::set_stop(ld->inputsrc, &poller);
}

void log_skipped_rule(const LogData* ld, const char* pattern, const char* error, int offset)
{
    vector_log_entry(module_data.moduleinfo, "%s: rule.regex=%s skipped: %s at offset %d\n", ld->rulefile, pattern,
                     error != nullptr ? error : "", offset);
}

// Builds the log's rules and input source; false (logged) when a step fails.
bool set_up_log(LogData* ld)
{
    if (logged_failure("matchgroup_new(%s); failed rc=%d\n", ld,
                       matchgroup_new(&ld->matchgroup, ld->objectname, ld->prematch)))
        return false;
    matchgroup_set_action_callback(ld->matchgroup, match_callback, ld);
    const qxpcre::SkippedRule on_skip = [ld](const char* pattern, const char* error, int offset) {
        log_skipped_rule(ld, pattern, error, offset);
    };
    if (logged_failure("matchgroup_load_rule_file(%s); failed rc=%d\n", ld,
                       qxpcre::load_rule_file(ld->matchgroup, ld->rulefile, on_skip)))
        return false;
    if (logged_failure("inputsource_new(%s); failed rc=%d\n", ld,
                       inputsource_new(&ld->inputsrc, ld->objectname, ld->logpath, kInputBuffer)))
        return false;
    inputsource_set_matchgroup(ld->inputsrc, ld->matchgroup);
    set_up_follower(ld);
    return !logged_failure("inputsource_open(%s); failed rc=%d\n", ld, inputsource_open(ld->inputsrc));
}

LogData* new_log(const char* logpath)
{
    auto* ld = static_cast<LogData*>(std::calloc(1, sizeof(LogData)));
    if (ld == nullptr)
        return nullptr;
    char rulefile[kPathSize];
    quorix_get_component_filepath(rulefile, sizeof rulefile, "etc", "logpcre.rules");
    ld->logpath = strdup(logpath);
    ld->rulefile = strdup(rulefile);
    if (ld->logpath == nullptr || ld->rulefile == nullptr) {
        free_log(ld);
        return nullptr;
    }
    ld->checkinterval = 5;
    ld->flags = LOGFLAG_FIRSTGROWTH;
    return ld;
}

void add_log(char* line)
{
    qx::DirectiveLine d;
    if (!qx::split_directive_logged(module_data.moduleinfo, line, d))
        return; // comments and lines without a path
    LogData* ld = new_log(d.object);
    if (ld == nullptr) {
        vector_log_entry(module_data.moduleinfo, "Out of memory reading log %s\n", d.object);
        return;
    }
    if (!qx::apply_attributes_logged(module_data.moduleinfo, ld->logpath, d.attributes, kAttributes, ld) ||
        !set_up_log(ld)) {
        free_log(ld);
        return;
    }
    vector_log_entry(module_data.moduleinfo, "Watching log '%s' prematch='%s' rulefile='%s'\n", ld->logpath,
                     ld->prematch, ld->rulefile);
    if (slist_item_add(&module_data.loglist, ld) != 0)
        free_log(ld);
}

// The file checks, reported only when not normal.  Every check runs a pass
// of the input source: it reads from its own position, so a pass reads
// exactly what was appended since the previous one, and it also finishes a
// file that was rotated away, whatever the size of its successor.
void check_log(LogData& ld)
{
    const time_t now = std::time(nullptr);
    char text[kTextSize];
    int length = 0;
    uint32_t state = 1;
    qx::FsStatus st;
    const bool found = qx::fs_status(ld.logpath, st) == 0;
    if (!found) {
        length = qxlog::format_missing_text(text, sizeof text, ld.logpath, errno);
        ld.lastsize = 0;
    } else {
        const qxlog::CheckOutcome c = qxlog::check_found_log(ld, st, now, text, sizeof text);
        state = c.state;
        length = c.length;
    }
    parse_log_growth(&ld);
    if (found)
        ld.lastsize = st.size;
    qx::emit_result(qx::EventTarget::singly(module_data.event, module_data.moduleinfo), qx::Emission::NonNormalOnly,
                    {state, ld.objectname, text, static_cast<uint32_t>(length)}, 0);
}

// Reads the positions kept by the previous run; a bad state file is logged
// and set aside, and the logs then start as on a first run.
void load_positions()
{
    positions_file.load(module_data.moduleinfo, "logpcre", positions);
}

void save_positions()
{
    positions_file.save(positions);
}

// Watches the logs' folders for changes; without notifications the logs
// are read at their checks only.
void start_change_watch()
{
    wake = std::make_unique<qx::EventObject>(true);
    poller.also_wake(wake.get());
    if (!qx::change_notifications_wanted() || module_data.loglist == nullptr)
        return;
    watch = std::make_unique<qx::ChangeWatch>(*wake);
    std::string why;
    bool ok = true;
    for (SList* node = module_data.loglist; ok && node != nullptr; node = slist_get_next(node))
        ok = watch->add(static_cast<LogData*>(slist_get_data(node))->logpath, why);
    if (!ok || !watch->start(why)) {
        vector_log_entry(module_data.moduleinfo,
                         "File change notifications not available (%s): logs are read at their checks\n", why.c_str());
        watch.reset();
    }
}

// Reads the lines every log gained, between two checks.
void read_new_lines()
{
    for (SList* node = module_data.loglist; node != nullptr && !poller.requested(); node = slist_get_next(node))
        parse_log_growth(static_cast<LogData*>(slist_get_data(node)));
    save_positions();
}

// Waits for the next cycle, reading the logs whenever a change is
// notified meanwhile.  False when the stop signal was given.
bool wait_for_next_cycle()
{
    using clock = std::chrono::steady_clock;
    double left = static_cast<double>(module_data.pollinterval) * 1000;
    for (;;) {
        const clock::time_point begin = clock::now();
        if (!qx::time_source().wait(*wake, static_cast<uint64_t>(left)))
            return true;
        if (poller.requested())
            return false;
        wake->reset();
        read_new_lines();
        left -= std::chrono::duration<double, std::milli>(clock::now() - begin).count() * qx::time_scale();
        if (left < 1)
            return true;
    }
}

void signal_loop_condition()
{
    qx::MutexLock lock(module_data.loopmutex);
    pthread_cond_signal(&module_data.loopcondition);
}

// Everything init built, after the poll thread has ended.
void release_module()
{
    for (SList* node = module_data.loglist; node != nullptr; node = slist_get_next(node))
        free_log(static_cast<LogData*>(slist_get_data(node)));
    slist_free(&module_data.loglist);
    eventdata_free(&module_data.event);
    if (module_data.eventchain != nullptr)
        vector_eventchain_close(&module_data.eventchain);
    watch.reset();
    poller.also_wake(nullptr);
    wake.reset();
    positions_file.close();
    positions.logs.clear();
    if (loop_sync_created) {
        pthread_cond_destroy(&module_data.loopcondition);
        pthread_mutex_destroy(&module_data.loopmutex);
        loop_sync_created = false;
    }
}

// Creates the loop's mutex and condition; 0, or 5 (logged).
int create_loop_sync()
{
    if (int rc = pthread_mutex_init(&module_data.loopmutex, nullptr); rc != 0) {
        vector_log_entry(module_data.moduleinfo, "Failed to initialize loopmutex rc=%d\n", rc);
        return qx::kStartFailed;
    }
    if (int rc = pthread_cond_init(&module_data.loopcondition, nullptr); rc != 0) {
        vector_log_entry(module_data.moduleinfo, "Failed to initialize loopcondition rc=%d\n", rc);
        pthread_mutex_destroy(&module_data.loopmutex);
        return qx::kStartFailed;
    }
    loop_sync_created = true;
    return 0;
}

} // namespace

extern "C" {

int parse_log_growth(LogData* ld)
{
    if (ld == nullptr)
        return EINVAL;
    return inputsource_process(ld->inputsrc);
}

int match_callback(MatchRule* rule, MatchData* matchdata)
{
    if (rule == nullptr || matchdata == nullptr)
        return EINVAL;
    void* arg = nullptr;
    matchrule_get_argument(rule, &arg);
    const auto* ld = static_cast<const LogData*>(arg);
    const char* object = nullptr;
    if (ld != nullptr)
        object = ld->matchobjectname != nullptr ? ld->matchobjectname : ld->objectname;
    char message[kTextSize];
    int length = sizeof message;
    matchrule_construct_message(rule, matchdata, message, &length);
    if (const char* name = matchrule_get_attribute_value(rule, const_cast<char*>("eventobjectname")))
        object = name;
    const char* rc = matchrule_get_attribute_value(rule, const_cast<char*>("eventrc"));
    const char* flags = matchrule_get_attribute_value(rule, const_cast<char*>("eventflags"));
    const auto state = static_cast<uint32_t>(rc != nullptr ? static_cast<int>(qx::read_long(rc)) : 0);
    const auto eventflags = static_cast<uint32_t>(flags != nullptr ? qx::read_long(flags) : 1);
    // The text's length counts the message's terminating zero.
    qx::emit_result(qx::EventTarget::singly(module_data.event, module_data.moduleinfo), qx::Emission::Occurrence,
                    {state, object, message, static_cast<uint32_t>(length)}, 0, eventflags);
    return 0;
}

int parse_configfile(char* filepath)
{
    return qx::read_directives(module_data.moduleinfo, filepath, "WatchLogPcre", [](char* line) { add_log(line); });
}

// The positions are written after every pass and once more when the stop
// ends one: what was handled is never read again, and what was not (the
// rest of an interrupted pass, a line still waiting for its newline) is
// read by the next run.
void* poll_thread(void*)
{
    qx::counter_store(module_data.curinterval, 0);
    do {
        qx::PassMark pass(module_data.moduleinfo);
        for (SList* node = module_data.loglist; node != nullptr && !poller.requested();
             node = slist_get_next(node)) {
            LogData& ld = *static_cast<LogData*>(slist_get_data(node));
            if (++ld.stepinterval != ld.checkinterval)
                continue;
            check_log(ld);
            ld.stepinterval = 0;
        }
        qx::counter_increment(module_data.curinterval);
        save_positions();
    } while (wait_for_next_cycle());
    save_positions();
    return nullptr;
}

int quorix_module_init(ModuleInfo* mi)
{
    if (int rc = qx::begin_init(module_data, poller, mi, "logpcre"); rc != 0)
        return rc;
    module_data.pollinterval = 60;
    if (int rc = create_loop_sync(); rc != 0)
        return rc;
    eventdata_new(&module_data.event);
    vector_eventchain_open(mi, &module_data.eventchain);
    load_positions();
    char path[kPathSize];
    quorix_get_component_filepath(path, sizeof path, "etc", "passive.conf");
    parse_configfile(path);
    start_change_watch();
    if (int rc = qx::start_poll_thread(poller, mi, &module_data.polltid, poll_thread, module_data.pollinterval);
        rc != 0) {
        release_module();
        return rc;
    }
    return 0;
}

// The poll wait goes through the shared time source, which close stops as
// well, so the thread ends at once whether it waits or is in a pass; the
// loop's condition is signalled for anything else that waits on it.
int quorix_module_close(ModuleInfo* mi)
{
    if (mi == nullptr)
        return 1;
    if (loop_sync_created)
        signal_loop_condition();
    poller.stop_and_join();
    if (watch != nullptr)
        watch->stop();
    release_module();
    return 0;
}

int quorix_module_execute_method(char* method, QuorixHeader* nh, char** responsedata, uint32_t* responsedatalen)
{
    return qx::execute_curinterval(module_data.curinterval, method, nh, responsedata, responsedatalen);
}

} // extern "C"
