// What the sockets of both platforms share.
#include <string>
#include <string_view>

#include "quorix/comm.h"
#include "tcp_lookup.h"

namespace qxtls {

namespace {

// A port number of one to five digits, 1 to 65535; 0 when it is not one.
int port_number(std::string_view digits)
{
    // At most five digits, so stoi cannot overflow. "70000" passes the digit check but fails the
    // 65535 bound, and "0" yields 0, which callers treat as no port.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return 0;
    const int n = std::stoi(std::string(digits));
    return n <= 65535 ? n : 0;
}

// Thread-local, so connects on different threads keep their own reasons.
thread_local std::string last_failure;

} // namespace

void set_failure(std::string why)
{
    last_failure = std::move(why);
}

const char* failure()
{
    return last_failure.c_str();
}

Endpoint endpoint_of(const char* host, int port)
{
    const std::string_view s = host != nullptr ? host : "";
    const size_t colon = s.rfind(':');
    // "[::1]" gives host ::1 with the given port, and "[::1]:8443" gives port 8443. Anything else,
    // such as "[::1]x" or "[::1]:0", is kept whole as the host.
    if (!s.empty() && s.front() == '[') {
        const size_t close = s.find(']');
        if (close != std::string_view::npos && close + 1 == s.size())
            return {std::string(s.substr(1, close - 1)), port};
        if (close != std::string_view::npos && close + 1 == colon && port_number(s.substr(colon + 1)) != 0)
            return {std::string(s.substr(1, close - 1)), port_number(s.substr(colon + 1))};
        return {std::string(s), port};
    }
    // A bare IPv6 address has several colons: it names no port.
    if (colon == std::string_view::npos || s.find(':') != colon || port_number(s.substr(colon + 1)) == 0)
        return {std::string(s), port};
    return {std::string(s.substr(0, colon)), port_number(s.substr(colon + 1))};
}

int tcp_connect(const char* host, int port, int* fd, const Deadline& d)
{
    // Cleared so that any reason kept afterwards was set during this call, by connect_address.
    set_failure({});
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host, service.c_str(), &hints, &list) != 0) {
        set_failure(std::string("the name ") + host + " does not resolve");
        return COMM_ERR_RESOLVE;
    }
    int rc = COMM_ERR_CONNECT;
    // Addresses are tried in getaddrinfo's order until one connects. A cancel stops the loop
    // instead of moving on to the next address.
    for (const addrinfo* a = list; a != nullptr && rc != 0 && rc != COMM_ERR_CANCELLED; a = a->ai_next)
        rc = connect_address(a, fd, d);
    freeaddrinfo(list);
    if (rc == 0)
        set_failure({});
    else if (*failure() == '\0')
        set_failure(rc == COMM_ERR_CANCELLED ? "stopping" : "the connection was refused or not answered in time");
    return rc;
}

int code_of(Io io, int failure)
{
    // Failed, Closed and TimedOut all map to the caller's failure code.
    switch (io) {
    case Io::Done:
        return 0;
    case Io::Cancelled:
        return COMM_ERR_CANCELLED;
    default:
        return failure;
    }
}

Io wait_io(int fd, bool for_write, const Deadline& d)
{
    switch (wait_ready(fd, for_write, d)) {
    case Ready::Yes:
        return Io::Done;
    case Ready::TimedOut:
        return Io::TimedOut;
    default:
        return Io::Cancelled;
    }
}

} // namespace qxtls
