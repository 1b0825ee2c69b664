#include "qxevent.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "directive.h"
#include "quorix/comm.h"
#include "quorix/conffile.h"
#include "quorix/event.h"
#include "quorix/quorix.h"
#include "sink_list.h"

namespace qxevent {

namespace {

constexpr const char* kUsage[] = {
    "\nqxevent - Send an event to a quorixevt trap server.",
    " Options:",
    "    -d \"data\"     Specifies the event data text.",
    "    -f flags      Specifies the event flags.",
    "    -h            Show the command usage information.",
    "    -H hostname   Specifies an alternate hostname to use for the event.",
    "    -o \"object\"   Specifies the event object text.",
    "    -r rc         Specifies the event return code.",
    "    -R count      Specifies the number of times to repeat the event.",
    "    -V            Show version information for qxevent.\n",
};

void print_usage()
{
    for (const char* line : kUsage)
        std::printf("%s\n", line);
}

bool takes_value(char letter)
{
    switch (letter) {
    case 'd':
    case 'f':
    case 'H':
    case 'o':
    case 'r':
    case 'R':
        return true;
    default:
        return false;
    }
}

// value read whole as a decimal integer in [min, max].
bool read_number(const char* value, long long min, long long max, long long& out)
{
    errno = 0;
    char* end = nullptr;
    out = std::strtoll(value, &end, 10);
    return errno == 0 && end != value && *end == '\0' && out >= min && out <= max;
}

// Stores the value of the option letter; false when it cannot be read.
bool set_value(EventOptions& o, char letter, const char* value)
{
    constexpr long long kU32Max = 4294967295LL;
    long long n = 0;
    switch (letter) {
    case 'd':
        o.evtdata = value;
        o.has_data = true;
        o.evtdatalen = static_cast<uint32_t>(o.evtdata.size()); // at most 64 KiB once checked
        return true;
    case 'f':
        if (!read_number(value, 0, kU32Max, n))
            return false;
        o.evtflags = static_cast<uint32_t>(n);
        return true;
    case 'H':
        o.evthostname = value;
        o.has_hostname = true;
        return true;
    case 'o':
        o.evtobject = value;
        o.has_object = true;
        return true;
    case 'r':
        if (!read_number(value, 0, kU32Max, n))
            return false;
        o.evtrc = static_cast<uint32_t>(n);
        return true;
    case 'R':
        if (!read_number(value, LLONG_MIN, kMaxRepeats, n))
            return false;
        o.eventrepeats = static_cast<int>(std::max(n, 1LL)); // the event goes out at least once
        return true;
    }
    return false;
}

// Whether the texts fit the event record; checked before any connection.
bool fits_the_event(const EventOptions& o)
{
    return o.evthostname.size() < QUORIX_EVENT_MAX_HOST && o.evtobject.size() < QUORIX_EVENT_MAX_OBJECT &&
           o.evtdata.size() <= QUORIX_EVENT_MAX_TEXT;
}

void print_too_long()
{
    std::fprintf(stderr, "Event data too long: the host name may have %u bytes, the object %u and the text %u.\n",
                 QUORIX_EVENT_MAX_HOST - 1, QUORIX_EVENT_MAX_OBJECT - 1, QUORIX_EVENT_MAX_TEXT);
}

struct Configuration {
    std::vector<qxhost::SinkAddress> sinks; // EVENTHOST, tried in turn
    int timeout_ms = COMM_DEFAULT_TIMEOUT_MS; // EVENTTIMEOUT: every wait on the sink
    Attribute* commattribs = nullptr;
    ~Configuration() { attribute_freeall(&commattribs); }
};

// Reads the three directives; kExitOk or kExitConfig after its message.
int read_configuration(Configuration& config)
{
    char path[256];
    quorix_get_component_filepath(path, sizeof path, "etc", "\\quorixd.conf");
    ConfigFile* cf = nullptr;
    if (configfile_open(&cf, path) != 0) {
        std::fprintf(stderr, "Failed to open configuration file.\n");
        return kExitConfig;
    }
    const struct {
        const char* directive;
        const char* attribute;
        const char* missing;
    } wanted[] = {
        {"EVENTHOST", nullptr, "Failed to find event sink directive.\n"},
        {"PUBLICKEY", "SSLCertificateFile", "Failed to find SSL public key directive.\n"},
        {"PRIVATEKEY", "SSLPrivateKeyFile", "Failed to find SSL private key directive.\n"},
    };
    int rc = kExitOk;
    for (const auto& w : wanted) {
        // The keyword ends at a blank or tab, the value at a blank, CR or LF.
        const std::string value = qx::first_value(cf, w.directive, " \r\n");
        if (value.empty()) { // a keyword without a value counts as missing
            std::fprintf(stderr, "%s", w.missing);
            rc = kExitConfig;
            break;
        }
        if (w.attribute == nullptr) {
            qxhost::SinkList list = qxhost::parse_sink_list(value, COMM_EVENTSINK_PORT);
            if (!list.problems.empty()) { // every bad entry, then no connection
                for (const std::string& problem : list.problems)
                    std::fprintf(stderr, "%s\n", problem.c_str());
                rc = kExitConfig;
                break;
            }
            config.sinks = std::move(list.sinks);
        } else {
            config.commattribs = attribute_add(config.commattribs, w.attribute, value.c_str());
        }
    }
    // Another CA than ca.pem beside the certificate.
    if (const std::string ca = qx::first_value(cf, "CACERTIFICATE", " \r\n"); !ca.empty())
        config.commattribs = attribute_add(config.commattribs, "SSLCACertificateFile", ca.c_str());
    if (const long ms = std::atol(qx::first_value(cf, "EVENTTIMEOUT", " \r\n").c_str()); ms > 0 && ms <= 86400000)
        config.timeout_ms = static_cast<int>(ms);
    config.commattribs = attribute_add(config.commattribs, "Timeout", std::to_string(config.timeout_ms).c_str());
    configfile_close(&cf);
    return rc;
}

const char* optional(bool present, const std::string& s)
{
    return present ? s.c_str() : nullptr;
}

// Names this run to the sink; it does not resend, so the sink keeps no
// record of it.
std::string run_identity()
{
    std::random_device random;
    return "qxevent/" + std::to_string(std::chrono::system_clock::now().time_since_epoch().count()) + "-" +
           std::to_string(random());
}

// Waits until the sink acknowledged every event up to last.
bool acknowledged(CommChannel* cc, uint64_t last, int timeout_ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    uint64_t acked = 0;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (comm_ack_poll(cc, &acked, static_cast<int>(std::max<int64_t>(left.count(), 0))) != 0)
            return false;
        if (acked >= last)
            return true;
        if (left.count() <= 0)
            return false;
    }
}

// Writes the image once, and again while repeats remain, each with the next
// sequence number; true when the sink acknowledged them all.
bool deliver(CommChannel* cc, const EventData* image, uint32_t size, int repeats, int timeout_ms)
{
    constexpr uint64_t kWritesPerAckLook = 64; // keeps the sink's acknowledgements from piling up
    if (comm_ack_begin(cc, run_identity().c_str(), 0) != 0)
        return false;
    uint64_t sequence = 0, acked = 0;
    for (int left = repeats;;) {
        ++sequence;
        if (comm_ack_write(cc, sequence, image, size) != 0 ||
            (sequence % kWritesPerAckLook == 0 && comm_ack_poll(cc, &acked, 0) != 0))
            return false;
        if (--left <= 0)
            break;
    }
    return acknowledged(cc, sequence, timeout_ms);
}

int write_event(CommChannel* cc, const EventOptions& o, int timeout_ms)
{
    EventData* event = nullptr;
    if (eventdata_new(&event) != 0) {
        std::fprintf(stderr, "Failed to allocate memory for event.\n");
        return kExitComm;
    }
    int rc = kExitOk;
    if (eventdata_set_all(event, optional(o.has_hostname, o.evthostname), o.evtflags, o.evtrc,
                          optional(o.has_object, o.evtobject), optional(o.has_data, o.evtdata), o.evtdatalen) != 0) {
        print_too_long();
        rc = kExitComm;
    } else {
        eventdata_to_networkorder(event);
        uint32_t size = 0;
        eventdata_sizeof(event, &size);
        if (!deliver(cc, event, size, o.eventrepeats, timeout_ms)) {
            std::fprintf(stderr, "Failed to write event data.\n");
            rc = kExitComm;
        }
    }
    eventdata_free(&event);
    return rc;
}

} // namespace

Parsed parse_command_line(int argc, char** argv, EventOptions& options)
{
    if (argc < 2) {
        print_usage();
        return Parsed::Done;
    }
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] != '-') {
            print_usage();
            return Parsed::BadArguments;
        }
        const char letter = arg[1];
        if (letter == 'h') {
            print_usage();
            return Parsed::Done;
        }
        if (letter == 'V') {
            std::printf("\nqxevent - version %s\n\n", kVersion);
            return Parsed::Done;
        }
        if (!takes_value(letter)) {
            print_usage();
            return Parsed::BadArguments;
        }
        if (i + 1 >= argc) // a value option at the end is ignored
            break;
        if (!set_value(options, letter, argv[++i])) {
            std::fprintf(stderr, "Bad value for -%c: '%s' (flags and rc: 0 to 4294967295; count: at most %lld)\n",
                         letter, argv[i], kMaxRepeats);
            print_usage();
            return Parsed::BadArguments;
        }
    }
    if (!fits_the_event(options)) {
        print_too_long();
        return Parsed::BadArguments;
    }
    return Parsed::Send;
}

int send_event(const EventOptions& options)
{
    Configuration config;
    if (int rc = read_configuration(config); rc != kExitOk)
        return rc;
    network_start();
    CommModule* cm = nullptr;
    int rc = comm_plugin_load(&cm, "comm_openssl", config.commattribs);
    if (rc != 0) {
        std::fprintf(stderr, "Failed to initialize communications (rc=%d).\n", rc);
        network_end();
        return kExitComm;
    }
    // The first sink that takes the connection gets the event; once
    // connected there is no moving on, since a sink that failed part way
    // may have written some of the events.
    CommChannel* cc = nullptr;
    const bool connected = std::any_of(config.sinks.begin(), config.sinks.end(), [&](const qxhost::SinkAddress& s) {
        return comm_connect(cm, &cc, s.host.c_str(), s.port) == 0;
    });
    if (!connected) {
        std::fprintf(stderr, "Failed to connect to event sink.\n");
        rc = kExitComm;
    } else {
        rc = write_event(cc, options, config.timeout_ms);
        comm_close(&cc, 0);
    }
    comm_plugin_unload(&cm);
    network_end();
    return rc;
}

} // namespace qxevent
