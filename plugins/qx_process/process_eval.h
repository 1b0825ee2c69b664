// One poll cycle of the process plug-in: every process of a snapshot judged
// against its rule, every rule concluded into at most one event.
#ifndef QX_PROCESS_EVAL_H
#define QX_PROCESS_EVAL_H

#include <cstdint>
#include <span>

#include "emission.h"
#include "procenum.h"
#include "qx_process.h"

namespace qxproc {

struct Snapshot {
    ProcessInfo* records;
    uint32_t count;
};

struct CycleContext {
    ModuleInfo* mi;
    SList* rules;
    uint32_t tickssec;  // units per second of pi_utime and pi_stime
    uint32_t intervals; // poll intervals since the previous snapshot (1 unless snapshots failed)
    ProcessTable& table;
};

// Judges current against previous (carrying each process's ProcessStat
// over) and concludes every rule, sending its event into out when its state
// changed.  laststates holds one slot per rule, as scratch.
void evaluate_cycle(const CycleContext& ctx, const Snapshot& current, const Snapshot& previous,
                    std::span<int32_t> laststates, const qx::EventTarget& out);

} // namespace qxproc

#endif
