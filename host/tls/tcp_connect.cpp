// What the sockets of both platforms share.
#include <string>

#include "quorix/comm.h"
#include "tcp_lookup.h"

namespace qxtls {

namespace {
thread_local std::string last_failure;
}

void set_failure(std::string why)
{
    last_failure = std::move(why);
}

const char* failure()
{
    return last_failure.c_str();
}

int tcp_connect(const char* host, int port, int* fd, const Deadline& d)
{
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
