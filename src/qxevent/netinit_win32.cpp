#include <winsock2.h>

#include "qxevent.h"

namespace qxevent {

void network_start()
{
    WSADATA data;
    WSAStartup(MAKEWORD(2, 0), &data); // its result is not needed: a failure shows in the connect
}

void network_end()
{
    WSACleanup();
}

} // namespace qxevent
