// The event sinks that EVENTHOST names: one or more entries separated by
// commas, each a host name or address with an optional ":port" (an IPv6
// address in brackets when a port follows it).
#ifndef QX_SINK_LIST_H
#define QX_SINK_LIST_H

#include <string>
#include <string_view>
#include <vector>

namespace qxhost {

struct SinkAddress {
    std::string host;  // a name or an address, IPv6 without its brackets
    int port = 0;
    std::string shown; // host:port or [address]:port, for log lines
};

struct SinkList {
    std::vector<SinkAddress> sinks;    // the good entries, in their order
    std::vector<std::string> problems; // one clear line per bad entry (the first ten, then their count)
};

// Reads the whole value; entries that are not sinks become problems, the
// rest are kept.  A port not given is default_port.
SinkList parse_sink_list(std::string_view value, int default_port);

} // namespace qxhost

#endif
