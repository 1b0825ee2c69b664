/*
 * Writes and parses the frames of acknowledged delivery, with every number in network byte order.
 * put_hello, put_sequence and put_ack write into a buffer the caller sizes and return the byte
 * count. read_frame picks a parser from the leading 32-bit magic. Each parser returns a default
 * Frame (Incomplete) while only a prefix is present, Malformed when the bytes cannot become a
 * frame, and otherwise the kind and size, so the caller can drop size bytes and read again. A
 * hello's identity and an event's view point into the caller's buffer, which must outlive the
 * Frame.
 */
#include "delivery_frame.h"

#include <cerrno>
#include <cstring>

#include "quorix/comm.h"

namespace qxhost {

namespace {

// Magic at offset 0, then the 64-bit sequence at offset 4: 12 bytes, matching kSequenceFrameSize
// and kAckFrameSize.
size_t put_numbered(unsigned char* out, uint32_t magic, uint64_t sequence)
{
    put_u32(out, magic);
    put_u64(out + 4, sequence);
    return 12;
}

// read_frame has already matched the magic, so only the length decides here; fewer than 12 bytes
// stays Incomplete.
Frame numbered(FrameKind kind, const unsigned char* buf, size_t len)
{
    Frame f;
    if (len < 12)
        return f;
    f.kind = kind;
    f.size = 12;
    f.sequence = get_u64(buf + 4);
    return f;
}

Frame hello(const unsigned char* buf, size_t len)
{
    Frame f;
    if (len < kHelloHeaderSize)
        return f;
    const uint32_t idlen = get_u32(buf + 8);
    // A zero or oversized length is refused before the identity arrives, so a bad header is never
    // waited on; a good length of 5 in 14 bytes needs 17 and stays Incomplete.
    if (idlen == 0 || idlen > COMM_IDENTITY_MAX) {
        f.kind = FrameKind::Malformed;
        return f;
    }
    if (len < kHelloHeaderSize + idlen)
        return f;
    f.kind = FrameKind::Hello;
    f.size = kHelloHeaderSize + idlen;
    f.flags = get_u32(buf + 4);
    f.identity = std::string_view(reinterpret_cast<const char*>(buf + kHelloHeaderSize), idlen);
    return f;
}

Frame event(const unsigned char* buf, size_t len)
{
    Frame f;
    const int rc = eventdata_view(buf, static_cast<uint32_t>(len), 1, &f.event);
    // EAGAIN from the view means more bytes are needed, so the frame stays Incomplete; any other
    // nonzero code is Malformed.
    if (rc == EAGAIN)
        return f;
    f.kind = rc == 0 ? FrameKind::Event : FrameKind::Malformed;
    f.size = f.event.size;
    return f;
}

} // namespace

size_t put_hello(unsigned char* out, std::string_view identity, uint32_t flags)
{
    put_u32(out, COMM_FRAME_HELLO);
    put_u32(out + 4, flags);
    // The length is not checked here; read_frame only accepts 1 to COMM_IDENTITY_MAX identity
    // bytes.
    put_u32(out + 8, static_cast<uint32_t>(identity.size()));
    std::memcpy(out + kHelloHeaderSize, identity.data(), identity.size());
    return kHelloHeaderSize + identity.size();
}

size_t put_sequence(unsigned char* out, uint64_t sequence)
{
    return put_numbered(out, COMM_FRAME_SEQUENCE, sequence);
}

size_t put_ack(unsigned char* out, uint64_t sequence)
{
    return put_numbered(out, COMM_FRAME_ACK, sequence);
}

Frame read_frame(const unsigned char* buf, size_t len)
{
    // Fewer than 4 bytes cannot show a magic yet.
    if (len < 4)
        return Frame{};
    switch (get_u32(buf)) {
    case QUORIX_EVENT_MAGIC:
        return event(buf, len);
    case COMM_FRAME_HELLO:
        return hello(buf, len);
    case COMM_FRAME_SEQUENCE:
        return numbered(FrameKind::Sequence, buf, len);
    case COMM_FRAME_ACK:
        return numbered(FrameKind::Ack, buf, len);
    // An unknown magic is Malformed at once rather than Incomplete, so the reader stops waiting.
    default:
        Frame f;
        f.kind = FrameKind::Malformed;
        return f;
    }
}

} // namespace qxhost
