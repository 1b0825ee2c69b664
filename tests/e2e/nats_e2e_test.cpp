// The sink's NATS JetStream output against real nats-server processes:
// a three-server cluster, two sinks, senders that move to the other sink
// when theirs fails, SIGKILL of a sink and of a server mid-stream, a stream
// that cannot be reached, and configurations that cannot work.  Every event
// is read back from the stream with quorixevt --from-nats.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "loopback_server.h"
#include "process.h"
#include "quorix/comm.h"
#include "quorix/dorun.h"
#include "quorix/event.h"
#include "quorix/quorix_portable.h"
#include "temp_dir.h"

namespace {

using qxtest::LoopbackServer;
using qxtest::Process;
using qxtest::slurp;
using qxtest::wait_for_text;
using Clock = std::chrono::steady_clock;

const std::string kBin = QX_BIN_DIR;
const std::string kCerts = QX_TEST_CERTS;
const std::string kNatsServer = "/usr/sbin/nats-server"; // where Debian installs it

// The sink was built with its NATS output, and a server is installed.
bool nats_usable()
{
#ifdef QX_HAVE_NATS
    return access(kNatsServer.c_str(), X_OK) == 0;
#else
    return false;
#endif
}

// True when the child has ended (it stays to be waited for).
bool ended(pid_t pid)
{
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// NATS servers on free loopback ports, each with its own store, started
// and killed by pid.  extra goes into every server's configuration.
class NatsServers {
public:
    NatsServers(qxtest::TempDir& dir, int size, const std::string& extra = "") : dir_(dir), size_(size)
    {
        for (int i = 0; i < size; ++i) {
            ports_.push_back(LoopbackServer::closed_port());
            routes_.push_back(LoopbackServer::closed_port());
        }
        std::string routes;
        for (int r : routes_)
            routes += std::string(routes.empty() ? "" : ", ") + "nats-route://127.0.0.1:" + std::to_string(r);
        for (int i = 0; i < size; ++i) {
            std::string conf = "server_name: n" + std::to_string(i) + "\nlisten: 127.0.0.1:" + std::to_string(ports_[i]) +
                               "\njetstream { store_dir: \"" + dir.dir("nats" + std::to_string(i)) + "\" }\n" + extra;
            if (size > 1) {
                conf += "cluster { name: qx, listen: 127.0.0.1:" + std::to_string(routes_[i]) + ", routes: [" + routes +
                        "] }\n";
            }
            dir.file("nats" + std::to_string(i) + ".conf", conf);
        }
        servers_.resize(static_cast<size_t>(size));
        for (int i = 0; i < size; ++i)
            start(i);
        for (int i = 0; i < size; ++i)
            EXPECT_TRUE(wait_for_text(log(i), "Server is ready", 20000)) << slurp(log(i));
        if (size > 1) {
            EXPECT_TRUE(wait_any("metadata leader", 20000));
        }
    }
    void start(int i)
    {
        servers_[static_cast<size_t>(i)] = std::make_unique<Process>(
            std::vector<std::string>{kNatsServer, "-c", dir_.path("nats" + std::to_string(i) + ".conf")},
            log(i) + "." + std::to_string(++starts_));
        std::filesystem::remove(log(i));
        std::filesystem::create_symlink(log(i) + "." + std::to_string(starts_), log(i));
    }
    void kill(int i)
    {
        servers_[static_cast<size_t>(i)]->signal(SIGKILL);
        servers_[static_cast<size_t>(i)]->wait();
        servers_[static_cast<size_t>(i)].reset();
    }
    bool ready(int i) { return wait_for_text(log(i), "Server is ready", 20000); }
    std::string log(int i) const { return dir_.path("nats" + std::to_string(i) + ".log"); }
    std::string urls() const
    {
        std::string out;
        for (int p : ports_)
            out += std::string(out.empty() ? "" : ",") + "nats://127.0.0.1:" + std::to_string(p);
        return out;
    }
    int port(int i) const { return ports_[static_cast<size_t>(i)]; }

private:
    bool wait_any(const std::string& text, int timeout_ms)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (Clock::now() < end) {
            for (int i = 0; i < size_; ++i) {
                if (slurp(log(i)).find(text) != std::string::npos)
                    return true;
            }
            usleep(50000);
        }
        return false;
    }
    qxtest::TempDir& dir_;
    int size_;
    int starts_ = 0;
    std::vector<int> ports_, routes_;
    std::vector<std::unique_ptr<Process>> servers_;
};

// A sink with a QUORIX_HOME of its own under dir/name.
class SinkProcess {
public:
    SinkProcess(qxtest::TempDir& dir, const std::string& name, const std::string& conf) : dir_(dir), name_(name)
    {
        port_ = LoopbackServer::closed_port();
        dir.dir(name + "/etc");
        dir.file(name + "/etc/quorixevt.conf", "CERTIFICATE " + kCerts + "/sink.pem\nPRIVATEKEY " + kCerts +
                                                   "/sink.key\nCACERTIFICATE " + kCerts + "/ca.pem\nLISTEN 127.0.0.1:" +
                                                   std::to_string(port_) + "\n" + conf);
    }
    // The sink's exit code when it ended at start, -1 when it listens.
    int start()
    {
        const std::string err = log();
        std::filesystem::remove(err);
        setenv("QUORIX_HOME", dir_.path(name_).c_str(), 1);
        process_ = std::make_unique<Process>(std::vector<std::string>{kBin + "/quorixevt"}, err);
        unsetenv("QUORIX_HOME");
        const auto end = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < end) {
            if (slurp(err).find("listening on") != std::string::npos)
                return -1;
            if (ended(process_->pid()))
                break;
            usleep(20000);
        }
        return process_->wait();
    }
    void kill9()
    {
        process_->signal(SIGKILL);
        process_->wait();
        process_.reset();
    }
    void stop()
    {
        process_->signal(SIGTERM);
        EXPECT_EQ(process_->wait(), 0) << slurp(log());
        process_.reset();
    }
    int port() const { return port_; }
    std::string log() const { return dir_.path(name_ + "/sink.err"); }
    std::string home() const { return dir_.path(name_); }

private:
    qxtest::TempDir& dir_;
    std::string name_;
    int port_ = 0;
    std::unique_ptr<Process> process_;
};

// A resending sender: numbered events "agent A event E", sent from the
// last acknowledged on, moving to the next sink after any failure.
struct Sender {
    CommModule* module = nullptr;
    std::vector<int> ports;
    int index = 0;
    uint64_t events = 0;
    std::string identity;
    std::atomic<uint64_t> acked{0};
    std::atomic<int> moves{0};
    std::atomic<bool>* stop = nullptr;
};

bool send_window(Sender& s, CommChannel* cc, EventData* ev, uint64_t* next)
{
    constexpr uint64_t kInFlight = 256;
    while (*next <= s.events && *next - s.acked.load() <= kInFlight) {
        const std::string text = "agent " + std::to_string(s.index) + " event " + std::to_string(*next);
        eventdata_set_all(ev, ("host" + std::to_string(s.index)).c_str(), 0, 1, "N", text.data(),
                          static_cast<uint32_t>(text.size()));
        eventdata_to_networkorder(ev);
        uint32_t size = 0;
        eventdata_sizeof(ev, &size);
        if (comm_ack_write(cc, *next, ev, size) != 0)
            return false;
        ++*next;
    }
    return true;
}

void* run_sender(void* arg)
{
    Sender& s = *static_cast<Sender*>(arg);
    EventData* ev = nullptr;
    eventdata_new(&ev);
    size_t which = static_cast<size_t>(s.index) % s.ports.size();
    while (s.acked.load() < s.events && !s.stop->load()) {
        CommChannel* cc = nullptr;
        bool ok = comm_connect(s.module, &cc, "127.0.0.1", s.ports[which]) == 0 &&
                  comm_ack_begin(cc, s.identity.c_str(), COMM_ACK_RESEND) == 0;
        uint64_t next = s.acked.load() + 1;
        while (ok && s.acked.load() < s.events && !s.stop->load()) {
            uint64_t acked = 0;
            ok = send_window(s, cc, ev, &next) && comm_ack_poll(cc, &acked, 100) == 0;
            if (acked > s.acked.load())
                s.acked.store(acked);
        }
        if (cc != nullptr)
            comm_close(&cc, 0);
        if (!ok) {
            which = (which + 1) % s.ports.size();
            ++s.moves;
            usleep(50000);
        }
    }
    eventdata_free(&ev);
    return nullptr;
}

class Senders {
public:
    // Identities start with prefix (default: one of this run's own).
    Senders(int count, uint64_t events, std::vector<int> ports, std::string prefix = "")
    {
        Attribute* attribs = attribute_add(nullptr, "SSLCertificateFile", (kCerts + "/client.pem").c_str());
        attribs = attribute_add(attribs, "SSLPrivateKeyFile", (kCerts + "/client.key").c_str());
        attribs = attribute_add(attribs, "Timeout", "3000");
        EXPECT_EQ(comm_plugin_load(&module_, "comm_openssl", attribs), 0);
        attribute_freeall(&attribs);
        if (prefix.empty())
            prefix = "test/" + std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
        for (int i = 0; i < count; ++i) {
            auto s = std::make_unique<Sender>();
            s->module = module_;
            s->ports = ports;
            s->index = i;
            s->events = events;
            s->identity = prefix + "/" + std::to_string(i);
            s->stop = &stop_;
            senders_.push_back(std::move(s));
        }
        for (auto& s : senders_) {
            pthread_t t;
            pthread_create(&t, nullptr, run_sender, s.get());
            threads_.push_back(t);
        }
    }
    ~Senders()
    {
        stop_.store(true);
        comm_cancel(module_);
        join();
        comm_plugin_unload(&module_);
    }
    uint64_t acked() const
    {
        uint64_t n = 0;
        for (const auto& s : senders_)
            n += s->acked.load();
        return n;
    }
    int moves() const
    {
        int n = 0;
        for (const auto& s : senders_)
            n += s->moves.load();
        return n;
    }
    // True when every event was acknowledged within timeout_ms.
    bool finish(int timeout_ms)
    {
        const uint64_t total = senders_.size() * senders_[0]->events;
        const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (acked() < total && Clock::now() < end)
            usleep(20000);
        join();
        return acked() == total;
    }
    bool wait_acked(uint64_t n, int timeout_ms) const
    {
        const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (acked() < n && Clock::now() < end)
            usleep(5000);
        return acked() >= n;
    }

private:
    void join()
    {
        for (pthread_t t : threads_)
            pthread_join(t, nullptr);
        threads_.clear();
    }
    CommModule* module_ = nullptr;
    std::atomic<bool> stop_{false};
    std::vector<std::unique_ptr<Sender>> senders_;
    std::vector<pthread_t> threads_;
};

// The stream's events through quorixevt --from-nats, with the home of a
// sink for its configuration.
std::vector<std::string> read_stream(const std::string& home, const std::string& from = "")
{
    setenv("QUORIX_HOME", home.c_str(), 1);
    std::vector<std::string> args{kBin + "/quorixevt", "--from-nats"};
    if (!from.empty())
        args.push_back(from);
    Process reader(args, home + "/reader.err");
    unsetenv("QUORIX_HOME");
    const std::string out = reader.read_all(60000);
    EXPECT_EQ(reader.wait(), 0) << slurp(home + "/reader.err");
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(out.substr(start, nl - start));
    return lines;
}

// Each agent's events in the stream, in stream order; what is not an event
// of the senders counts as a stray.
struct StreamCheck {
    std::map<int, std::vector<uint64_t>> by_agent;
    size_t strays = 0;
};

StreamCheck check_stream(const std::vector<std::string>& lines)
{
    StreamCheck c;
    const std::regex event("\"host\":\"host(\\d+)\".*\"text\":\"agent (\\d+) event (\\d+)\"");
    for (const std::string& line : lines) {
        std::smatch m;
        if (std::regex_search(line, m, event) && m[1] == m[2])
            c.by_agent[std::stoi(m[2])].push_back(std::stoull(m[3]));
        else
            ++c.strays;
    }
    return c;
}

// Every agent's events 1..events exactly once, in order.
void expect_exactly_once(const StreamCheck& c, int agents, uint64_t events)
{
    EXPECT_EQ(c.strays, 0u);
    ASSERT_EQ(c.by_agent.size(), static_cast<size_t>(agents));
    for (const auto& [agent, seen] : c.by_agent) {
        std::vector<uint64_t> want(events);
        for (uint64_t e = 0; e < events; ++e)
            want[e] = e + 1;
        if (seen != want) {
            size_t first = 0;
            while (first < seen.size() && first < want.size() && seen[first] == want[first])
                ++first;
            ADD_FAILURE() << "agent " << agent << ": " << seen.size() << " events in the stream, first difference at "
                          << first << (first < seen.size() ? " (" + std::to_string(seen[first]) + ")" : "");
        }
    }
}

class NatsOutput : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!nats_usable())
            GTEST_SKIP() << "nats-server or a quorixevt with its NATS output is missing (scripts/setup.sh installs "
                            "nats-server and libnats-dev)";
    }
    qxtest::TempDir dir;
};

TEST_F(NatsOutput, ClusterWithSinkAndServerKilledMidStreamHoldsEveryEventOnceInOrder)
{
    NatsServers nats(dir, 3);
    const std::string conf = "NATSURL " + nats.urls() + "\n";
    SinkProcess a(dir, "a", conf), b(dir, "b", conf);
    ASSERT_EQ(a.start(), -1) << slurp(a.log());
    ASSERT_EQ(b.start(), -1) << slurp(b.log());
    EXPECT_NE(slurp(a.log()).find("publishing to the NATS stream QUORIX"), std::string::npos);
    constexpr int kAgents = 5;
    constexpr uint64_t kEvents = 3000;
    Senders senders(kAgents, kEvents, {a.port(), b.port()});
    ASSERT_TRUE(senders.wait_acked(kAgents * kEvents / 4, 60000));
    a.kill9();
    nats.kill(1);
    ASSERT_TRUE(senders.wait_acked(kAgents * kEvents / 2, 60000)) << slurp(b.log());
    ASSERT_EQ(a.start(), -1) << slurp(a.log());
    nats.start(1);
    EXPECT_TRUE(nats.ready(1));
    EXPECT_TRUE(senders.finish(120000)) << senders.acked() << " acknowledged\n" << slurp(a.log()) << slurp(b.log());
    EXPECT_GT(senders.moves(), 0); // the senders of the killed sink moved
    expect_exactly_once(check_stream(read_stream(a.home())), kAgents, kEvents);
    a.stop();
    b.stop();
}

// quorixd agents with events of numbered samples, their stdout in a file
// of their own: each with a QUORIX_HOME (and so a queue) of its own.
class Agents {
public:
    Agents(qxtest::TempDir& dir, int count, int samples, int checks, const std::string& eventhost)
        : dir_(dir), count_(count), total_(static_cast<size_t>(count * samples * checks))
    {
        setenv("QUORIX_TIME_SCALE", "2000", 1);
        for (int a = 0; a < count; ++a) {
            const std::string home = "agent" + std::to_string(a);
            std::string samples_conf;
            for (int s = 0; s < samples; ++s)
                samples_conf += "WatchSample 'a" + std::to_string(a) + "-" + std::to_string(s) +
                                "' objectname=S,numbered=1,limit=" + std::to_string(checks) + "\n";
            dir.dir(home + "/etc");
            dir.dir(home + "/var");
            dir.file(home + "/etc/passive.conf", samples_conf);
            dir.file(home + "/etc/quorixd.conf", "EVENTHOST " + eventhost + "\nPUBLICKEY " + kCerts +
                                                     "/client.pem\nPRIVATEKEY " + kCerts +
                                                     "/client.key\nEVENTTIMEOUT 2000\nMODULE qx_frametest\n");
            setenv("QUORIX_HOME", dir.path(home).c_str(), 1);
            agents_.push_back(std::make_unique<Process>(
                std::vector<std::string>{"/bin/sh", "-c", "exec '" + kBin + "/quorixd' > '" + out(a) + "'"}, log(a)));
        }
        unsetenv("QUORIX_HOME");
        unsetenv("QUORIX_TIME_SCALE");
    }
    ~Agents() { stop(); }
    void stop()
    {
        for (auto& agent : agents_) {
            agent->signal(SIGTERM);
            EXPECT_EQ(agent->wait(), 0);
        }
        agents_.clear();
    }
    std::string log(int a) const { return dir_.path("agent" + std::to_string(a) + "/agent.err"); }
    std::string out(int a) const { return dir_.path("agent" + std::to_string(a) + "/agent.out"); }
    // Events the agents printed (each is forwarded too).
    size_t printed() const
    {
        size_t n = 0;
        for (int a = 0; a < count_; ++a) {
            const std::string text = slurp(out(a));
            n += static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
        }
        return n;
    }
    bool wait_printed(size_t n, int timeout_ms) const
    {
        const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (printed() < n && Clock::now() < end)
            usleep(20000);
        return printed() >= n;
    }
    // How many agents' logs contain text.
    int logs_with(const std::string& text) const
    {
        int n = 0;
        for (int a = 0; a < count_; ++a)
            n += slurp(log(a)).find(text) != std::string::npos;
        return n;
    }
    size_t total() const { return total_; }

private:
    qxtest::TempDir& dir_;
    int count_;
    size_t total_;
    std::vector<std::unique_ptr<Process>> agents_;
};

// Each sample's numbers in stream order, by "a<agent>-<sample>".
std::map<std::string, std::vector<uint64_t>> samples_in(const std::vector<std::string>& lines, size_t* strays)
{
    std::map<std::string, std::vector<uint64_t>> out;
    const std::regex sample("\"text\":\"(a\\d+-\\d+) #(\\d+): ");
    for (const std::string& line : lines) {
        std::smatch m;
        if (std::regex_search(line, m, sample))
            out[m[1]].push_back(std::stoull(m[2]));
        else
            ++*strays;
    }
    return out;
}

// The stream once it holds n events (or what it holds after timeout_ms).
std::vector<std::string> stream_of(const std::string& home, size_t n, int timeout_ms)
{
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<std::string> lines = read_stream(home);
    while (lines.size() < n && Clock::now() < end) {
        usleep(500000);
        lines = read_stream(home);
    }
    return lines;
}

TEST_F(NatsOutput, AgentsNamingBothSinksMoveOnWhenTheirsIsKilledAndEveryEventIsInTheStreamOnceInOrder)
{
    NatsServers nats(dir, 3);
    const std::string conf = "NATSURL " + nats.urls() + "\n";
    SinkProcess a(dir, "a", conf), b(dir, "b", conf);
    ASSERT_EQ(a.start(), -1) << slurp(a.log());
    ASSERT_EQ(b.start(), -1) << slurp(b.log());
    const std::string sink_a = "127.0.0.1:" + std::to_string(a.port()), sink_b = "127.0.0.1:" + std::to_string(b.port());
    constexpr int kAgents = 5, kSamples = 10, kChecks = 200;
    Agents agents(dir, kAgents, kSamples, kChecks, sink_a + "," + sink_b);
    ASSERT_TRUE(agents.wait_printed(agents.total() / 4, 60000)) << agents.printed();
    // The sink that more agents use (each starts at a random one) is killed,
    // with one NATS server.
    const bool kill_a = agents.logs_with("forwarding events to " + sink_a) >= agents.logs_with("forwarding events to " + sink_b);
    SinkProcess& victim = kill_a ? a : b;
    const std::string other_address = kill_a ? sink_b : sink_a;
    victim.kill9();
    nats.kill(1);
    ASSERT_TRUE(agents.wait_printed(agents.total() / 2, 60000)) << agents.printed();
    ASSERT_EQ(victim.start(), -1) << slurp(victim.log());
    nats.start(1);
    EXPECT_TRUE(nats.ready(1));
    ASSERT_TRUE(agents.wait_printed(agents.total(), 60000)) << agents.printed();
    const std::vector<std::string> lines = stream_of(a.home(), agents.total(), 120000);
    // The agents that used the killed sink went on with the other.
    EXPECT_EQ(agents.logs_with("forwarding events to " + other_address), kAgents) << slurp(agents.log(0));
    agents.stop();
    size_t strays = 0;
    const auto samples = samples_in(lines, &strays);
    EXPECT_EQ(strays, 0u);
    EXPECT_EQ(lines.size(), agents.total());
    ASSERT_EQ(samples.size(), static_cast<size_t>(kAgents * kSamples));
    std::vector<uint64_t> want(kChecks);
    for (int i = 0; i < kChecks; ++i)
        want[static_cast<size_t>(i)] = static_cast<uint64_t>(i + 1);
    for (const auto& [name, seen] : samples) {
        size_t first = 0;
        while (first < seen.size() && first < want.size() && seen[first] == want[first])
            ++first;
        EXPECT_EQ(seen, want) << name << ": " << seen.size() << " events in the stream, first difference at " << first
                              << (first < seen.size() ? " (" + std::to_string(seen[first]) + ")" : "");
    }
    a.stop();
    b.stop();
}

TEST_F(NatsOutput, BatchWrittenByADeadSinkIsInTheStreamOnceAfterTheOtherSinkTakesIt)
{
    NatsServers nats(dir, 1);
    const std::string conf = "NATSURL " + nats.urls() + "\nNATSREPLICAS 1\n";
    SinkProcess a(dir, "a", conf), b(dir, "b", conf);
    ASSERT_EQ(a.start(), -1) << slurp(a.log());
    ASSERT_EQ(b.start(), -1) << slurp(b.log());
    // The first sink writes a batch and dies: the sender never saw an
    // acknowledgement, and sends the whole batch again to the other.
    constexpr uint64_t kEvents = 500;
    const std::string identity = "batch/" + std::to_string(getpid());
    {
        Senders first(1, kEvents, {a.port()}, identity);
        ASSERT_TRUE(first.wait_acked(kEvents, 30000));
    }
    a.kill9();
    Senders again(1, kEvents, {b.port()}, identity);
    EXPECT_TRUE(again.finish(30000)) << slurp(b.log());
    expect_exactly_once(check_stream(read_stream(b.home())), 1, kEvents);
    // A new identity is a new sender: its events go in as well.
    Senders other(1, kEvents, {b.port()});
    EXPECT_TRUE(other.finish(30000)) << slurp(b.log());
    const StreamCheck c = check_stream(read_stream(b.home()));
    ASSERT_EQ(c.by_agent.size(), 1u);
    EXPECT_EQ(c.by_agent.begin()->second.size(), 2 * kEvents);
    b.stop();
}

TEST_F(NatsOutput, StreamUnreachableStopsAcknowledgingThenDrainsWithNothingLost)
{
    NatsServers nats(dir, 1);
    const std::string conf = "NATSURL " + nats.urls() + "\nNATSREPLICAS 1\n";
    SinkProcess a(dir, "a", conf);
    ASSERT_EQ(a.start(), -1) << slurp(a.log());
    constexpr int kAgents = 3;
    constexpr uint64_t kEvents = 2000;
    Senders senders(kAgents, kEvents, {a.port()});
    ASSERT_TRUE(senders.wait_acked(kAgents * kEvents / 4, 30000));
    nats.kill(0);
    EXPECT_TRUE(wait_for_text(a.log(), "not reading from senders: no NATS server", 20000)) << slurp(a.log());
    const uint64_t held = senders.acked();
    usleep(500000);
    EXPECT_EQ(senders.acked(), held); // nothing acknowledged while the stream is away
    EXPECT_LT(held, kAgents * kEvents);
    nats.start(0);
    EXPECT_TRUE(nats.ready(0));
    EXPECT_TRUE(senders.finish(90000)) << senders.acked() << " acknowledged\n" << slurp(a.log());
    EXPECT_TRUE(wait_for_text(a.log(), "reading from senders again", 5000)) << slurp(a.log());
    expect_exactly_once(check_stream(read_stream(a.home())), kAgents, kEvents);
    a.stop();
}

TEST_F(NatsOutput, ConfigurationsThatCannotWorkEndTheSinkWithOneClearLine)
{
    NatsServers nats(dir, 1, "authorization { user: quorix, password: right }\n");
    const std::string good = "nats://quorix:right@127.0.0.1:" + std::to_string(nats.port(0));
    dir.file("wrong.user", "quorix wrong\n");
    // A stream that takes other subjects, made by a sink of its own.
    SinkProcess other(dir, "other", "NATSURL " + good + "\nNATSREPLICAS 1\nNATSSTREAM OTHER\nNATSSUBJECT other\n");
    ASSERT_EQ(other.start(), -1) << slurp(other.log());
    other.stop();
    const struct {
        std::string conf, line;
    } cases[] = {
        {"NATSURL nats://127.0.0.1:" + std::to_string(LoopbackServer::closed_port()) + "\n",
         "cannot connect to the NATS servers"},
        {"NATSURL ,,\n", "NATSURL \",,\" is not a list of NATS server URLs"},
        {"NATSURL " + good + "\nNATSREPLICAS 1\nNATSSTREAM OTHER\n",
         "the stream OTHER takes the subjects other.>, not quorix.events.>: refusing to publish there"},
        {"NATSURL nats://127.0.0.1:" + std::to_string(nats.port(0)) + "\nNATSUSERFILE " + dir.path("wrong.user") + "\n",
         "Authorization Violation"},
        {"NATSURL " + good + "\nNATSREPLICAS 3\n", "cannot create the stream QUORIX with 3 replicas"},
        {"NATSURL " + good + "\nNATSSUBJECT bad..subject\n", "NATSSUBJECT \"bad..subject\" is not a subject"},
        {"NATSURL " + good + "\nNATSREPLICAS 9\n", "NATSREPLICAS needs a whole number from 1 to 5"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SinkProcess sink(dir, "bad" + std::to_string(++n), c.conf);
        EXPECT_EQ(sink.start(), 1) << c.conf;
        const std::string log = slurp(sink.log());
        EXPECT_NE(log.find(c.line), std::string::npos) << c.conf << log;
        EXPECT_EQ(log.find("listening on"), std::string::npos) << c.conf << log; // nothing taken, nothing acknowledged
        EXPECT_LE(std::count(log.begin(), log.end(), '\n'), 1) << c.conf << log;
    }
}

} // namespace
