// The metrics page over libmicrohttpd: one internal polling thread, a few
// connections at a time, each with a short time-out, so that a scraper that
// stalls holds nothing up.
#include "metrics_http.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace qxhost {

namespace {

// No more than 16 connections are open at once.
constexpr unsigned kConnectionLimit = 16;
// An idle connection is closed after 10 seconds.
constexpr unsigned kConnectionTimeoutS = 10;
// The content type of the Prometheus text format.
constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

// The body is copied (MUST_COPY), so a temporary string may die after the call. The local
// reference is dropped after queuing. MHD_NO, when the response cannot be made, closes the
// connection.
MHD_Result answer(MHD_Connection* connection, unsigned status, const std::string& body, const char* type)
{
    MHD_Response* response =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

} // namespace

// inet_pton returns 1 only for a complete address of that family.
bool metrics_address_is_numeric(const std::string& text)
{
    in_addr v4{};
    in6_addr v6{};
    return inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

// daemon is null whenever no server runs; port is the bound port, or 0.
struct MetricsHttp::Impl {
    MetricsPage page;
    MHD_Daemon* daemon = nullptr;
    int port = 0;

    // self is the impl_.get() handed over in start(). It runs on the server's thread, and render
    // is called afresh for each request.
    static MHD_Result on_request(void* self, MHD_Connection* connection, const char* url, const char* method,
                                 const char*, const char*, size_t*, void**)
    {
        const Impl& impl = *static_cast<Impl*>(self);
        if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 && std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
            return answer(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "GET only\n", "text/plain");
        if (std::strcmp(url, "/metrics") == 0)
            return answer(connection, MHD_HTTP_OK, impl.page.render(), kMetricsType);
        if (std::strcmp(url, "/healthz") == 0) {
            std::string why;
            const bool ok = impl.page.healthy(&why);
            // An unhealthy answer is 503 with the callback's reason as the body.
            return answer(connection, ok ? MHD_HTTP_OK : MHD_HTTP_SERVICE_UNAVAILABLE, ok ? "ok\n" : why + "\n",
                          "text/plain");
        }
        return answer(connection, MHD_HTTP_NOT_FOUND, "not found: /metrics and /healthz are served\n", "text/plain");
    }
};

// Impl is created first, so impl_ is never null while the object lives; stop() and port() rely on
// that.
MetricsHttp::MetricsHttp(MetricsPage page) : impl_(std::make_unique<Impl>())
{
    impl_->page = std::move(page);
}

MetricsHttp::~MetricsHttp()
{
    stop();
}

bool MetricsHttp::start(const MetricsSettings& where, std::string* why)
{
    // Any running server is stopped first, so a second start() moves the page to the new address.
    stop();
    sockaddr_storage address{};
    // The inter-thread channel wakes the server's thread for stop(): a
    // server full of connections no longer watches its listening socket,
    // whose shutdown would otherwise be the wake-up.
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_USE_ITC;
    // One zeroed sockaddr_storage serves either family, leaving the unset fields zero.
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET, where.address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        // The narrowing fits because read_metrics_settings keeps ports within 0 to 65535.
        v4->sin_port = htons(static_cast<uint16_t>(where.port));
    } else if (inet_pton(AF_INET6, where.address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(where.port));
        // An IPv6 socket address needs the server in IPv6 mode.
        flags |= MHD_USE_IPv6;
    } else {
        *why = "\"" + where.address + "\" is not a numeric address";
        return false;
    }
    // Cleared so the message can tell a system error from a failure of the server's own.
    errno = 0;
    impl_->daemon = MHD_start_daemon(flags, static_cast<uint16_t>(where.port), nullptr, nullptr, &Impl::on_request,
                                     impl_.get(), MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&address),
                                     MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit, MHD_OPTION_CONNECTION_TIMEOUT,
                                     kConnectionTimeoutS, MHD_OPTION_END);
    if (impl_->daemon == nullptr) {
        *why = "cannot serve the metrics page on port " + std::to_string(where.port) + " of " + where.address + ": " +
               (errno != 0 ? std::strerror(errno) : "the HTTP server did not start");
        return false;
    }
    // For port 0, the kernel's chosen port is read back; without the info it stays where.port.
    const MHD_DaemonInfo* info = MHD_get_daemon_info(impl_->daemon, MHD_DAEMON_INFO_BIND_PORT);
    impl_->port = info != nullptr ? info->port : where.port;
    return true;
}

int MetricsHttp::port() const
{
    return impl_->daemon != nullptr ? impl_->port : 0;
}

void MetricsHttp::stop()
{
    if (impl_->daemon == nullptr)
        return;
    // This ends the polling thread; nulling daemon makes a second call return at once.
    MHD_stop_daemon(impl_->daemon);
    impl_->daemon = nullptr;
    impl_->port = 0;
}

bool MetricsHttp::available()
{
    return true;
}

} // namespace qxhost
