/*
 * Parses the EVENTHOST value: parse_sink_list cuts it at each comma, and read_entry sorts each
 * entry into bracketed IPv6, bare IPv6, or host with an optional port. Good entries get a display
 * form from shown_as. Bad entries become numbered problem lines quoting at most 100 bytes of the
 * entry, up to ten of them, then one line counting the rest.
 */
#include "sink_list.h"

namespace qxhost {

namespace {

// A port of one to five digits, 1 to 65535; 0 when it is not one.
int port_of(std::string_view digits)
{
    // Five digits at most keeps n below 100000, so the int cannot overflow before the range check;
    // "0" and "00000" give 0 and count as bad.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return 0;
    int n = 0;
    for (char c : digits)
        n = n * 10 + (c - '0');
    return n <= 65535 ? n : 0;
}

// Hexadecimal groups, colons, a dotted IPv4 tail and a "%zone": what an
// IPv6 address written without brackets may hold.
bool looks_like_ipv6(std::string_view s)
{
    const std::string_view address = s.substr(0, s.find('%'));
    // The last test rejects a "%" with nothing after it, e.g. "fe80::1%": address has 7 bytes and
    // s has 8.
    return !address.empty() && address.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos &&
           s.size() != address.size() + 1;
}

std::string shown_as(const std::string& host, int port)
{
    // Only IPv6 hosts hold a colon, so the colon alone picks the bracketed form: "::1" with port
    // 514 shows as "[::1]:514".
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// One entry; empty when it is good, else why not.
std::string read_entry(std::string_view e, int default_port, SinkAddress* out)
{
    constexpr const char* kBadPort = "the port is not a whole number from 1 to 65535";
    out->port = default_port;
    // front() has a byte to read because parse_sink_list never passes an empty entry here.
    if (e.front() == '[') {
        const size_t close = e.find(']');
        if (close == std::string_view::npos)
            return "an address in brackets without its \"]\"";
        if (close == 1)
            return "the brackets hold no address";
        const std::string_view rest = e.substr(close + 1);
        if (!rest.empty() && rest.front() != ':')
            return "only \":port\" may follow the \"]\"";
        // An empty rest keeps default_port; "[::1]:" has rest ":", and port_of("") gives 0, a bad
        // port.
        if (!rest.empty() && (out->port = port_of(rest.substr(1))) == 0)
            return kBadPort;
        out->host = std::string(e.substr(1, close - 1));
        return std::string();
    }
    if (e.find_first_of("[]") != std::string_view::npos)
        return "a bracket outside an IPv6 address in brackets";
    const size_t colon = e.find(':');
    if (colon != std::string_view::npos && e.find(':', colon + 1) != std::string_view::npos) {
        // Several colons: an IPv6 address, which names no port.
        if (!looks_like_ipv6(e))
            return "neither a name with \":port\" nor an IPv6 address (write one with a port as [address]:port)";
        out->host = std::string(e);
        return std::string();
    }
    if (colon == 0)
        return "no host before the \":\"";
    // With no colon, colon is npos and the substr below keeps the whole entry as host.
    if (colon != std::string_view::npos && (out->port = port_of(e.substr(colon + 1))) == 0)
        return kBadPort;
    out->host = std::string(e.substr(0, colon));
    return std::string();
}

// An entry as a log line shows it: at most kShownBytes of it.
std::string shown_entry(std::string_view entry)
{
    constexpr size_t kShownBytes = 100;
    std::string out(1, '"');
    out.append(entry.substr(0, kShownBytes));
    out.append(entry.size() > kShownBytes ? "...\"" : "\"");
    return out;
}

} // namespace

SinkList parse_sink_list(std::string_view value, int default_port)
{
    constexpr size_t kMostProblemLines = 10;
    SinkList list;
    size_t number = 0, unshown = 0;
    // The <= bound makes a trailing comma yield one more, empty, entry: "a,b," gives three
    // entries, the last a problem; an empty value gives one empty entry.
    for (size_t start = 0; start <= value.size(); ++number) {
        size_t comma = value.find(',', start);
        if (comma == std::string_view::npos)
            comma = value.size();
        const std::string_view entry = value.substr(start, comma - start);
        start = comma + 1;
        SinkAddress sink;
        const std::string why = entry.empty() ? "it is empty (entries are separated by one comma, without blanks)"
                                              : read_entry(entry, default_port, &sink);
        // Once ten problems are stored, later bad entries are only counted, and the summary line
        // after the loop makes eleven.
        if (!why.empty() && list.problems.size() == kMostProblemLines) {
            ++unshown;
        } else if (!why.empty()) {
            list.problems.push_back("EVENTHOST entry " + std::to_string(number + 1) + " " + shown_entry(entry) +
                                    ": " + why);
        }
        if (!why.empty())
            continue;
        sink.shown = shown_as(sink.host, sink.port);
        list.sinks.push_back(std::move(sink));
    }
    if (unshown != 0)
        list.problems.push_back("EVENTHOST: " + std::to_string(unshown) + " more entries name no sink");
    return list;
}

} // namespace qxhost
