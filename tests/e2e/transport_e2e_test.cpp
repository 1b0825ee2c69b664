// qxevent, the TLS transport, the event sink and the agent's forwarding, as
// processes over loopback TLS, checked also against OpenSSL's own tools.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "delivery_frame.h"
#include "http_get.h"
#include "loopback_server.h"
#include "process.h"
#include "quorix/comm.h"
#include "quorix/event.h"
#include "temp_home.h"

namespace {

using qxtest::LoopbackServer;
using qxtest::Process;
using Clock = std::chrono::steady_clock;
using qxtest::slurp;
using qxtest::wait_for_text;

const std::string kBin = QX_BIN_DIR;
const std::string kCerts = QX_TEST_CERTS;

std::string usage_text()
{
    return "\nqxevent - Send an event to a quorixevt trap server.\n"
           " Options:\n"
           "    -d \"data\"     Specifies the event data text.\n"
           "    -f flags      Specifies the event flags.\n"
           "    -h            Show the command usage information.\n"
           "    -H hostname   Specifies an alternate hostname to use for the event.\n"
           "    -o \"object\"   Specifies the event object text.\n"
           "    -r rc         Specifies the event return code.\n"
           "    -R count      Specifies the number of times to repeat the event.\n"
           "    -V            Show version information for qxevent.\n\n";
}

// The wire image qxevent writes for these values.
std::string wire_image(const char* host, uint32_t flags, uint32_t rc, const char* object, const std::string& text)
{
    EventData* ev = nullptr;
    eventdata_new(&ev);
    eventdata_set_all(ev, host, flags, rc, object, text.data(), static_cast<uint32_t>(text.size()));
    eventdata_to_networkorder(ev);
    uint32_t size = 0;
    eventdata_sizeof(ev, &size);
    std::string image(reinterpret_cast<const char*>(ev), size);
    eventdata_free(&ev);
    return image;
}

std::string hello(const std::string& identity, uint32_t flags)
{
    unsigned char frame[qxhost::kHelloHeaderSize + COMM_IDENTITY_MAX];
    return std::string(reinterpret_cast<char*>(frame), qxhost::put_hello(frame, identity, flags));
}

std::string sequence(uint64_t n)
{
    unsigned char frame[qxhost::kSequenceFrameSize];
    return std::string(reinterpret_cast<char*>(frame), qxhost::put_sequence(frame, n));
}

long ms_since(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A plain TCP connection to the loopback port; -1 on failure.
int tcp_to(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// A plain TCP connection from the loopback address source; -1 on failure.
int tcp_from(const char* source, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
                    connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// True when the peer closed fd within timeout_ms.
bool closed_by_peer(int fd, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    char byte;
    return poll(&p, 1, timeout_ms) > 0 && recv(fd, &byte, 1, 0) <= 0;
}

// The part of a JSON event line from its state on: the same for an event
// the agent printed and the one the sink received.
std::string from_state(const std::string& line)
{
    const size_t at = line.find("\"state\"");
    return at == std::string::npos ? line : line.substr(at);
}

class Transport : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A port free now, never the sink's default: an installed sink or
        // another test may hold that one.  The sink keeps it across its
        // restarts, so the agent and qxevent find it there.
        sink_port = LoopbackServer::closed_port();
        home.write_etc("quorixd.conf", "EVENTHOST " + sink_host() + "\nPUBLICKEY " + kCerts +
                                           "/client.pem\nPRIVATEKEY " + kCerts + "/client.key\n");
        home.write_etc("quorixevt.conf", "CERTIFICATE " + kCerts + "/sink.pem\nPRIVATEKEY " + kCerts +
                                             "/sink.key\nCACERTIFICATE " + kCerts + "/ca.pem\n");
    }
    std::string file(const std::string& name) const { return (home.root() / name).string(); }

    // "localhost:<the sink's port>", as EVENTHOST names it.
    std::string sink_host() const { return "localhost:" + std::to_string(sink_port); }
    // The sink on sink_port, or on any free port with "0"; the port it
    // listens on.
    int start_sink(const std::string& port = "")
    {
        sink = std::make_unique<Process>(
            std::vector<std::string>{kBin + "/quorixevt", port.empty() ? std::to_string(sink_port) : port},
            file("sink.err"));
        EXPECT_TRUE(wait_for_text(file("sink.err"), "listening on port", 10000)) << slurp(file("sink.err"));
        std::smatch m;
        const std::string log = slurp(file("sink.err"));
        return std::regex_search(log, m, std::regex("listening on port (\\d+)")) ? std::stoi(m[1]) : -1;
    }
    std::vector<std::string> sink_lines(size_t n) { return sink->read_lines(n, 10000); }
    // The agent's configuration with a time-out of ms for every wait on the
    // sink, and numbered sample events every 60000/scale ms.
    void agent_config(int timeout_ms, const char* scale)
    {
        setenv("QUORIX_TIME_SCALE", scale, 1);
        home.write_etc("quorixd.conf", slurp(file("etc/quorixd.conf")) + "MODULE qx_frametest\nEVENTTIMEOUT " +
                                           std::to_string(timeout_ms) + "\n");
        home.write_etc("passive.conf", "WatchSample 'n' objectname=N,checkinterval=1,numbered=1\n");
    }
    // Raw bytes into the sink through openssl s_client, with the client
    // certificate of that name; its exit code.
    int s_client(int port, const std::string& bytes, const std::string& cert = "client")
    {
        const std::string input = file("input.bin");
        std::ofstream(input, std::ios::binary) << bytes;
        Process client({"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-cert",
                        kCerts + "/" + cert + ".pem", "-key", kCerts + "/" + cert + ".key", "-CAfile", kCerts + "/ca.pem",
                        "-verify_return_error", "-quiet", "-no_ign_eof", "-nocommands"}, // images start with Q, s_client's quit
                       file("s_client.err"), input);
        client.read_all(10000);
        return client.wait();
    }

    struct Run {
        int code;
        std::string out, err;
    };
    Run qxevent(std::vector<std::string> args)
    {
        args.insert(args.begin(), kBin + "/qxevent");
        Process p(args, file("qxevent.err"));
        std::string out = p.read_all(20000);
        int code = p.wait();
        return {code, out, slurp(file("qxevent.err"))};
    }

    qxtest::TempHome home;
    int sink_port = 0;
    std::unique_ptr<Process> sink;
};

TEST_F(Transport, CommandLineCases)
{
    const struct {
        std::vector<std::string> args;
        int code;
        std::string out;
    } cases[] = {
        {{}, 0, usage_text()},
        {{"-h"}, 0, usage_text()},
        {{"-help"}, 0, usage_text()}, // only the first two characters count
        {{"word"}, 1, usage_text()},
        {{"-x"}, 1, usage_text()},
        {{"-"}, 1, usage_text()},
        {{"-o", "X", "-x"}, 1, usage_text()},
        {{"-V"}, 0, "\nqxevent - version 0.9.6.22\n\n"},
    };
    for (const auto& c : cases) {
        Run r = qxevent(c.args);
        EXPECT_EQ(r.code, c.code) << testing::PrintToString(c.args);
        EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, "") << testing::PrintToString(c.args);
    }
}

TEST_F(Transport, ConfigurationFailuresExitTwo)
{
    const std::string cert = "PUBLICKEY " + kCerts + "/client.pem\n", key = "PRIVATEKEY " + kCerts + "/client.key\n";
    const struct {
        std::string conf; // "" : no file at all
        std::string message;
    } cases[] = {
        {"", "Failed to open configuration file.\n"},
        {cert + key, "Failed to find event sink directive.\n"},
        {"EVENTHOST " + sink_host() + "\n" + key, "Failed to find SSL public key directive.\n"},
        {"EVENTHOST " + sink_host() + "\n" + cert, "Failed to find SSL private key directive.\n"},
        {"EVENTHOST\n" + cert + key, "Failed to find event sink directive.\n"}, // a keyword without a value
        // Every entry that names no sink, and no connection.
        {"EVENTHOST " + sink_host() + ",,localhost:0\n" + cert + key,
         "EVENTHOST entry 2 \"\": it is empty (entries are separated by one comma, without blanks)\nEVENTHOST entry 3 "
         "\"localhost:0\": the port is not a whole number from 1 to 65535\n"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(home.root() / "etc" / "quorixd.conf");
        if (!c.conf.empty())
            home.write_etc("quorixd.conf", c.conf);
        Run r = qxevent({"-o", "X", "-d", "text"});
        EXPECT_EQ(r.code, 2) << c.message;
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(r.out, "");
    }
}

// The sink refuses to start, and says why, on a port or setting it cannot
// use; it never takes a word for port 0 or wraps a port past 65535.
TEST_F(Transport, TheSinkRefusesBadPortsAndSettings)
{
    LoopbackServer taken(LoopbackServer::Behaviour::Hold);
    ASSERT_TRUE(taken.ok());
    const std::string base = slurp(file("etc/quorixevt.conf"));
    std::filesystem::create_directories(file("folder"));
    // A bad command line exits 2 with the usage; a setting or a port that
    // cannot be used, 1.
    const struct {
        std::vector<std::string> args;
        std::string conf, message;
        int code;
    } cases[] = {
        {{"abc"}, "", "PORT is a whole number from 0 (any free port) to 65535, not \"abc\"", 2},
        {{"70000"}, "", "not \"70000\"", 2},
        {{"-1"}, "", "not \"-1\"", 2},
        {{"+80"}, "", "not \"+80\"", 2},
        {{""}, "", "not \"\"", 2},
        {{"0", "extra"}, "", "not \"extra\"", 2},
        {{"--from-nats", "yesterday"}, "", "not a stream sequence or time: \"yesterday\"", 2},
        {{std::to_string(taken.port())}, "", "cannot listen on port " + std::to_string(taken.port()), 1},
        {{"0"}, "LEDGERDAYS 0\n", "LEDGERDAYS needs a whole number from 1 to 36500, not \"0\"", 1},
        {{"0"}, "MAXHANDSHAKES -5\n", "MAXHANDSHAKES needs a whole number from 1 to 1000000, not \"-5\"", 1},
        {{"0"}, "MAXHANDSHAKESPERADDRESS 1e3\n", "not \"1e3\"", 1},
        {{"0"}, "OUTPUT " + file("folder") + "\n", "cannot open the output " + file("folder") + ": Is a directory", 1},
        {{"0"}, "OUTPUT " + file("missing/events.jsonl") + "\n", "No such file or directory", 1},
        {{"0"}, "METRICSPORT 70000\n", "METRICSPORT needs a whole number from 0 (any free port) to 65535, not \"70000\"", 1},
        {{"0"}, "METRICSPORT 9464\nMETRICSADDRESS localhost\n", "METRICSADDRESS needs a numeric address", 1},
    };
    for (const auto& c : cases) {
        home.write_etc("quorixevt.conf", base + c.conf);
        std::vector<std::string> args{kBin + "/quorixevt"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Process sink(args, file("bad-sink.err"));
        sink.read_all(10000); // until it ends (and closes its output), or a sink that kept running is ended
        sink.signal(SIGKILL);
        EXPECT_EQ(sink.wait(), c.code) << c.message;
        const std::string err = slurp(file("bad-sink.err"));
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(err.find("listening on port"), std::string::npos) << err;
        EXPECT_EQ(err.find("usage: quorixevt [PORT]") != std::string::npos, c.code == 2) << err;
    }
}

// -h and --help print the usage on standard output and exit 0.
TEST_F(Transport, TheSinkPrintsItsUsage)
{
    for (const char* flag : {"-h", "--help"}) {
        Process sink({kBin + "/quorixevt", flag}, file("help.err"));
        const std::string out = sink.read_all(10000);
        sink.signal(SIGKILL);
        EXPECT_EQ(sink.wait(), 0) << flag;
        EXPECT_EQ(out.rfind("usage: quorixevt [PORT]\n", 0), 0u) << out;
        EXPECT_NE(out.find("quorixevt(8)"), std::string::npos) << out;
        EXPECT_EQ(slurp(file("help.err")), "") << flag;
    }
}

TEST_F(Transport, CommunicationFailuresExitThree)
{
    Run down = qxevent({"-d", "nobody listens"});
    EXPECT_EQ(down.code, 3);
    EXPECT_EQ(down.err, "Failed to connect to event sink.\n");

    start_sink();
    home.write_etc("quorixd.conf", "EVENTHOST " + sink_host() + "\nPUBLICKEY /nonexistent/client.pem\nPRIVATEKEY " + kCerts +
                                       "/client.key\n");
    Run no_cert = qxevent({"-d", "x"});
    EXPECT_EQ(no_cert.code, 3);
    EXPECT_EQ(no_cert.err, "Failed to initialize communications (rc=1002).\n");

    // A certificate the sink's CA did not sign: the sink refuses it.
    home.write_etc("quorixd.conf", "EVENTHOST " + sink_host() + "\nPUBLICKEY " + kCerts + "/stranger.pem\nPRIVATEKEY " + kCerts +
                                       "/stranger.key\n");
    Run stranger = qxevent({"-d", "x"});
    EXPECT_EQ(stranger.code, 3);
    EXPECT_EQ(stranger.err, "Failed to connect to event sink.\n");

    // The value keeps the second tab, which names no host.
    home.write_etc("quorixd.conf", "EVENTHOST\t\t" + sink_host() + "\nPUBLICKEY " + kCerts + "/client.pem\nPRIVATEKEY " +
                                       kCerts + "/client.key\n");
    Run tabs = qxevent({"-d", "x"});
    EXPECT_EQ(tabs.code, 3);
    EXPECT_EQ(tabs.err, "Failed to connect to event sink.\n");
    EXPECT_TRUE(wait_for_text(file("sink.err"), "certificate verify failed", 5000));
}

// A transport that cannot start says which file it could not use and the
// system's reason, beside its code; CACERTIFICATE names a CA that is not
// beside the certificate.
TEST_F(Transport, AFailedTransportNamesTheFileAndTheReason)
{
    const std::string text = file("not-a-certificate.pem");
    std::ofstream(text) << "hello\n";
    const std::string client = "PUBLICKEY " + kCerts + "/client.pem\n", key = "PRIVATEKEY " + kCerts + "/client.key\n";
    const std::string host = "EVENTHOST " + sink_host() + "\nMODULE qx_frametest\n";
    const struct {
        std::string conf, logged;
    } cases[] = {
        {"PUBLICKEY /nonexistent/client.pem\n" + key,
         "(rc=1002: cannot read the certificate /nonexistent/client.pem: No such file or directory)"},
        {"PUBLICKEY " + text + "\n" + key, "(rc=1002: the certificate " + text + " is not a PEM certificate: "},
        {client + "PRIVATEKEY /nonexistent/client.key\n",
         "(rc=1003: cannot read the private key /nonexistent/client.key: No such file or directory)"},
        {client + "PRIVATEKEY " + kCerts + "/stranger.key\n",
         "(rc=1003: the private key " + kCerts + "/stranger.key is not the key of " + kCerts + "/client.pem: "},
        {client + key + "CACERTIFICATE /nonexistent/ca.pem\n",
         "(rc=1004: cannot read the CA certificates /nonexistent/ca.pem: No such file or directory)"},
        {client + key + "CACERTIFICATE " + text + "\n", "(rc=1004: the CA file " + text + " holds no PEM certificate: "},
    };
    home.write_etc("passive.conf", "WatchSample 'n' objectname=N,checkinterval=1\n");
    for (const auto& c : cases) {
        home.write_etc("quorixd.conf", host + c.conf);
        Process agent({kBin + "/quorixd"}, file("agent.err"));
        EXPECT_TRUE(wait_for_text(file("agent.err"), "modules running", 10000));
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.wait(), 0);
        const std::string log = slurp(file("agent.err"));
        EXPECT_NE(log.find("cannot forward events: the transport comm_openssl failed to start " + c.logged),
                  std::string::npos)
            << log;
    }

    // A certificate without ca.pem beside it: the CA comes from CACERTIFICATE.
    start_sink();
    const std::string alone = file("alone");
    std::filesystem::create_directories(alone);
    for (const char* name : {"client.pem", "client.key"})
        std::filesystem::copy_file(kCerts + "/" + name, alone + "/" + name);
    const std::string conf = "EVENTHOST " + sink_host() + "\nPUBLICKEY " + alone + "/client.pem\nPRIVATEKEY " + alone +
                             "/client.key\n";
    home.write_etc("quorixd.conf", conf);
    EXPECT_EQ(qxevent({"-d", "no CA"}).code, 3);
    home.write_etc("quorixd.conf", conf + "CACERTIFICATE " + kCerts + "/ca.pem\n");
    EXPECT_EQ(qxevent({"-d", "with CACERTIFICATE"}).code, 0);
    const std::vector<std::string> lines = sink_lines(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("with CACERTIFICATE"), std::string::npos) << lines[0];
}

TEST_F(Transport, QxeventTriesTheSinksInTurnUntilOneTakesTheConnection)
{
    start_sink();
    const std::string closed = "localhost:" + std::to_string(LoopbackServer::closed_port());
    home.write_etc("quorixd.conf", "EVENTHOST " + closed + "," + sink_host() + "\nPUBLICKEY " + kCerts +
                                       "/client.pem\nPRIVATEKEY " + kCerts + "/client.key\n");
    Run r = qxevent({"-o", "X", "-d", "second sink", "-R", "2"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(sink_lines(2).size(), 2u);
    home.write_etc("quorixd.conf", "EVENTHOST " + closed + "," + closed + "\nPUBLICKEY " + kCerts +
                                       "/client.pem\nPRIVATEKEY " + kCerts + "/client.key\n");
    Run none = qxevent({"-o", "X", "-d", "no sink"});
    EXPECT_EQ(none.code, 3);
    EXPECT_EQ(none.err, "Failed to connect to event sink.\n");
}

TEST_F(Transport, RepeatsGoOverOneConnection)
{
    start_sink();
    Run three = qxevent({"-H", "web01", "-o", "DISK", "-r", "2", "-f", "1", "-d", "disk full", "-R", "3"});
    EXPECT_EQ(three.code, 0) << three.err;
    EXPECT_EQ(three.out + three.err, "");
    std::vector<std::string> lines = sink_lines(3);
    ASSERT_EQ(lines.size(), 3u);
    std::regex event(R"(\{"time":"[^"]+Z","host":"web01","state":2,"flags":1,"object":"DISK","text":"disk full"\})");
    for (const std::string& line : lines)
        EXPECT_TRUE(std::regex_match(line, event)) << line;
    EXPECT_TRUE(wait_for_text(file("sink.err"), "closed after 3 events", 5000));

    for (const char* repeats : {"0", "-4"}) {
        EXPECT_EQ(qxevent({"-o", "ONCE", "-R", repeats, "-d"}).code, 0); // -d last: no text
        lines = sink_lines(1);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(R"("host":null,"state":0,"flags":0,"object":"ONCE","text":"")"), std::string::npos)
            << lines[0];
    }
    EXPECT_TRUE(wait_for_text(file("sink.err"), "closed after 1 events", 5000));
}

TEST_F(Transport, BadNumbersAndOversizedTextsNeverConnect)
{
    start_sink();
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-R", "99999999999"}, "Bad value for -R: '99999999999' (flags and rc: 0 to 4294967295; count: at most 1000000)\n"},
        {{"-r", "abc"}, "Bad value for -r: 'abc' (flags and rc: 0 to 4294967295; count: at most 1000000)\n"},
        {{"-f", "4294967296"}, "Bad value for -f: '4294967296' (flags and rc: 0 to 4294967295; count: at most 1000000)\n"},
        {{"-d", std::string(100000, 'x')},
         "Event data too long: the host name may have 255 bytes, the object 1023 and the text 65536.\n"},
    };
    for (const auto& c : cases) {
        Run r = qxevent(c.args);
        EXPECT_EQ(r.code, 1) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
    }
    EXPECT_EQ(qxevent({"-o", "ONCE", "-R", "-2147483648"}).code, 0); // below 1: exactly one event
    EXPECT_EQ(sink_lines(1).size(), 1u);
    EXPECT_TRUE(wait_for_text(file("sink.err"), "closed after 1 events", 5000));
    const std::string log = slurp(file("sink.err"));
    EXPECT_EQ(log.find("closed after"), log.rfind("closed after")) << log; // the bad lines opened nothing
}

class OpensslServer : public Transport {
protected:
    // s_server sends its standard input to the client: ack, as printf
    // escapes; it ends the connection when that input ends, so the input
    // stays open.  qxevent's run against it, once it listens.
    Run qxevent_to_s_server(const std::string& ack)
    {
        const std::string command = "{ printf '" + ack + "'; sleep 20; } | exec openssl s_server -accept " +
                                    std::to_string(sink_port) + " -cert " +
                                    kCerts + "/sink.pem -key " + kCerts + "/sink.key -CAfile " + kCerts +
                                    "/ca.pem -Verify 1 -verify_return_error -naccept 1 -quiet";
        server = std::make_unique<Process>(std::vector<std::string>{"/bin/sh", "-c", command}, file("s_server.err"));
        Run r{};
        for (int attempt = 0; attempt < 100; ++attempt) { // until s_server listens
            r = qxevent({"-H", "h1", "-o", "OBJ", "-r", "1", "-d", "to s_server"});
            if (r.err != "Failed to connect to event sink.\n")
                break;
            usleep(100000);
        }
        return r;
    }
    std::unique_ptr<Process> server;
};

TEST_F(OpensslServer, ReceivesTheFramesAndAcknowledges)
{
    Run r = qxevent_to_s_server("QXK1\\000\\000\\000\\000\\000\\000\\000\\001"); // sequence 1
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string image = wire_image("h1", 0, 1, "OBJ", "to s_server");
    std::string received;
    for (int i = 0; i < 100 && received.find(image) == std::string::npos; ++i)
        received += server->read_all(100);
    // hello: magic, flags 0 (no resend), the identity's length, the identity
    ASSERT_GE(received.size(), 12u);
    EXPECT_EQ(received.substr(0, 8), std::string("QXH1\0\0\0\0", 8));
    const size_t idlen = static_cast<unsigned char>(received[11]);
    EXPECT_EQ(received.substr(12 + idlen), sequence(1) + image);
}

TEST_F(OpensslServer, NoAcknowledgementOrOneOfWhatWasNotSentIsAFailure)
{
    home.write_etc("quorixd.conf", slurp(file("etc/quorixd.conf")) + "EVENTTIMEOUT 1000\n");
    const struct {
        const char* ack;
        const char* what;
    } cases[] = {
        {"", "nothing within the bound"},
        {"QXK1\\000\\000\\000\\000\\000\\000\\000\\002", "beyond the event sent"},
        {"QXE1\\000\\000\\000\\000\\000\\000\\000\\001", "not an acknowledgement"},
    };
    for (const auto& c : cases) {
        Run r = qxevent_to_s_server(c.ack);
        EXPECT_EQ(r.code, 3) << c.what;
        EXPECT_EQ(r.err, "Failed to write event data.\n") << c.what;
        server.reset();
    }
}

TEST_F(Transport, OpensslClientFeedsTheSinkAndBadImagesDoNotStopIt)
{
    const int port = start_sink("0");
    ASSERT_GT(port, 0);
    auto s_client = [&](const std::string& bytes) { return this->s_client(port, bytes); };
    const std::string good = wire_image(nullptr, 1, 3, "RAW", "from s_client\n");
    EXPECT_EQ(s_client(good + good), 0) << slurp(file("s_client.err"));
    std::vector<std::string> lines = sink_lines(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find(R"("host":null,"state":3,"flags":1,"object":"RAW","text":"from s_client\n")"),
              std::string::npos)
        << lines[1];

    s_client("GET / HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(wait_for_text(file("sink.err"), "malformed event image", 5000));
    std::string lying = good;
    lying[23] = 0x7f; // a text length far beyond what follows
    s_client(lying);
    EXPECT_TRUE(wait_for_text(file("sink.err"), "ended inside an event image", 5000));
    const struct {
        std::string bytes;
        const char* why;
    } out_of_order[] = {
        {good + hello("late", 0), "(a hello after the first frame)"},
        {sequence(1) + good, "(a sequence frame without a hello, or of 0)"},
        {hello("zero", 0) + sequence(0) + good, "(a sequence frame without a hello, or of 0)"},
    };
    for (const auto& c : out_of_order) {
        std::filesystem::resize_file(file("sink.err"), 0);
        s_client(c.bytes);
        EXPECT_TRUE(wait_for_text(file("sink.err"), c.why, 5000)) << c.why;
    }
    sink_lines(1); // the good image before the late hello
    s_client(good);
    EXPECT_EQ(sink_lines(1).size(), 1u); // still serving
}

// The sink's metrics page counts what the test did to it: events written
// once, acknowledgements, connections, refusals by reason, bytes; promtool
// accepts the page; /healthz answers 200 while it serves.
TEST_F(Transport, TheSinksMetricsPageCountsWhatItWasSent)
{
    home.write_etc("quorixevt.conf", slurp(file("etc/quorixevt.conf")) + "METRICSPORT 0\n");
    const int port = start_sink("0");
    ASSERT_GT(port, 0);
    sink_port = port;
    home.write_etc("quorixd.conf", "EVENTHOST " + sink_host() + "\nPUBLICKEY " + kCerts + "/client.pem\nPRIVATEKEY " +
                                       kCerts + "/client.key\n");
    ASSERT_TRUE(wait_for_text(file("sink.err"), "/metrics", 10000));
    std::smatch m;
    const std::string log = slurp(file("sink.err"));
    ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(metrics page on http://127\.0\.0\.1:(\d+)/metrics)"))) << log;
    const int metrics_port = std::stoi(m[1]);

    const std::string before = qxtest::http_get(metrics_port, "/metrics").body;
    EXPECT_EQ(qxtest::metric_sample(before, "quorixevt_events_written_total"), 0) << before;
    EXPECT_EQ(qxtest::metric_sample(before, "quorixevt_connections_total"), 0) << before;

    EXPECT_EQ(qxevent({"-o", "A", "-d", "one of three", "-R", "3"}).code, 0);
    EXPECT_EQ(qxevent({"-o", "B", "-d", "one of two", "-R", "2"}).code, 0);
    const std::vector<std::string> lines = sink_lines(5);
    ASSERT_EQ(lines.size(), 5u);
    size_t bytes = 0;
    for (const std::string& line : lines)
        bytes += line.size() + 1;
    s_client(port, "not an event image at all"); // malformed
    home.write_etc("quorixd.conf", "EVENTHOST " + sink_host() + "\nPUBLICKEY " + kCerts + "/stranger.pem\nPRIVATEKEY " +
                                       kCerts + "/stranger.key\n");
    EXPECT_EQ(qxevent({"-d", "refused"}).code, 3); // a certificate the CA did not sign
    ASSERT_TRUE(wait_for_text(file("sink.err"), "certificate", 5000));

    std::string page;
    for (int i = 0; i < 100; ++i) { // the last connections close on the sink's next turn
        page = qxtest::http_get(metrics_port, "/metrics").body;
        if (qxtest::metric_sample(page, "quorixevt_connections_open") == 0 && qxtest::metric_sample(page, "quorixevt_handshakes_open") == 0)
            break;
        usleep(50000);
    }
    const struct {
        const char* sample;
        long long value;
    } expected[] = {
        {"quorixevt_events_written_total", 5},
        {"quorixevt_output_bytes_total", static_cast<long long>(bytes)},
        {"quorixevt_connections_total", 4},
        {"quorixevt_connections_open", 0},
        {"quorixevt_handshakes_open", 0},
        {"quorixevt_events_resent_total", 0},
        {"quorixevt_events_published_total", 0},
        {"quorixevt_refusals_total{reason=\"malformed\"}", 1},
        {"quorixevt_refusals_total{reason=\"handshake_failed\"}", 1},
        {"quorixevt_refusals_total{reason=\"connection_limit\"}", 0},
        {"quorixevt_refusals_total{reason=\"idle\"}", 0},
        {"quorixevt_output_errors_total", 0},
    };
    for (const auto& e : expected)
        EXPECT_EQ(qxtest::metric_sample(page, e.sample), e.value) << e.sample << "\n" << page;
    // One acknowledgement per batch: at least one per qxevent run, at most
    // one per event.
    const long long acks = qxtest::metric_sample(page, "quorixevt_acknowledgements_total");
    EXPECT_GE(acks, 2) << page;
    EXPECT_LE(acks, 5) << page;
    auto [code, said] = qxtest::promtool_check(page);
    EXPECT_EQ(code, 0) << said << page;
    EXPECT_EQ(qxtest::http_get(metrics_port, "/healthz").status, 200);

    // Counters never go back.
    EXPECT_EQ(qxevent({"-d", "x"}).code, 3);
    const std::string after = qxtest::http_get(metrics_port, "/metrics").body;
    EXPECT_EQ(qxtest::metric_sample(after, "quorixevt_events_written_total"), 5);
    EXPECT_GE(qxtest::metric_sample(after, "quorixevt_connections_total"), 5);
}

TEST_F(Transport, TheAgentForwardsItsEventsAndKeepsThemWhileTheSinkIsDown)
{
    setenv("QUORIX_TIME_SCALE", "1000", 1);
    home.write_etc("quorixd.conf", slurp(file("etc/quorixd.conf")) + "MODULE qx_frametest\nEVENTQUEUE 1000\n");
    home.write_etc("passive.conf", "WatchSample 'fwd' objectname=FWD,checkinterval=1,state=1\n");
    Process agent({kBin + "/quorixd"}, file("agent.err"));
    std::vector<std::string> printed = agent.read_lines(3, 10000); // sent while no sink listens
    ASSERT_EQ(printed.size(), 3u);
    EXPECT_TRUE(wait_for_text(file("agent.err"), "cannot reach the event sink " + sink_host(), 5000));
    start_sink();
    std::vector<std::string> received = sink_lines(3);
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0);
    ASSERT_EQ(received.size(), 3u);
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NE(received[i].find(std::string("\"host\":\"") + host + "\""), std::string::npos) << received[i];
        // the same events, in the same order
        EXPECT_EQ(received[i].substr(received[i].find("\"state\"")), printed[i].substr(printed[i].find("\"state\"")));
    }
}

TEST_F(Transport, TheAgentLogsBadSinkEntriesAndForwardsToTheGoodOnes)
{
    setenv("QUORIX_TIME_SCALE", "1000", 1);
    start_sink();
    const std::string closed = "localhost:" + std::to_string(LoopbackServer::closed_port());
    const std::string keys = "\nPUBLICKEY " + kCerts + "/client.pem\nPRIVATEKEY " + kCerts +
                             "/client.key\nMODULE qx_frametest\n";
    home.write_etc("passive.conf", "WatchSample 'fwd' objectname=FWD,checkinterval=1,numbered=1\n");
    // Whichever good sink it starts at, the events reach the one that listens.
    const std::string list = "[::1,localhost:0," + closed + "," + sink_host();
    home.write_etc("quorixd.conf", "EVENTHOST " + list + keys);
    {
        Process agent({kBin + "/quorixd"}, file("agent.err"));
        EXPECT_EQ(sink_lines(3).size(), 3u) << slurp(file("agent.err"));
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.wait(), 0);
    }
    const std::string log = slurp(file("agent.err"));
    EXPECT_NE(log.find("EVENTHOST entry 1 \"[::1\": an address in brackets without its \"]\"; forwarding to the other "
                       "sinks"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("EVENTHOST entry 2 \"localhost:0\": the port is not a whole number from 1 to 65535; forwarding "
                       "to the other sinks"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("forwarding events to " + sink_host()), std::string::npos) << log;
    // No good entry: nothing is forwarded, and the log says so.
    home.write_etc("quorixd.conf", "EVENTHOST ,localhost:99999" + keys);
    Process agent({kBin + "/quorixd"}, file("none.err"));
    EXPECT_TRUE(wait_for_text(file("none.err"), "cannot forward events: EVENTHOST names no usable sink", 10000))
        << slurp(file("none.err"));
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0);
    EXPECT_NE(slurp(file("none.err")).find("EVENTHOST entry 1 \"\": it is empty"),
              std::string::npos);
}

TEST_F(Transport, AFullQueueDropsTheOldestEventsAndCountsThemAsTheyStand)
{
    setenv("QUORIX_TIME_SCALE", "1000", 1);
    home.write_etc("quorixd.conf", slurp(file("etc/quorixd.conf")) + "MODULE qx_frametest\nEVENTQUEUE 2\n");
    home.write_etc("passive.conf", "WatchSample 'q' objectname=Q,checkinterval=1\n");
    const auto start = Clock::now();
    Process agent({kBin + "/quorixd"}, file("agent.err"));
    std::vector<std::string> printed = agent.read_lines(40, 10000);
    EXPECT_TRUE(wait_for_text(file("agent.err"), "event queue full (2): dropped the oldest event", 5000));
    agent.signal(SIGTERM);
    for (std::vector<std::string> more; !(more = agent.read_lines(1000, 500)).empty();)
        printed.insert(printed.end(), more.begin(), more.end());
    EXPECT_EQ(agent.wait(), 0);
    const long seconds = ms_since(start) / 1000;
    const std::string log = slurp(file("agent.err"));
    EXPECT_NE(log.find("2 events were not forwarded"), std::string::npos) << log;
    // The count as it stood, at most once a second, and the total at stop.
    std::regex counted(R"((\d+) (dropped so far|events were dropped from the full event queue))");
    long lines = 0, highest = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), counted); it != std::sregex_iterator(); ++it) {
        lines += (*it)[2] == "dropped so far";
        highest = std::max(highest, std::stol((*it)[1]));
    }
    EXPECT_LE(lines, seconds + 1) << log;
    EXPECT_EQ(highest, static_cast<long>(printed.size()) - 2) << log;
}

TEST_F(Transport, ASilentListenerEndsTheWaitsWithinTheBound)
{
    LoopbackServer silent(LoopbackServer::Behaviour::Hold, 0, false, 0); // TCP, never TLS
    ASSERT_TRUE(silent.ok());
    sink_port = silent.port();
    home.write_etc("quorixd.conf", "EVENTHOST " + sink_host() + "\nPUBLICKEY " + kCerts + "/client.pem\nPRIVATEKEY " +
                                       kCerts + "/client.key\nEVENTTIMEOUT 1000\n");
    const auto start = Clock::now();
    Run r = qxevent({"-o", "X", "-d", "nobody answers"});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.err, "Failed to connect to event sink.\n");
    EXPECT_GE(ms_since(start), 900); // it waited for the handshake, up to the bound
    EXPECT_LT(ms_since(start), 5000);

    agent_config(1000, "1000");
    Process agent({kBin + "/quorixd"}, file("agent.err"));
    EXPECT_TRUE(wait_for_text(file("agent.err"), "cannot reach the event sink " + sink_host(), 10000));
    const auto stopping = Clock::now();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0);
    EXPECT_LT(ms_since(stopping), 2500) << slurp(file("agent.err"));
}

TEST_F(Transport, AFrozenSinkHoldsUpNeitherTheSenderNorTheAgentsStop)
{
    start_sink();
    agent_config(1000, "1000");
    Process agent({kBin + "/quorixd"}, file("agent.err"));
    ASSERT_EQ(sink_lines(3).size(), 3u);
    sink->signal(SIGSTOP);
    // The agent's events go unacknowledged: it gives up on the connection,
    // and the new one cannot complete its handshake.
    EXPECT_TRUE(wait_for_text(file("agent.err"), "the event sink acknowledged nothing within 1000 ms", 10000))
        << slurp(file("agent.err"));
    EXPECT_TRUE(wait_for_text(file("agent.err"), "cannot reach the event sink", 10000)) << slurp(file("agent.err"));

    home.write_etc("quorixd.conf", slurp(file("etc/quorixd.conf")));
    const auto start = Clock::now();
    Run r = qxevent({"-o", "X", "-d", "frozen"});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.err, "Failed to connect to event sink.\n");
    EXPECT_LT(ms_since(start), 5000);

    const auto stopping = Clock::now();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0);
    EXPECT_LT(ms_since(stopping), 2500) << slurp(file("agent.err"));
    EXPECT_TRUE(wait_for_text(file("agent.err"), "events were not forwarded", 1000));
    sink->signal(SIGCONT);
}

TEST_F(Transport, TheAgentStopsAtOnceWhileConnectedToAFrozenSink)
{
    start_sink();
    agent_config(COMM_DEFAULT_TIMEOUT_MS, "1000");
    Process agent({kBin + "/quorixd"}, file("agent.err"));
    ASSERT_EQ(sink_lines(3).size(), 3u);
    sink->signal(SIGSTOP); // the connection stays open, unanswered
    usleep(300000);
    const auto stopping = Clock::now();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0);
    EXPECT_LT(ms_since(stopping), 2500) << slurp(file("agent.err"));
    sink->signal(SIGCONT);
}

TEST_F(Transport, TheSinkKilledMidStreamWritesEveryEventOnceInOrder)
{
    agent_config(2000, "20000"); // an event every 3 ms
    std::vector<std::string> printed, received;
    auto drain = [&](std::vector<std::string>& into, Process& p, size_t n, int ms) {
        for (std::string& line : p.read_lines(n, ms))
            into.push_back(from_state(line));
    };
    start_sink();
    Process agent({kBin + "/quorixd"}, file("agent.err"));
    for (int kill = 0; kill < 3; ++kill) {
        drain(received, *sink, 100, 10000);
        drain(printed, agent, 100000, 50);
        sink->signal(SIGKILL);
        drain(received, *sink, 100000, 200); // what it wrote before it died
        drain(printed, agent, 100000, 100);  // events pile up while no sink is there
        start_sink();
    }
    drain(received, *sink, 50, 10000);
    agent.signal(SIGTERM);
    drain(printed, agent, 100000, 1500);
    EXPECT_EQ(agent.wait(), 0);
    drain(received, *sink, 100000, 1000);
    ASSERT_GT(printed.size(), 300u);
    const std::string log = slurp(file("agent.err"));
    ASSERT_EQ(log.find("were not forwarded"), std::string::npos) << log;
    EXPECT_EQ(received, printed); // each once, in order
}

TEST_F(Transport, AResentEventIsWrittenOnceAcrossTheSinksRestart)
{
    int port = start_sink("0");
    const std::string a = wire_image("h", 0, 0, "O", "a"), b = wire_image("h", 0, 0, "O", "b"),
                      c = wire_image("h", 0, 0, "O", "c"), d = wire_image("h", 0, 0, "O", "d");
    const std::string resending = hello("test/resender", COMM_ACK_RESEND);
    auto texts = [&](size_t n) {
        std::string all;
        for (const std::string& line : sink_lines(n))
            all += line.substr(line.find("\"text\""));
        return all;
    };
    ASSERT_EQ(s_client(port, resending + sequence(1) + a + b), 0);
    EXPECT_EQ(texts(2), R"("text":"a"}"text":"b"})");
    // The acknowledgement was lost: the sender sends a and b again, then c.
    s_client(port, resending + sequence(1) + a + b + c);
    EXPECT_TRUE(wait_for_text(file("sink.err"), "closed after 1 events (and 2 sent again, already written)", 5000));
    sink->signal(SIGTERM);
    EXPECT_EQ(sink->wait(), 0);
    port = start_sink("0");
    s_client(port, resending + sequence(2) + b + c + d);
    // A sender without the resend promise is not remembered: all written.
    s_client(port, hello("test/once", 0) + sequence(2) + b);
    EXPECT_EQ(texts(2), R"("text":"d"}"text":"b"})");
    EXPECT_EQ(sink->read_lines(1, 300).size(), 0u); // nothing more
}

TEST_F(Transport, TheSinkEndsSlowHandshakesAndIdleClients)
{
    home.write_etc("quorixevt.conf",
                   slurp(file("etc/quorixevt.conf")) + "HANDSHAKELIMIT 1\nIDLELIMIT 1\n");
    const int port = start_sink("0");
    // A client that drips its handshake one byte at a time is closed when
    // the one deadline of the whole handshake ends.
    const int drip = tcp_to(port);
    ASSERT_GE(drip, 0);
    const auto start = Clock::now();
    const unsigned char client_hello[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03};
    bool closed = false;
    for (size_t i = 0; i < sizeof client_hello && !closed; ++i) {
        send(drip, client_hello + i, 1, MSG_NOSIGNAL);
        closed = closed_by_peer(drip, 300);
    }
    EXPECT_TRUE(closed || closed_by_peer(drip, 3000));
    EXPECT_LT(ms_since(start), 2500);
    EXPECT_TRUE(wait_for_text(file("sink.err"), "not completed within 1 s, closing the connection", 1000));
    close(drip);

    // An authenticated client that sends nothing is closed at the idle limit.
    Process idle({"/bin/sh", "-c",
                  "sleep 10 | exec openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -cert " + kCerts +
                      "/client.pem -key " + kCerts + "/client.key -CAfile " + kCerts + "/ca.pem -quiet"},
                 file("idle.err"));
    EXPECT_TRUE(wait_for_text(file("sink.err"), "sent nothing for 1 s, closing it", 5000)) << slurp(file("sink.err"));

}

// Connections without a certificate have a room of their own, and each
// address a share of it: they keep neither the open agents out nor new
// agents from elsewhere.
// Connections in their handshake have a room of their own, in all and per
// address; when it is full the oldest handshake in it makes room, so that a
// crowd of silent connections (even from an agent's own address) never
// keeps an agent out.
TEST_F(Transport, HandshakesHaveTheirOwnRoomAndOpenConnectionsTheirs)
{
    home.write_etc("quorixevt.conf", slurp(file("etc/quorixevt.conf")) +
                                         "MAXHANDSHAKES 3\nMAXHANDSHAKESPERADDRESS 2\nMAXCONNECTIONS 1\n");
    start_sink();
    const int first = tcp_from("127.0.0.1", sink_port), second = tcp_from("127.0.0.1", sink_port);
    ASSERT_GE(second, 0);
    EXPECT_FALSE(closed_by_peer(second, 300));
    const int third = tcp_from("127.0.0.1", sink_port);
    EXPECT_TRUE(closed_by_peer(first, 2000)); // the oldest from the address made room
    EXPECT_FALSE(closed_by_peer(third, 300));
    EXPECT_TRUE(wait_for_text(file("sink.err"), "ended the handshake with ::ffff:127.0.0.1 port ", 2000))
        << slurp(file("sink.err"));
    EXPECT_TRUE(wait_for_text(file("sink.err"), " to make room: 2 connections from this address in their handshake are open", 100));
    // An agent from the crowded address comes in and delivers.
    Run agent = qxevent({"-o", "IN", "-d", "through"});
    EXPECT_EQ(agent.code, 0) << agent.err;
    EXPECT_EQ(sink_lines(1).size(), 1u);
    EXPECT_TRUE(closed_by_peer(second, 2000));
    // The whole room is full: the oldest handshake of any address makes room.
    const int fourth = tcp_from("127.0.0.3", sink_port), fifth = tcp_from("127.0.0.4", sink_port);
    EXPECT_FALSE(closed_by_peer(fifth, 300));
    const int sixth = tcp_from("127.0.0.5", sink_port);
    EXPECT_TRUE(closed_by_peer(third, 2000));
    EXPECT_FALSE(closed_by_peer(fourth, 300));
    EXPECT_FALSE(closed_by_peer(sixth, 300));
    for (int fd : {first, second, third, fourth, fifth, sixth})
        close(fd);

    // One authenticated connection is open, the most allowed: the next one
    // is refused once its handshake is done.
    Process held({"/bin/sh", "-c",
                  "sleep 10 | exec openssl s_client -connect 127.0.0.1:" + std::to_string(sink_port) + " -cert " +
                      kCerts + "/client.pem -key " + kCerts + "/client.key -CAfile " + kCerts + "/ca.pem -quiet"},
                 file("held.err"));
    for (int i = 0; i < 100 && slurp(file("held.err")).find("verify return:1") == std::string::npos; ++i)
        usleep(50000);
    usleep(200000);
    Run refused = qxevent({"-o", "OUT", "-d", "refused"});
    EXPECT_EQ(refused.code, 3);
    EXPECT_EQ(sink->read_lines(1, 300).size(), 0u);
}

TEST_F(Transport, TheAgentOpensANewConnectionQuietlyAfterTheSinkClosedAnIdleOne)
{
    home.write_etc("quorixevt.conf", slurp(file("etc/quorixevt.conf")) + "IDLELIMIT 1\n");
    start_sink();
    setenv("QUORIX_TIME_SCALE", "1000", 1);
    home.write_etc("quorixd.conf", slurp(file("etc/quorixd.conf")) + "MODULE qx_frametest\n");
    home.write_etc("passive.conf", "WatchSample 'slow' objectname=SLOW,checkinterval=25,numbered=1\n"); // 1.5 s apart
    Process agent({kBin + "/quorixd"}, file("agent.err"));
    const std::vector<std::string> lines = sink_lines(4);
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0);
    ASSERT_EQ(lines.size(), 4u);
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_NE(lines[i].find("slow #" + std::to_string(i + 1) + ":"), std::string::npos) << lines[i];
    EXPECT_TRUE(wait_for_text(file("sink.err"), "sent nothing for 1 s, closing it", 100));
    const std::string log = slurp(file("agent.err"));
    EXPECT_EQ(log.find("kept until it is back"), std::string::npos) << log;
}

// The texts of the lines, in order: "a", "b", ...
std::vector<std::string> texts_of(const std::vector<std::string>& lines)
{
    std::vector<std::string> texts;
    std::regex text(R"re("text":"([^"]*)"\}$)re");
    for (const std::string& line : lines) {
        std::smatch m;
        texts.push_back(std::regex_search(line, m, text) ? std::string(m[1]) : "(not an event line: " + line + ")");
    }
    return texts;
}

std::vector<std::string> lines_of(const std::string& contents)
{
    std::vector<std::string> lines;
    std::istringstream in(contents);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A certificate is part of a resending sender's key: another client of the
// same CA that says the same identity has its own entry, and a sequence no
// queue could hold is refused, not taken as written.  None of it makes the
// real sender's acknowledged events disappear, nor does a corrupt ledger.
TEST_F(Transport, IdentitiesAreBoundToCertificatesAndImplausibleSequencesRefused)
{
    const int port = start_sink();
    auto image = [](const char* text) { return wire_image("h", 0, 0, "O", text); };
    const std::string agent = hello("web01/1", COMM_ACK_RESEND);
    ASSERT_EQ(s_client(port, agent + sequence(1) + image("a") + image("b")), 0);
    EXPECT_EQ(texts_of(sink_lines(2)), (std::vector<std::string>{"a", "b"}));

    const struct {
        uint64_t sequence;
        const char* client;
        const char* why;
    } refused[] = {
        {uint64_t{1} << 63, "impostor", "a sequence of 9223372036854775808 where 0 is written"},
        {~uint64_t{0}, "client", "a sequence of 18446744073709551615 where 2 is written"},
        {(uint64_t{1} << 40) + 3, "client", "a sequence of 1099511627779 where 2 is written"},
    };
    for (const auto& c : refused) {
        s_client(port, agent + sequence(c.sequence) + image("never"), c.client);
        EXPECT_TRUE(wait_for_text(file("sink.err"), c.why, 5000)) << c.why;
    }
    // The impostor's own sequence 3 is its own; the agent's 3 is still new.
    s_client(port, agent + sequence(3) + image("impostor"), "impostor");
    s_client(port, agent + sequence(3) + image("c") + image("d"));
    EXPECT_EQ(texts_of(sink_lines(3)), (std::vector<std::string>{"impostor", "c", "d"}));

    // A ledger corrupt after a stop: resent events may be written again,
    // and nothing is swallowed.
    sink->signal(SIGTERM);
    EXPECT_EQ(sink->wait(), 0);
    const std::string state = file("var/quorixevt.state");
    std::string snapshot = slurp(state);
    ASSERT_GT(snapshot.size(), 40u);
    snapshot[snapshot.size() - 9] ^= 0x10; // a byte of a written sequence
    std::ofstream(state, std::ios::binary | std::ios::trunc) << snapshot;
    std::ofstream(state + ".journal", std::ios::binary | std::ios::trunc) << std::string(50, '\xff');
    start_sink();
    EXPECT_TRUE(wait_for_text(file("sink.err"), "was set aside", 100)) << slurp(file("sink.err"));
    s_client(port, agent + sequence(4) + image("d") + image("e"));
    EXPECT_EQ(texts_of(sink_lines(2)), (std::vector<std::string>{"d", "e"}));
}

// A ledger that cannot be written (here: a file-size limit on the sink,
// below its journal's size) refuses new senders and leaves batches
// unacknowledged, and says why.  The sink's log is opened for appending and
// emptied first, so that its lines stay below the limit.
TEST_F(Transport, ALedgerThatCannotGrowSaysSo)
{
    const std::string log = file("ledger-sink.err");
    sink = std::make_unique<Process>(std::vector<std::string>{"/bin/sh", "-c",
                                                              "exec " + kBin + "/quorixevt " + std::to_string(sink_port) +
                                                                  " 2>>" + log},
                                     file("sink.err"));
    ASSERT_TRUE(wait_for_text(log, "listening on port", 10000)) << slurp(log);
    auto image = [](const char* text) { return wire_image("h", 0, 0, "O", text); };
    for (uint64_t n = 1; n <= 20; ++n) // a journal longer than the log lines to come
        ASSERT_EQ(s_client(sink_port, hello("web01/1", COMM_ACK_RESEND) + sequence(n) + image("a")), 0);
    EXPECT_EQ(sink_lines(20).size(), 20u);
    ASSERT_TRUE(wait_for_text(log, "closed after", 5000));
    std::filesystem::resize_file(log, 0);
    const rlimit full{std::filesystem::file_size(file("var/quorixevt.state.journal")), RLIM_INFINITY};
    ASSERT_EQ(prlimit(sink->pid(), RLIMIT_FSIZE, &full, nullptr), 0);
    s_client(sink_port, hello("web02/1", COMM_ACK_RESEND) + sequence(1) + image("b"));
    EXPECT_TRUE(wait_for_text(log, ": cannot write the sequence ledger: File too large, closing the connection", 5000))
        << slurp(log);
    s_client(sink_port, hello("web01/1", COMM_ACK_RESEND) + sequence(21) + image("c"));
    EXPECT_TRUE(wait_for_text(log,
                              "cannot record what was written in the sequence ledger (File too large), closing the "
                              "connection from ",
                              5000))
        << slurp(log);
    EXPECT_EQ(slurp(log).find("malformed"), std::string::npos);
    const rlimit grown{RLIM_INFINITY, RLIM_INFINITY};
    ASSERT_EQ(prlimit(sink->pid(), RLIMIT_FSIZE, &grown, nullptr), 0);
    s_client(sink_port, hello("web02/1", COMM_ACK_RESEND) + sequence(1) + image("b"));
    EXPECT_TRUE(wait_for_text(log, "closed after 1 events", 5000)) << slurp(log);
}

// With an output file of its own, the sink keeps in it exactly what its
// ledger recorded: a batch written but not recorded when it died is cut
// (it was never acknowledged; its sender sends it again) and written once.
TEST_F(Transport, TheOwnedOutputKeepsWhatWasRecordedAcrossTheSinksEnd)
{
    const std::string output = file("events.jsonl");
    home.write_etc("quorixevt.conf", slurp(file("etc/quorixevt.conf")) + "OUTPUT " + output + "\n");
    const int port = start_sink();
    auto image = [](const char* text) { return wire_image("h", 0, 0, "O", text); };
    const std::string agent = hello("web01/1", COMM_ACK_RESEND);
    ASSERT_EQ(s_client(port, agent + sequence(1) + image("a") + image("b")), 0);
    EXPECT_TRUE(wait_for_text(file("sink.err"), "closed after 2 events", 5000));
    EXPECT_EQ(sink->read_lines(1, 100).size(), 0u); // nothing on standard output
    const std::string recorded = slurp(output);
    EXPECT_EQ(texts_of(lines_of(recorded)), (std::vector<std::string>{"a", "b"}));

    // Killed after writing a batch and before recording it: the next start
    // cuts it, and the sender's resend writes it once.
    sink->signal(SIGKILL);
    sink->wait();
    std::ofstream(output, std::ios::app) << lines_of(recorded)[1] << "\n{\"time\":\"torn";
    std::filesystem::resize_file(file("sink.err"), 0);
    start_sink();
    EXPECT_TRUE(wait_for_text(file("sink.err"), "cut the output " + output + " back from ", 100));
    EXPECT_EQ(slurp(output), recorded);
    s_client(port, agent + sequence(2) + image("b") + image("c"));
    EXPECT_TRUE(wait_for_text(file("sink.err"), "closed after 1 events (and 1 sent again, already written)", 5000));
    EXPECT_EQ(texts_of(lines_of(slurp(output))), (std::vector<std::string>{"a", "b", "c"}));

    // A file the ledger does not know (put in its place) is taken up to its
    // last whole line.
    sink->signal(SIGTERM);
    sink->wait();
    std::filesystem::remove(output);
    std::ofstream(output) << recorded << "{\"torn";
    start_sink();
    EXPECT_EQ(slurp(output), recorded);
    s_client(port, agent + sequence(4) + image("d"));
    EXPECT_TRUE(wait_for_text(file("sink.err"), "closed after 1 events", 5000));
    EXPECT_EQ(texts_of(lines_of(slurp(output))), (std::vector<std::string>{"a", "b", "d"}));
}

// An output renamed away or deleted under the running sink (a rotation) is
// not written into where nobody finds it: the next batch goes into a new
// file under its name, which the ledger follows across a kill.
TEST_F(Transport, AnOutputMovedOrDeletedUnderTheSinkIsOpenedAgainUnderItsName)
{
    const std::string output = file("events.jsonl");
    home.write_etc("quorixevt.conf", slurp(file("etc/quorixevt.conf")) + "OUTPUT " + output + "\n");
    const int port = start_sink();
    auto image = [](const char* text) { return wire_image("h", 0, 0, "O", text); };
    const std::string agent = hello("web01/1", COMM_ACK_RESEND);
    ASSERT_EQ(s_client(port, agent + sequence(1) + image("a") + image("b")), 0);
    ASSERT_TRUE(wait_for_text(file("sink.err"), "closed after 2 events", 5000));
    std::filesystem::rename(output, output + ".1");
    ASSERT_EQ(s_client(port, agent + sequence(3) + image("c")), 0);
    ASSERT_TRUE(wait_for_text(file("sink.err"), "closed after 1 events", 5000));
    EXPECT_EQ(texts_of(lines_of(slurp(output + ".1"))), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(texts_of(lines_of(slurp(output))), (std::vector<std::string>{"c"}));
    std::filesystem::remove(output);
    std::filesystem::resize_file(file("sink.err"), 0);
    ASSERT_EQ(s_client(port, agent + sequence(4) + image("d")), 0);
    ASSERT_TRUE(wait_for_text(file("sink.err"), "closed after 1 events", 5000));
    EXPECT_TRUE(wait_for_text(file("sink.err"), "the output was moved or deleted", 100)) << slurp(file("sink.err"));
    const std::string recorded = slurp(output);
    EXPECT_EQ(texts_of(lines_of(recorded)), (std::vector<std::string>{"d"}));

    // The new file is the one the ledger knows: a batch after its recorded
    // length is cut at the next start.
    sink->signal(SIGKILL);
    sink->wait();
    std::ofstream(output, std::ios::app) << lines_of(recorded)[0] << "\n";
    start_sink();
    EXPECT_EQ(slurp(output), recorded);
}

// The ledger's files deleted, replaced or emptied under the running sink are
// written anew from what it holds: a kill after that keeps every acknowledged event
// in the owned output and writes a resent one once.
TEST_F(Transport, LedgerFilesDeletedUnderTheSinkAreWrittenAnew)
{
    const std::string output = file("events.jsonl"), state = file("var/quorixevt.state");
    home.write_etc("quorixevt.conf", slurp(file("etc/quorixevt.conf")) + "OUTPUT " + output + "\n");
    auto image = [](const char* text) { return wire_image("h", 0, 0, "O", text); };
    const std::string agent = hello("web01/1", COMM_ACK_RESEND);
    const struct {
        const char* what;
        void (*spoil)(const std::string& state);
    } cases[] = {
        {"journal deleted", [](const std::string& state) { std::filesystem::remove(state + ".journal"); }},
        {"snapshot deleted", [](const std::string& state) { std::filesystem::remove(state); }},
        {"journal emptied", [](const std::string& state) { std::filesystem::resize_file(state + ".journal", 0); }},
        {"journal replaced", [](const std::string& state) {
             std::filesystem::remove(state + ".journal");
             std::ofstream(state + ".journal") << "garbage";
         }},
    };
    uint64_t next = 1;
    std::vector<std::string> texts;
    for (const auto& c : cases) {
        const int port = start_sink(); // the last start's snapshot holds what came before
        const std::string text = std::string("before ") + c.what;
        ASSERT_EQ(s_client(port, agent + sequence(next) + image(text.c_str())), 0);
        texts.push_back(text);
        ++next;
        EXPECT_FALSE(wait_for_text(file("sink.err"), "wrote them anew", 500)) << "untouched files are kept";
        c.spoil(state);
        EXPECT_TRUE(wait_for_text(file("sink.err"), "the sequence ledger's files were deleted, replaced or cut: wrote them anew",
                                  5000))
            << c.what << ": " << slurp(file("sink.err"));
        const std::string after = std::string("after ") + c.what;
        ASSERT_EQ(s_client(port, agent + sequence(next) + image(after.c_str())), 0);
        texts.push_back(after);
        ++next;
        ASSERT_TRUE(wait_for_text(file("sink.err"), "closed after 1 events", 5000));
        sink->signal(SIGKILL);
        sink->wait();
        start_sink();
        ASSERT_EQ(s_client(port, agent + sequence(next - 1) + image(after.c_str())), 0); // resent: written once
        EXPECT_TRUE(wait_for_text(file("sink.err"), "(and 1 sent again, already written)", 5000)) << c.what;
        EXPECT_EQ(texts_of(lines_of(slurp(output))), texts) << c.what;
        sink->signal(SIGTERM);
        sink->wait();
    }
}

// The disk under the sink's output fills and grows again while an agent
// forwards a stream: every line of the output parses and every event the
// agent printed is in it once, in order.  The disk is a small tmpfs of the
// sink's own mount namespace when the machine permits one (filled with a
// file through /proc/<pid>/root, then emptied), or a file-size limit on
// the sink's process, lowered and raised (which runs everywhere).
enum class Disk { tmpfs, file_size_limit };

class FullDisk : public Transport, public ::testing::WithParamInterface<Disk> {
protected:
    bool tmpfs() const { return GetParam() == Disk::tmpfs; }
    std::string output() const { return tmpfs() ? "/proc/" + std::to_string(sink->pid()) + "/root" + disk_ + "/events.jsonl" : disk_ + "/events.jsonl"; }
    void start()
    {
        disk_ = file("disk");
        std::filesystem::create_directories(disk_);
        home.write_etc("quorixevt.conf",
                       slurp(file("etc/quorixevt.conf")) + "OUTPUT " + disk_ + "/events.jsonl\nMETRICSPORT 0\n");
        std::vector<std::string> args{kBin + "/quorixevt", std::to_string(sink_port)};
        if (tmpfs())
            args = {"/usr/bin/unshare", "-rm", "/bin/sh", "-c",
                    "mount -t tmpfs -o size=256k tmpfs " + disk_ + " && exec " + kBin + "/quorixevt " +
                        std::to_string(sink_port)};
        sink = std::make_unique<Process>(args, file("sink.err"));
        ASSERT_TRUE(wait_for_text(file("sink.err"), "listening on port", 10000)) << slurp(file("sink.err"));
        ASSERT_TRUE(wait_for_text(file("sink.err"), "/metrics", 10000));
        std::smatch m;
        const std::string log = slurp(file("sink.err"));
        ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(metrics page on http://127\.0\.0\.1:(\d+)/metrics)")));
        metrics_port_ = std::stoi(m[1]);
    }
    // /healthz's status once it is the one awaited, or the last one seen.
    int health(int awaited)
    {
        int status = 0;
        for (int i = 0; i < 200 && status != awaited; ++i, usleep(25000))
            status = qxtest::http_get(metrics_port_, "/healthz").status;
        return status;
    }
    void fill()
    {
        if (!tmpfs()) {
            limit(std::filesystem::file_size(output()) + 100); // room for part of a batch
            return;
        }
        std::ofstream filler(output() + ".filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), block.size()) && filler.flush()) {
        }
    }
    void grow()
    {
        if (tmpfs())
            std::filesystem::remove(output() + ".filler");
        else
            limit(RLIM_INFINITY);
    }
    void limit(rlim_t bytes)
    {
        const rlimit r{bytes, RLIM_INFINITY};
        ASSERT_EQ(prlimit(sink->pid(), RLIMIT_FSIZE, &r, nullptr), 0) << std::strerror(errno);
    }
    size_t lines_written() { return lines_of(slurp(output())).size(); }

    std::string disk_;
    int metrics_port_ = 0;
};

TEST_P(FullDisk, EveryLineParsesAndEveryEventIsWrittenOnce)
{
    if (tmpfs() && system("unshare -rm sh -c 'mount -t tmpfs -o size=64k tmpfs /mnt' 2>/dev/null") != 0)
        GTEST_SKIP() << "this machine permits no tmpfs of one's own (unshare -rm, mount): the file-size limit case "
                        "covers the same writes";
    agent_config(2000, "20000"); // an event every 3 ms
    start();
    Process agent({kBin + "/quorixd"}, file("agent.err"));
    auto wait_for_lines = [&](size_t n) {
        for (int i = 0; i < 400 && lines_written() < n; ++i)
            usleep(25000);
        return lines_written();
    };
    ASSERT_GE(wait_for_lines(100), 100u) << slurp(file("sink.err"));
    for (int round = 0; round < 2; ++round) {
        fill();
        EXPECT_TRUE(wait_for_text(file("sink.err"), "cannot write events to the output", 10000))
            << slurp(file("sink.err"));
        EXPECT_EQ(health(503), 503) << "a sink that cannot write is not healthy";
        usleep(300000); // events pile up in the agent meanwhile
        grow();
        const size_t before = lines_written();
        ASSERT_GT(wait_for_lines(before + 100), before) << slurp(file("sink.err"));
        EXPECT_EQ(health(200), 200);
        std::filesystem::resize_file(file("sink.err"), 0);
    }
    agent.signal(SIGTERM);
    std::vector<std::string> printed;
    for (std::string& line : agent.read_lines(1000000, 3000))
        printed.push_back(from_state(line));
    EXPECT_EQ(agent.wait(), 0);
    ASSERT_EQ(slurp(file("agent.err")).find("were not forwarded"), std::string::npos) << slurp(file("agent.err"));
    wait_for_lines(printed.size());
    std::vector<std::string> received;
    const std::regex shape(R"re(\{"time":"[^"]+Z","host":"[^"]*","state":\d+,"flags":\d+,"object":"N","text":"[^"]*"\})re");
    for (const std::string& line : lines_of(slurp(output()))) {
        EXPECT_TRUE(std::regex_match(line, shape)) << line;
        received.push_back(from_state(line));
    }
    ASSERT_GT(printed.size(), 300u);
    EXPECT_EQ(received, printed); // each once, in order
}

INSTANTIATE_TEST_SUITE_P(Sink, FullDisk, ::testing::Values(Disk::tmpfs, Disk::file_size_limit),
                         [](const auto& info) { return info.param == Disk::tmpfs ? "tmpfs" : "file_size_limit"; });

} // namespace
