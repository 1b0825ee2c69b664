// The poll thread's wake-up trigger: a manual-reset event object private to
// the plug-in (another plug-in's event of the same purpose cannot wake it),
// waited on through the time source.
#include <new>

#include "event_object.h"
#include "qx_process.h"
#include "time_source.h"

namespace {

qx::EventObject& event_of(Trigger* t)
{
    return *static_cast<qx::EventObject*>(t->handle);
}

} // namespace

extern "C" {

int trigger_new(Trigger** tp)
{
    if (tp == nullptr)
        return 22;
    *tp = nullptr;
    auto* t = new (std::nothrow) Trigger{};
    if (t == nullptr)
        return 12;
    auto* event = new (std::nothrow) qx::EventObject(true);
    if (event == nullptr || !event->valid()) {
        delete event;
        delete t;
        return 12;
    }
    t->handle = event;
    *tp = t;
    return 0;
}

int trigger_sleep(Trigger* t, int sleepseconds)
{
    if (t == nullptr)
        return 22;
    const uint64_t ms = sleepseconds > 0 ? static_cast<uint64_t>(sleepseconds) * 1000 : 0;
    return qx::time_source().wait(event_of(t), ms) ? 1 : 0;
}

int trigger_activate(Trigger* t)
{
    if (t == nullptr)
        return 22;
    event_of(t).set();
    qx::time_source().wake();
    return 0;
}

int trigger_free(Trigger** tp)
{
    if (tp == nullptr || *tp == nullptr)
        return 22;
    delete static_cast<qx::EventObject*>((*tp)->handle);
    delete *tp;
    *tp = nullptr;
    return 0;
}

} // extern "C"
