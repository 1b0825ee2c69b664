// Event records: each handle is the start of the event's wire image, preceded
// in memory by a small hidden prefix that tracks capacity, size and order.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "eventdata_internal.h"

namespace {

struct Wire {
    uint32_t magic;
    uint32_t flags;
    uint32_t rc;
    uint32_t hostlen;
    uint32_t objlen;
    uint32_t datalen;
};
static_assert(sizeof(Wire) == QUORIX_EVENT_HEADER_SIZE);

// Lays v's bytes out most significant first and reads them back in host order. On a little-endian
// host 0x01020304 comes back as 0x04030201, and on a big-endian host v comes back unchanged, so
// applying it twice always restores v.
uint32_t swap_to_network(uint32_t v)
{
    unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                          static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    uint32_t out;
    std::memcpy(&out, b, 4);
    return out;
}

// Reads one field from a buffer of any alignment: big-endian by shifts when networkorder is set,
// otherwise by memcpy in host order, so no aligned load is made.
uint32_t read_u32(const unsigned char* p, bool networkorder)
{
    if (networkorder)
        return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

Wire* wire(EventData* ev)
{
    return reinterpret_cast<Wire*>(ev);
}

unsigned char* bytes(EventData* ev)
{
    return reinterpret_cast<unsigned char*>(ev);
}

// The header may still be in network order after eventdata_to_networkorder, and fill reads hostlen
// from it. The prefix flag keeps a header that is already in host order from being swapped a
// second time.
void header_to_host_order(EventData* ev)
{
    qx_event_prefix* p = qx_event_prefix_of(ev);
    if (p->networkorder) {
        uint32_t* w = reinterpret_cast<uint32_t*>(ev);
        for (int i = 0; i < 6; ++i)
            w[i] = swap_to_network(w[i]); // the swap is its own inverse
        p->networkorder = 0;
    }
}

// Length of a name field: its bytes with the NUL, 0 when absent.
uint32_t name_length(const char* s, uint32_t max, bool* too_long)
{
    if (s == nullptr)
        return 0;
    // strnlen stops at max, so any string of max characters or more gives max + 1 and sets
    // too_long. For example, with max 64, "abc" gives 4 and a 70-character name gives 65.
    size_t n = strnlen(s, max) + 1;
    *too_long = n > max;
    return static_cast<uint32_t>(n);
}

// Whether p lies in ev's block, header and capacity included.
bool inside(EventData* ev, const void* p)
{
    // The addresses are compared as integers, so a pointer into an unrelated object is simply
    // outside. The bound is the block's capacity, not its used size, so bytes past the current
    // image still count as inside.
    const auto at = reinterpret_cast<uintptr_t>(p);
    const auto begin = reinterpret_cast<uintptr_t>(ev);
    return p != nullptr && at >= begin && at - begin < qx_event_prefix_of(ev)->capacity;
}

// Shared body of eventdata_set and eventdata_set_all. With with_host false, the record's current
// hostlen is kept and the host bytes already in place are left as they are. On a name or text that
// is too long, the record is cleared to an empty one before E2BIG is returned.
int fill(EventData* ev, bool with_host, const char* host, uint32_t flags, uint32_t rc,
         const char* object, const char* text, uint32_t length)
{
    if (ev == nullptr || (text == nullptr && length != 0))
        return EINVAL;
    header_to_host_order(ev);
    Wire* w = wire(ev);
    bool too_long = false;
    uint32_t hostlen = with_host ? name_length(host, QUORIX_EVENT_MAX_HOST, &too_long) : w->hostlen;
    uint32_t objlen = name_length(object, QUORIX_EVENT_MAX_OBJECT, &too_long);
    if (too_long || length > QUORIX_EVENT_MAX_TEXT) {
        eventdata_clear(ev);
        return E2BIG;
    }
    // Values taken from this very record are copied out first: writing an
    // earlier field that grew would overwrite a later one's source.
    std::string copied;
    // For example, with host 5 bytes, object 8 and text 20, copied holds 33 bytes, and host,
    // object and text are repointed to offsets 0, 5 and 13. When with_host is false, nothing is
    // copied for host, because its bytes are not rewritten.
    if (inside(ev, host) || inside(ev, object) || inside(ev, text)) {
        copied.reserve(hostlen + objlen + length);
        copied.append(with_host && hostlen != 0 ? host : "", with_host ? hostlen : 0);
        copied.append(objlen != 0 ? object : "", objlen);
        copied.append(length != 0 ? text : "", length);
        const char* at = copied.data();
        host = with_host ? at : host;
        object = at + (with_host ? hostlen : 0);
        text = object + objlen;
    }
    // The fields are laid end to end after the header with no padding: host, then object, then
    // text. out still advances past a kept host field, so object lands after the existing host
    // bytes.
    unsigned char* out = bytes(ev) + sizeof(Wire);
    if (with_host && hostlen != 0)
        std::memcpy(out, host, hostlen);
    out += hostlen;
    if (objlen != 0)
        std::memcpy(out, object, objlen);
    out += objlen;
    if (length != 0)
        std::memcpy(out, text, length);
    *w = Wire{QUORIX_EVENT_MAGIC, flags, rc, hostlen, objlen, length};
    // The used size is the header plus the three lengths. For example, 24 + 5 + 8 + 20 = 57, which
    // is what eventdata_sizeof and eventdata_get later report.
    qx_event_prefix_of(ev)->size = static_cast<uint32_t>(sizeof(Wire)) + hostlen + objlen + length;
    return 0;
}

} // namespace

// The prefix sits immediately before the handle, so stepping back one prefix finds it. This holds
// only for handles from eventdata_new or qx_event_copy. Constness is cast away so one accessor
// serves both const and non-const callers.
qx_event_prefix* qx_event_prefix_of(const EventData* ev)
{
    auto* base = reinterpret_cast<const unsigned char*>(ev) - sizeof(qx_event_prefix);
    return reinterpret_cast<qx_event_prefix*>(const_cast<unsigned char*>(base));
}

// Copies the prefix and only the used bytes, including the network-order flag. It then lowers
// capacity to that size, so inside() on the copy covers just the copied image.
EventData* qx_event_copy(const EventData* ev)
{
    const qx_event_prefix* p = qx_event_prefix_of(ev);
    auto* block = static_cast<unsigned char*>(std::malloc(sizeof(qx_event_prefix) + p->size));
    if (block == nullptr)
        return nullptr;
    std::memcpy(block, p, sizeof(qx_event_prefix) + p->size);
    reinterpret_cast<qx_event_prefix*>(block)->capacity = p->size;
    return reinterpret_cast<EventData*>(block + sizeof(qx_event_prefix));
}

// The block was allocated starting at the prefix, so that address, not the handle, is what goes to
// free.
void qx_event_release(EventData* ev)
{
    if (ev != nullptr)
        std::free(qx_event_prefix_of(ev));
}

extern "C" {

int eventdata_new(EventData** event)
{
    if (event == nullptr)
        return EINVAL;
    *event = nullptr;
    // Every record is allocated at the largest image size up front. fill writes into it without
    // ever growing the block.
    auto* block = static_cast<unsigned char*>(std::malloc(sizeof(qx_event_prefix) + QUORIX_EVENT_MAX_IMAGE));
    if (block == nullptr)
        return ENOMEM;
    reinterpret_cast<qx_event_prefix*>(block)->capacity = QUORIX_EVENT_MAX_IMAGE;
    *event = reinterpret_cast<EventData*>(block + sizeof(qx_event_prefix));
    // Clearing gives the new record a valid empty image: magic set, all lengths zero, in host
    // order.
    return eventdata_clear(*event);
}

int eventdata_clear(EventData* event)
{
    if (event == nullptr)
        return EINVAL;
    *wire(event) = Wire{QUORIX_EVENT_MAGIC, 0, 0, 0, 0, 0};
    qx_event_prefix* p = qx_event_prefix_of(event);
    p->size = sizeof(Wire);
    p->networkorder = 0;
    return 0;
}

int eventdata_free(EventData** event)
{
    if (event == nullptr)
        return EINVAL;
    // Release ignores a null handle, so freeing an already freed (nulled) handle returns 0 and
    // does nothing.
    qx_event_release(*event);
    *event = nullptr;
    return 0;
}

int eventdata_set(EventData* event, uint32_t flags, uint32_t rc, const char* object,
                  const char* text, uint32_t length)
{
    return fill(event, false, nullptr, flags, rc, object, text, length);
}

int eventdata_set_all(EventData* event, const char* hostname, uint32_t flags, uint32_t rc,
                      const char* object, const char* text, uint32_t length)
{
    return fill(event, true, hostname, flags, rc, object, text, length);
}

int eventdata_to_networkorder(EventData* event)
{
    if (event == nullptr)
        return EINVAL;
    qx_event_prefix* p = qx_event_prefix_of(event);
    // Only the six header words are swapped; the name and text bytes are byte strings and stay as
    // they are. The flag makes a repeated call a no-op.
    if (!p->networkorder) {
        uint32_t* w = reinterpret_cast<uint32_t*>(event);
        for (int i = 0; i < 6; ++i)
            w[i] = swap_to_network(w[i]);
        p->networkorder = 1;
    }
    return 0;
}

int eventdata_sizeof(EventData* event, uint32_t* size)
{
    if (event == nullptr || size == nullptr)
        return EINVAL;
    *size = qx_event_prefix_of(event)->size;
    return 0;
}

int eventdata_get(const EventData* event, EventView* view)
{
    if (event == nullptr)
        return EINVAL;
    const qx_event_prefix* p = qx_event_prefix_of(event);
    // Passing the record's own order flag lets a record already swapped to network order still be
    // read correctly.
    return eventdata_view(event, p->size, p->networkorder, view);
}

// Parses an image from any buffer. It returns EAGAIN when len falls short of what the header
// announces, and EBADMSG when the magic, a length bound or a name's NUL placement is wrong. For
// example, len 10 with a good magic gives EAGAIN.
int eventdata_view(const void* buf, uint32_t len, int networkorder, EventView* view)
{
    if (buf == nullptr || view == nullptr)
        return EINVAL;
    const auto* b = static_cast<const unsigned char*>(buf);
    if (len < sizeof(Wire))
        return len >= 4 && read_u32(b, networkorder) != QUORIX_EVENT_MAGIC ? EBADMSG : EAGAIN;
    uint32_t f[6];
    for (int i = 0; i < 6; ++i)
        f[i] = read_u32(b + 4 * i, networkorder);
    const uint32_t hostlen = f[3], objlen = f[4], datalen = f[5];
    // Each length is bounded before the sum is taken, which keeps size from wrapping in 32 bits.
    if (f[0] != QUORIX_EVENT_MAGIC || hostlen > QUORIX_EVENT_MAX_HOST || objlen > QUORIX_EVENT_MAX_OBJECT ||
        datalen > QUORIX_EVENT_MAX_TEXT)
        return EBADMSG;
    const uint32_t size = static_cast<uint32_t>(sizeof(Wire)) + hostlen + objlen + datalen;
    if (len < size)
        return EAGAIN;
    const char* host = reinterpret_cast<const char*>(b + sizeof(Wire));
    const char* object = host + hostlen;
    // A name field holds exactly one NUL, its last byte.
    if ((hostlen != 0 && std::memchr(host, '\0', hostlen) != host + hostlen - 1) ||
        (objlen != 0 && std::memchr(object, '\0', objlen) != object + objlen - 1))
        return EBADMSG;
    *view = EventView{f[1], f[2], hostlen != 0 ? host : nullptr, objlen != 0 ? object : nullptr,
                      object + objlen, datalen, size};
    return 0;
}

} // extern "C"
