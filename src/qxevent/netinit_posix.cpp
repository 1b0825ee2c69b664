#include "qxevent.h"

namespace qxevent {

// POSIX sockets need no start.
void network_start() {}
void network_end() {}

} // namespace qxevent
