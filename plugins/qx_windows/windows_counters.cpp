// Performance counters and the system CPU report.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "counter_source.h"
#include "emission.h"
#include "qx_windows.h"
#include "windows_checks.h"

namespace {

// The three counters system_counters_add creates, all tagged SYSCPU. cpu_figures tells them apart
// by "User", "Privileged" or "Idle" in the path.
constexpr const char* kProcessorPaths[] = {
    "\\Processor(_Total)\\% User Time",
    "\\Processor(_Total)\\% Privileged Time",
    "\\Processor(_Total)\\% Idle Time",
};

// The mark of a slot whose read failed.
constexpr double kNoSample = std::numeric_limits<double>::quiet_NaN();

bool is_syscpu(const PdhCounter& pc)
{
    return pc.objectname != nullptr && std::strcmp(pc.objectname, qxwin::kSysCpu) == 0;
}

// Assumes every node of the list holds a PdhCounter.
PdhCounter& counter_of(SList* node)
{
    return *static_cast<PdhCounter*>(slist_get_data(node));
}

uint32_t format_counter_text(char* text, size_t size, const PdhCounter& pc, const std::optional<double>& avalue)
{
    if (!avalue)
        return qxwin::format_text(text, size, "%s has no value", pc.path);
    // Path P averaging 42.5 with thresholds 0, 0, 80 and 90 gives "P is at
    // 42.50|gauge=42.50;0.00;0.00;80.00;90.00".
    return qxwin::format_text(text, size, "%s is at %.2f|gauge=%.2f;%.2f;%.2f;%.2f;%.2f", pc.path, *avalue, *avalue,
                              pc.warnmin, pc.critmin, pc.warnmax, pc.critmax);
}

struct CpuFigures {
    double user = 0, system = 0, idle = 0;
    bool idle_found = false;
};

// When several SYSCPU counters of one kind hold samples, the last one in the list wins. A user or
// system figure with no counter stays 0.
CpuFigures cpu_figures(SList* counterlist)
{
    CpuFigures f;
    for (SList* node = counterlist; node != nullptr; node = slist_get_next(node)) {
        const PdhCounter& pc = counter_of(node);
        if (!is_syscpu(pc) || pc.path == nullptr)
            continue;
        // A counter that holds no sample leaves its figure as it was.
        const std::optional<double> avalue = qxwin::counter_average(pc, module_data.avgintervals);
        if (!avalue)
            continue;
        if (std::strstr(pc.path, "User") != nullptr) {
            f.user = *avalue;
        } else if (std::strstr(pc.path, "Privileged") != nullptr) {
            f.system = *avalue;
        } else if (std::strstr(pc.path, "Idle") != nullptr && pc.counter != nullptr) {
            f.idle = *avalue;
            f.idle_found = true;
        }
    }
    // Without an idle sample, idle is derived: user 12.5 and system 7.5 give 80. With no samples
    // at all it gives 100.
    if (!f.idle_found)
        f.idle = 100 - (f.user + f.system);
    return f;
}

} // namespace

namespace qxwin {

std::optional<double> counter_average(const PdhCounter& pc, uint32_t slots)
{
    if (pc.sample == nullptr || slots == 0)
        return std::nullopt;
    double sum = 0;
    uint32_t held = 0;
    for (uint32_t i = 0; i < slots; ++i) {
        // Only NaN marks a failed read. Slots still holding calloc's 0.0 count as samples of 0.
        // Slots {10, NaN, 20, NaN, 30} average 20.
        if (std::isnan(pc.sample[i]))
            continue;
        sum += pc.sample[i];
        ++held;
    }
    if (held == 0)
        return std::nullopt;
    return sum / held;
}

uint32_t counter_state(const PdhCounter& pc, double avalue)
{
    // Later tests override earlier ones, and the minimum tests come last. With warnmax 50, critmax
    // 60 and warnmin 70, the value 65 first gets 2, then ends at 1.
    uint32_t state = 0;
    if (pc.warnmax > 0 && avalue >= pc.warnmax)
        state = 1;
    if (pc.critmax > 0 && avalue >= pc.critmax)
        state = 2;
    if (pc.warnmin > 0 && avalue <= pc.warnmin)
        state = 1;
    if (pc.critmin > 0 && avalue <= pc.critmin)
        state = 2;
    return state;
}

// slot must be below the length of every counter's sample array. Skipped counters keep whatever
// their slot held before.
void sample_counters(SList* counterlist, uint32_t slot)
{
    CounterSource& source = Counters::get();
    for (SList* node = counterlist; node != nullptr; node = slist_get_next(node)) {
        PdhCounter& pc = counter_of(node);
        if (pc.counter == nullptr || pc.sample == nullptr)
            continue;
        double value = 0;
        pc.sample[slot] = source.read_double(pc.counter, &value) ? value : kNoSample;
    }
}

} // namespace qxwin

extern "C" {

PdhCounter* pdhcounter_new(void)
{
    // Zeroed, so both strings and sample are null and every threshold is 0, which means not in
    // force.
    return static_cast<PdhCounter*>(std::calloc(1, sizeof(PdhCounter)));
}

void pdhcounter_free(PdhCounter* pc)
{
    if (pc == nullptr)
        return;
    std::free(pc->path);
    std::free(pc->objectname);
    std::free(pc->sample);
    std::free(pc);
}

int system_counters_add(void)
{
    for (const char* path : kProcessorPaths) {
        PdhCounter* pc = pdhcounter_new();
        // 12 is returned on any allocation or list failure. Counters added in earlier turns of the
        // loop stay in the list.
        if (pc == nullptr)
            return 12;
        pc->path = strdup(path);
        pc->objectname = strdup(qxwin::kSysCpu);
        pc->sample = static_cast<double*>(std::calloc(module_data.avgintervals, sizeof(double)));
        if (pc->path == nullptr || pc->objectname == nullptr || pc->sample == nullptr ||
            slist_item_add(&module_data.counterlist, pc) != 0) {
            pdhcounter_free(pc);
            return 12;
        }
    }
    return 0;
}

int initialize_pdh_query(void)
{
    qxwin::CounterSource& source = qxwin::Counters::get();
    ModuleInfo* mi = module_data.moduleinfo;
    if (!source.open_query(&module_data.pollquery, 1)) {
        module_data.pollquery = nullptr;
        vector_log_entry(mi, "Error opening PDH query.\n");
        // The query handle is reset to null so later code sees that no query is open.
        return 5;
    }
    uintptr_t userdata = 1;
    SList* node = module_data.counterlist;
    while (node != nullptr) {
        // next is read before this node may be removed, so the walk never steps from a removed
        // node.
        SList* next = slist_get_next(node);
        PdhCounter* pc = &counter_of(node);
        if (source.add_counter(module_data.pollquery, pc->path, userdata, &pc->counter)) {
            vector_log_entry(mi, "Added counter '%s'(objectname='%s')\n", pc->path,
                             pc->objectname != nullptr ? pc->objectname : "");
            // Counters that were added get user data 1, 2, 3 and so on, in list order. Removed
            // counters take no number.
            ++userdata;
        } else {
            vector_log_entry(mi, "Counter '%s' not available.\n", pc->path);
            slist_item_remove(&module_data.counterlist, pc);
            pdhcounter_free(pc);
        }
        node = next;
    }
    return 0;
}

int free_counter_list(void)
{
    for (SList* node = module_data.counterlist; node != nullptr; node = slist_get_next(node))
        pdhcounter_free(&counter_of(node));
    slist_free(&module_data.counterlist);
    return 0;
}

int counters_check_status(SList* counterlist)
{
    // An empty list reports nothing and returns 1.
    if (counterlist == nullptr)
        return 1;
    return qxwin::report_in_chain([counterlist](const qx::EventTarget& target) {
        for (SList* node = counterlist; node != nullptr; node = slist_get_next(node)) {
            PdhCounter& pc = counter_of(node);
            // Counters with a null objectname are only sampled. SYSCPU counters go into the CPU
            // report instead.
            if (pc.objectname == nullptr || is_syscpu(pc) || pc.sample == nullptr)
                continue;
            const std::optional<double> avalue = qxwin::counter_average(pc, module_data.avgintervals);
            // A counter whose every read of the period failed cannot be judged.
            const uint32_t state = avalue ? qxwin::counter_state(pc, *avalue) : 3;
            char text[256];
            const uint32_t length = format_counter_text(text, sizeof text, pc, avalue);
            // The previous state is passed in before lastrc is updated, so the emission can
            // compare the old state with the new one.
            qx::emit_result(target, qx::Emission::SampleAndChange, {state, pc.objectname, text, length}, pc.lastrc);
            pc.lastrc = state;
        }
        return 0;
    });
}

int system_counters_status(SList* counterlist)
{
    if (counterlist == nullptr)
        return 1;
    // A single event outside any chain. The state is always 0, and iowait and nice are always
    // reported as 0.00.
    EventData* event = nullptr;
    eventdata_new(&event);
    const CpuFigures f = cpu_figures(counterlist);
    char text[256];
    const uint32_t length = qxwin::format_text(
        text, sizeof text,
        "System CPU: %.2f%% user, %.2f%% system, %.2f%% idle, %.2f%% iowait, %.2f%% nice|syscpu=%.2f;%.2f;%.2f;%.2f;%.2f",
        f.user, f.system, f.idle, 0.0, 0.0, f.user, f.system, f.idle, 0.0, 0.0);
    qx::emit_result(qx::EventTarget::singly(event, module_data.moduleinfo), qx::Emission::SampleOnly,
                    {0, qxwin::kSysCpu, text, length}, 0);
    eventdata_free(&event);
    return 0;
}

} // extern "C"
