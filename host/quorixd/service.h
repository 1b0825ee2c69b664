// Running the agent as a console program or under the platform's service
// manager (the Windows service control manager).
#ifndef QUORIXD_SERVICE_H
#define QUORIXD_SERVICE_H

namespace quorixd {

// Runs run() under the service manager when it started the program, else
// as a console program; returns run()'s exit status.  A stop request of the
// manager reaches run() as the shutdown request of shutdown.h.
int run_as_service_or_console(int (*run)());

} // namespace quorixd

#endif
