/*
 * Serves the agent's control endpoint on a thread of its own, and also holds the client call that
 * sends a request to that endpoint. start opens the listener and creates the thread. The thread's
 * loop accepts one client at a time, checks the peer, reads one request frame within kRequestMs,
 * passes it to the handler and writes one reply frame before hanging up. stop sets stopping_,
 * wakes the listener, joins the thread and only then closes the listener. control_request is the
 * client side: it writes one frame, then reads until a whole reply frame arrives or its deadline
 * passes.
 */
#include "control_server.h"

#include <chrono>

namespace quorixd {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kAcceptSliceMs = 1000;   // between looks at stop
constexpr int kRequestMs = 2000;       // for a client to send its whole request
constexpr int kReplyMs = 5000;         // for a client to take its whole reply
constexpr int kClientReplyWaitMs = 120000; // a reload closes and starts modules
// Bounds the wait for a reply when the request could not be written, the case of a refusal sent
// before any request is read.
constexpr int kRefusalWaitMs = 1000;
constexpr size_t kReadChunk = 65536;

// Milliseconds from now until the deadline, clamped at 0 once it has passed: 1500 ms ahead gives
// 1500, and a deadline 3 ms ago gives 0 rather than a negative wait.
int ms_left(Clock::time_point until)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

ControlServer::ControlServer(Handler handler, LogFn log) : handler_(std::move(handler)), log_(std::move(log)) {}

ControlServer::~ControlServer()
{
    stop();
}

bool ControlServer::start(const std::string& address)
{
    std::string why;
    if (!listener_.open(address, why)) {
        log_("control endpoint not available: " + why);
        return false;
    }
    // running_ is true only after pthread_create succeeds; stop, and so the destructor, skip the
    // join while it is false.
    running_ = pthread_create(&thread_, nullptr, run, this) == 0;
    if (!running_) {
        log_("control endpoint not available: no thread");
        // The thread never started and stop returns early while running_ is false, so the endpoint
        // opened above is closed here.
        listener_.close();
        return false;
    }
    log_("control endpoint at " + address);
    return true;
}

void ControlServer::stop()
{
    if (!running_)
        return;
    // The flag is set before the wake, so the loop sees it once its wait returns. The listener is
    // closed only after the join, when the thread can no longer use it.
    stopping_.store(true);
    listener_.wake();
    pthread_join(thread_, nullptr);
    running_ = false;
    listener_.close();
}

void* ControlServer::run(void* self)
{
    static_cast<ControlServer*>(self)->loop();
    return nullptr;
}

void ControlServer::loop()
{
    // Each accept waits at most kAcceptSliceMs, so stop is seen within about a second even when no
    // client comes.
    while (!stopping_.load()) {
        if (listener_.accept(kAcceptSliceMs))
            serve_client();
    }
    listener_.hang_up();
}

void ControlServer::serve_client()
{
    std::string who;
    // The refusal is written before any request is read; control_request relies on this when it
    // reads a reply even though its write failed.
    if (!listener_.peer_allowed(who)) {
        log_("control endpoint: refused " + who + ": only root, the agent's user and its group may use it");
        reply(kControlRefused, "refused: only root, the agent's user and its group may use the agent's endpoint");
        listener_.hang_up();
        return;
    }
    std::string buffer;
    ControlFrame frame;
    if (read_request(buffer, frame, who)) {
        // Reply is a kind read_control_frame accepts but is no request, so it is answered as a bad
        // request and never reaches the handler.
        if (frame.kind == ControlKind::Reply) {
            reply(kControlBadRequest, "a reply is no request");
        } else {
            const ControlReply answer = handler_(frame.kind, frame.payload);
            reply(answer.outcome, answer.body);
        }
    }
    listener_.hang_up();
}

bool ControlServer::read_request(std::string& buffer, ControlFrame& frame, const std::string& who)
{
    // One deadline covers the whole request rather than each read, so a client sending a byte at a
    // time is still cut off after kRequestMs.
    const auto until = Clock::now() + std::chrono::milliseconds(kRequestMs);
    char chunk[4096];
    for (;;) {
        // The frame is parsed again from the buffer's start after each read; a declared payload
        // over kMaxRequestPayload (8192) makes it Malformed.
        frame = read_control_frame(reinterpret_cast<const unsigned char*>(buffer.data()), buffer.size(),
                                   kMaxRequestPayload);
        if (frame.state == FrameState::Complete)
            return true;
        if (frame.state == FrameState::Malformed) {
            log_("control endpoint: a request of " + who + " was not read: " + frame.why);
            reply(kControlBadRequest, "request not read: " + frame.why);
            return false;
        }
        const long got = listener_.read(chunk, sizeof chunk, ms_left(until));
        if (got <= 0)
            return false; // gone, too slow, or the agent stops
        buffer.append(chunk, static_cast<size_t>(got));
    }
}

void ControlServer::reply(uint32_t outcome, std::string_view body)
{
    // The 4 bytes are the outcome that reply_payload puts before the body, so the trimmed reply
    // still fits the client's kMaxReplyPayload limit.
    if (body.size() > kMaxReplyPayload - 4)
        body = body.substr(0, kMaxReplyPayload - 4);
    const std::string frame = control_frame(ControlKind::Reply, reply_payload(outcome, body));
    // The write is bounded by kReplyMs, and its result is not checked: the client is hung up next
    // either way.
    listener_.write(frame.data(), frame.size(), kReplyMs);
}

RequestResult control_request(const std::string& address, ControlKind kind, std::string_view payload,
                              uint32_t& outcome, std::string& body, std::string& why)
{
    ControlClient client;
    switch (client.connect(address, why)) {
    case ConnectOutcome::NoAgent:
        return RequestResult::NoAgent;
    case ConnectOutcome::Failed:
        return RequestResult::Failed;
    case ConnectOutcome::Connected:
        break;
    }
    const std::string request = control_frame(kind, payload);
    // An agent that refuses the peer replies without reading the request:
    // the reply is read even when the request could not be written.
    const bool sent = client.write(request.data(), request.size(), kRequestMs);
    // An accepted request may wait up to kClientReplyWaitMs for the handler, for example through a
    // reload; an unsent one waits only kRefusalWaitMs.
    const auto until = Clock::now() + std::chrono::milliseconds(sent ? kClientReplyWaitMs : kRefusalWaitMs);
    std::string buffer;
    std::string chunk(kReadChunk, '\0');
    for (;;) {
        const ControlFrame frame =
            read_control_frame(reinterpret_cast<const unsigned char*>(buffer.data()), buffer.size(), kMaxReplyPayload);
        // A complete frame of another kind counts as unreadable; frame.why is empty then, hence
        // the "not a reply" text.
        if (frame.state == FrameState::Malformed || (frame.state == FrameState::Complete && frame.kind != ControlKind::Reply)) {
            why = "the agent's reply was not read: " + (frame.why.empty() ? std::string("not a reply") : frame.why);
            return RequestResult::Failed;
        }
        std::string_view reply_body;
        if (frame.state == FrameState::Complete) {
            if (!parse_reply(frame.payload, outcome, reply_body)) {
                why = "the agent's reply is cut short";
                return RequestResult::Failed;
            }
            body.assign(reply_body);
            return RequestResult::Answered;
        }
        const long got = client.read(chunk.data(), chunk.size(), ms_left(until));
        if (got <= 0) {
            // !sent is tested first, because a failed write explains the failure better than how
            // the read ended. Otherwise 0 means the agent closed the connection and a negative
            // result is reported as no reply in time.
            why = !sent      ? "the agent did not take the request"
                  : got == 0 ? "the agent closed the connection without a reply"
                             : "no reply from the agent in time";
            return RequestResult::Failed;
        }
        buffer.append(chunk.data(), static_cast<size_t>(got));
    }
}

} // namespace quorixd
