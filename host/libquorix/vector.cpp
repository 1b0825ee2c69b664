// The calls that reach the agent through the ModuleVector it placed in
// ModuleInfo: log lines, single events and event chains.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "eventdata_internal.h"
#include "quorix/nmodule.h"

// Holds exact-size copies of the events emitted into it, together with the module that opened it.
// The chain owns those copies until vector_eventchain_close releases them.
struct EventChain {
    ModuleInfo* mi;
    std::vector<EventData*> events;
};

namespace {

bool has_vector(const ModuleInfo* mi)
{
    return mi != nullptr && mi->vector != nullptr;
}

void release_all(EventChain* chain)
{
    for (EventData* ev : chain->events)
        qx_event_release(ev);
    delete chain;
}

} // namespace

extern "C" {

int vector_log_entry(ModuleInfo* mi, const char* format, ...)
{
    if (!has_vector(mi) || format == nullptr || mi->vector->log_entry == nullptr)
        return EINVAL;
    // Most lines fit this stack buffer. vsnprintf returns the full length needed, so a longer line
    // is formatted a second time into a string of that size. va_start is called again there
    // because the first pass consumed ap.
    char small[1024];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    if (n < 0)
        return EINVAL;
    if (static_cast<size_t>(n) < sizeof small) {
        mi->vector->log_entry(mi, small);
        return 0;
    }
    std::string line(static_cast<size_t>(n), '\0');
    va_start(ap, format);
    // The size + 1 lets vsnprintf write its NUL into the string's own terminator slot, leaving
    // line.size() equal to n.
    std::vsnprintf(line.data(), line.size() + 1, format, ap);
    va_end(ap);
    mi->vector->log_entry(mi, line.c_str());
    return 0;
}

int vector_emit_event(ModuleInfo* mi, EventData* event)
{
    if (!has_vector(mi) || event == nullptr || mi->vector->emit_event == nullptr)
        return EINVAL;
    return mi->vector->emit_event(mi, event);
}

int vector_pass_begin(ModuleInfo* mi)
{
    if (!has_vector(mi))
        return EINVAL;
    // pass_mark is optional: without it, both vector_pass_begin and vector_pass_end succeed and do
    // nothing.
    if (mi->vector->pass_mark != nullptr)
        mi->vector->pass_mark(mi, 1);
    return 0;
}

int vector_pass_end(ModuleInfo* mi)
{
    if (!has_vector(mi))
        return EINVAL;
    if (mi->vector->pass_mark != nullptr)
        mi->vector->pass_mark(mi, 0);
    return 0;
}

int vector_eventchain_open(ModuleInfo* mi, EventChain** chain)
{
    if (!has_vector(mi) || chain == nullptr)
        return EINVAL;
    *chain = new (std::nothrow) EventChain{mi, {}};
    return *chain != nullptr ? 0 : ENOMEM;
}

int vector_eventchain_emit_event(EventChain* chain, EventData* event)
{
    if (chain == nullptr || event == nullptr)
        return EINVAL;
    // The chain stores its own copy, so the caller may reuse or clear event right after this call.
    EventData* copy = qx_event_copy(event);
    if (copy == nullptr)
        return ENOMEM;
    try {
        chain->events.push_back(copy);
    } catch (const std::bad_alloc&) {
        // A copy that could not be stored in the chain is not owned by it, so it is released here.
        qx_event_release(copy);
        return ENOMEM;
    }
    return 0;
}

int vector_eventchain_close(EventChain** chain)
{
    if (chain == nullptr || *chain == nullptr)
        return EINVAL;
    EventChain* c = *chain;
    *chain = nullptr;
    int rc = 0;
    if (!c->events.empty() && c->mi->vector->emit_batch != nullptr)
        rc = c->mi->vector->emit_batch(c->mi, c->events.data(), static_cast<uint32_t>(c->events.size()));
    release_all(c);
    return rc;
}

} // extern "C"
