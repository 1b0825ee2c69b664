// The plug-in's pure decisions and the steps the poll thread takes between
// the exported operations.
#ifndef QX_WINDOWS_CHECKS_H
#define QX_WINDOWS_CHECKS_H

#include <cstddef>
#include <cstdint>
#include <optional>

#include "emission.h"
#include "qx_windows.h"
#include "stop_signal.h"

namespace qxwin {

constexpr uint32_t kAvgIntervals = 5;
constexpr const char* kSysCpu = "SYSCPU";

// The mean of the counter's slots that hold a sample; none when no slot does.
std::optional<double> counter_average(const PdhCounter& pc, uint32_t slots);
// The state of an averaged value against the counter's thresholds (a
// threshold of 0 or less is not in force).
uint32_t counter_state(const PdhCounter& pc, double avalue);
// Reads every counter that has a handle into slot.  A read that fails
// leaves the slot marked as holding no sample.
void sample_counters(SList* counterlist, uint32_t slot);

// The state of a disk at percentused (levels of 0 apply).
uint32_t disk_state(const DiskData& disk, double percentused);

// snprintf into text[size]: the length of what was kept, without the NUL.
uint32_t format_text(char* text, size_t size, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

// Runs report(target) with a new event record and an event chain opened for
// it, then frees the record and closes the chain (which sends the batch).
// The code of a failed chain open, else report's result.
template <class Report>
int report_in_chain(Report&& report)
{
    EventChain* chain = nullptr;
    if (int rc = vector_eventchain_open(module_data.moduleinfo, &chain); rc != 0)
        return rc;
    EventData* event = nullptr;
    eventdata_new(&event);
    const int rc = report(qx::EventTarget::into_chain(event, chain));
    eventdata_free(&event);
    vector_eventchain_close(&chain);
    return rc;
}

// The poll thread's stop signal: what ends a wait on the service manager.
const qx::StopSignal* stop_signal();

// Frees a service record and its strings.
void service_free(ServiceData* sd);

// Builds the disk, counter and service lists as init does: every fixed disk,
// the processor counters, then the file at "etc/passive.conf".
void build_lists();
// Frees the three lists.
void free_lists();

} // namespace qxwin

#endif
