// The agent's control protocol: one request and one reply per connection,
// each a frame of an 8-byte header (version, kind, two zero bytes, the
// payload's length in network order) and the payload.
//
//   call    payload: module NUL method NUL argument (no NUL after it)
//   reload  no payload
//   status  no payload
//   reply   payload: the outcome as a 32-bit number in network order, then
//           the reply's bytes (a method's reply, the status document or a
//           message)
#ifndef QUORIXD_CONTROL_FRAME_H
#define QUORIXD_CONTROL_FRAME_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorixd {

constexpr uint8_t kControlVersion = 1;
constexpr size_t kControlHeaderSize = 8;
constexpr size_t kMaxRequestPayload = 8192;     // a module path, a method and its argument
constexpr size_t kMaxReplyPayload = 16u << 20;  // a process table of many thousands of lines

enum class ControlKind : uint8_t { Call = 1, Reload = 2, Status = 3, Reply = 0x80 };

// The outcome of a reply beside a method's own codes (which are below 256).
constexpr uint32_t kControlRefused = 0x10000;      // the peer may not use the endpoint
constexpr uint32_t kControlNoModule = 0x10001;     // no running module of that name
constexpr uint32_t kControlBadRequest = 0x10002;   // a request the agent could not read
constexpr uint32_t kControlFailed = 0x10003;       // reload: the configuration was not taken

enum class FrameState { Incomplete, Malformed, Complete };

struct ControlFrame {
    FrameState state = FrameState::Incomplete;
    ControlKind kind = ControlKind::Call;
    size_t size = 0;           // header and payload, when Complete
    std::string_view payload;  // into the buffer, when Complete
    std::string why;           // when Malformed
};

// The frame at the start of buf: Incomplete while only a prefix of a valid
// frame is there, Malformed when it cannot be one (another version, an
// unknown kind, nonzero reserved bytes, a payload over max_payload).
ControlFrame read_control_frame(const unsigned char* buf, size_t len, size_t max_payload);

std::string control_frame(ControlKind kind, std::string_view payload);

struct CallRequest {
    std::string module, method, argument;
};

constexpr size_t kMaxMethodName = 31;  // the method header's command field
constexpr size_t kMaxArgument = 127;   // and its argument field

// The payload of a call; false with why when it is not one (a part
// missing, empty or too long, a NUL inside the argument).
bool parse_call(std::string_view payload, CallRequest& call, std::string& why);
std::string call_payload(const CallRequest& call);

std::string reply_payload(uint32_t outcome, std::string_view body);
// false when the payload is shorter than its outcome.
bool parse_reply(std::string_view payload, uint32_t& outcome, std::string_view& body);

} // namespace quorixd

#endif
