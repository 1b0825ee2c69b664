// qxevent: sends one event, as often as asked, to the event sink that
// quorixd.conf names.
#ifndef QXEVENT_H
#define QXEVENT_H

#include <cstdint>
#include <string>

namespace qxevent {

constexpr const char* kVersion = "0.9.6.22";

constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitConfig = 2;
constexpr int kExitComm = 3;

// The most times -R sends the event; a larger count is a bad command line.
constexpr long long kMaxRepeats = 1000000;

struct EventOptions {
    uint32_t evtflags = 0;
    uint32_t evtrc = 0;
    uint32_t evtdatalen = 0;
    int eventrepeats = 1;
    bool has_hostname = false, has_object = false, has_data = false;
    std::string evthostname, evtobject, evtdata;
};

enum class Parsed {
    Send,         // options read: send the event
    Done,         // usage or version printed: exit 0
    BadArguments, // usage printed: exit 1
};

// Reads the command line; prints the usage or version text where asked.
// A number that does not read whole in its option's range, or a value too
// long for the event, is a bad command line: a line on standard error
// (with the usage for a number).  A repeat count below 1 sends once.
Parsed parse_command_line(int argc, char** argv, EventOptions& options);

// Reads quorixd.conf, connects and sends; the exit code.  Every message goes
// to standard error.
int send_event(const EventOptions& options);

// Starts and ends the platform's socket library.
void network_start();
void network_end();

} // namespace qxevent

#endif
