// What the event records and the chains share inside the host library.
#ifndef QUORIX_EVENTDATA_INTERNAL_H
#define QUORIX_EVENTDATA_INTERNAL_H

#include <cstdint>

#include "quorix/event.h"

// Lies just before every image; 16 bytes keep the image aligned.
struct qx_event_prefix {
    uint32_t capacity;
    uint32_t size;
    uint32_t networkorder;
    uint32_t reserved;
};

qx_event_prefix* qx_event_prefix_of(const EventData* ev);
// An exact-size copy of a record (for chains); null when out of memory.
EventData* qx_event_copy(const EventData* ev);
void qx_event_release(EventData* ev);

#endif
