// The running agent's figures: what `quorixd status` prints and a metrics
// page reads.  Counters only grow for the life of the process (a reload
// keeps them); gauges are the state of the moment.  Writers touch atomics;
// the list of modules is guarded by a mutex.
#ifndef QUORIXD_AGENT_FIGURES_H
#define QUORIXD_AGENT_FIGURES_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quorix/quorix_portable.h"

namespace quorixd {

enum class ModuleState { Starting, Running, Failed, Stopped };
const char* module_state_name(ModuleState state);

struct ModuleFigures {
    explicit ModuleFigures(std::string module_name) : name(std::move(module_name)) {}
    const std::string name; // as its MODULE line names it
    std::atomic<ModuleState> state{ModuleState::Starting};
    std::atomic<uint64_t> events_total{0};     // counter: events the module sent
    std::atomic<uint64_t> passes_total{0};     // counter: passes it finished
    std::atomic<int64_t> pass_start_ms{0};     // the last pass's start, ms since 1970; 0: none yet
    std::atomic<int64_t> pass_duration_us{-1}; // the last finished pass's length; -1: none yet
    std::atomic<bool> in_pass{false};

    // Called by the module's poll thread.
    void pass_began();
    void pass_ended();

private:
    std::atomic<int64_t> pass_start_us_{0}; // on the steady clock
};

struct ForwarderFigures {
    std::atomic<bool> connected{false};
    std::atomic<uint64_t> queue_events{0};       // gauge
    std::atomic<uint64_t> acknowledged_total{0}; // counters
    std::atomic<uint64_t> resent_total{0};
    std::atomic<uint64_t> dropped_total{0};
};

// A copy of every figure at one moment, for renderers.
struct FiguresSnapshot {
    struct Module {
        std::string name, why;
        ModuleState state;
        uint64_t events_total, passes_total;
        int64_t pass_start_ms, pass_duration_us;
        bool in_pass;
    };
    std::string version;
    int64_t start_ms;
    uint64_t resident_bytes;
    uint64_t reloads_total, reload_failures_total;
    std::vector<Module> modules;
    std::string sink; // "" without forwarding
    bool connected;
    uint64_t queue_events, acknowledged_total, resent_total, dropped_total;
};

class AgentFigures {
public:
    AgentFigures();
    ~AgentFigures();
    AgentFigures(const AgentFigures&) = delete;
    AgentFigures& operator=(const AgentFigures&) = delete;

    // The figures of the module of that MODULE line, made when new: a
    // module started again keeps counting where it was.
    std::shared_ptr<ModuleFigures> module(const std::string& name);
    // The module failed to start; why says how.
    void module_failed(const std::string& name, const std::string& why);
    // Modules that are no longer configured leave the figures.
    void keep_only(const std::vector<std::string>& names);
    void set_sink(const std::string& sink);
    ForwarderFigures& forwarder() { return forwarder_; }
    void reloaded(bool taken);

    FiguresSnapshot snapshot() const;

private:
    struct Entry {
        std::shared_ptr<ModuleFigures> figures;
        std::string why;
    };
    mutable pthread_mutex_t mutex_;
    int64_t start_ms_;
    std::vector<Entry> modules_;
    std::string sink_;
    ForwarderFigures forwarder_;
    std::atomic<uint64_t> reloads_{0}, reload_failures_{0};
};

// The snapshot as one JSON document (no line end).
std::string status_json(const FiguresSnapshot& figures);
// The snapshot as a metrics page in the Prometheus text format.
std::string metrics_text(const FiguresSnapshot& figures);
// Healthy while every configured module runs and none has been in one pass
// for longer than kStuckPassMs; otherwise false with the first reason.
constexpr int64_t kStuckPassMs = 10 * 60 * 1000;
bool agent_healthy(const FiguresSnapshot& figures, int64_t now_ms, std::string* why);

// The time now in ms since 1970, and such a time in ISO 8601 UTC.
int64_t unix_ms_now();
std::string iso_time(int64_t unix_ms);

} // namespace quorixd

#endif
