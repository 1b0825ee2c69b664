#include "shutdown.h"

namespace qxhost {

bool console_event_stops(ConsoleEvent, bool under_service_manager)
{
    // Any event ends a console program, one of a later release too.
    return !under_service_manager;
}

} // namespace qxhost
