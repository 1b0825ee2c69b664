// Event wire images as the event sink receives them.
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "quorix/event.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    for (int networkorder : {0, 1}) {
        size_t offset = 0;
        EventView v;
        // Back-to-back images, as they arrive on one connection.
        while (offset < size &&
               eventdata_view(data + offset, static_cast<uint32_t>(size - offset), networkorder, &v) == 0) {
            if (v.host != nullptr && std::strlen(v.host) >= QUORIX_EVENT_MAX_HOST)
                __builtin_trap();
            if (v.object != nullptr && std::strlen(v.object) >= QUORIX_EVENT_MAX_OBJECT)
                __builtin_trap();
            volatile char last = v.textlen != 0 ? v.text[v.textlen - 1] : 0;
            (void)last;
            offset += v.size;
        }
    }
    return 0;
}
