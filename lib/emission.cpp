// Emission patterns.
#include "emission.h"

namespace qx {

namespace {

void emit_once(const EventTarget& target, const CheckResult& r, uint32_t flags)
{
    eventdata_clear(target.event);
    eventdata_set(target.event, flags, r.state, r.object, r.text, r.length);
    if (target.single != nullptr)
        vector_emit_event(target.single, target.event);
    else
        vector_eventchain_emit_event(target.chain, target.event);
}

} // namespace

void emit_result(const EventTarget& target, Emission pattern, const CheckResult& result, uint32_t laststate,
                 uint32_t flags)
{
    const bool changed = result.state != laststate;
    switch (pattern) {
    case Emission::SampleAndChange:
        emit_once(target, result, kFlagSample);
        if (changed)
            emit_once(target, result, kFlagNotify);
        break;
    case Emission::SampleOnly:
        emit_once(target, result, kFlagSample);
        break;
    case Emission::ChangeOnly:
        if (changed)
            emit_once(target, result, kFlagNotify);
        break;
    case Emission::NonNormalOnly:
        if (result.state != 0)
            emit_once(target, result, kFlagNotify);
        break;
    case Emission::Occurrence:
        emit_once(target, result, flags);
        break;
    }
}

} // namespace qx
