// The sink's figures for its metrics page.  The event loop writes them, the
// page's thread reads them: every field is atomic.  Counters only grow;
// the gauges say what is open now.
#ifndef QUORIXEVT_SINK_FIGURES_H
#define QUORIXEVT_SINK_FIGURES_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace quorixevt {

// Why a connection was refused or ended before its events were taken.
enum class Refusal {
    connection_limit, // MAXCONNECTIONS open
    handshake_room,   // MAXHANDSHAKES or MAXHANDSHAKESPERADDRESS full: the oldest handshake ended
    handshake_failed, // a certificate refused, not TLS
    handshake_timeout,
    idle,             // nothing sent for IDLELIMIT
    malformed,        // a frame or event image that is not one
    sequence,         // a sequence no sender could have, or an identity the ledger does not take
    count_
};

struct SinkFigures {
    using Counter = std::atomic<uint64_t>;

    Counter connections{0};      // connections accepted
    Counter events_written{0};   // lines in the output
    Counter events_published{0}; // events handed to the NATS stream
    Counter events_resent{0};    // sent again by their sender, already written: not written twice
    Counter acknowledgements{0};
    Counter output_bytes{0};
    Counter output_errors{0};    // batches the output or the ledger refused (not acknowledged)
    Counter refusals[static_cast<int>(Refusal::count_)]{};
    std::atomic<uint64_t> open{0}, handshaking{0}; // gauges
    std::atomic<int64_t> turned_ms{0}; // steady clock of the event loop's last turn
    std::atomic<bool> serving{false}, paused{false};
    std::atomic<bool> output_failing{false}; // the last batch was refused by the output or the ledger

    void refused(Refusal why) { refusals[static_cast<int>(why)].fetch_add(1, std::memory_order_relaxed); }
    static int64_t now_ms()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
};

// The page in the Prometheus text format.
std::string render_sink_figures(const SinkFigures& f);
// 200 while the event loop turns, (with a stream) reads from senders and
// writes what they send; else false and why.
bool sink_healthy(const SinkFigures& f, std::string* why);

} // namespace quorixevt

#endif
