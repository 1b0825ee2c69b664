// A plain HTTP/1.0 GET to a loopback port, for the metrics pages' tests.
#ifndef QX_TEST_HTTP_GET_H
#define QX_TEST_HTTP_GET_H

#include <string>

namespace qxtest {

struct HttpReply {
    int status = 0; // 0: no answer
    std::string headers, body;
};

// method and path on 127.0.0.1 (or address) at port, bounded by timeout_ms.
HttpReply http_request(int port, const std::string& method, const std::string& path, int timeout_ms = 10000,
                       const std::string& address = "127.0.0.1");
inline HttpReply http_get(int port, const std::string& path) { return http_request(port, "GET", path); }

// The value of one sample on a metrics page ("name" or "name{labels}"); -1
// when the page has no such sample.
long long metric_sample(const std::string& page, const std::string& sample);

// Runs promtool check metrics on page: its exit code and what it said.
std::pair<int, std::string> promtool_check(const std::string& page);

} // namespace qxtest

#endif
