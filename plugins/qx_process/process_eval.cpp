// Judging processes and concluding rules.
#include "process_eval.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "shown_text.h"

namespace qxproc {

namespace {

constexpr uint32_t kTextLimit = 510;

// Where a message goes in its rule's list, which the event text takes
// from the front while it fits: the rule's own count verdict first, then
// the critical messages, then the warnings, each group in the order added.
// Many warnings can thus never push out the reason for a critical state or
// a termination.
enum class Place { Front, Critical, Last };

// Moves the list's last node to the front (Place::Front) or behind the run
// of critical messages at its head, whose length the rule keeps in res1.
void move_last(RuleStat& stat, Place place)
{
    SList** link = &stat.msglist;
    while (*link != nullptr && (*link)->next != nullptr)
        link = &(*link)->next;
    SList* last = *link;
    if (last == nullptr)
        return;
    *link = nullptr;
    SList** at = &stat.msglist;
    for (uint32_t i = 0; place == Place::Critical && i < stat.res1 && *at != nullptr; ++i)
        at = &(*at)->next;
    last->next = *at;
    *at = last;
    ++stat.res1;
}

void add_message(ProcessRule& rule, int state, Place place, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

void add_message(ProcessRule& rule, int state, Place place, const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (processrule_add_message(&rule, state, text, n) == 0 && place != Place::Last)
        move_last(rule.rulestat, place);
}

// Critical messages go ahead of the warnings.
Place place_of(int state)
{
    return state == 2 ? Place::Critical : Place::Last;
}

unsigned long ul(uint32_t v)
{
    return static_cast<unsigned long>(v);
}

// A process's name and owner as texts show them: a name is the process's
// own choice, and a control character or '|' in it must not split or
// forge an event text or a log line.
struct Shown {
    char name[sizeof ProcessInfo::pi_procname];
    char owner[sizeof ProcessInfo::pi_ownername];
    explicit Shown(const ProcessInfo& p)
    {
        qx::shown_name_into(name, sizeof name, p.pi_procname);
        qx::shown_name_into(owner, sizeof owner, p.pi_ownername);
    }
};

// State 2 or 1 when mem reaches the rule's critical or warning threshold
// (with its message), else 0.
int check_memory(ProcessRule& rule, const ProcessInfo& p, uint32_t mem)
{
    int state = 0;
    if (rule.critmemuse != 0 && mem >= rule.critmemuse)
        state = 2;
    else if (rule.warnmemuse != 0 && mem >= rule.warnmemuse)
        state = 1;
    if (state != 0) {
        const Shown shown(p);
        add_message(rule, state, place_of(state), "%s: pid=%d  owner=%s  Memory use is %lu bytes.\n", shown.name,
                    p.pi_pid, shown.owner, ul(mem));
    }
    return state;
}

// The CPU state of this cycle: a threshold reached for cpuinterval
// consecutive cycles gives its message (once, in the cycle the count reaches
// cpuinterval) and its state; otherwise -1, leaving the memory result.
int check_cpu(ProcessRule& rule, ProcessInfo& p, uint32_t cpuseconds)
{
    int state = 0;
    if (rule.cpucrituse != 0 && cpuseconds >= rule.cpucrituse)
        state = 2;
    else if (rule.cpuwarnuse != 0 && cpuseconds >= rule.cpuwarnuse)
        state = 1;
    int32_t& count = p.pi_ps.cpualertintervals;
    if (state == 0) {
        count = 0;
        return -1;
    }
    if (count < INT32_MAX)
        ++count;
    if (static_cast<uint32_t>(count) != rule.cpuinterval)
        return -1;
    const Shown shown(p);
    add_message(rule, state, place_of(state), "%s: pid=%d  owner=%s  CPU use is %lu seconds.\n", shown.name,
                p.pi_pid, shown.owner, ul(cpuseconds));
    return state;
}

void terminate(const CycleContext& ctx, ProcessRule& rule, const ProcessInfo& p)
{
    const Shown shown(p);
    // The agent, its parent and the processes the system cannot lose are
    // never terminated, whatever a rule says.
    if (const char* refused = termination_refused(ctx.mi, p.pi_pid); refused != nullptr) {
        add_message(rule, 2, Place::Critical, "%s: pid=%d  owner=%s  Termination refused: %s.\n", shown.name,
                    p.pi_pid, shown.owner, refused);
        return;
    }
    const int rc = ctx.table.terminate(p.pi_pid);
    // Every termination is logged too: the event text may not hold them all.
    const char* object = rule.objectname != nullptr ? rule.objectname : "";
    if (rc == 0) {
        vector_log_entry(ctx.mi, "Terminated pid# %d (%s, owner %s) for rule '%s'.\n", p.pi_pid, shown.name,
                         shown.owner, object);
        add_message(rule, 2, Place::Critical, "%s: pid=%d  owner=%s  Has been terminated.\n", shown.name, p.pi_pid,
                    shown.owner);
        return;
    }
    // A refused or failed request is not reported as done.
    char reason[128];
    error_text(rc, reason, sizeof reason);
    vector_log_entry(ctx.mi, "Terminating pid# %d (%s, owner %s) for rule '%s' failed. rc=%d(%s)\n", p.pi_pid,
                     shown.name, shown.owner, object, rc, reason);
    add_message(rule, 2, Place::Critical, "%s: pid=%d  owner=%s  Termination failed. rc=%d(%s)\n", shown.name,
                p.pi_pid, shown.owner, rc, reason);
}

uint32_t cpu_total(const ProcessInfo& p)
{
    return p.pi_utime + p.pi_stime;
}

void count_check(ProcessRule& rule)
{
    const uint32_t n = rule.rulestat.proccount;
    if (rule.maxprocs != 0 && n > rule.maxprocs)
        add_message(rule, 2, Place::Front, "%lu processes running. Maximum allowed is %lu.\n", ul(n),
                    ul(rule.maxprocs));
    else if (rule.minprocs != 0 && n < rule.minprocs)
        add_message(rule, 2, Place::Front, "%lu processes running. Minimum allowed is %lu.\n", ul(n),
                    ul(rule.minprocs));
}

// The rule's event text: its messages joined while the text stays within
// 510 characters, or "Okay" for state 0.  Returns the length.
uint32_t rule_text(const ProcessRule& rule, char (&text)[512])
{
    if (rule.rulestat.eventrc == 0) {
        std::strcpy(text, "Okay");
        return 4;
    }
    uint32_t length = 0;
    text[0] = '\0';
    for (SList* node = rule.rulestat.msglist; node != nullptr; node = slist_get_next(node)) {
        const char* message = static_cast<const char*>(slist_get_data(node));
        const size_t n = std::strlen(message);
        if (length + n > kTextLimit)
            break;
        std::memcpy(text + length, message, n + 1);
        length += static_cast<uint32_t>(n);
    }
    return length;
}

void conclude_rule(ProcessRule& rule, int32_t laststate, const qx::EventTarget& out)
{
    count_check(rule);
    char text[512];
    const uint32_t length = rule_text(rule, text);
    qx::emit_result(out, qx::Emission::ChangeOnly,
                    {static_cast<uint32_t>(rule.rulestat.eventrc), rule.objectname, text, length},
                    static_cast<uint32_t>(laststate));
    processrule_free_messages(&rule);
}

// Counts one process for its rule and, when it was seen in the previous
// snapshot, checks its memory and CPU use and terminates it where its rule
// says so.
// A zombie (ended, not yet reaped by its parent) or a dead process is no
// longer running: it is neither counted nor judged.
bool ended(const ProcessInfo& p)
{
    return p.pi_state == 'Z' || p.pi_state == 'X';
}

void judge_process(const CycleContext& ctx, ProcessInfo& p, const Snapshot& previous)
{
    // A record the table could not fill (its owner unknown) names no process.
    if (p.pi_procname[0] == '\0' || ended(p))
        return;
    ProcessRule* rule = rulelist_find_process_match(ctx.rules, p.pi_procname);
    if (rule == nullptr)
        return;
    ++rule->rulestat.proccount;
    const ProcessInfo* before = procinfolist_find_pid(previous.records, static_cast<int>(previous.count), p.pi_pid);
    // A process is known by its id and its start time: a process first seen
    // now, or a new one under a reused id (another start time, or CPU time
    // that went down), starts afresh and is judged from the next cycle.
    if (before == nullptr || before->pi_starttime != p.pi_starttime || cpu_total(p) < cpu_total(*before)) {
        p.pi_ps = ProcessStat{};
        return;
    }
    p.pi_ps = before->pi_ps;
    const uint32_t mem = p.pi_vsize;
    const uint32_t cputime = cpu_total(p) - cpu_total(*before);
    const uint32_t cpuseconds = cputime / (ctx.tickssec != 0 ? ctx.tickssec : 1) / (ctx.intervals != 0 ? ctx.intervals : 1);
    if ((rule->flags & PROCRULE_DEBUG) != 0)
        vector_log_entry(ctx.mi, "DEBUG: pid=%d name=%s  cputime=%lu cpuseconds=%lu memuse=%lu\n", p.pi_pid,
                         Shown(p).name, ul(cputime), ul(cpuseconds), ul(mem));
    int result = check_memory(*rule, p, mem);
    if (const int cpu = check_cpu(*rule, p, cpuseconds); cpu >= 0)
        result = cpu;
    if (result == 2 && (rule->flags & PROCRULE_TERMINATE) != 0)
        terminate(ctx, *rule, p);
}

} // namespace

void evaluate_cycle(const CycleContext& ctx, const Snapshot& current, const Snapshot& previous,
                    std::span<int32_t> laststates, const qx::EventTarget& out)
{
    size_t i = 0;
    for (SList* node = ctx.rules; node != nullptr && i < laststates.size(); node = slist_get_next(node), ++i) {
        RuleStat& stat = static_cast<ProcessRule*>(slist_get_data(node))->rulestat;
        stat.proccount = 0;
        laststates[i] = stat.eventrc;
        stat.eventrc = 0;
    }
    for (uint32_t k = 0; k < current.count; ++k)
        judge_process(ctx, current.records[k], previous);
    i = 0;
    for (SList* node = ctx.rules; node != nullptr && i < laststates.size(); node = slist_get_next(node), ++i)
        conclude_rule(*static_cast<ProcessRule*>(slist_get_data(node)), laststates[i], out);
}

} // namespace qxproc
