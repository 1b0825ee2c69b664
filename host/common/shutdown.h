// Waiting for the request to stop (SIGINT/SIGTERM, or Ctrl-C or the service
// manager's stop on Windows), or to reload (SIGHUP, or the service manager's
// parameter change).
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

// What a program that also reloads waits for: the request to stop, or to
// read its configuration again (SIGHUP; on Windows the service manager's
// parameter change).  The first call also runs the function given to
// on_shutdown_wait.
enum class Request { Stop, Reload };
Request wait_for_request();
void request_reload();

// The console events of Windows, by their system values (CTRL_C_EVENT ...).
enum class ConsoleEvent : unsigned long {
    Interrupt = 0,
    Break = 1,
    Close = 2,
    Logoff = 5,
    Shutdown = 6,
};

// Whether a console event makes the request.  At a console every one does.
// Under the service manager none does: Windows sends the log-off of any user
// and the close of a console to services as well, and the manager's own
// stop and shutdown reach the program through request_shutdown.
bool console_event_stops(ConsoleEvent event, bool under_service_manager);
// From now on the program runs under the service manager (console events
// no longer make the request).
void run_under_service_manager();

} // namespace qxhost

#endif
