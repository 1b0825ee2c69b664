// Emission patterns.
#include "emission.h"

#include <atomic>
#include <cstring>

namespace qx {

namespace {

// Starts null and holds the module last given to set_default_log; the release store and acquire
// load make a log set in init visible to threads that emit later.
std::atomic<ModuleInfo*> default_log{nullptr};

// A target's own log wins; only a target with a null log falls back to the default, which may
// itself still be null.
ModuleInfo* log_of(const EventTarget& target)
{
    return target.log != nullptr ? target.log : default_log.load(std::memory_order_acquire);
}

bool emit_once(const EventTarget& target, const CheckResult& r, uint32_t flags)
{
    // The record is cleared first so that no field of the previously sent event survives into this
    // one.
    eventdata_clear(target.event);
    if (const int rc = eventdata_set(target.event, flags, r.state, r.object, r.text, r.length); rc != 0) {
        // A blank event would pass for a routine one: the result is told
        // in the log instead.
        const size_t objlen = r.object != nullptr ? std::strlen(r.object) : 0;
        vector_log_entry(log_of(target),
                         "An event (state %lu) of object '%.64s%s' (%lu bytes) with a text of %lu bytes cannot be "
                         "built (rc=%d); it is not sent\n",
                         static_cast<unsigned long>(r.state), r.object != nullptr ? r.object : "(null)",
                         objlen > 64 ? "..." : "", static_cast<unsigned long>(objlen),
                         static_cast<unsigned long>(r.length), rc);
        return false;
    }
    // A non-null single module takes precedence, so chain is not consulted for singly-built
    // targets.
    if (target.single != nullptr)
        vector_emit_event(target.single, target.event);
    else
        vector_eventchain_emit_event(target.chain, target.event);
    return true;
}

} // namespace

void set_default_log(ModuleInfo* mi)
{
    default_log.store(mi, std::memory_order_release);
}

bool emit_result(const EventTarget& target, Emission pattern, const CheckResult& result, uint32_t laststate,
                 uint32_t flags)
{
    // Example: laststate 0 and state 2 give changed, so SampleAndChange sends flags 0 then flags
    // 1; state 2 again sends only flags 0.
    const bool changed = result.state != laststate;
    switch (pattern) {
    case Emission::SampleAndChange:
        // When the sample cannot be built, the notify event is not attempted and false is
        // returned.
        if (!emit_once(target, result, kFlagSample))
            return false;
        return !changed || emit_once(target, result, kFlagNotify);
    case Emission::SampleOnly:
        return emit_once(target, result, kFlagSample);
    case Emission::ChangeOnly:
        return !changed || emit_once(target, result, kFlagNotify);
    case Emission::NonNormalOnly:
        // laststate plays no part here: state 0 sends nothing and returns true, every other state
        // notifies on every check.
        return result.state == 0 || emit_once(target, result, kFlagNotify);
    case Emission::Occurrence:
        return emit_once(target, result, flags);
    }
    // Reached only for a value outside the enumerators: nothing is sent and true is returned.
    return true;
}

} // namespace qx
