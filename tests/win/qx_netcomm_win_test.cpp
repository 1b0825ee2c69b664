// The connection check on Winsock; runs under Wine.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <string>

#include "qx_netcomm.h"
#include "win_check.h"

namespace {

// A listening socket on 127.0.0.1; its port in *port.
SOCKET listener(int* port)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), len);
    listen(s, 4);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

int check(const char* host, int port, std::string& message)
{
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
    SOCKET s = listener(&port);
    std::string message;
    CHECK_EQ(check("127.0.0.1", port, message), 0);
    CHECK_EQ(message.find("took") != std::string::npos, 1);
    closesocket(s);
    CHECK_EQ(check("127.0.0.1", port, message), 2);
    CHECK_EQ(message == "Connection to 127.0.0.1:" + std::to_string(port) + " connect() rc=10061", 1);
    CHECK_EQ(check("nonexistent.invalid", 25, message), 3);
    CHECK_EQ(message == "Error finding IP for 'nonexistent.invalid'. Check this.\n", 1);
    WSACleanup();
    return report();
}
