// qx_netcomm.dll loaded through the recording host on Windows (Wine): an
// open listener, a refused port and a name that does not resolve.
#include <winsock2.h>

#include <string>
#include <vector>

#include "plugin_win_host.h"
#include "win_check.h"
#include "win_listener.h"

namespace {

bool starts_with(const std::string& s, const std::string& prefix)
{
    // A prefix longer than s compares unequal, so the result is false.
    return s.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

int main()
{
    WSADATA data;
    // Winsock must be started before any socket call. It is paired with WSACleanup at the end.
    WSAStartup(MAKEWORD(2, 0), &data);
    int open_port = 0, refused_port = 0;
    SOCKET open = loopback_listener(&open_port);
    // This port is taken and then released at once, so nothing listens there and connecting is
    // refused.
    closesocket(loopback_listener(&refused_port));
    const std::string home = qxwin::temp_folder("qx_netcomm_plugin_win_test");
    // Three objects are configured: an open port, a refused port, and a host name under the
    // reserved .invalid domain, which never resolves.
    qxwin::prepare_home(home, "CheckNetComm '127.0.0.1' objectname=OPEN,checkinterval=1,checkport=" +
                                  std::to_string(open_port) + "\r\n" +
                                  "CheckNetComm '127.0.0.1' objectname=REFUSED,checkinterval=1,checkport=" +
                                  std::to_string(refused_port) + "\r\n" +
                                  "CheckNetComm 'nonexistent.invalid' objectname=NONAME,checkinterval=1\r\n");
    qxwin::Plugin plugin("qx_netcomm.dll");
    CHECK_EQ(plugin.loaded(), 1);
    qxtest::RecordingHost host;
    CHECK_EQ(plugin.init(host), 0);
    CHECK_EQ(host.wait_for_events(5, 20000), 1); // the first pass: 1 + 2 + 2 events
    CHECK_EQ(plugin.close(host), 0);
    // The listener stays open until the plug-in is closed, so every check of OPEN can connect.
    closesocket(open);
    const std::vector<qxtest::RecordedEvent> e = host.events();
    CHECK_EQ(e.size() >= 5, 1);
    // The guard keeps the indexing below from reading past a short list.
    if (e.size() >= 5) {
        const std::string refused = "Connection to 127.0.0.1:" + std::to_string(refused_port) + " connect() rc=10061";
        // Events arrive in configuration order: one for OPEN, then two for REFUSED with the second
        // flagged 1, then two for NONAME.
        CHECK_EQ(e[0].state, 0);
        CHECK_EQ(starts_with(e[0].text, "Connection to 127.0.0.1:" + std::to_string(open_port) + " took "), 1);
        CHECK_EQ(e[1].state, 2);
        CHECK_EQ(e[1].flags, 0);
        // A failed connection still reports a latency, with every value at zero.
        CHECK_EQ(e[1].text == refused + "|latency=0.0;0.000;0.000\n", 1);
        CHECK_EQ(e[2].flags, 1);
        CHECK_EQ(e[3].state, 3);
        CHECK_EQ(e[3].text == "Error finding IP for 'nonexistent.invalid'. Check this.\n|latency=0.0;0.000;0.000\n", 1);
        CHECK_EQ(e[4].object == std::string("NONAME"), 1);
    }
    WSACleanup();
    return report();
}
