// Many agents sending events to one sink at once, through rerezed and the
// TLS transport: connects every agent first, so that all are open together,
// then each sends its events, with acknowledgements (waiting until the sink
// acknowledged every one) or as plain images.
//
//   delivery_bench HOST PORT AGENTS EVENTS ack|plain [wait]
//
// With "wait" it says "connected" on standard output once every agent is
// connected and sends only after a line on standard input.
// The client certificate and key come from QX_BENCH_CERT and QX_BENCH_KEY.
// Prints one line: agents, events, seconds from the first event to the
// last acknowledgement (or write), events/s, failures.  Each event's text is
// "agent A event E: " and the text qxevent sends in the benchmark, unique in
// the run.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quorix/comm.h"
#include "quorix/event.h"
#include "quorix/quorix_portable.h"

namespace {

constexpr int kThreads = 8;
constexpr uint64_t kWritesPerAckLook = 64;

struct Run {
    CommModule* module = nullptr;
    std::string host;
    int port = 0;
    int agents = 0;
    int events = 0;
    bool ack = true;
    std::vector<CommChannel*> channels;
    int failures[kThreads] = {};
};

struct Slice {
    Run* run;
    int index; // agents index, index + kThreads, ...
};

void* connect_slice(void* arg)
{
    const Slice& s = *static_cast<Slice*>(arg);
    Run& r = *s.run;
    for (int a = s.index; a < r.agents; a += kThreads) {
        const std::string identity = "bench/" +
                                     std::to_string(std::chrono::system_clock::now().time_since_epoch().count()) + "/" +
                                     std::to_string(a);
        if (comm_connect(r.module, &r.channels[a], r.host.c_str(), r.port) != 0 ||
            (r.ack && comm_ack_begin(r.channels[a], identity.c_str(), COMM_ACK_RESEND) != 0))
            ++r.failures[s.index];
    }
    return nullptr;
}

bool send_agent(Run& r, int a, EventData* ev)
{
    CommChannel* cc = r.channels[a];
    uint64_t acked = 0;
    for (int e = 1; e <= r.events; ++e) {
        const std::string text =
            "agent " + std::to_string(a) + " event " + std::to_string(e) + ": benchmark event with a short text|x=1;2;3";
        eventdata_set_all(ev, "bench", 0, 1, "BENCH", text.data(), static_cast<uint32_t>(text.size()));
        eventdata_to_networkorder(ev);
        uint32_t size = 0;
        eventdata_sizeof(ev, &size);
        const int rc = r.ack ? comm_ack_write(cc, static_cast<uint64_t>(e), ev, size) : comm_write(cc, ev, &size);
        if (rc != 0 || (r.ack && e % kWritesPerAckLook == 0 && comm_ack_poll(cc, &acked, 0) != 0))
            return false;
    }
    return true;
}

bool await_acks(Run& r, int a)
{
    uint64_t acked = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (acked < static_cast<uint64_t>(r.events) && std::chrono::steady_clock::now() < end) {
        if (comm_ack_poll(r.channels[a], &acked, 1000) != 0)
            return false;
    }
    return acked >= static_cast<uint64_t>(r.events);
}

void* send_slice(void* arg)
{
    const Slice& s = *static_cast<Slice*>(arg);
    Run& r = *s.run;
    EventData* ev = nullptr;
    eventdata_new(&ev);
    for (int a = s.index; a < r.agents; a += kThreads) {
        if (r.channels[a] != nullptr && !send_agent(r, a, ev))
            ++r.failures[s.index];
    }
    for (int a = s.index; a < r.agents && r.ack; a += kThreads) {
        if (r.channels[a] != nullptr && !await_acks(r, a))
            ++r.failures[s.index];
    }
    eventdata_free(&ev);
    return nullptr;
}

void in_parallel(Run& r, void* (*fn)(void*))
{
    pthread_t threads[kThreads];
    Slice slices[kThreads];
    for (int t = 0; t < kThreads; ++t) {
        slices[t] = Slice{&r, t};
        pthread_create(&threads[t], nullptr, fn, &slices[t]);
    }
    for (pthread_t t : threads)
        pthread_join(t, nullptr);
}

int failures(const Run& r)
{
    int n = 0;
    for (int f : r.failures)
        n += f;
    return n;
}

} // namespace

int main(int argc, char** argv)
{
    const char* cert = std::getenv("QX_BENCH_CERT");
    const char* key = std::getenv("QX_BENCH_KEY");
    if (argc < 6 || argc > 7 || cert == nullptr || key == nullptr) {
        std::fprintf(stderr,
                     "usage: QX_BENCH_CERT=.. QX_BENCH_KEY=.. delivery_bench HOST PORT AGENTS EVENTS ack|plain [wait]\n");
        return 1;
    }
    rlimit fds{};
    getrlimit(RLIMIT_NOFILE, &fds);
    fds.rlim_cur = fds.rlim_max; // a descriptor per agent
    setrlimit(RLIMIT_NOFILE, &fds);
    Run r;
    r.host = argv[1];
    r.port = std::atoi(argv[2]);
    r.agents = std::atoi(argv[3]);
    r.events = std::atoi(argv[4]);
    r.ack = std::strcmp(argv[5], "ack") == 0;
    r.channels.assign(static_cast<size_t>(r.agents), nullptr);
    Attribute* attribs = attribute_add(nullptr, "SSLCertificateFile", cert);
    attribs = attribute_add(attribs, "SSLPrivateKeyFile", key);
    const int rc = comm_plugin_load(&r.module, "comm_openssl", attribs);
    attribute_freeall(&attribs);
    if (rc != 0) {
        std::fprintf(stderr, "delivery_bench: the transport failed to start (rc=%d)\n", rc);
        return 1;
    }
    in_parallel(r, connect_slice);
    const int unconnected = failures(r);
    if (argc == 7 && std::strcmp(argv[6], "wait") == 0) {
        std::printf("connected\n");
        std::fflush(stdout);
        char line[16];
        if (std::fgets(line, sizeof line, stdin) == nullptr)
            return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    in_parallel(r, send_slice);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long total = static_cast<long>(r.agents) * r.events;
    std::printf("%d agents (%d not connected), %ld events %s, %.3f s, %.0f events/s, %d failed\n", r.agents,
                unconnected, total, r.ack ? "acknowledged" : "written", seconds, total / seconds,
                failures(r) - unconnected);
    for (CommChannel*& cc : r.channels) {
        if (cc != nullptr)
            comm_close(&cc, 0);
    }
    comm_plugin_unload(&r.module);
    return failures(r) == 0 ? 0 : 1;
}
