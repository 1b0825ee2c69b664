// Waiting for the request to stop (SIGINT/SIGTERM, or Ctrl-C or the service
// manager's stop on Windows).
#ifndef QXHOST_SHUTDOWN_H
#define QXHOST_SHUTDOWN_H

namespace qxhost {

// Called first, before any thread starts, so that the request reaches only
// wait_for_shutdown.
void prepare_shutdown();
// Blocks until the request comes; first calls the function given to
// on_shutdown_wait, if any: the program has started (the service manager
// learns that it runs).
void wait_for_shutdown();
void on_shutdown_wait(void (*ready)());
// Makes the request from within the program (the service manager's stop).
void request_shutdown();

} // namespace qxhost

#endif
