// The ways a check's result becomes events.
#ifndef QX_EMISSION_H
#define QX_EMISSION_H

#include <cstdint>

#include "quorix/event.h"
#include "quorix/nmodule.h"

namespace qx {

enum class Emission {
    SampleAndChange, // flags 0 every check; again with flags 1 when the state changed
    SampleOnly,      // flags 0 every check
    ChangeOnly,      // flags 1 when the state changed
    NonNormalOnly,   // flags 1 whenever the state is not 0
    Occurrence,      // once, with the occurrence's own flags
};

constexpr uint32_t kFlagSample = 0;
constexpr uint32_t kFlagNotify = 1;

// Where events go: into an event chain, or singly to the agent.  The record
// is the caller's reusable event record.
// An event whose record cannot be built (an object name or text longer than
// the record carries) is not sent: it is logged through the target's log, or
// else the plug-in's own (set_default_log).
struct EventTarget {
    EventData* event;
    EventChain* chain;
    ModuleInfo* single; // non-null: send singly with vector_emit_event
    ModuleInfo* log;    // where an event that cannot be built is logged (may be null)

    static EventTarget into_chain(EventData* event, EventChain* chain, ModuleInfo* mi = nullptr)
    {
        return {event, chain, nullptr, mi};
    }
    static EventTarget singly(EventData* event, ModuleInfo* mi) { return {event, nullptr, mi, mi}; }
};

struct CheckResult {
    uint32_t state;
    const char* object; // may be null
    const char* text;
    uint32_t length; // bytes of text to send
};

// The module whose log takes the refusal of an event whose target names no
// log: every plug-in's init sets it (each plug-in has its own).
void set_default_log(ModuleInfo* mi);

// Sends result as pattern says.  laststate is the state sent with the
// previous check; flags is used by Occurrence only.  False when an event
// was due and could not be built (logged, not sent).
bool emit_result(const EventTarget& target, Emission pattern, const CheckResult& result, uint32_t laststate,
                 uint32_t flags = kFlagNotify);

} // namespace qx

#endif
