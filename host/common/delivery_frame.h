// The frames of acknowledged delivery (see quorix/comm.h): building them
// for the sender and the sink, and reading them from a byte stream.
#ifndef QXHOST_DELIVERY_FRAME_H
#define QXHOST_DELIVERY_FRAME_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "network_order.h"
#include "quorix/event.h"

namespace qxhost {

constexpr size_t kAckFrameSize = 12;
constexpr size_t kSequenceFrameSize = 12;
constexpr size_t kHelloHeaderSize = 12;

// Each writes the frame at out (room for its size) and returns its size.
size_t put_hello(unsigned char* out, std::string_view identity, uint32_t flags);
size_t put_sequence(unsigned char* out, uint64_t sequence);
size_t put_ack(unsigned char* out, uint64_t sequence);

enum class FrameKind { Incomplete, Malformed, Event, Hello, Sequence, Ack };

struct Frame {
    FrameKind kind = FrameKind::Incomplete;
    size_t size = 0;           // bytes of the whole frame
    uint32_t flags = 0;        // hello
    std::string_view identity; // hello, into the buffer
    uint64_t sequence = 0;     // sequence, ack
    EventView event{};         // event, into the buffer
};

// The frame at the start of buf (len bytes): Incomplete when only a prefix
// of a valid frame is there, Malformed when it cannot be one.
Frame read_frame(const unsigned char* buf, size_t len);

} // namespace qxhost

#endif
