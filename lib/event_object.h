// A portable event object with manual- or auto-reset semantics, as the
// plug-ins use for stop signals and wake-ups.
#ifndef QX_EVENT_OBJECT_H
#define QX_EVENT_OBJECT_H

#include <cstdint>

namespace qx {

class EventObject {
public:
    // manual_reset: a set event stays set until reset; otherwise one
    // successful wait consumes it.
    explicit EventObject(bool manual_reset);
    ~EventObject();
    EventObject(const EventObject&) = delete;
    EventObject& operator=(const EventObject&) = delete;

    bool valid() const;
    void set();
    void reset();
    // Waits at most ms milliseconds; true when the event was (or became) set.
    bool wait_ms(uint64_t ms);

private:
    struct Impl;
    Impl* impl_;
};

} // namespace qx

#endif
