// The frames of acknowledged delivery as the sink and the senders read them
// from a connection: hellos, sequence frames, event images, acknowledgements.
#include <cstdint>

#include "delivery_frame.h"
#include "quorix/comm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    size_t offset = 0;
    for (;;) {
        const qxhost::Frame f = qxhost::read_frame(data + offset, size - offset);
        if (f.kind == qxhost::FrameKind::Incomplete || f.kind == qxhost::FrameKind::Malformed)
            break;
        if (f.size == 0 || f.size > size - offset)
            __builtin_trap();
        if (f.kind == qxhost::FrameKind::Hello && (f.identity.empty() || f.identity.size() > COMM_IDENTITY_MAX))
            __builtin_trap();
        offset += f.size;
    }
    return 0;
}
