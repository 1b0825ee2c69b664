/*
 * Builds and parses the frames of the control protocol. Each frame has a header (a version byte, a
 * kind byte, two reserved zero bytes and a 32-bit payload length at offset 4, via get_u32/put_u32)
 * followed by the payload. read_control_frame is given the bytes received so far and answers
 * Malformed as soon as any byte contradicts a valid frame, a default ControlFrame while more bytes
 * are needed, or Complete with the frame's size. Call payloads are module, method and argument
 * split by NULs; reply payloads are a 32-bit outcome followed by the body.
 */
#include "control_frame.h"

#include "network_order.h"

namespace quorixd {

namespace {

using qxhost::get_u32;
using qxhost::put_u32;

bool known_kind(uint8_t kind)
{
    // A byte that matches none of the four kinds falls out of the switch and is unknown.
    switch (static_cast<ControlKind>(kind)) {
    case ControlKind::Call:
    case ControlKind::Reload:
    case ControlKind::Status:
    case ControlKind::Reply:
        return true;
    }
    return false;
}

ControlFrame malformed(std::string why)
{
    ControlFrame f;
    f.state = FrameState::Malformed;
    f.why = std::move(why);
    return f;
}

// The header's bytes seen so far contradict every valid frame.
std::string header_fault(const unsigned char* buf, size_t len)
{
    if (len > 0 && buf[0] != kControlVersion)
        return "protocol version " + std::to_string(buf[0]) + ", not " + std::to_string(kControlVersion);
    if (len > 1 && !known_kind(buf[1]))
        return "unknown request kind " + std::to_string(buf[1]);
    if ((len > 2 && buf[2] != 0) || (len > 3 && buf[3] != 0))
        return "reserved header bytes are not zero";
    return {};
}

} // namespace

ControlFrame read_control_frame(const unsigned char* buf, size_t len, size_t max_payload)
{
    if (std::string fault = header_fault(buf, len); !fault.empty())
        return malformed(std::move(fault));
    // A default frame tells the caller to read more.
    if (len < kControlHeaderSize)
        return {};
    const uint32_t length = get_u32(buf + 4);
    // The length is checked before the payload is awaited, so an oversized frame is refused on its
    // header alone.
    if (length > max_payload)
        return malformed("a payload of " + std::to_string(length) + " bytes, more than " +
                         std::to_string(max_payload));
    if (len - kControlHeaderSize < length)
        return {};
    ControlFrame f;
    f.state = FrameState::Complete;
    f.kind = static_cast<ControlKind>(buf[1]);
    // size is how many bytes the caller consumes; payload points into buf and stays valid only
    // while those bytes do.
    f.size = kControlHeaderSize + length;
    f.payload = std::string_view(reinterpret_cast<const char*>(buf) + kControlHeaderSize, length);
    return f;
}

std::string control_frame(ControlKind kind, std::string_view payload)
{
    // Starts as all NULs, so the reserved bytes 2 and 3 go out as zero.
    std::string frame(kControlHeaderSize, '\0');
    frame[0] = static_cast<char>(kControlVersion);
    frame[1] = static_cast<char>(kind);
    put_u32(reinterpret_cast<unsigned char*>(frame.data()) + 4, static_cast<uint32_t>(payload.size()));
    frame.append(payload);
    return frame;
}

bool parse_call(std::string_view payload, CallRequest& call, std::string& why)
{
    const size_t end_module = payload.find('\0');
    // For example "mod\0run\0x" gives module "mod", method "run" and argument "x"; "mod\0run\0"
    // gives an empty argument, which is allowed. Fewer than two NULs is refused.
    const size_t end_method = end_module == std::string_view::npos ? end_module : payload.find('\0', end_module + 1);
    if (end_method == std::string_view::npos) {
        why = "a call needs a module, a method and an argument";
        return false;
    }
    const std::string_view module = payload.substr(0, end_module);
    const std::string_view method = payload.substr(end_module + 1, end_method - end_module - 1);
    const std::string_view argument = payload.substr(end_method + 1);
    if (module.empty() || method.empty()) {
        why = "a call names no module or no method";
        return false;
    }
    if (method.size() > kMaxMethodName || argument.size() > kMaxArgument) {
        why = "a method name over " + std::to_string(kMaxMethodName) + " bytes or an argument over " +
              std::to_string(kMaxArgument) + " bytes";
        return false;
    }
    if (argument.find('\0') != std::string_view::npos) {
        why = "a NUL inside the argument";
        return false;
    }
    call = CallRequest{std::string(module), std::string(method), std::string(argument)};
    return true;
}

// The reverse of parse_call; it checks nothing, so a NUL inside the module or method shifts the
// fields for the reader.
std::string call_payload(const CallRequest& call)
{
    std::string payload = call.module;
    payload.push_back('\0');
    payload.append(call.method);
    payload.push_back('\0');
    payload.append(call.argument);
    return payload;
}

std::string reply_payload(uint32_t outcome, std::string_view body)
{
    std::string payload(4, '\0');
    put_u32(reinterpret_cast<unsigned char*>(payload.data()), outcome);
    payload.append(body);
    return payload;
}

// Fewer than 4 bytes is not a reply; the body is a view into payload, not a copy.
bool parse_reply(std::string_view payload, uint32_t& outcome, std::string_view& body)
{
    if (payload.size() < 4)
        return false;
    outcome = get_u32(reinterpret_cast<const unsigned char*>(payload.data()));
    body = payload.substr(4);
    return true;
}

} // namespace quorixd
