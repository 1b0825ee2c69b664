// The connection check on Winsock; runs under Wine.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <string>

#include "qx_netcomm.h"
#include "win_check.h"
#include "win_listener.h"

namespace {

int check(const char* host, int port, std::string& message)
{
    // The host is copied because checkhost takes a writable char pointer. The timeout is 2
    // seconds.
    std::string h = host;
    NetCommData nc{};
    nc.checkhost = h.data();
    nc.checkport = static_cast<uint32_t>(port);
    nc.timeout = 2;
    char text[256];
    double seconds = 0;
    int rc = check_connection(&nc, text, sizeof text, &seconds);
    message = text;
    return rc;
}

} // namespace

int main()
{
    WSADATA data;
    WSAStartup(MAKEWORD(2, 0), &data);
    int port = 0;
    SOCKET s = loopback_listener(&port);
    std::string message;
    // The results are 0 while the listener is open, 2 once it is closed and the connection is
    // refused, and 3 for a name that does not resolve.
    CHECK_EQ(check("127.0.0.1", port, message), 0);
    CHECK_EQ(message.find("took") != std::string::npos, 1);
    closesocket(s);
    CHECK_EQ(check("127.0.0.1", port, message), 2);
    // 10061 is Winsock's connection-refused code, placed unchanged in the message.
    CHECK_EQ(message == "Connection to 127.0.0.1:" + std::to_string(port) + " connect() rc=10061", 1);
    CHECK_EQ(check("nonexistent.invalid", 25, message), 3);
    CHECK_EQ(message == "Error finding IP for 'nonexistent.invalid'. Check this.\n", 1);
    WSACleanup();
    return report();
}
