/*
 * Builds a page in the Prometheus text format. family() writes a metric's HELP and TYPE lines and
 * sets the name that the following sample() calls write under, so the calls must follow that
 * order. An invalid metric name makes family() return false and drops every sample until the next
 * family(). A label with an invalid name is dropped alone, and the rest of its line is kept. Help
 * text and label values are escaped, with bad UTF-8 replaced. Numbers use the format's spellings
 * for NaN and the infinities.
 */
#include "prometheus_text.h"

#include <cmath>
#include <cstdio>

#include "utf8.h"

namespace qxhost {

namespace {

// The first character must be a letter or underscore (or a colon in metric names); digits may
// appear only after it.
bool is_name(const std::string& name, bool colon)
{
    if (name.empty())
        return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
        if (!letter && !(i > 0 && c >= '0' && c <= '9'))
            return false;
    }
    return true;
}

// The format's escapes; bytes that are not UTF-8 become U+FFFD (one for
// each run that began a character), since a scraper refuses the whole page
// for one such byte.
std::string escaped(const std::string& text, bool quote)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Single bytes go through the escapes below; longer characters are copied whole, and
        // broken runs become one U+FFFD each.
        if (const long n = qx::utf8_char_at(text, i); n != 1) {
            if (n < 0)
                qx::append_utf8(out, qx::kReplacementCharacter);
            else
                out.append(text, i, static_cast<size_t>(n));
            // The loop adds 1, so a 3-byte character at i moves i on by 2 here.
            i += static_cast<size_t>(n < 0 ? -n : n) - 1;
            continue;
        }
        const char c = text[i];
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (quote && c == '"')
            out += "\\\"";
        else
            out += c;
    }
    return out;
}

} // namespace

bool is_metric_name(const std::string& name)
{
    return is_name(name, true);
}

bool is_label_name(const std::string& name)
{
    return is_name(name, false) && name.rfind("__", 0) != 0; // "__" starts the names Prometheus keeps for itself
}

std::string escape_label_value(const std::string& value)
{
    return escaped(value, true);
}

std::string escape_help(const std::string& text)
{
    return escaped(text, false);
}

bool PrometheusText::family(const std::string& name, const char* type, const std::string& help)
{
    // Set on every call, so a valid family ends the skipping that an invalid one started.
    skipping_ = !is_metric_name(name);
    if (skipping_)
        return false;
    name_ = name;
    text_ += "# HELP " + name + " " + escape_help(help) + "\n# TYPE " + name + " " + type + "\n";
    return true;
}

void PrometheusText::sample_line(const MetricLabels& labels, const std::string& value)
{
    if (skipping_)
        return;
    std::string pairs;
    for (const auto& [label, v] : labels) {
        if (!is_label_name(label))
            continue; // a label the format cannot carry
        pairs += (pairs.empty() ? "" : ",") + label + "=\"" + escape_label_value(v) + "\"";
    }
    text_ += name_;
    // A sample with no usable labels is written without braces.
    if (!pairs.empty())
        text_ += '{' + pairs + '}';
    text_ += ' ' + value + '\n';
}

void PrometheusText::sample(const MetricLabels& labels, uint64_t value)
{
    sample_line(labels, std::to_string(value));
}

void PrometheusText::sample(const MetricLabels& labels, double value)
{
    // NaN, +Inf and -Inf are the spellings the format reads.
    if (std::isnan(value)) {
        sample_line(labels, "NaN");
    } else if (std::isinf(value)) {
        sample_line(labels, value > 0 ? "+Inf" : "-Inf");
    } else {
        char buf[32];
        // Seventeen significant digits are enough to carry any double back exactly.
        std::snprintf(buf, sizeof buf, "%.17g", value);
        sample_line(labels, buf);
    }
}

} // namespace qxhost
