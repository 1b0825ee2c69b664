// The agent's control requests as its endpoint reads them from a client:
// frames, the payload of a call, and the reply a client reads back.
#include <cstdint>
#include <string>

#include "control_frame.h"

using namespace quorixd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Reading half the bytes as well as all of them puts the reader on a cut-off frame; for
    // example, 10 bytes give prefixes 5 and 10.
    for (size_t prefix : {size / 2, size}) {
        const ControlFrame f = read_control_frame(data, prefix, kMaxRequestPayload);
        if (f.state != FrameState::Complete)
            continue;
        // A complete frame must fit the bytes read, keep its payload within the request limit and
        // measure exactly header plus payload.
        if (f.size > prefix || f.payload.size() > kMaxRequestPayload || f.size != kControlHeaderSize + f.payload.size())
            __builtin_trap();
        CallRequest call;
        std::string why;
        if (f.kind == ControlKind::Call && parse_call(f.payload, call, why)) {
            if (call.module.empty() || call.method.empty() || call.method.size() > kMaxMethodName ||
                call.argument.size() > kMaxArgument)
                __builtin_trap();
            CallRequest again;
            // The payload rebuilt from a parsed call must parse back to the same module, method
            // and argument.
            if (!parse_call(call_payload(call), again, why) || again.module != call.module ||
                again.method != call.method || again.argument != call.argument)
                __builtin_trap();
        }
        uint32_t outcome = 0;
        std::string_view body;
        // A reply that parses must have a body exactly four bytes shorter than its payload.
        if (parse_reply(f.payload, outcome, body) && body.size() + 4 != f.payload.size())
            __builtin_trap();
    }
    return 0;
}
