// systemd and the like run the agent as a plain program and stop it with
// SIGTERM.
#include "service.h"

namespace quorixd {

int run_as_service_or_console(int (*run)())
{
    return run();
}

} // namespace quorixd
