// quorixevt, the reference event sink.
//
//   quorixevt [PORT]    listen on TCP PORT (default: LISTEN's, or 5011; 0:
//                       any free port, announced on standard error)
//   quorixevt --from-nats [SEQUENCE | @TIME]
//                       print the NATS stream's events as JSON lines, from
//                       a stream sequence (default 1) or a UTC time
//                       (@2026-12-13T06:00:00Z, or @ and seconds since 1970)
//
// LISTEN, an address and port ("[::1]:5011", "127.0.0.1:5012", ":5011";
// default every address and 5011).
// NATSURL, the NATS servers (comma-separated URLs): events go to the
// JetStream stream NATSSTREAM (QUORIX) under NATSSUBJECT.<host>
// (quorix.events), made with NATSREPLICAS replicas when missing (three, or
// as many servers as the cluster has when fewer), and what each resending
// sender has there to the key-value bucket QUORIX_LEDGER; NATSCREDENTIALS
// (a credentials file), NATSUSERFILE (a file of "user password"), NATSCA
// (the CA of the servers' TLS certificates), NATSWINDOW (events waiting
// for the stream's confirmation, 8192).
// Its settings come from quorixevt.conf in $QUORIX_HOME/etc: CERTIFICATE,
// PRIVATEKEY and CACERTIFICATE (relative paths from QUORIX_HOME); STATEFILE,
// where it remembers what each resending sender had written (default
// var/quorixevt.state) and LEDGERDAYS, how long it remembers a sender not
// seen (30); OUTPUT, a file of its own for the events (default standard
// output); HANDSHAKELIMIT and IDLELIMIT in seconds (30, 300);
// MAXCONNECTIONS (10000), MAXHANDSHAKES (1000) and MAXHANDSHAKESPERADDRESS
// (100); METRICSPORT and METRICSADDRESS, where its metrics page is served
// (off by default; 127.0.0.1).  Events go out as JSON lines, its own log
// lines to standard error.  SIGINT or SIGTERM ends it.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <ctime>

#include "directive.h"
#include "metrics_http.h"
#include "quorix/comm.h"
#include "quorix/conffile.h"
#include "quorix/quorix.h"
#include "shutdown.h"
#include "sink.h"
#include "stream.h"
#include "tcp_socket.h"
#include "tls_context.h"

namespace {

struct Settings {
    qxtls::Credentials credentials;
    std::string statefile, output;
    quorixevt::Limits limits;
    quorixevt::Ledger::Settings ledger;
    std::string listen_address;
    int listen_port = COMM_EVENTSINK_PORT;
    quorixevt::StreamSettings stream;
    qxhost::MetricsSettings metrics;
};

// A positive whole number up to max from the directive, or fallback when
// the directive is absent; false for anything else.
bool number_of(ConfigFile* cf, const char* keyword, long max, long fallback, long* out)
{
    const std::string value = qx::first_value(cf, keyword, " \t\r\n");
    if (value.empty()) {
        *out = fallback;
        return true;
    }
    char* end = nullptr;
    errno = 0;
    *out = std::strtol(value.c_str(), &end, 10);
    if (errno == 0 && *end == '\0' && *out > 0 && *out <= max)
        return true;
    std::fprintf(stderr, "quorixevt: %s needs a whole number from 1 to %ld, not \"%s\"\n", keyword, max, value.c_str());
    return false;
}

// "address:port", "[v6 address]:port", ":port"; false for anything else.
bool parse_listen(const std::string& value, std::string* address, int* port)
{
    const size_t colon = value.rfind(':');
    if (colon == std::string::npos)
        return false;
    std::string host = value.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string::npos)
        return false; // a v6 address goes in brackets
    const std::string digits = value.substr(colon + 1);
    char* end = nullptr;
    errno = 0;
    const long p = std::strtol(digits.c_str(), &end, 10);
    if (digits.empty() || *end != '\0' || errno != 0 || p < 0 || p > 65535)
        return false;
    *address = host == "*" ? std::string() : host;
    *port = static_cast<int>(p);
    return true;
}

bool read_stream_settings(ConfigFile* cf, quorixevt::StreamSettings& s)
{
    s.urls = qx::first_value(cf, "NATSURL", " \t\r\n");
    if (const std::string v = qx::first_value(cf, "NATSSTREAM", " \t\r\n"); !v.empty())
        s.stream = v;
    if (const std::string v = qx::first_value(cf, "NATSSUBJECT", " \t\r\n"); !v.empty())
        s.subject = v;
    if (const std::string v = qx::first_value(cf, "NATSCREDENTIALS", " \t\r\n"); !v.empty())
        s.credentials = qxtls::resolve_path(v);
    if (const std::string v = qx::first_value(cf, "NATSUSERFILE", " \t\r\n"); !v.empty())
        s.user_file = qxtls::resolve_path(v);
    if (const std::string v = qx::first_value(cf, "NATSCA", " \t\r\n"); !v.empty())
        s.ca = qxtls::resolve_path(v);
    long replicas = 0, window = 0;
    if (!number_of(cf, "NATSREPLICAS", 5, 0, &replicas) || !number_of(cf, "NATSWINDOW", 1000000, 8192, &window))
        return false;
    s.replicas = static_cast<int>(replicas); // 0: chosen from the cluster's size
    s.window = static_cast<size_t>(window);
    return true;
}

bool read_metrics(ConfigFile* cf, qxhost::MetricsSettings& m)
{
    std::string problem;
    if (qxhost::read_metrics_settings(cf, &m, &problem))
        return true;
    std::fprintf(stderr, "quorixevt: %s\n", problem.c_str());
    return false;
}

bool read_settings(Settings& s)
{
    char path[4096];
    quorix_get_component_filepath(path, sizeof path, "etc", "quorixevt.conf");
    ConfigFile* cf = nullptr;
    if (configfile_open(&cf, path) != 0) {
        std::fprintf(stderr, "quorixevt: cannot read %s\n", path);
        return false;
    }
    s.credentials.certificate = qxtls::resolve_path(qx::first_value(cf, "CERTIFICATE", " \t\r\n"));
    s.credentials.key = qxtls::resolve_path(qx::first_value(cf, "PRIVATEKEY", " \t\r\n"));
    s.credentials.ca = qxtls::resolve_path(qx::first_value(cf, "CACERTIFICATE", " \t\r\n"));
    s.statefile = qx::first_value(cf, "STATEFILE", " \t\r\n");
    if (s.statefile.empty()) {
        quorix_get_component_filepath(path, sizeof path, "var", "quorixevt.state");
        s.statefile = path;
    } else {
        s.statefile = qxtls::resolve_path(s.statefile);
    }
    const std::string output = qx::first_value(cf, "OUTPUT", " \t\r\n");
    if (!output.empty())
        s.output = qxtls::resolve_path(output);
    bool ok_listen = true;
    if (const std::string listen = qx::first_value(cf, "LISTEN", " \t\r\n"); !listen.empty()) {
        ok_listen = parse_listen(listen, &s.listen_address, &s.listen_port);
        if (!ok_listen)
            std::fprintf(stderr, "quorixevt: LISTEN needs an address and a port (\"127.0.0.1:5011\", \"[::1]:5011\", "
                                 "\":5011\"), not \"%s\"\n", listen.c_str());
    }
    long handshake = 0, idle = 0, most = 0, handshakes = 0, per_address = 0, days = 0;
    const bool ok = number_of(cf, "HANDSHAKELIMIT", 3600, 30, &handshake) &&
                    number_of(cf, "IDLELIMIT", 86400 * 7, 300, &idle) &&
                    number_of(cf, "MAXCONNECTIONS", 1000000, 10000, &most) &&
                    number_of(cf, "MAXHANDSHAKES", 1000000, 1000, &handshakes) &&
                    number_of(cf, "MAXHANDSHAKESPERADDRESS", 1000000, 100, &per_address) &&
                    number_of(cf, "LEDGERDAYS", 36500, 30, &days) && ok_listen && read_stream_settings(cf, s.stream) &&
                    read_metrics(cf, s.metrics);
    configfile_close(&cf);
    s.limits.handshake_ms = static_cast<int>(handshake * 1000);
    s.limits.idle_ms = static_cast<int>(idle * 1000);
    s.limits.max_connections = static_cast<size_t>(most);
    s.limits.max_handshakes = static_cast<size_t>(handshakes);
    s.limits.max_handshakes_per_address = static_cast<size_t>(per_address);
    s.ledger.keep_days = static_cast<uint32_t>(days);
    return ok;
}

// The connection caps stay below the descriptors the process may open;
// the handshakes' own room comes first, so that agents always have some.
void fit_descriptor_limit(quorixevt::Limits& limits)
{
    constexpr long kSpare = 32; // the listener, the output, the ledger and such
    const long fds = qxtls::raise_descriptor_limit();
    if (fds <= 0 || static_cast<long>(limits.max_connections + limits.max_handshakes) <= fds - kSpare)
        return;
    const long room = std::max(fds - kSpare, 2L);
    limits.max_handshakes = static_cast<size_t>(std::clamp(static_cast<long>(limits.max_handshakes), 1L, room / 4));
    limits.max_connections = static_cast<size_t>(room) - limits.max_handshakes;
    std::fprintf(stderr,
                 "quorixevt: at most %zu connections and %zu handshakes: the process may open %ld descriptors\n",
                 limits.max_connections, limits.max_handshakes, fds);
}

void log_line(const std::string& line)
{
    std::fprintf(stderr, "quorixevt: %s\n", line.c_str());
}

bool open_ledger(quorixevt::Ledger& ledger, const Settings& s)
{
    std::string why;
    std::vector<std::string> notes;
    const bool opened = ledger.open(s.statefile, s.ledger, quorixevt::Ledger::day_now(), &why, &notes);
    for (const std::string& note : notes)
        log_line(note);
    if (!opened)
        log_line("cannot open the sequence ledger " + s.statefile + ": " + why);
    return opened;
}

// The owned output holds exactly what the ledger recorded: a tail written
// after the last record was never acknowledged and is cut (its senders
// send it again).  A file the ledger does not know is taken as it is, up
// to its last whole line.
bool settle_output(quorixevt::Output& output, quorixevt::Ledger& ledger, const std::string& path)
{
    std::string why;
    if (!output.open_owned(path, &why)) {
        log_line("cannot open the output " + path + ": " + why);
        return false;
    }
    const quorixevt::OutputMark& mark = ledger.output();
    const uint64_t found = output.length();
    uint64_t kept = 0;
    bool ok = false;
    if (mark.known && mark.id == output.id() && found >= mark.length) {
        ok = output.cut_to(mark.length);
        kept = mark.length;
    } else {
        if (mark.known && mark.id == output.id())
            log_line("the output " + path + " is shorter than recorded (" + std::to_string(found) + " of " +
                     std::to_string(mark.length) + " bytes): something else cut it");
        ok = output.whole_length(&kept);
    }
    if (!ok) {
        log_line("cannot bring the output " + path + " to its last whole line: " + std::strerror(errno));
        return false;
    }
    if (kept < found)
        log_line("cut the output " + path + " back from " + std::to_string(found) + " to " + std::to_string(kept) +
                 " bytes: what follows was not acknowledged");
    if (!ledger.record_output(output.id(), kept, &why)) {
        log_line("cannot record the output in the sequence ledger: " + why);
        return false;
    }
    return true;
}

void usage(FILE* to)
{
    std::fprintf(to, "usage: quorixevt [PORT]\n"
                     "       quorixevt --from-nats [SEQUENCE | @YYYY-MM-DDTHH:MM:SSZ | @SECONDS]\n"
                     "       quorixevt -h | --help\n"
                     "Receives events over TLS (PORT: default LISTEN's, or 5011; 0 takes any free port) and writes\n"
                     "each as a JSON line; its settings are in quorixevt.conf under $QUORIX_HOME/etc\n"
                     "(installed: /etc/quorix).  See quorixevt(8).\n");
}

// The port of the command line: a whole number from 0 to 65535, nothing
// else (a word is not port 0, 70000 is not 4464).
bool port_of(int argc, char** argv, int* port)
{
    *port = COMM_EVENTSINK_PORT;
    if (argc < 2)
        return true;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(argv[1], &end, 10);
    if (argc == 2 && argv[1][0] != '-' && argv[1][0] != '+' && argv[1][0] != ' ' && errno == 0 && end != argv[1] &&
        *end == '\0' && value >= 0 && value <= 65535) {
        *port = static_cast<int>(value);
        return true;
    }
    std::fprintf(stderr, "quorixevt: PORT is a whole number from 0 (any free port) to 65535, not \"%s\"\n",
                 argv[argc == 2 ? 1 : 2]);
    usage(stderr);
    return false;
}

// "@2026-12-13T06:00:00Z" or "@1765605600": milliseconds since 1970; a
// number: a stream sequence.
bool parse_start(const char* arg, uint64_t* sequence, int64_t* since_ms)
{
    char* end = nullptr;
    errno = 0;
    if (arg[0] != '@') {
        *sequence = std::strtoull(arg, &end, 10);
        return errno == 0 && end != arg && *end == '\0';
    }
    const long long seconds = std::strtoll(arg + 1, &end, 10);
    if (errno == 0 && end != arg + 1 && *end == '\0' && seconds > 0) {
        *since_ms = seconds * 1000;
        return true;
    }
    std::tm tm{};
    const char* rest = strptime(arg + 1, "%Y-%m-%dT%H:%M:%S", &tm);
    if (rest == nullptr || (std::strcmp(rest, "Z") != 0 && *rest != '\0'))
        return false;
    *since_ms = static_cast<int64_t>(timegm(&tm)) * 1000;
    return *since_ms > 0;
}

int print_stream(int argc, char** argv)
{
    uint64_t sequence = 1;
    int64_t since_ms = 0;
    if (argc > 3 || (argc == 3 && !parse_start(argv[2], &sequence, &since_ms))) {
        std::fprintf(stderr, "quorixevt: not a stream sequence or time: \"%s\"\n", argv[argc == 3 ? 2 : 3]);
        usage(stderr);
        return 2;
    }
    Settings settings;
    if (!read_settings(settings))
        return 1;
    if (settings.stream.urls.empty()) {
        std::fprintf(stderr, "quorixevt: NATSURL is not set in quorixevt.conf\n");
        return 1;
    }
    std::string why;
    if (!quorixevt::Stream::print_from(settings.stream, sequence, since_ms, &why)) {
        std::fprintf(stderr, "quorixevt: %s\n", why.c_str());
        return 1;
    }
    return 0;
}

quorixevt::Sink* running = nullptr;

void* wait_and_stop(void*)
{
    qxhost::wait_for_shutdown();
    running->stop();
    return nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        usage(stdout);
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--from-nats") == 0)
        return print_stream(argc, argv);
    int port_argument = 0;
    if (!port_of(argc, argv, &port_argument))
        return 2;
    qxhost::prepare_shutdown();
    qxtls::ignore_broken_pipes();
    std::signal(SIGXFSZ, SIG_IGN); // a file-size limit fails the write, which is cut back, instead of ending the sink
    Settings settings;
    quorixevt::Ledger ledger;
    quorixevt::Output output;
    if (!read_settings(settings) || !open_ledger(ledger, settings))
        return 1;
    const int port = argc > 1 ? port_argument : settings.listen_port;
    quorixevt::Stream stream;
    if (!settings.stream.urls.empty()) {
        if (std::string why; !stream.open(settings.stream, &why)) {
            log_line(why);
            return 1;
        }
        log_line("publishing to the NATS stream " + settings.stream.stream + " under " + settings.stream.subject +
                 ".<host>");
    }
    if (settings.output.empty())
        output.use_standard_output();
    else if (!settle_output(output, ledger, settings.output))
        return 1;
    fit_descriptor_limit(settings.limits);
    int rc = 0;
    SSL_CTX* ctx = qxtls::make_context(settings.credentials, true, &rc);
    if (ctx == nullptr) {
        std::fprintf(stderr, "quorixevt: cannot use the certificate, key or CA (rc=%d): %s\n", rc, qxtls::failure());
        return 1;
    }
    int bound = 0;
    const int listener = qxtls::tcp_listen_at(settings.listen_address, port, &bound);
    if (listener < 0) {
        std::fprintf(stderr, "quorixevt: cannot listen on port %d of %s: %s\n", port,
                     settings.listen_address.empty() ? "every address" : settings.listen_address.c_str(),
                     std::strerror(errno));
        SSL_CTX_free(ctx);
        return 1;
    }
    std::fprintf(stderr, "quorixevt: listening on port %d\n", bound);
    std::fflush(stderr);
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS); // an idle connection holds no record buffers
    quorixevt::Sink sink(ctx, listener, ledger, output, settings.limits,
                         settings.stream.urls.empty() ? nullptr : &stream);
    running = &sink;
    qxhost::MetricsHttp metrics({[&sink] { return quorixevt::render_sink_figures(sink.figures()); },
                                 [&sink](std::string* why) { return quorixevt::sink_healthy(sink.figures(), why); }});
    // A page that cannot be served is logged and the sink serves on without it.
    if (const std::string line = qxhost::serve_metrics(metrics, settings.metrics); !line.empty())
        log_line(line);
    pthread_t waiter;
    pthread_create(&waiter, nullptr, wait_and_stop, nullptr);
    sink.serve();
    pthread_join(waiter, nullptr);
    metrics.stop();
    qxtls::tcp_close(listener);
    stream.close();
    SSL_CTX_free(ctx);
    return 0;
}
