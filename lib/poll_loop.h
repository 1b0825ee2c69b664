// The poll thread every plug-in runs, with the stop signal that close gives
// before it joins the thread and frees the items, and the fixed-cadence loop
// of the plug-ins that check their items every N passes.
#ifndef QX_POLL_LOOP_H
#define QX_POLL_LOOP_H

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include "counter.h"
#include "emission.h"
#include "event_object.h"
#include "quorix/dorun.h"
#include "quorix/event.h"
#include "quorix/nmodule.h"
#include "quorix/quorix_portable.h"
#include "stop_signal.h"
#include "time_source.h"

namespace qx {

constexpr int kStartFailed = 5;

// The poll thread of a plug-in.  Its holder stops and joins it at the
// latest when the holder itself is destroyed (a host that ends with exit()
// without calling close), so the stop signal never disappears under a
// running thread.
class PollThread final : public StopSignal {
public:
    PollThread() = default;
    ~PollThread();
    PollThread(const PollThread&) = delete;
    PollThread& operator=(const PollThread&) = delete;

    // Creates the stop signal and starts routine; 0, or the creation's code
    // (16 while a thread of this holder runs).
    int start(pthread_t* tid, void* (*routine)(void*));
    // Gives the stop signal and waits for the thread to end.  Safe to call
    // twice and when the thread never started.
    void stop_and_join();
    // A poll wait of ms milliseconds through the time source; false once the
    // stop signal was given.
    bool wait(uint64_t ms);
    bool running() const { return running_; }
    // True once the stop signal was given: long operations of a pass end.
    bool requested() const override { return stopping_.load(std::memory_order_acquire); }
    // The system's identifier of the running thread.
    uint64_t system_id() const { return system_id_; }
    // Also sets wake when the stop signal is given, for a thread that waits
    // on an event of its own (set it before start).
    void also_wake(EventObject* wake) { also_wake_ = wake; }
    // The stop signal once start made it, else null.
    EventObject* stop_signal() const { return stop_ != nullptr && stop_->valid() ? stop_.get() : nullptr; }

private:
    static void* launch(void* self);

    std::unique_ptr<EventObject> stop_;
    std::unique_ptr<EventObject> started_;
    EventObject* also_wake_ = nullptr;
    void* (*routine_)(void*) = nullptr;
    pthread_t tid_{};
    bool running_ = false;
    std::atomic<bool> stopping_{false};
    uint64_t system_id_ = 0;
};

// Logs the start line with the system's thread id and returns 0, or logs
// the failure and returns 5.
int start_poll_thread(PollThread& thread, ModuleInfo* mi, pthread_t* tid, void* (*routine)(void*),
                      uint32_t pollinterval);

// Tells the agent that a poll pass runs for the lifetime of the scope.
class PassMark {
public:
    explicit PassMark(ModuleInfo* mi) : mi_(mi) { vector_pass_begin(mi_); }
    ~PassMark() { vector_pass_end(mi_); }
    PassMark(const PassMark&) = delete;
    PassMark& operator=(const PassMark&) = delete;

private:
    ModuleInfo* mi_;
};

struct Cadence {
    uint64_t start_delay_ms = 2000;
    uint64_t cycle_ms = 60000;
};

struct NoVisit {
    template <class Item>
    void operator()(Item&) const
    {
    }
};

struct NoAfterPass {
    void operator()() const {}
};

// The fixed-cadence loop: after the start delay, each pass adds 1 to every
// item's stepinterval; an item whose stepinterval reaches its checkinterval
// is due: the pass's event chain is opened at the first due item,
// check(item, chain, event) runs and stepinterval returns to 0.  After the
// pass the chain, if any, is closed, curinterval grows by one and after_pass
// runs.  visit runs for every item before it is counted.  Returns when the
// stop signal is given; a stop during a pass ends the pass after the item in
// progress.
template <class Item, class Check, class Visit = NoVisit, class AfterPass = NoAfterPass>
void run_fixed_cadence(PollThread& thread, ModuleInfo* mi, uint32_t& curinterval, SList* items, Check&& check,
                       Visit&& visit = {}, Cadence cadence = {}, AfterPass&& after_pass = {})
{
    if (!thread.wait(cadence.start_delay_ms))
        return;
    EventData* event = nullptr;
    eventdata_new(&event);
    eventdata_clear(event);
    counter_store(curinterval, 0);
    do {
        PassMark pass(mi);
        EventChain* chain = nullptr;
        for (SList* node = items; node != nullptr && !thread.requested(); node = slist_get_next(node)) {
            Item& item = *static_cast<Item*>(slist_get_data(node));
            visit(item);
            if (++item.stepinterval != item.checkinterval)
                continue;
            if (chain == nullptr)
                vector_eventchain_open(mi, &chain);
            check(item, chain, event);
            item.stepinterval = 0;
        }
        if (chain != nullptr)
            vector_eventchain_close(&chain);
        counter_increment(curinterval);
        after_pass();
    } while (thread.wait(cadence.cycle_ms));
    eventdata_free(&event);
}

// Init of a fixed-cadence plug-in: zero the record, name the module, set
// pollinterval 60, read "passive.conf" with parse (its result ignored: a
// missing file leaves no items) and start the poll thread.  A second init
// while the first instance runs is refused with 5 and a log line, and leaves
// the running instance untouched.
// The start of every init: 1 for a null mi; 5, logged, while the plug-in's
// poll thread runs (a second init leaves the running instance alone);
// else 0 with the record zeroed, mi stored in it and the module named.
template <class ModuleData>
int begin_init(ModuleData& md, const PollThread& thread, ModuleInfo* mi, const char* name)
{
    static_assert(std::is_trivially_copyable_v<ModuleData>);
    if (mi == nullptr)
        return 1;
    if (thread.running()) {
        vector_log_entry(mi, "Already running: a second init of %s is refused.\n", name);
        return kStartFailed;
    }
    std::memset(&md, 0, sizeof md);
    md.moduleinfo = mi;
    mi->name = name;
    set_default_log(mi);
    return 0;
}

template <class ModuleData>
int init_fixed_cadence(ModuleData& md, PollThread& thread, ModuleInfo* mi, const char* name,
                       int (*parse)(char* path), void* (*poll)(void*))
{
    if (int rc = begin_init(md, thread, mi, name); rc != 0)
        return rc;
    md.pollinterval = 60;
    char path[256];
    quorix_get_component_filepath(path, sizeof path, "etc", "passive.conf");
    parse(path);
    return start_poll_thread(thread, mi, &md.polltid, poll, md.pollinterval);
}

// Close of a plug-in: stop and join the poll thread, then free every item
// with free_item and release the list.
template <class Item>
int close_items(ModuleInfo* mi, PollThread& thread, SList*& items, void (*free_item)(Item*))
{
    if (mi == nullptr)
        return 1;
    thread.stop_and_join();
    for (SList* node = items; node != nullptr; node = slist_get_next(node))
        free_item(static_cast<Item*>(slist_get_data(node)));
    slist_free(&items);
    return 0;
}

} // namespace qx

#endif
