// The communications library: transport modules loaded by name.
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "delivery_frame.h"
#include "module_loader.h"
#include "quorix/comm.h"

// Holds the library handle, the operation table it exported, and the state its init returned.
// comm_plugin_unload releases the state before it closes the library, because the table's
// functions come from that library.
struct CommModule {
    void* library;
    const CommTransport* transport;
    void* state;
};

// One connection made through a module's transport. It keeps its own copy of the transport
// pointer, so the channel calls never need the module.
struct CommChannel {
    const CommTransport* transport = nullptr;
    void* channel = nullptr;
    // Acknowledged delivery: the sequence the sink expects next (0: not
    // yet said), the highest acknowledged, and a partly read ack frame.
    uint64_t next_sequence = 0;
    uint64_t acknowledged = 0;
    unsigned char ack[qxhost::kAckFrameSize] = {};
    // Counts the bytes of ack that are already read. comm_ack_poll parses only once the buffer is
    // full, so an acknowledgement split over several reads is kept between calls.
    size_t ack_filled = 0;
    std::vector<unsigned char> frame; // a sequence frame with its image
};

namespace {

// Why this thread's last load failed.
thread_local std::string load_error;

// Accepts the exported table only when its version equals COMM_TRANSPORT_VERSION. A missing
// symbol, a null table or another version all give null, which comm_plugin_load reports as
// COMM_ERR_MODULE.
const CommTransport* transport_of(void* library)
{
    auto get = reinterpret_cast<comm_transport_fn>(qxhost::library_symbol(library, "comm_transport"));
    const CommTransport* t = get != nullptr ? get() : nullptr;
    return t != nullptr && t->version == COMM_TRANSPORT_VERSION ? t : nullptr;
}

} // namespace

extern "C" {

int comm_plugin_load(CommModule** cm, const char* name, Attribute* attribs)
{
    if (cm == nullptr || name == nullptr)
        return COMM_ERR_ARGUMENT;
    *cm = nullptr;
    // Cleared first so that comm_load_error describes only this call; a successful load leaves it
    // empty.
    load_error.clear();
    std::string error;
    const std::string path = qxhost::find_module(name, error);
    void* library = path.empty() ? nullptr : qxhost::library_open(path, error);
    const CommTransport* transport = library != nullptr ? transport_of(library) : nullptr;
    if (transport == nullptr) {
        // The fallback text applies when the lookup and the open said nothing, so the library
        // opened but exported no table of this version.
        load_error = std::string("cannot load the transport ") + name + ": " +
                     (error.empty() ? "it is not a transport of this version" : error);
        if (library != nullptr)
            qxhost::library_close(library);
        return COMM_ERR_MODULE;
    }
    void* state = nullptr;
    if (int rc = transport->init(attribs, &state); rc != 0) {
        // The library stays loaded: its init may have set up process-wide
        // state (the TLS library's) whose exit handlers live in it, and a
        // process that unloaded it hung at its exit.
        load_error = transport->last_error();
        return rc;
    }
    *cm = new (std::nothrow) CommModule{library, transport, state};
    // If allocation fails after a successful init, both the init and the load are undone before
    // returning.
    if (*cm == nullptr) {
        transport->release(state);
        qxhost::library_close(library);
        return COMM_ERR_MEMORY;
    }
    return 0;
}

int comm_connect(CommModule* cm, CommChannel** cc, const char* host, int port)
{
    if (cm == nullptr || cc == nullptr || host == nullptr)
        return COMM_ERR_ARGUMENT;
    *cc = nullptr;
    void* channel = nullptr;
    // On failure nothing has been allocated here, and *cc stays null.
    if (int rc = cm->transport->connect(cm->state, host, port, &channel); rc != 0)
        return rc;
    auto* c = new (std::nothrow) CommChannel;
    // Without the wrapper nobody could close the transport's channel, so it is closed here.
    if (c == nullptr) {
        cm->transport->close(channel);
        return COMM_ERR_MEMORY;
    }
    c->transport = cm->transport;
    c->channel = channel;
    *cc = c;
    return 0;
}

int comm_write(CommChannel* cc, const void* data, uint32_t* size)
{
    if (cc == nullptr || data == nullptr || size == nullptr)
        return COMM_ERR_ARGUMENT;
    // The transport writes every byte or fails, so there is no partial count. *size is left as
    // given on success and set to 0 on any failure.
    int rc = cc->transport->write(cc->channel, data, *size);
    if (rc != 0)
        *size = 0;
    return rc;
}

int comm_close(CommChannel** cc, int)
{
    if (cc == nullptr || *cc == nullptr)
        return COMM_ERR_ARGUMENT;
    (*cc)->transport->close((*cc)->channel);
    delete *cc;
    *cc = nullptr;
    return 0;
}

int comm_cancel(CommModule* cm)
{
    if (cm == nullptr)
        return COMM_ERR_ARGUMENT;
    // The cancel acts on the module state, which all of the module's channels share.
    cm->transport->cancel(cm->state);
    return 0;
}

int comm_ack_begin(CommChannel* cc, const char* identity, uint32_t flags)
{
    const size_t idlen = identity != nullptr ? std::strlen(identity) : 0;
    // A null identity counts as length 0 and is rejected with the empty one. A 256-byte identity
    // exceeds COMM_IDENTITY_MAX and fails before anything is written.
    if (cc == nullptr || idlen == 0 || idlen > COMM_IDENTITY_MAX)
        return COMM_ERR_ARGUMENT;
    // Sized for the header plus the longest allowed identity, so put_hello cannot overrun it once
    // the length check has passed.
    unsigned char hello[qxhost::kHelloHeaderSize + COMM_IDENTITY_MAX];
    const size_t size = qxhost::put_hello(hello, identity, flags);
    return cc->transport->write(cc->channel, hello, static_cast<uint32_t>(size));
}

// An image whose sequence is not the one the sink expects goes out behind
// a sequence frame, in the same write.
int comm_ack_write(CommChannel* cc, uint64_t sequence, const void* image, uint32_t size)
{
    if (cc == nullptr || image == nullptr || sequence == 0)
        return COMM_ERR_ARGUMENT;
    int rc = 0;
    // next_sequence starts at 0 and sequence 0 is refused, so the first image always takes the
    // framed path. For example, writing 7 then 8 sends a sequence frame before 7, and 8 goes out
    // bare.
    if (sequence == cc->next_sequence) {
        rc = cc->transport->write(cc->channel, image, size);
    } else {
        // The sequence frame and the image are built in one reused buffer so that the transport
        // sends them in a single write.
        cc->frame.resize(qxhost::kSequenceFrameSize + size);
        qxhost::put_sequence(cc->frame.data(), sequence);
        std::memcpy(cc->frame.data() + qxhost::kSequenceFrameSize, image, size);
        rc = cc->transport->write(cc->channel, cc->frame.data(), static_cast<uint32_t>(cc->frame.size()));
    }
    // A failed write resets next_sequence to 0. The next image, whatever its number, then goes out
    // behind a sequence frame again.
    cc->next_sequence = rc == 0 ? sequence + 1 : 0;
    return rc;
}

int comm_ack_poll(CommChannel* cc, uint64_t* acknowledged, int timeout_ms)
{
    if (cc == nullptr || acknowledged == nullptr)
        return COMM_ERR_ARGUMENT;
    // Only the first read waits timeout_ms. Later reads pass 0 and take only what is already
    // there, so one call drains queued acknowledgements without waiting again.
    for (int wait = timeout_ms;; wait = 0) { // after the first bytes, only what is there
        uint32_t got = 0;
        const uint32_t room = static_cast<uint32_t>(sizeof cc->ack - cc->ack_filled);
        if (int rc = cc->transport->read(cc->channel, cc->ack + cc->ack_filled, room, &got, wait); rc != 0)
            return rc;
        // No bytes within the wait ends the loop, and the call reports what has been acknowledged
        // so far.
        if (got == 0)
            break;
        cc->ack_filled += got;
        if (cc->ack_filled < sizeof cc->ack)
            continue;
        const qxhost::Frame f = qxhost::read_frame(cc->ack, cc->ack_filled);
        // next_sequence is one above the last sequence written, so a valid ack lies below it.
        // After writing 5 (next 6), an ack of 6 fails, and after a failed write (next 0) every ack
        // fails.
        if (f.kind != qxhost::FrameKind::Ack || f.sequence >= cc->next_sequence)
            return COMM_ERR_READ; // not an acknowledgement, or of more than was written
        // Acknowledgements are cumulative, so a lower one than already seen never lowers
        // acknowledged.
        if (f.sequence > cc->acknowledged)
            cc->acknowledged = f.sequence;
        cc->ack_filled = 0;
    }
    *acknowledged = cc->acknowledged;
    return 0;
}

const char* comm_load_error(void)
{
    // The error is thread-local, so each thread sees only its own last load failure.
    return load_error.c_str();
}

const char* comm_last_error(CommModule* cm)
{
    // A null module gives an empty string rather than an error code.
    return cm != nullptr ? cm->transport->last_error() : "";
}

int comm_plugin_unload(CommModule** cm)
{
    if (cm == nullptr || *cm == nullptr)
        return COMM_ERR_ARGUMENT;
    (*cm)->transport->release((*cm)->state);
    qxhost::library_close((*cm)->library);
    delete *cm;
    *cm = nullptr;
    return 0;
}

} // extern "C"
