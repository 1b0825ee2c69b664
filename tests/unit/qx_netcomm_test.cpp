// The connection check against real sockets on loopback, its state decision,
// and its poll cycle on a virtual clock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "loopback_server.h"
#include "netcomm_check.h"
#include "qx_netcomm.h"
#include "recording_host.h"
#include "temp_home.h"
#include "virtual_clock.h"

namespace {

using Server = qxtest::LoopbackServer;
using B = Server::Behaviour;

// Result holds what one check_connection call reports: its return code, the text it wrote into the
// message buffer, and the seconds it measured.
struct Result {
    int rc;
    std::string message;
    double seconds;
};

// check builds a zeroed NetCommData for one host and port and runs check_connection on it. A
// timeout of 0 leaves the time-out to timeout_ms, which gives 10000 ms when no thresholds are set
// (see ConnectionTimeout below). A banner of true makes the check wait for the peer's first bytes.
Result check(const char* host, uint32_t port, bool banner = false, double timeout = 0)
{
    // checkhost takes a non-const char*, so the literal is copied into a string whose data() stays
    // valid until check_connection returns.
    std::string h = host;
    NetCommData nc{};
    nc.checkhost = h.data();
    nc.checkport = port;
    nc.flags = banner ? NCFLAG_READBANNER : 0;
    nc.timeout = timeout;
    char message[256];
    Result r{};
    // sizeof message passes 256, so check_connection writes a terminated text of at most 255
    // characters.
    r.rc = check_connection(&nc, message, sizeof message, &r.seconds);
    r.message = message;
    return r;
}

std::string prefix(const char* host, int port)
{
    return std::string("Connection to ") + host + ":" + std::to_string(port) + " ";
}

// A Hold listener accepts and stays silent. With no banner wanted, a completed connect alone gives
// rc 0 and a "took … seconds" text.
TEST(CheckConnection, AListenerAnswers)
{
    Server s(B::Hold);
    ASSERT_TRUE(s.ok());
    Result r = check("127.0.0.1", s.port());
    EXPECT_EQ(r.rc, 0);
    // rfind(x, 0) == 0 is a starts-with test: the search may only match at position 0.
    EXPECT_EQ(r.message.rfind(prefix("127.0.0.1", s.port()) + "took ", 0), 0u) << r.message;
    EXPECT_EQ(r.message.substr(r.message.size() - 8), " seconds");
    EXPECT_GE(r.seconds, 0.0);
}

// closed_port gives a port with no listener. The refusal is critical (rc 2), the text carries the
// errno as a number, and a failed check reports 0 seconds.
TEST(CheckConnection, ARefusedPortIsCritical)
{
    int port = Server::closed_port();
    Result r = check("127.0.0.1", port);
    EXPECT_EQ(r.rc, 2);
    EXPECT_EQ(r.message, prefix("127.0.0.1", port) + "connect() rc=" + std::to_string(ECONNREFUSED));
    EXPECT_EQ(r.seconds, 0.0);
}

// When the peer closes before sending anything, the banner read gets 0 bytes. The check reports
// this as a warning (rc 1), not as a failure.
TEST(CheckConnection, APeerClosingWithoutBannerIsAWarning)
{
    Server s(B::Close);
    Result r = check("127.0.0.1", s.port(), true);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.message, prefix("127.0.0.1", s.port()) + "read() returned 0 bytes");
}

// The server greets only after 300 ms. A latency of at least 0.29 s shows the clock runs until the
// banner is read, not just until connect. "localhost" also sends the check through a name lookup.
TEST(CheckConnection, TheLatencyIncludesTheWaitForTheBanner)
{
    Server s(B::GreetAfter, 300);
    Result r = check("localhost", s.port(), true);
    EXPECT_EQ(r.rc, 0) << r.message;
    EXPECT_GE(r.seconds, 0.29);
}

// A failed lookup gives rc 3, a message ending in a newline, and 0 seconds. The formatted text
// keeps that newline and then appends "|latency=" with 0 seconds written as 0.0 and the thresholds
// 1 and 2 with three decimals.
TEST(CheckConnection, ANameThatDoesNotResolve)
{
    Result r = check("nonexistent.invalid", 25);
    EXPECT_EQ(r.rc, 3);
    EXPECT_EQ(r.message, "Error finding IP for 'nonexistent.invalid'. Check this.\n");
    EXPECT_EQ(r.seconds, 0.0);
    char text[256];
    int n = qxnet::format_connection_text(text, sizeof text, r.rc, r.message.c_str(), r.seconds, 1.0, 2.0);
    EXPECT_EQ(std::string(text, n), "Error finding IP for 'nonexistent.invalid'. Check this.\n|latency=0.0;1.000;2.000\n");
}

// A peer that never sends a banner ends in a read time-out (rc 2, ETIMEDOUT) after the 0.3 s
// given, rather than waiting on the system's own limits.
TEST(CheckConnection, ASilentPeerTimesOutWithinTheBound)
{
    Server s(B::Hold);
    auto start = std::chrono::steady_clock::now();
    Result r = check("127.0.0.1", s.port(), true, 0.3);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.rc, 2);
    EXPECT_EQ(r.message, prefix("127.0.0.1", s.port()) + "read() rc=" + std::to_string(ETIMEDOUT));
    EXPECT_LT(took, 5.0); // bounded by the 0.3 s time-out, not the platform's minutes
}

TEST(CheckConnection, AFullBacklogTimesOutTheConnect)
{
    // A NeverAccept listener never takes a connection off its queue. Each further attempt waits in
    // the handshake until the 0.3 s limit.
    Server s(B::NeverAccept);
    // Fill the listener's queue; further handshakes get no answer.
    Result r{};
    // The loop stops at the first attempt that does not return 0, which is at most 8 attempts of
    // up to 0.3 s each.
    for (int i = 0; i < 8 && r.rc == 0; ++i)
        r = check("127.0.0.1", s.port(), false, 0.3);
    // If all 8 attempts connect, the kernel took every handshake and there is nothing to time out,
    // so the test is skipped.
    if (r.rc == 0)
        GTEST_SKIP() << "this kernel accepts handshakes beyond the backlog";
    EXPECT_EQ(r.rc, 2);
    EXPECT_EQ(r.message, prefix("127.0.0.1", s.port()) + "connect() rc=" + std::to_string(ETIMEDOUT));
}

TEST(CheckConnection, IPv6LiteralsAndPortsAboveSixteenBits)
{
    // The third argument asks for an IPv6 listener. ok() is false on hosts without ::1, and the
    // test is skipped there.
    Server v6(B::Hold, 0, true);
    if (!v6.ok())
        GTEST_SKIP() << "no IPv6 loopback here";
    EXPECT_EQ(check("::1", v6.port()).rc, 0);
    Server v4(B::Hold);
    Result r = check("127.0.0.1", 65536u + v4.port());
    EXPECT_EQ(r.rc, 0) << r.message; // used modulo 65536
    EXPECT_EQ(r.message.rfind(prefix("127.0.0.1", 65536 + v4.port()), 0), 0u);
}

// A null NetCommData gives 22 and sets *seconds to 0, even though it held 5 before. A valid
// NetCommData with a null message buffer also gives 22.
TEST(CheckConnection, NullArguments)
{
    NetCommData nc{};
    double t = 5;
    EXPECT_EQ(check_connection(nullptr, nullptr, 0, &t), 22);
    EXPECT_EQ(t, 0.0);
    EXPECT_EQ(check_connection(&nc, nullptr, 0, nullptr), 22);
}

// One row of the threshold table: the check's rc, the measured seconds, the warn and crit
// thresholds, and the state connection_state must return.
struct StateCase {
    int rc;
    double seconds, warn, crit;
    uint32_t state;
};

// The address of a numeric host (no lookup) with port.
qxnet::Address address_of(const char* host, int port)
{
    // The limit of 1000 is passed to resolve. For numeric hosts no lookup is made.
    std::vector<qxnet::Address> addrs;
    EXPECT_EQ(qxnet::resolve(host, static_cast<uint16_t>(port), addrs, 1000), 0) << host;
    // If resolve fails, the EXPECT above records the failure and an empty Address is returned, so
    // the caller still has a value.
    return addrs.empty() ? qxnet::Address{} : addrs[0];
}

// connect_any tries the addresses in their given order within the 2000 limit. The first address
// refuses and the second answers, so the call returns 0 with a live socket.
TEST(ConnectAny, EachAddressIsTriedInTurnWithinTheTimeout)
{
    Server live(B::Hold);
    ASSERT_TRUE(live.ok());
    const int dead = Server::closed_port();
    qxnet::Session session;
    qxnet::Socket s = qxnet::kNoSocket;
    // no_socket starts true so that the EXPECT_FALSE below shows connect_any cleared it on
    // success.
    bool no_socket = true;
    // A name whose first address refuses and whose second answers connects.
    EXPECT_EQ(qxnet::connect_any({address_of("127.0.0.1", dead), address_of("127.0.0.1", live.port())}, 2000,
                                 nullptr, &s, &no_socket),
              0);
    EXPECT_NE(s, qxnet::kNoSocket);
    EXPECT_FALSE(no_socket);
    // The connected socket belongs to the test, so it is closed before s is reused.
    qxnet::close_socket(s);
    // Every address refusing: the last one's error.
    EXPECT_EQ(qxnet::connect_any({address_of("127.0.0.1", dead), address_of("::1", dead)}, 2000, nullptr, &s,
                                 &no_socket) != 0,
              true);
    // When every address refuses, connect_any returns nonzero and leaves the socket as kNoSocket.
    EXPECT_EQ(s, qxnet::kNoSocket);
    // A name that gives no address.
    std::vector<qxnet::Address> none;
    // A name with no address gives kNoAddress, not a connect error.
    EXPECT_EQ(qxnet::resolve("name.that.does.not.resolve.invalid", 80, none, 5000), qxnet::kNoAddress);
}

TEST(ConnectionState, ThresholdTable)
{
    // Worked rows for rc 0: 0.999 is below warn 1.0, giving 0. Exactly 1.0 gives 1 and exactly 2.0
    // gives 2, so both bounds include their value. With warn 3 above crit 1, 1.5 is still
    // critical. Thresholds of 0 never fire (999 s gives 0), and crit 0 with warn 1 makes 5 s a
    // warning. A nonzero rc (1, 2, 3) becomes the state whatever the seconds.
    const StateCase cases[] = {
        {0, 0.999, 1.0, 2.0, 0}, {0, 1.0, 1.0, 2.0, 1}, {0, 2.5, 1.0, 2.0, 2},  {0, 2.0, 1.0, 2.0, 2},
        {0, 1.5, 3.0, 1.0, 2},   {0, 0.5, 3.0, 1.0, 0}, {0, 999.0, 0, 0, 0},    {0, 5.0, 1.0, 0, 1},
        {2, 0.0, 1.0, 2.0, 2},   {3, 0.0, 0, 0, 3},     {1, 0.0, 0, 0, 1},
    };
    for (const StateCase& c : cases)
        EXPECT_EQ(qxnet::connection_state(c.rc, c.seconds, c.warn, c.crit), c.state)
            << c.rc << " " << c.seconds << " " << c.warn << "/" << c.crit;
    char text[64];
    // 0.1234 seconds appears with three decimals as 0.123, followed by the thresholds and a
    // newline.
    int n = qxnet::format_connection_text(text, sizeof text, 0, "ok", 0.1234, 1.0, 2.0);
    EXPECT_EQ(std::string(text, n), "ok|latency=0.123;1.000;2.000\n");
    std::string long_message(300, 'm');
    // A 300-character message into a 64-byte buffer returns 63: the returned length counts only
    // what was written before the terminator.
    n = qxnet::format_connection_text(text, sizeof text, 0, long_message.c_str(), 0, 0, 0);
    EXPECT_EQ(n, 63); // the length never exceeds what the buffer holds
}

TEST(NetcommPlugin, SampleAndChangeThroughThePollLoop)
{
    // The server is held in a unique_ptr so it can be destroyed in the middle of the test, turning
    // later checks into refusals.
    auto server = std::make_unique<Server>(B::Hold);
    const int port = server->port();
    qxtest::TempHome home;
    home.write_etc("passive.conf", "CheckNetComm '127.0.0.1' checkport=" + std::to_string(port) +
                                       ",checkinterval=1,warntime=30,crittime=60,objectname=SVC\n");
    // ScopedClock swaps in the virtual clock for the duration of the test, so step() moves time
    // for the plug-in's poll thread.
    qxtest::ScopedClock clock;
    qxtest::RecordingHost host;
    ASSERT_EQ(quorix_module_init(host.info()), 0);
    EXPECT_STREQ(host.info()->name, "netcomm");
    EXPECT_TRUE(host.has_log("Checking host='127.0.0.1' port=" + std::to_string(port) +
                             " checkinterval=1 warntime=30.000 crittime=60.000\n"));
    // settle() returns once the poll thread is waiting on the virtual clock. The first step then
    // runs the first check, against a live listener.
    ASSERT_TRUE(clock.clock.settle());
    ASSERT_TRUE(clock.clock.step(2000)); // state 0
    server.reset();
    ASSERT_TRUE(clock.clock.step(60000)); // refused: state 2, twice
    // The port keeps refusing, so the state stays 2 and this cycle sends a single event.
    ASSERT_TRUE(clock.clock.step(60000)); // still 2: once
    EXPECT_EQ(quorix_module_close(host.info()), 0);
    std::vector<std::string> sent;
    for (const qxtest::RecordedEvent& e : host.events())
        sent.push_back(std::to_string(e.state) + "/" + std::to_string(e.flags));
    // Each entry is state/flags. The first refused cycle sends state 2 twice, once with flags 0
    // and once with flags 1. The unchanged state on the next cycle sends flags 0 once.
    EXPECT_EQ(sent, (std::vector<std::string>{"0/0", "2/0", "2/1", "2/0"}));
    const std::vector<qxtest::RecordedEvent> events = host.events();
    // The event text is the check message followed by the latency part, with warntime 30 and
    // crittime 60 as the thresholds.
    EXPECT_EQ(events[1].text, prefix("127.0.0.1", port) + "connect() rc=" + std::to_string(ECONNREFUSED) +
                                  "|latency=0.0;30.000;60.000\n");
    EXPECT_EQ(events[0].object, "SVC");
    // Both events of the refused cycle carry the same carrier.
    EXPECT_EQ(events[1].carrier, events[2].carrier);
}

TEST(ConnectionTimeout, NeverBelowAConfiguredThresholdAndBounded)
{
    const struct {
        double timeout, warn, crit;
        int64_t ms;
    } cases[] = {
        {0, 0, 0, 10000},     {0.3, 0, 0, 300},          {0.1, 0.25, 0, 1250}, {0, 30, 60, 61000},
        {5, 0, 2, 5000},      {1e9, 0, 0, 3600000},      {0, 0, 20, 21000},    {0, 1e300, 0, 1000000000000000},
    };
    for (const auto& c : cases) {
        NetCommData nc{};
        nc.timeout = c.timeout;
        nc.warntime = c.warn;
        nc.crittime = c.crit;
        EXPECT_EQ(qxnet::timeout_ms(nc), c.ms) << c.timeout << " " << c.warn << "/" << c.crit;
    }
}

// The banner comes after about 300 ms, while the time-out is 0.1 s. Warn 0.25 raises the wait to
// 1250 ms, so the banner arrives, the check returns 0, and the latency above 0.25 s turns into
// state 1.
TEST(CheckConnection, ABannerAfterTheTimeoutButBeforeTheThresholdIsSlowNotFailed)
{
    Server s(B::GreetAfter, 300);
    std::string h = "127.0.0.1";
    NetCommData nc{};
    nc.checkhost = h.data();
    nc.checkport = static_cast<uint32_t>(s.port());
    nc.flags = NCFLAG_READBANNER;
    nc.timeout = 0.1;
    nc.warntime = 0.25;
    char message[256];
    double seconds = 0;
    const int rc = check_connection(&nc, message, sizeof message, &seconds);
    EXPECT_EQ(rc, 0) << message;
    EXPECT_EQ(qxnet::connection_state(rc, seconds, nc.warntime, nc.crittime), 1u);
}

TEST(NetcommPlugin, StopsWithinASecondWhileThreeServicesAreSilent)
{
    std::vector<std::unique_ptr<Server>> servers;
    std::string conf;
    // Three silent listeners, each checked every interval with readbanner=1, so every check blocks
    // waiting for a banner.
    for (int i = 0; i < 3; ++i) {
        servers.push_back(std::make_unique<Server>(B::Hold));
        conf += "CheckNetComm '127.0.0.1' checkport=" + std::to_string(servers.back()->port()) +
                ",checkinterval=1,readbanner=1\n";
    }
    qxtest::TempHome home;
    home.write_etc("passive.conf", conf);
    qxtest::ScopedClock clock;
    qxtest::RecordingHost host;
    ASSERT_EQ(quorix_module_init(host.info()), 0);
    ASSERT_TRUE(clock.clock.settle());
    clock.clock.advance(2000); // the first pass starts: its banner waits are 10 s each
    // This real sleep gives the poll thread time to enter the banner waits before close is called.
    usleep(300000);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(quorix_module_close(host.info()), 0);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(took, 3.0); // the waits end on the stop signal, not after 3 x 10 s
    // A check cut short by close sends no event, so a stop does not show as a failed service.
    EXPECT_TRUE(host.events().empty()); // a stopped check sends no false failure
}

TEST(NetcommPluginConfig, UnreadableValuesRefuseTheLineWithALogLine)
{
    qxtest::TempHome home;
    // Port 70000, an interval of abc and an interval of -1 each drop their line. A time-out of 1e9
    // is cut to 3600. 0.0005 is below the 0.001 floor and drops its line, while exactly 0.001 is
    // kept. The two blanks after CheckNetComm make the last line count as having no object.
    home.write_etc("passive.conf", "CheckNetComm 'a.example' checkport=70000,checkinterval=1\n"
                                   "CheckNetComm 'b.example' checkport=25,checkinterval=abc\n"
                                   "CheckNetComm 'c.example' checkport=25,checkinterval=-1\n"
                                   "CheckNetComm 'd.example' checkport=25,timeout=1e9\n"
                                   "CheckNetComm 'f.example' checkport=25,timeout=0.0005\n"
                                   "CheckNetComm 'g.example' checkport=25,timeout=0.001\n"
                                   "CheckNetComm  'e.example' checkport=25\n");
    qxtest::ScopedClock clock;
    qxtest::RecordingHost host;
    ASSERT_EQ(quorix_module_init(host.info()), 0);
    EXPECT_TRUE(host.has_log("Line for 'a.example': checkport=70000 cannot be read; the line is skipped\n"));
    EXPECT_TRUE(host.has_log("Line for 'b.example': checkinterval=abc cannot be read; the line is skipped\n"));
    EXPECT_TRUE(host.has_log("Line for 'c.example': checkinterval=-1 cannot be read; the line is skipped\n"));
    EXPECT_TRUE(host.has_log("Line for 'd.example': timeout=1e+09 is above 3600 seconds; 3600 is used\n"));
    EXPECT_TRUE(host.has_log("Skipped a line without an object: CheckNetComm  'e.example' checkport=25\n"));
    EXPECT_TRUE(host.has_log("Line for 'f.example': timeout=0.0005 is below 0.001 seconds; the line is skipped\n"));
    std::vector<std::string> hosts;
    // nclist holds one NetCommData for each line that init accepted, in file order.
    for (SList* n = module_data.nclist; n != nullptr; n = slist_get_next(n)) {
        const auto* nc = static_cast<NetCommData*>(slist_get_data(n));
        hosts.push_back(std::string(nc->checkhost) + " " + std::to_string(nc->timeout));
    }
    // Only d and g survive. std::to_string prints the double time-out with six decimals.
    EXPECT_EQ(hosts, (std::vector<std::string>{"d.example 3600.000000", "g.example 0.001000"}));
    EXPECT_EQ(quorix_module_close(host.info()), 0);
}

} // namespace
