// Arbitrary bytes as an event log read buffer through the record walk:
// lengths that lie, strings without terminators and offsets past the end
// must never make it read outside the buffer.  Every event it emits must
// carry a text of at most 255 characters.
#include <cstdint>
#include <cstdlib>

#include "eventlog_records.h"
#include "qx_eventlog.h"

namespace {

void ignore_log(ModuleInfo*, const char*) {}

int check_event(ModuleInfo*, const EventData* event)
{
    EventView v;
    if (eventdata_get(event, &v) != 0 || v.textlen > 255)
        std::abort();
    return 0;
}

int compare_ids(const void* a, const void* b)
{
    return integer_compare(static_cast<const int*>(a), static_cast<const int*>(b));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static ModuleVector vector{nullptr, ignore_log, check_event, nullptr, nullptr};
    static ModuleInfo info{nullptr, nullptr, &vector, nullptr};
    static char name[] = "System";
    static WEventLog wel = [] {
        WEventLog w{};
        w.sourcelog = name;
        avltree_new(&w.ignoreidtree, compare_ids, avlvalue_free);
        auto* ignored = static_cast<int*>(std::malloc(sizeof(int)));
        *ignored = 4624;
        avltree_insert(w.ignoreidtree, ignored);
        avltree_new(
            &w.ignoresrctree, [](const void*, const void*) { return 1; }, nullptr);
        eventdata_new(&w.qxevent);
        return w;
    }();
    module_data.moduleinfo = &info;
    qxevl::walk_records(wel, reinterpret_cast<const char*>(data), static_cast<uint32_t>(size));
    return 0;
}
