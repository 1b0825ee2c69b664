/*
 * Turns METRICSPORT and METRICSADDRESS into MetricsSettings and starts a MetricsHttp from them. It
 * returns the line to log: the page's URL, or the reason it is not served. Each platform build
 * supplies metrics_address_is_numeric.
 */
#include "metrics_http.h"

#include <cerrno>
#include <cstdlib>

#include "directive.h"

namespace qxhost {

// The platform's side: whether text is a numeric address it can bind.
bool metrics_address_is_numeric(const std::string& text);

namespace {

// "[::1]" -> "::1"
std::string without_brackets(const std::string& text)
{
    // Strips only when both brackets are present; "[::1" is returned unchanged.
    return text.size() >= 2 && text.front() == '[' && text.back() == ']' ? text.substr(1, text.size() - 2) : text;
}

} // namespace

std::string serve_metrics(MetricsHttp& http, const MetricsSettings& where)
{
    // The default port of -1 means no page and nothing to log.
    if (where.port < 0)
        return "";
    if (std::string why; !http.start(where, &why))
        return why;
    // An address with a colon is IPv6 and needs brackets in a URL. http.port() gives the port
    // actually bound, which matters for port 0.
    const bool v6 = where.address.find(':') != std::string::npos;
    return "metrics page on http://" + (v6 ? "[" + where.address + "]" : where.address) + ":" +
           std::to_string(http.port()) + "/metrics";
}

bool read_metrics_settings(ConfigFile* cf, MetricsSettings* s, std::string* problem)
{
    const std::string port = qx::first_value(cf, "METRICSPORT", " \t\r\n");
    const std::string address = qx::first_value(cf, "METRICSADDRESS", " \t\r\n");
    if (!port.empty()) {
        char* end = nullptr;
        // Cleared so that an ERANGE from this call can be told apart.
        errno = 0;
        const long p = std::strtol(port.c_str(), &end, 10);
        // strtol accepts a leading space and sign, so "+80", "-0" and " 80" are refused by their
        // first character, and "80x" is refused because end does not reach the NUL.
        if (errno != 0 || *end != '\0' || p < 0 || p > 65535 || port[0] == '-' || port[0] == '+' || port[0] == ' ') {
            *problem = "METRICSPORT needs a whole number from 0 (any free port) to 65535, not \"" + port + "\"";
            return false;
        }
        s->port = static_cast<int>(p);
    }
    if (!address.empty()) {
        if (!metrics_address_is_numeric(without_brackets(address))) {
            *problem = "METRICSADDRESS needs a numeric address (\"127.0.0.1\", \"::1\", \"0.0.0.0\"), not \"" +
                       address + "\"";
            return false;
        }
        // Kept without brackets so that start() can parse it with inet_pton.
        s->address = without_brackets(address);
    }
    return true;
}

} // namespace qxhost
