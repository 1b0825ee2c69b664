// The metrics page's pieces: the Prometheus text writer (names, escapes,
// values, checked by promtool), the settings METRICSPORT and METRICSADDRESS,
// and the HTTP server on a free loopback port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "http_get.h"
#include "metrics_http.h"
#include "prometheus_text.h"
#include "quorix/conffile.h"
#include "temp_dir.h"

namespace {

using qxhost::MetricsHttp;
using qxhost::MetricsSettings;
using qxhost::PrometheusText;

TEST(PrometheusText, FamiliesHaveHelpAndTypeAndEscapedLabels)
{
    PrometheusText page;
    // `counter` opens a family and returns true for a valid name; its help text is written with a
    // newline as \n and a backslash as \\, followed by the TYPE line.
    ASSERT_TRUE(page.counter("quorix_events_total", "Events sent.\nBy module \\ name."));
    page.sample({{"module", "dir"}}, uint64_t{3});
    // Label values escape a double quote, a backslash and a newline, and the largest `uint64_t` is
    // written in all its digits, not rounded through a double.
    page.sample({{"module", "a \"quoted\" \\ back\nslash"}}, uint64_t{18446744073709551615u});
    ASSERT_TRUE(page.gauge("quorix_queue_events", "Waiting."));
    // A sample with no labels after `gauge` is written as the bare name and value.
    page.sample(uint64_t{0});
    EXPECT_EQ(page.text(), "# HELP quorix_events_total Events sent.\\nBy module \\\\ name.\n"
                           "# TYPE quorix_events_total counter\n"
                           "quorix_events_total{module=\"dir\"} 3\n"
                           "quorix_events_total{module=\"a \\\"quoted\\\" \\\\ back\\nslash\"} 18446744073709551615\n"
                           "# HELP quorix_queue_events Waiting.\n"
                           "# TYPE quorix_queue_events gauge\n"
                           "quorix_queue_events 0\n");
    // `promtool_check` runs promtool on the text and returns its exit code and output; 0 means the
    // format checker takes the page.
    auto [code, said] = qxtest::promtool_check(page.text());
    EXPECT_EQ(code, 0) << said;
}

// A label value or help text with bytes that are not UTF-8 (a module or file
// name from a hostile configuration) still makes a page a scraper takes:
// each bad run becomes U+FFFD; good characters stay as they are.
TEST(PrometheusText, BytesThatAreNotUtf8BecomeReplacementCharacters)
{
    // Each case pairs raw bytes with their expected escaped form, where EF BF BD is U+FFFD in
    // UTF-8: the surrogate gives three replacement characters, the overlong form two, and the
    // valid two-, three- and four-byte characters pass through unchanged.
    const struct {
        std::string value, shown;
    } cases[] = {
        {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
        {"\xC3", "\xEF\xBF\xBD"},                       // cut short at the end
        {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},            // cut short before a character
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // a surrogate
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},         // an overlong slash
        {"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"q\"\xff\\\n", "q\\\"\xEF\xBF\xBD\\\\\\n"},
    };
    for (const auto& c : cases) {
        // The value goes into both a label and the help text, so the two escaping paths must each
        // yield a page promtool takes.
        EXPECT_EQ(qxhost::escape_label_value(c.value), c.shown) << c.value;
        PrometheusText page;
        ASSERT_TRUE(page.counter("quorix_events_total", "Events of " + c.value));
        page.sample({{"module", c.value}}, uint64_t{1});
        auto [code, said] = qxtest::promtool_check(page.text());
        EXPECT_EQ(code, 0) << said << page.text();
    }
}

TEST(PrometheusText, ValuesOfEveryKind)
{
    // Whole doubles print with no decimal point, others with enough digits to read back the same
    // double (0.1 needs 17), and infinities and NaN in the format's own spellings.
    const struct {
        double value;
        const char* shown;
    } cases[] = {
        {0.0, "0"},
        {1.5, "1.5"},
        {0.1, "0.10000000000000001"}, // every digit the double holds
        {-2.0, "-2"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
        {std::nan(""), "NaN"},
    };
    for (const auto& c : cases) {
        PrometheusText page;
        page.gauge("g", "g");
        page.sample(c.value);
        EXPECT_EQ(page.text(), std::string("# HELP g g\n# TYPE g gauge\ng ") + c.shown + "\n") << c.shown;
    }
}

// Metric names may hold a colon and label names may not; neither may be empty, start with a digit,
// or hold '-', a space or a non-ASCII letter, and a leading "__" is taken only as a metric name.
TEST(PrometheusText, NamesTheFormatCannotCarryAreLeftOut)
{
    const struct {
        const char* name;
        bool metric, label;
    } cases[] = {
        {"quorix_events_total", true, true}, {"a:b", true, false}, {"_x", true, true},   {"9lives", false, false},
        {"", false, false},                  {"a-b", false, false}, {"a b", false, false}, {"__reserved", true, false},
        {"é", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qxhost::is_metric_name(c.name), c.metric) << c.name;
        EXPECT_EQ(qxhost::is_label_name(c.name), c.label) << c.name;
    }
    PrometheusText page;
    // A refused family returns false, and samples added before the next accepted family are
    // dropped.
    EXPECT_FALSE(page.counter("bad-name_total", "x"));
    page.sample(uint64_t{1}); // belongs to the refused family: left out
    EXPECT_TRUE(page.counter("ok_total", "x"));
    // A label with a bad name is dropped from its sample and the rest are kept; a sample left with
    // no labels is written bare.
    page.sample({{"bad-label", "v"}, {"good", "w"}}, uint64_t{2});
    page.sample({{"bad-label", "v"}}, uint64_t{3});
    EXPECT_EQ(page.text(), "# HELP ok_total x\n# TYPE ok_total counter\nok_total{good=\"w\"} 2\nok_total 3\n");
}

// METRICSPORT and METRICSADDRESS are read whole and in range.
TEST(MetricsSettings, PortAndAddressAreReadWholeAndInRange)
{
    // `problem` is a piece of text the message must contain when reading fails; `port` and
    // `address` are checked only on success.
    const struct {
        const char* conf;
        bool ok;
        int port;
        const char* address;
        const char* problem;
    } cases[] = {
        {"", true, -1, "127.0.0.1", ""},
        {"METRICSPORT 9464\n", true, 9464, "127.0.0.1", ""},
        {"METRICSPORT 0\n", true, 0, "127.0.0.1", ""},
        {"METRICSPORT 65535\nMETRICSADDRESS ::1\n", true, 65535, "::1", ""},
        {"METRICSPORT 9464\nMETRICSADDRESS [::1]\n", true, 9464, "::1", ""},
        {"METRICSPORT 9464\nMETRICSADDRESS 0.0.0.0\n", true, 9464, "0.0.0.0", ""},
        {"METRICSPORT 65536\n", false, -1, "", "METRICSPORT needs a whole number from 0 (any free port) to 65535, not \"65536\""},
        {"METRICSPORT 70000\n", false, -1, "", "not \"70000\""},
        {"METRICSPORT abc\n", false, -1, "", "not \"abc\""},
        {"METRICSPORT 94x\n", false, -1, "", "not \"94x\""},
        {"METRICSPORT -1\n", false, -1, "", "not \"-1\""},
        {"METRICSPORT +80\n", false, -1, "", "not \"+80\""},
        {"METRICSPORT 99999999999999999999\n", false, -1, "", "not \"99999999999999999999\""},
        {"METRICSPORT 9464\nMETRICSADDRESS localhost\n", false, 9464, "",
         "METRICSADDRESS needs a numeric address (\"127.0.0.1\", \"::1\", \"0.0.0.0\"), not \"localhost\""},
        {"METRICSPORT 9464\nMETRICSADDRESS 300.1.1.1\n", false, 9464, "", "not \"300.1.1.1\""},
    };
    for (const auto& c : cases) {
        qxtest::TempDir dir;
        const std::string conf = dir.file("x.conf", c.conf);
        ConfigFile* cf = nullptr;
        ASSERT_EQ(configfile_open(&cf, conf.c_str()), 0);
        // The settings are read after the file is opened and checked once it is closed, so the
        // outcome depends only on what `read_metrics_settings` copied out.
        MetricsSettings s;
        std::string problem;
        const bool ok = qxhost::read_metrics_settings(cf, &s, &problem);
        configfile_close(&cf);
        EXPECT_EQ(ok, c.ok) << c.conf;
        if (ok) {
            EXPECT_EQ(s.port, c.port) << c.conf;
            EXPECT_EQ(s.address, c.address) << c.conf;
        } else {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << c.conf << problem;
        }
    }
}

// A page source whose render callback counts its calls and whose health callback reports
// `healthy`.
struct Served {
    std::atomic<int> renders{0};
    std::atomic<bool> healthy{true};
    qxhost::MetricsPage page()
    {
        // The first lambda renders the page, and its render count shows in the text, so successive
        // scrapes read 1, 2 and so on; the second writes its reason every time but returns
        // `healthy`, so the reason shows only when that is false.
        return {[this] {
                    ++renders;
                    PrometheusText t;
                    t.counter("test_renders_total", "Pages rendered.");
                    t.sample(static_cast<uint64_t>(renders.load()));
                    return t.text();
                },
                [this](std::string* why) {
                    *why = "a module's poll thread ended";
                    return healthy.load();
                }};
    }
};

TEST(MetricsHttp, ServesThePageAndTheHealthOnLoopback)
{
    Served served;
    MetricsHttp http(served.page());
    std::string why;
    // `available` tells whether this build has an HTTP server at all.
    if (!MetricsHttp::available()) {
        // The build without an HTTP server says so instead of serving.
        EXPECT_FALSE(http.start(MetricsSettings{0, "127.0.0.1"}, &why));
        EXPECT_NE(why.find("not available in this build"), std::string::npos) << why;
        return;
    }
    // Port 0 asks for any free port, and `port` then reports the one bound.
    ASSERT_TRUE(http.start(MetricsSettings{0, "127.0.0.1"}, &why)) << why;
    const int port = http.port();
    ASSERT_GT(port, 0);
    // The two /metrics scrapes read 1 then 2, so each GET renders afresh; any other path gets 404,
    // including one that begins with /metrics; POST gets 405; HEAD gets the status with an empty
    // body.
    const struct {
        const char* method;
        const char* path;
        int status;
        const char* body;
    } cases[] = {
        {"GET", "/metrics", 200, "# HELP test_renders_total Pages rendered.\n# TYPE test_renders_total counter\ntest_renders_total 1\n"},
        {"GET", "/metrics", 200, "# HELP test_renders_total Pages rendered.\n# TYPE test_renders_total counter\ntest_renders_total 2\n"},
        {"GET", "/healthz", 200, "ok\n"},
        {"GET", "/", 404, "not found: /metrics and /healthz are served\n"},
        {"GET", "/metrics/../etc/passwd", 404, "not found: /metrics and /healthz are served\n"},
        {"POST", "/metrics", 405, "GET only\n"},
        {"HEAD", "/healthz", 200, ""},
    };
    for (const auto& c : cases) {
        const qxtest::HttpReply r = qxtest::http_request(port, c.method, c.path);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
    }
    const qxtest::HttpReply page = qxtest::http_get(port, "/metrics");
    // The page is sent with the content type of the Prometheus text format, version 0.0.4.
    EXPECT_NE(page.headers.find("text/plain; version=0.0.4"), std::string::npos) << page.headers;
    // Once the health callback returns false, /healthz answers 503 with its reason and a newline.
    served.healthy = false;
    const qxtest::HttpReply sick = qxtest::http_get(port, "/healthz");
    EXPECT_EQ(sick.status, 503);
    EXPECT_EQ(sick.body, "a module's poll thread ended\n");

    // A port already taken is refused with the reason.
    MetricsHttp second(served.page());
    // A second server on the port the first holds fails to start, and the reason names the port.
    EXPECT_FALSE(second.start(MetricsSettings{port, "127.0.0.1"}, &why));
    EXPECT_NE(why.find("cannot serve the metrics page on port " + std::to_string(port)), std::string::npos) << why;

    http.stop();
    http.stop(); // twice is safe
    // After `stop`, `port` reads 0, and a GET cannot connect, which `http_get` reports as status
    // 0.
    EXPECT_EQ(http.port(), 0);
    EXPECT_EQ(qxtest::http_get(port, "/metrics").status, 0);
}

// Scrapers that connect and never finish their request fill every
// connection the server takes: stop() still ends it at once, not when their
// 10 s time-out comes (the server stops watching its listening socket when
// full, so that cannot be what wakes it).
TEST(MetricsHttp, StopsAtOnceWhileStalledScrapersHoldEveryConnection)
{
    if (!MetricsHttp::available())
        GTEST_SKIP() << "no HTTP server in this build";
    Served served;
    MetricsHttp http(served.page());
    std::string why;
    ASSERT_TRUE(http.start(MetricsSettings{0, "127.0.0.1"}, &why)) << why;
    std::vector<int> stalled;
    // Each of the 32 connections sends the request line and a Host header but never the blank line
    // that ends the headers, so its request stays open.
    for (int i = 0; i < 32; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(http.port()));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        const char partial[] = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
        ASSERT_EQ(send(fd, partial, sizeof partial - 1, 0), static_cast<ssize_t>(sizeof partial - 1));
        stalled.push_back(fd);
    }
    usleep(200000); // the server takes what it can of them
    const auto before = std::chrono::steady_clock::now();
    http.stop();
    const auto took = std::chrono::steady_clock::now() - before;
    for (int fd : stalled)
        close(fd);
    // Five seconds is well short of the stalled scrapers' 10 s time-out.
    EXPECT_LT(took, std::chrono::seconds(5)) << "stop() waited for the stalled scrapers";
}

TEST(MetricsHttp, ListensOnIpv6LoopbackWhenAsked)
{
    if (!MetricsHttp::available())
        GTEST_SKIP() << "no HTTP server in this build";
    Served served;
    MetricsHttp http(served.page());
    std::string why;
    // Binding to ::1 fails on hosts without IPv6 loopback, so the check is skipped there instead
    // of failing.
    if (!http.start(MetricsSettings{0, "::1"}, &why))
        GTEST_SKIP() << "no IPv6 loopback here: " << why;
    // `http_request` is given a 10000 time-out and the host ::1, so it connects over IPv6.
    EXPECT_EQ(qxtest::http_request(http.port(), "GET", "/healthz", 10000, "::1").status, 200);
}

} // namespace
