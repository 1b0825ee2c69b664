// Waiting for the request to stop (SIGINT/SIGTERM, or Ctrl-C on Windows).
#ifndef QUORIXD_SHUTDOWN_H
#define QUORIXD_SHUTDOWN_H

namespace quorixd {

// Called first, before any thread starts, so that the request reaches only
// wait_for_shutdown.
void prepare_shutdown();
// Blocks until the request comes.
void wait_for_shutdown();

} // namespace quorixd

#endif
