// The metrics page where no HTTP server library is built in (the Windows
// build): the configuration is read as everywhere, and start() says that
// the page is not available.
#include "metrics_http.h"

namespace qxhost {

bool metrics_address_is_numeric(const std::string& text)
{
    return !text.empty(); // never bound here
}

struct MetricsHttp::Impl {};

MetricsHttp::MetricsHttp(MetricsPage) {}

MetricsHttp::~MetricsHttp() = default;

bool MetricsHttp::start(const MetricsSettings&, std::string* why)
{
    *why = "METRICSPORT is set, but the metrics page is not available in this build (no HTTP server library)";
    return false;
}

int MetricsHttp::port() const
{
    return 0;
}

void MetricsHttp::stop() {}

bool MetricsHttp::available()
{
    return false;
}

} // namespace qxhost
