// Waiting for the request to stop (SIGINT/SIGTERM, or Ctrl-C or the service
// manager's stop on Windows).
#ifndef QXHOST_SHUTDOWN_H
#define QXHOST_SHUTDOWN_H

namespace qxhost {

// Called first, before any thread starts, so that the request reaches only
// wait_for_shutdown.
void prepare_shutdown();
// Blocks until the request comes.
void wait_for_shutdown();
// Makes the request from within the program (the service manager's stop).
void request_shutdown();

} // namespace qxhost

#endif
