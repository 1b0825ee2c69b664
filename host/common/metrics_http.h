// A small HTTP server for a program's figures: GET /metrics answers the page
// a callback renders (the Prometheus text format), GET /healthz answers 200
// "ok" or 503 with the reason a callback gives.  Anything else is 404 (405
// for a method other than GET or HEAD).  It listens on 127.0.0.1 unless an
// address is given, on a thread of its own; the callbacks run on that thread.
//
// Built over libmicrohttpd where it is found (metrics_http_mhd.cpp); without
// it (the Windows build) start() says the page is not available in this
// build (metrics_http_none.cpp).
#ifndef QX_METRICS_HTTP_H
#define QX_METRICS_HTTP_H

#include <functional>
#include <memory>
#include <string>

#include "quorix/conffile.h"

namespace qxhost {

struct MetricsPage {
    std::function<std::string()> render;             // the body of /metrics
    std::function<bool(std::string* why)> healthy;   // /healthz: true for 200
};

// METRICSPORT and METRICSADDRESS of a configuration.
struct MetricsSettings {
    int port = -1;                     // -1: no page (the default); 0: any free port
    std::string address = "127.0.0.1"; // a numeric IPv4 or IPv6 address
};

// Starts http on where when a port is set; the line to log: where the page
// is served or why it is not ("" when no port is set).
std::string serve_metrics(class MetricsHttp& http, const MetricsSettings& where);

// Reads METRICSPORT (a whole number from 0 to 65535) and METRICSADDRESS (a
// numeric address, IPv6 with or without brackets); false with the refusal
// in *problem when either is not one.
bool read_metrics_settings(ConfigFile* cf, MetricsSettings* s, std::string* problem);

class MetricsHttp {
public:
    explicit MetricsHttp(MetricsPage page);
    ~MetricsHttp(); // stops
    MetricsHttp(const MetricsHttp&) = delete;
    MetricsHttp& operator=(const MetricsHttp&) = delete;

    // Serves on the address and port; false and why when it cannot (the
    // address, the port taken, or no server in this build).
    bool start(const MetricsSettings& where, std::string* why);
    // The port it listens on (the one chosen for port 0); 0 when stopped.
    int port() const;
    // Ends the server and its thread; safe to call twice.
    void stop();
    // Whether this build can serve the page at all.
    static bool available();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace qxhost

#endif
