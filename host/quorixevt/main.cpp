// quorixevt, the reference event sink.
//
//   quorixevt [PORT]    listen on TCP PORT (default 5011; 0: any free port,
//                       announced on standard error)
//
// Its certificate, key and CA come from quorixevt.conf in $QUORIX_HOME/etc:
// CERTIFICATE, PRIVATEKEY and CACERTIFICATE lines (relative paths from
// QUORIX_HOME).  Events go to standard output as JSON lines, its own log
// lines to standard error.  SIGINT or SIGTERM ends it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "directive.h"
#include "quorix/comm.h"
#include "quorix/conffile.h"
#include "quorix/quorix.h"
#include "shutdown.h"
#include "sink.h"
#include "tcp_socket.h"
#include "tls_context.h"

namespace {

bool read_credentials(qxtls::Credentials& c)
{
    char path[4096];
    quorix_get_component_filepath(path, sizeof path, "etc", "quorixevt.conf");
    ConfigFile* cf = nullptr;
    if (configfile_open(&cf, path) != 0) {
        std::fprintf(stderr, "quorixevt: cannot read %s\n", path);
        return false;
    }
    c.certificate = qxtls::resolve_path(qx::first_value(cf, "CERTIFICATE", " \t\r\n"));
    c.key = qxtls::resolve_path(qx::first_value(cf, "PRIVATEKEY", " \t\r\n"));
    c.ca = qxtls::resolve_path(qx::first_value(cf, "CACERTIFICATE", " \t\r\n"));
    configfile_close(&cf);
    return true;
}

quorixevt::Sink* running = nullptr;

void* wait_and_stop(void*)
{
    qxhost::wait_for_shutdown();
    running->stop();
    return nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    const int port = argc > 1 ? std::atoi(argv[1]) : COMM_EVENTSINK_PORT;
    qxhost::prepare_shutdown();
    qxtls::ignore_broken_pipes();
    qxtls::Credentials credentials;
    if (!read_credentials(credentials))
        return 1;
    int rc = 0;
    SSL_CTX* ctx = qxtls::make_context(credentials, true, &rc);
    if (ctx == nullptr) {
        std::fprintf(stderr, "quorixevt: cannot use the certificate, key or CA (rc=%d): %s\n", rc,
                     qxtls::last_error_text().c_str());
        return 1;
    }
    int bound = 0;
    const int listener = qxtls::tcp_listen(port, &bound);
    if (listener < 0) {
        std::fprintf(stderr, "quorixevt: cannot listen on port %d: %s\n", port, std::strerror(errno));
        SSL_CTX_free(ctx);
        return 1;
    }
    std::fprintf(stderr, "quorixevt: listening on port %d\n", bound);
    std::fflush(stderr);
    quorixevt::Sink sink(ctx, listener);
    running = &sink;
    pthread_t waiter;
    pthread_create(&waiter, nullptr, wait_and_stop, nullptr);
    sink.serve();
    pthread_join(waiter, nullptr);
    qxtls::tcp_close(listener);
    SSL_CTX_free(ctx);
    return 0;
}
