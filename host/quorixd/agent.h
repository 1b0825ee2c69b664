// The reference agent: loads plug-ins, gives each a ModuleInfo whose vector
// writes events as JSON lines on standard output and log lines to standard
// error or LOGFILE, and closes them on request.
#ifndef QUORIXD_AGENT_H
#define QUORIXD_AGENT_H

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent_figures.h"
#include "forwarder.h"
#include "metrics_http.h"
#include "repeat_filter.h"
#include "quorix/nmodule.h"
#include "quorix/quorix_portable.h"

namespace quorixd {

struct AgentConfig {
    std::vector<std::string> modules; // MODULE lines, in order
    std::string logfile;              // LOGFILE, empty: standard error
    ForwardConfig forward;            // EVENTHOST (empty: no forwarding), PUBLICKEY, PRIVATEKEY, EVENTQUEUE,
                                      // EVENTQUEUEBYTES, EVENTTIMEOUT
    bool quiet_repeats = false;       // LOGLEVEL info: a line a plug-in repeats word for word is not written again
    qxhost::MetricsSettings metrics;  // METRICSPORT, METRICSADDRESS: the metrics page (read at start)
    std::vector<std::string> problems; // values that were refused, for the log
};

// Reads quorixd.conf at path; 0 or the configfile_open code.
int read_agent_config(const char* path, AgentConfig& config);

// Serialised writers of the two output streams.
class Output {
public:
    Output();
    ~Output();
    // Sends log lines to path from now on; false (and standard error kept)
    // when it cannot be opened.  A file renamed or removed while the agent
    // runs is followed by a new one at path.
    bool open_logfile(const std::string& path);
    // Prints the event and hands it to the forwarder, if there is one.
    void event(const char* module, const EventData* event);
    // Events go to f from now on (null: to none).  Events that arrive
    // meanwhile wait, so none is lost while a forwarder is replaced.
    void set_forwarder(Forwarder* f);
    // Runs replace with the forwarding held, and forwards to what it returns.
    void replace_forwarder(const std::function<Forwarder*()>& replace);
    void log(const char* module, const std::string& line);
    // LOGLEVEL info: the plug-ins' lines are written the first time only.
    void quiet_repeats(bool quiet) { repeats_.enable(quiet); }

private:
    // The stream for the next log line (mutex_ held).
    FILE* log_stream();

    pthread_mutex_t mutex_;
    pthread_mutex_t forward_mutex_; // held while an event is handed over
    FILE* log_ = stderr;
    std::string logpath_;
    Forwarder* forwarder_ = nullptr;
    RepeatFilter repeats_;
};

struct LoadedModule {
    std::string name; // as configured
    std::string path;
    void* library = nullptr;
    quorix_module_init_fn init = nullptr;
    quorix_module_close_fn close = nullptr;
    quorix_module_execute_method_fn execute = nullptr;
    ModuleVector vector{};
    ModuleInfo info{};
    bool running = false;
    std::shared_ptr<ModuleFigures> figures; // null: not counted

    ~LoadedModule();
    // The module's own name once init set it, else the configured one.
    const char* display_name() const;
};

// Finds and loads the plug-in library of name (a path, or a name searched in
// QUORIX_MODULE_PATH and then next to the agent); null with a message.
std::unique_ptr<LoadedModule> load_module(const std::string& name, Output& out, std::string& error);

// Calls init; false with a message when it fails.
bool start_module(LoadedModule& m, std::string& error);
// Calls close once.
void stop_module(LoadedModule& m);

} // namespace quorixd

#endif
