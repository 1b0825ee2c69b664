// The agent while it runs: its modules, its forwarder and its figures, and
// what the control endpoint and the signals ask of it (a method call, a
// reload, the status).
#ifndef QUORIXD_RUNNING_AGENT_H
#define QUORIXD_RUNNING_AGENT_H

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent.h"
#include "agent_figures.h"
#include "control_frame.h"
#include "control_server.h"
#include "forwarder.h"

namespace quorixd {

// The lines of passive.conf that configure the module of a MODULE line:
// those of its directive keywords, or the whole file for a module whose
// keywords are not known.
std::string module_section(const std::string& module_line, std::string_view passive_conf);

// A forwarder must be made again (its queue goes to the new one through
// the state folder) when the sink or the certificates changed.
bool forwarding_changed(const ForwardConfig& before, const ForwardConfig& after);

class RunningAgent {
public:
    explicit RunningAgent(Output& out);
    ~RunningAgent();
    RunningAgent(const RunningAgent&) = delete;
    RunningAgent& operator=(const RunningAgent&) = delete;

    // Reads the configuration, starts the forwarder and the modules; false
    // (logged) when the configuration cannot be read or modules are
    // configured and none of them started.
    bool start();
    // Reads both configuration files again and applies what changed; false
    // (logged, the running configuration left in place) when one of them
    // cannot be read.  False too when modules are configured and none of
    // them runs after it: the agent is then asked to stop, as at a start
    // that runs none.  summary: what was done, in one line.
    bool reload(std::string& summary);
    // Modules are configured and none of them runs.
    bool no_module_runs() const;
    ControlReply call(const CallRequest& request);
    std::string status() const;
    FiguresSnapshot figures() const { return figures_.snapshot(); }
    // Where the metrics page is served, as the configuration read last says
    // (a copy: a reload may replace the configuration meanwhile).
    qxhost::MetricsSettings metrics_settings() const;
    ControlReply handle(ControlKind kind, std::string_view payload);
    // Closes every module, then the forwarder.
    void stop();

private:
    struct Running {
        std::string line;    // the MODULE line's value
        std::string section; // its passive.conf lines when it started
        std::unique_ptr<LoadedModule> module;
    };
    // Loads and starts the module of line (mutex_ held); null when it did
    // not start (logged, and shown in the figures).
    std::unique_ptr<LoadedModule> start_one(const std::string& line);
    // The running module loaded from the same library as m, or null.
    const Running* loaded_twice(const LoadedModule& m, const std::string& line) const;
    void start_forwarder(const ForwardConfig& config);
    void apply_forwarding(const ForwardConfig& config);
    void log(const std::string& line);
    std::string running_summary() const;
    bool nothing_runs() const; // mutex_ held

    Output& out_;
    mutable pthread_mutex_t mutex_; // modules_, config_: calls, reloads and stop
    AgentConfig config_;
    std::vector<Running> modules_;
    std::unique_ptr<Forwarder> forwarder_;
    AgentFigures figures_;
};

// The text of passive.conf; false with why when it cannot be read.
bool read_passive_conf(std::string& text, std::string& why);

} // namespace quorixd

#endif
