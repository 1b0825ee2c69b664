// The forwarder's queue on disk: an agent killed while the sink is down
// sends what it had queued at its next start, under the same identity, and
// the sink writes every event once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "loopback_server.h"
#include "process.h"
#include "state_segments.h"
#include "temp_dir.h"
#include "temp_home.h"

namespace {

namespace fs = std::filesystem;
using qxtest::Process;
using qxtest::slurp;
using qxtest::wait_for_text;

const std::string kBin = QX_BIN_DIR;
const std::string kCerts = QX_TEST_CERTS;
// 50 WatchSample lines, each with limit=100, make 5000 events per agent run; every wait for
// printed or received lines counts this many.
constexpr size_t kItems = 50, kChecks = 100, kEvents = kItems * kChecks;

// The part of a JSON event line from its state on: the same for an event
// the agent printed and the one the sink received.
std::string from_state(const std::string& line)
{
    // A line with no "state" key is kept whole; otherwise the text before the key, which differs
    // between agent and sink, is cut so the two lists compare with ==.
    const size_t at = line.find("\"state\"");
    return at == std::string::npos ? line : line.substr(at);
}

class ForwarderQueue : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set in this process's environment, so every process started after it inherits the value.
        setenv("QUORIX_TIME_SCALE", "60000", 1);
        // The sink's certificate, key and CA; the agent's files come from agent_config.
        home.write_etc("quorixevt.conf", "CERTIFICATE " + kCerts + "/sink.pem\nPRIVATEKEY " + kCerts +
                                             "/sink.key\nCACERTIFICATE " + kCerts + "/ca.pem\n");
        std::string samples;
        // Sample names s0 to s49, each line with limit kChecks.
        for (size_t i = 0; i < kItems; ++i)
            samples += "WatchSample 's" + std::to_string(i) + "' objectname=S,numbered=1,limit=" +
                       std::to_string(kChecks) + "\n";
        home.write_etc("passive.conf", samples);
        // A free port for the sink, learnt from a first sink that is then stopped.
        port = start_sink("0");
        // SetUp ends with the sink stopped and its port known: each test starts its own sink on
        // that port when it needs one.
        sink->signal(SIGTERM);
        EXPECT_EQ(sink->wait(), 0);
    }
    // Paths of the processes' log files, under the temporary home.
    std::string file(const std::string& name) const { return (home.root() / name).string(); }
    // EVENTHOST names localhost and SetUp's port, with EVENTTIMEOUT 2000; with_samples adds the
    // MODULE qx_frametest line, and the restarts leave it out so only events kept from before
    // reach the sink.
    void agent_config(bool with_samples)
    {
        home.write_etc("quorixd.conf", "EVENTHOST localhost:" + std::to_string(port) + "\nPUBLICKEY " + kCerts +
                                           "/client.pem\nPRIVATEKEY " + kCerts + "/client.key\nEVENTTIMEOUT 2000\n" +
                                           (with_samples ? "MODULE qx_frametest\n" : ""));
    }
    // Starts the sink on the port given ("0" leaves the choice to it), waits up to 10 s for its
    // "listening on port" line and returns the number in it, or -1 when the line has none. Each
    // call replaces the Process held in sink.
    int start_sink(const std::string& on)
    {
        sink = std::make_unique<Process>(std::vector<std::string>{kBin + "/quorixevt", on}, file("sink.err"));
        EXPECT_TRUE(wait_for_text(file("sink.err"), "listening on port", 10000)) << slurp(file("sink.err"));
        std::smatch m;
        const std::string log = slurp(file("sink.err"));
        return std::regex_search(log, m, std::regex("listening on port (\\d+)")) ? std::stoi(m[1]) : -1;
    }
    // The .qxseg files of var/eventqueue sorted by name, so back() is the one whose name sorts
    // last; with the error_code form a missing folder gives an empty list instead of an exception.
    std::vector<fs::path> segments() const
    {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(home.root() / "var" / "eventqueue", ec))
            if (e.path().extension() == ".qxseg")
                out.push_back(e.path());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Sums the records scan_segment finds in every segment file.
    size_t records_on_disk() const
    {
        size_t n = 0;
        for (const fs::path& p : segments())
            n += qx::scan_segment(slurp(p.string())).records.size();
        return n;
    }
    // Runs the agent with the sink down until it holds every event on disk,
    // then kills it; what it printed.
    std::vector<std::string> queue_and_kill()
    {
        agent_config(true);
        Process agent({kBin + "/quorixd"}, file("agent1.err"));
        std::vector<std::string> printed;
        // The agent prints each event as it produces it; up to 30 s for all of them.
        for (const std::string& line : agent.read_lines(kEvents, 30000))
            printed.push_back(from_state(line));
        EXPECT_EQ(printed.size(), kEvents);
        // Polls up to 300 times at 100 ms, about 30 s, so the kill comes only once every event is
        // on disk.
        for (int i = 0; i < 300 && records_on_disk() < kEvents; ++i)
            usleep(100000);
        EXPECT_EQ(records_on_disk(), kEvents);
        // SIGKILL leaves the agent no shutdown, so the next run has only the segments to go on;
        // wait reports 128 + 9.
        agent.signal(SIGKILL);
        EXPECT_EQ(agent.wait(), 128 + SIGKILL);
        // Connection refused because SetUp stopped the sink; the agent logs the sink it could not
        // reach and why.
        EXPECT_TRUE(wait_for_text(file("agent1.err"), "cannot reach the event sink localhost:" + std::to_string(port) +
                                                          "; keeping events (the connection failed: Connection refused)",
                                  100))
            << slurp(file("agent1.err"));
        return printed;
    }
    // Starts the sink and the agent again (without new events); what the
    // sink wrote once the agent stopped.
    std::vector<std::string> restart_and_collect(size_t expected)
    {
        // The same port as before, which EVENTHOST names.
        start_sink(std::to_string(port));
        agent_config(false);
        Process agent({kBin + "/quorixd"}, file("agent2.err"));
        std::vector<std::string> received;
        for (const std::string& line : sink->read_lines(expected, 30000))
            received.push_back(from_state(line));
        // A further 500 ms read must give nothing; any line it gets is appended, so a duplicate
        // breaks the comparison with printed.
        for (const std::string& line : sink->read_lines(1, 500)) // nothing more
            received.push_back(from_state(line));
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.wait(), 0);
        // The second agent names the count it found kept from the last run.
        EXPECT_TRUE(wait_for_text(file("agent2.err"), "sending " + std::to_string(expected) +
                                                          " events kept from the last run", 100))
            << slurp(file("agent2.err"));
        return received;
    }

    qxtest::TempHome home;
    std::unique_ptr<Process> sink;
    int port = -1;
};

TEST_F(ForwarderQueue, AnAgentKilledWhileTheSinkIsDownSendsItsQueueOnceAtItsNextStart)
{
    // SetUp must have read a port from the first sink.
    ASSERT_GT(port, 0);
    const std::vector<std::string> printed = queue_and_kill();
    const std::vector<std::string> received = restart_and_collect(kEvents);
    EXPECT_EQ(received.size(), kEvents);
    EXPECT_TRUE(received == printed); // each once, in order

    // Delivered and stopped cleanly: a third start has nothing to send, and
    // the segments that held them are gone but for the one written to.
    agent_config(false);
    // A third agent with no samples must reach "modules running", stop with 0 and never log events
    // kept.
    Process agent({kBin + "/quorixd"}, file("agent3.err"));
    EXPECT_TRUE(wait_for_text(file("agent3.err"), "modules running", 10000));
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0);
    EXPECT_EQ(slurp(file("agent3.err")).find("kept from the last run"), std::string::npos) << slurp(file("agent3.err"));
    // The sink gets nothing more within 300 ms.
    EXPECT_EQ(sink->read_lines(1, 300).size(), 0u);
    EXPECT_LE(segments().size(), 1u);
}

// The status's figure of the forwarder named, or -1.
long long forwarder_figure(const std::string& name)
{
    // Runs quorixd status and takes the first "name":digits in its output; the name goes into the
    // regex as it is.
    Process status({kBin + "/quorixd", "status"}, "/dev/null");
    const std::string doc = status.read_all(10000);
    status.wait();
    std::smatch m;
    return std::regex_search(doc, m, std::regex("\"" + name + "\":(\\d+)")) ? std::stoll(m[1]) : -1;
}

// A reload keeps the forwarder and its queue while the sink is down; one
// that changes the sink's address makes a new forwarder, which takes the
// queue up from the disk.  The sink, once back, writes every event once.
TEST_F(ForwarderQueue, AReloadKeepsTheQueueWhileTheSinkIsDown)
{
    ASSERT_GT(port, 0);
    agent_config(true);
    Process agent({kBin + "/quorixd"}, file("agent.err"));
    std::vector<std::string> printed;
    for (const std::string& line : agent.read_lines(kEvents, 30000))
        printed.push_back(from_state(line));
    ASSERT_EQ(printed.size(), kEvents);
    // Waits up to about 30 s for the status to count every event as queued.
    for (int i = 0; i < 300 && forwarder_figure("queue_events") != static_cast<long long>(kEvents); ++i)
        usleep(100000);
    ASSERT_EQ(forwarder_figure("queue_events"), static_cast<long long>(kEvents)) << slurp(file("agent.err"));

    // The same EVENTHOST and keys, only EVENTTIMEOUT differs; with qx_dir added the reload starts
    // one module and must keep the forwarder: the queue count stays and no "reload: forwarding to"
    // line is logged.
    const std::string kept_forwarding = "EVENTHOST localhost:" + std::to_string(port) + "\nPUBLICKEY " + kCerts +
                                        "/client.pem\nPRIVATEKEY " + kCerts + "/client.key\nEVENTTIMEOUT 3000\n";
    home.write_etc("quorixd.conf", kept_forwarding + "MODULE qx_frametest\nMODULE qx_dir\n");
    Process reload({kBin + "/quorixd", "reload"}, file("reload.err"));
    // The reload's summary line is expected exactly, on its standard output.
    EXPECT_EQ(reload.read_all(30000), "reload: 2 of 2 modules running; started: qx_dir; stopped: none; restarted: none\n");
    EXPECT_EQ(reload.wait(), 0) << slurp(file("reload.err"));
    EXPECT_EQ(forwarder_figure("queue_events"), static_cast<long long>(kEvents));
    EXPECT_EQ(slurp(file("agent.err")).find("reload: forwarding to"), std::string::npos);

    home.write_etc("quorixd.conf", "EVENTHOST 127.0.0.1:" + std::to_string(port) + "\nPUBLICKEY " + kCerts +
                                       "/client.pem\nPRIVATEKEY " + kCerts + "/client.key\nMODULE qx_frametest\n");
    Process moved({kBin + "/quorixd", "reload"}, file("reload.err"));
    EXPECT_EQ(moved.wait(), 0) << slurp(file("reload.err"));
    EXPECT_TRUE(wait_for_text(file("agent.err"), "reload: forwarding to 127.0.0.1:" + std::to_string(port) +
                                                     " with the new settings", 100));
    EXPECT_TRUE(wait_for_text(file("agent.err"), "sending " + std::to_string(kEvents) + " events kept", 100))
        << slurp(file("agent.err"));
    EXPECT_EQ(forwarder_figure("dropped"), 0);

    // Once the sink is back every event arrives once, in the order printed, the queue empties and
    // the acknowledged count reaches 5000.
    start_sink(std::to_string(port));
    std::vector<std::string> received;
    for (const std::string& line : sink->read_lines(kEvents, 30000))
        received.push_back(from_state(line));
    EXPECT_EQ(sink->read_lines(1, 500).size(), 0u); // nothing more
    EXPECT_TRUE(received == printed);
    for (int i = 0; i < 100 && forwarder_figure("queue_events") != 0; ++i)
        usleep(100000);
    EXPECT_EQ(forwarder_figure("queue_events"), 0);
    EXPECT_EQ(forwarder_figure("acknowledged"), static_cast<long long>(kEvents));
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0);
}

TEST_F(ForwarderQueue, ASegmentCutInTheMiddleOfARecordCostsThatRecordAlone)
{
    ASSERT_GT(port, 0);
    std::vector<std::string> printed = queue_and_kill();
    // The segments left after the kill; the one whose name sorts last holds the last record.
    const std::vector<fs::path> kept = segments();
    ASSERT_FALSE(kept.empty());
    // Cutting 10 bytes breaks only the final record, taken as the last event printed, so that
    // event is dropped from what must arrive.
    fs::resize_file(kept.back(), fs::file_size(kept.back()) - 10);
    printed.pop_back();
    const std::vector<std::string> received = restart_and_collect(kEvents - 1);
    EXPECT_EQ(received.size(), kEvents - 1);
    EXPECT_TRUE(received == printed);
    // The second agent logs the cut and that it kept what lies before it.
    EXPECT_TRUE(wait_for_text(file("agent2.err"), "a record is cut short at byte ", 100));
    EXPECT_TRUE(wait_for_text(file("agent2.err"), "cut at the last good record", 100));
}

// A FIFO where a segment goes holds nothing up: the events are sent from
// memory, with a log line, and the agent stops when asked.
TEST_F(ForwarderQueue, AFifoInPlaceOfASegmentNeitherBlocksNorLosesEvents)
{
    ASSERT_GT(port, 0);
    // Here the sink is up from the start.
    start_sink(std::to_string(port));
    agent_config(true);
    fs::create_directories(home.root() / "var" / "eventqueue");
    // A FIFO takes the name of a segment file; the agent must still print and deliver all 5000
    // events and stop on SIGTERM.
    const std::string fifo = (home.root() / "var" / "eventqueue" / "00000000000000000001.qxseg").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const fs::path identity = home.root() / "var" / "quorixd.identity";
    ASSERT_EQ(mkfifo((identity.string() + ".tmp").c_str(), 0600), 0); // where the identity is written first
    Process agent({kBin + "/quorixd"}, file("agent.err"));
    EXPECT_EQ(agent.read_lines(kEvents, 30000).size(), kEvents); // printed
    // With the segment refused, the events reach the sink from memory.
    ASSERT_EQ(sink->read_lines(kEvents, 30000).size(), kEvents) << slurp(file("agent.err"));
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0);
    // The log names the FIFO, and the identity ends up a regular file despite the FIFO at its
    // temporary name.
    EXPECT_TRUE(wait_for_text(file("agent.err"), "cannot keep events on disk (" + fifo, 100)) << slurp(file("agent.err"));
    EXPECT_TRUE(fs::is_regular_file(identity));

    // With the sink down, what the disk refused is not said to be kept.
    sink->signal(SIGTERM);
    EXPECT_EQ(sink->wait(), 0);
    fs::remove(fifo); // the first agent, having delivered all, removed it as its segment
    // A new FIFO in the segment's place, then a second agent with the sink down.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Process again({kBin + "/quorixd"}, file("again.err"));
    EXPECT_EQ(again.read_lines(kEvents, 30000).size(), kEvents);
    // The second agent reaches no sink, and at its stop it says all 5000 were not forwarded rather
    // than that they were kept.
    EXPECT_TRUE(wait_for_text(file("again.err"), "cannot reach the event sink", 10000));
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait(), 0);
    EXPECT_TRUE(wait_for_text(file("again.err"), std::to_string(kEvents) +
                                                     " events were not forwarded: the event queue on disk could not "
                                                     "keep them all", 100))
        << slurp(file("again.err"));
}

TEST_F(ForwarderQueue, WithoutAStateFolderTheQueueIsInMemoryWithOneLogLine)
{
    ASSERT_GT(port, 0);
    start_sink(std::to_string(port));
    agent_config(true);
    // The agent's own home, whose state folder's place a file holds.
    qxtest::TempDir agent_home;
    // The agent gets its own home with the same etc folder, and a regular file named var where the
    // state folder would go.
    fs::copy(home.root() / "etc", fs::path(agent_home.path()) / "etc");
    agent_home.file("var", "a file where the state folder should be");
    // Only the agent started between the two setenv calls sees the other home; file() still points
    // at the first home, where the agent's log goes.
    setenv("QUORIX_HOME", agent_home.path().c_str(), 1);
    Process agent({kBin + "/quorixd"}, file("agent.err"));
    setenv("QUORIX_HOME", home.root().c_str(), 1);
    EXPECT_EQ(agent.read_lines(kEvents, 30000).size(), kEvents); // printed
    EXPECT_EQ(sink->read_lines(kEvents, 30000).size(), kEvents);
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0);
    const std::string log = slurp(file("agent.err"));
    // The log names the state folder that could not be used and says the queue is in memory only.
    EXPECT_NE(log.find("no state folder ("), std::string::npos) << log;
    EXPECT_NE(log.find("): events not yet forwarded are kept in memory only"), std::string::npos) << log;
}

// Without a state folder the queue is in memory only: a reload that moves
// the sink hands it from the old forwarder to the new one.
TEST_F(ForwarderQueue, WithoutAStateFolderAReloadHandsTheQueueOver)
{
    ASSERT_GT(port, 0);
    // No sink is started before the reload, so the events stay queued in memory.
    agent_config(true);
    qxtest::TempDir agent_home;
    fs::copy(home.root() / "etc", fs::path(agent_home.path()) / "etc");
    agent_home.file("var", "a file where the state folder should be");
    setenv("QUORIX_HOME", agent_home.path().c_str(), 1);
    Process agent({kBin + "/quorixd"}, file("agent.err"));
    std::vector<std::string> printed;
    for (const std::string& line : agent.read_lines(kEvents, 30000))
        printed.push_back(from_state(line));
    ASSERT_EQ(printed.size(), kEvents);
    EXPECT_TRUE(wait_for_text(file("agent.err"), "cannot reach the event sink", 10000));
    agent_home.file("etc/quorixd.conf", "EVENTHOST 127.0.0.1:" + std::to_string(port) + "\nPUBLICKEY " + kCerts +
                                            "/client.pem\nPRIVATEKEY " + kCerts + "/client.key\nMODULE qx_frametest\n");
    setenv("QUORIX_HOME", home.root().c_str(), 1);
    agent.signal(SIGHUP); // no socket without a state folder
    // The new forwarder logs the count it took from the old one.
    EXPECT_TRUE(wait_for_text(file("agent.err"), "took over " + std::to_string(kEvents) + " events not yet forwarded",
                              10000))
        << slurp(file("agent.err"));
    // Once the sink starts, every event arrives once and in order, and nothing more follows.
    start_sink(std::to_string(port));
    std::vector<std::string> received;
    for (const std::string& line : sink->read_lines(kEvents, 30000))
        received.push_back(from_state(line));
    EXPECT_EQ(sink->read_lines(1, 500).size(), 0u);
    EXPECT_TRUE(received == printed);
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0);
    // At stop no events are reported lost.
    EXPECT_EQ(slurp(file("agent.err")).find("events were not forwarded"), std::string::npos) << slurp(file("agent.err"));
}

TEST_F(ForwarderQueue, TheAgentLogsWhyItCannotReachTheSink)
{
    ASSERT_GT(port, 0);
    start_sink(std::to_string(port));
    // A client certificate of another authority, with the real CA to check the sink.
    const std::string stranger = file("stranger");
    // Builds a second certificate set with the project's script; its CA is then replaced by the
    // real one, so only the client certificate is foreign.
    ASSERT_EQ(std::system(("'" + std::string(QX_SOURCE_DIR) + "/scripts/make-certs.sh' '" + stranger +
                           "' >/dev/null 2>&1").c_str()),
              0);
    fs::copy_file(kCerts + "/ca.pem", stranger + "/ca.pem", fs::copy_options::overwrite_existing);
    // A loopback server in Hold mode, which the fourth case expects never to answer the TLS
    // handshake.
    qxtest::LoopbackServer silent(qxtest::LoopbackServer::Behaviour::Hold);
    ASSERT_TRUE(silent.ok());
    // Each case: the EVENTHOST value, the certificate folder and the end of the log line the agent
    // must write about it.
    struct Case {
        std::string address, certs, logged;
    } cases[] = {
        {"localhost:" + std::to_string(qxtest::LoopbackServer::closed_port()), kCerts,
         "; keeping events (the connection failed: Connection refused)"},
        {"127.0.0.2:" + std::to_string(port), kCerts,
         "; keeping events (the sink's certificate was refused: IP address mismatch)"},
        {"localhost:" + std::to_string(port), stranger, "; keeping events (the sink refused this agent's certificate"},
        {"localhost:" + std::to_string(silent.port()), kCerts,
         "; keeping events (the TLS handshake was not answered within 1000 ms)"},
        {"no-such-host.invalid:" + std::to_string(port), kCerts,
         "; keeping events (the name no-such-host.invalid does not resolve)"},
    };
    // One event per run is enough for the agent to try the sink.
    home.write_etc("passive.conf", "WatchSample 'one' objectname=S,limit=1\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        // EVENTTIMEOUT 1000 gives the 1000 ms the handshake case expects.
        home.write_etc("quorixd.conf", "EVENTHOST " + c.address + "\nPUBLICKEY " + c.certs + "/client.pem\nPRIVATEKEY " +
                                           c.certs + "/client.key\nEVENTTIMEOUT 1000\nMODULE qx_frametest\n");
        // Queue and identity are removed so no case inherits the state of the one before.
        std::filesystem::remove_all(home.root() / "var" / "eventqueue");
        std::filesystem::remove(home.root() / "var" / "quorixd.identity");
        Process agent({kBin + "/quorixd"}, file("why.err"));
        EXPECT_TRUE(wait_for_text(file("why.err"), "cannot reach the event sink " + c.address + c.logged, 10000))
            << slurp(file("why.err"));
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.wait(), 0);
    }
}

TEST_F(ForwarderQueue, RefusedQueueValuesAreLogged)
{
    // Each refused value names its range and the default used instead: 10000 events, 67108864
    // bytes, 30000 ms.
    struct Case {
        const char* line;
        const char* logged;
    } cases[] = {
        {"EVENTQUEUE abc", "EVENTQUEUE abc is not a whole number from 1 to 100000000; using 10000"},
        {"EVENTQUEUE 0", "EVENTQUEUE 0 is not a whole number from 1 to 100000000; using 10000"},
        {"EVENTQUEUE 12x", "EVENTQUEUE 12x is not a whole number from 1 to 100000000; using 10000"},
        {"EVENTQUEUEBYTES 1000", "EVENTQUEUEBYTES 1000 is not a whole number from 1048576 to 1099511627776; using "
                                 "67108864"},
        {"EVENTTIMEOUT -5", "EVENTTIMEOUT -5 is not a whole number from 1 to 86400000; using 30000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The line stands alone in quorixd.conf; the agent must still reach "modules running" and
        // stop with 0.
        home.write_etc("quorixd.conf", std::string(c.line) + "\n");
        Process agent({kBin + "/quorixd"}, file("agent.err"));
        EXPECT_TRUE(wait_for_text(file("agent.err"), "modules running", 10000));
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.wait(), 0);
        EXPECT_NE(slurp(file("agent.err")).find(c.logged), std::string::npos) << slurp(file("agent.err"));
    }
}

} // namespace
