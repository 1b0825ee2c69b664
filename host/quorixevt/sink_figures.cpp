/*
 * Turns the sink's atomic figures into a Prometheus text page and judges the sink's health from
 * them, for the metrics page's thread while the event loop keeps writing. Each value is loaded on
 * its own, so one page may mix values from slightly different moments.
 */
#include "sink_figures.h"

#include "prometheus_text.h"

namespace quorixevt {

namespace {

// Twenty-five times the longest turn, so one slow turn is not reported as a stall.
constexpr int64_t kStalledMs = 5000; // the loop turns every 200 ms at most

const char* reason_name(int r)
{
    // Indexed by the Refusal value, so the names must stay in the enum's order; the assertion
    // below catches only a count that differs.
    static const char* const names[] = {"connection_limit", "handshake_room", "handshake_failed", "handshake_timeout",
                                        "idle",             "malformed",      "sequence"};
    static_assert(sizeof names / sizeof names[0] == static_cast<int>(Refusal::count_));
    return names[r];
}

uint64_t read(const std::atomic<uint64_t>& v)
{
    // Relaxed: each figure is a standalone count, read with no ordering against the others.
    return v.load(std::memory_order_relaxed);
}

} // namespace

std::string render_sink_figures(const SinkFigures& f)
{
    qxhost::PrometheusText page;
    page.gauge("quorixevt_connections_open", "Connections with their TLS handshake done, open now.");
    page.sample(read(f.open));
    page.gauge("quorixevt_handshakes_open", "Connections still in their TLS handshake.");
    page.sample(read(f.handshaking));
    page.counter("quorixevt_connections_total", "Connections accepted.");
    page.sample(read(f.connections));
    page.counter("quorixevt_events_written_total", "Events written to the output, each once.");
    page.sample(read(f.events_written));
    page.counter("quorixevt_events_published_total", "Events handed to the NATS stream.");
    page.sample(read(f.events_published));
    page.counter("quorixevt_events_resent_total", "Events sent again by their sender and already written: not written twice.");
    page.sample(read(f.events_resent));
    page.counter("quorixevt_acknowledgements_total", "Acknowledgements sent to senders.");
    page.sample(read(f.acknowledgements));
    page.counter("quorixevt_refusals_total", "Connections refused or ended before their events were taken, by reason.");
    // One sample per reason, labelled with its name, so every reason appears even at zero.
    for (int r = 0; r < static_cast<int>(Refusal::count_); ++r)
        page.sample({{"reason", reason_name(r)}}, read(f.refusals[r]));
    page.counter("quorixevt_output_bytes_total", "Bytes of event lines written to the output.");
    page.sample(read(f.output_bytes));
    page.counter("quorixevt_output_errors_total",
                 "Batches the output or the sequence ledger refused (not acknowledged: their senders send them again).");
    page.sample(read(f.output_errors));
    return page.text();
}

bool sink_healthy(const SinkFigures& f, std::string* why)
{
    // The checks run in order and the first one that fails gives why; a sink that is not serving
    // does not turn either, so that reason comes first.
    if (!f.serving.load()) {
        *why = "the sink is not serving";
        return false;
    }
    // For example, a last turn at 10000 ms with now at 15001 ms gives 5001, over the limit,
    // reported as 5 s.
    if (SinkFigures::now_ms() - f.turned_ms.load() > kStalledMs) {
        *why = "the sink's event loop has not turned for " + std::to_string(kStalledMs / 1000) + " s";
        return false;
    }
    if (f.output_failing.load()) {
        *why = "the sink cannot write events to its output or its sequence ledger: its senders keep them";
        return false;
    }
    if (f.paused.load()) {
        *why = "the sink reads from no sender: the NATS stream cannot take events";
        return false;
    }
    return true;
}

} // namespace quorixevt
