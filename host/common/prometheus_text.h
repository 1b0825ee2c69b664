// A page in the Prometheus text exposition format (version 0.0.4): families
// of counters and gauges, each with its HELP and TYPE lines, then its
// samples.  Label values and help texts are escaped as the format asks, so
// a module or file name of any bytes cannot break a line.
#ifndef QX_PROMETHEUS_TEXT_H
#define QX_PROMETHEUS_TEXT_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qxhost {

using MetricLabels = std::vector<std::pair<std::string, std::string>>;

class PrometheusText {
public:
    // Starts a family; its samples follow.  A counter's name ends in
    // "_total".  A name that is not a metric name is refused (false): its
    // samples are then left out too.
    bool counter(const std::string& name, const std::string& help) { return family(name, "counter", help); }
    bool gauge(const std::string& name, const std::string& help) { return family(name, "gauge", help); }
    // A sample of the family begun last.
    void sample(const MetricLabels& labels, uint64_t value);
    void sample(const MetricLabels& labels, double value);
    void sample(uint64_t value) { sample(MetricLabels{}, value); }
    void sample(double value) { sample(MetricLabels{}, value); }

    const std::string& text() const { return text_; }

private:
    bool family(const std::string& name, const char* type, const std::string& help);
    void sample_line(const MetricLabels& labels, const std::string& value);

    std::string text_, name_;
    bool skipping_ = true;
};

// [a-zA-Z_:][a-zA-Z0-9_:]*, and for labels without the colon.
bool is_metric_name(const std::string& name);
bool is_label_name(const std::string& name);
// A label value's escapes: backslash, double quote and line feed; bytes
// that are not UTF-8 become U+FFFD.
std::string escape_label_value(const std::string& value);
// A help text's escapes: backslash and line feed.
std::string escape_help(const std::string& text);

} // namespace qxhost

#endif
