// quorixd, the reference agent.
//
//   quorixd                          run the modules of quorixd.conf until
//                                    SIGINT or SIGTERM (on Windows: Ctrl-C,
//                                    or the stop of the service "quorixd")
//   quorixd call MODULE METHOD [ARG] call one method of one module
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent.h"
#include "quorix/conffile.h"
#include "service.h"
#include "shutdown.h"
#include "time_source.h"

using namespace quorixd;
using qxhost::prepare_shutdown;
using qxhost::wait_for_shutdown;

namespace {

constexpr int kPathSize = 4096;

void usage()
{
    std::fprintf(stderr, "usage: quorixd\n       quorixd call MODULE METHOD [ARG]\n");
}

// The host library's notices (a configuration read in the ANSI code page)
// go to the agent's log while out lives.
class ConfigNotices {
public:
    explicit ConfigNotices(Output& out)
    {
        output = &out;
        configfile_set_notice_handler(on_notice);
    }
    ~ConfigNotices()
    {
        configfile_set_notice_handler(nullptr);
        output = nullptr;
    }

private:
    static void on_notice(const char* line) { output->log("quorixd", line); }
    static inline Output* output = nullptr;
};

// A forwarder to EVENTHOST when quorixd.conf names one, else null.
std::unique_ptr<Forwarder> start_forwarding(const ForwardConfig& config, Output& out)
{
    if (config.sinkhost.empty())
        return nullptr;
    if (config.certificate.empty() || config.key.empty()) {
        out.log("quorixd", "EVENTHOST needs PUBLICKEY and PRIVATEKEY: events are not forwarded");
        return nullptr;
    }
    auto forwarder =
        std::make_unique<Forwarder>(config, [&out](const std::string& line) { out.log("quorixd", line); });
    if (!forwarder->start())
        return nullptr;
    out.set_forwarder(forwarder.get());
    return forwarder;
}

// The module already loaded from the same library as m, or null: the
// agent loads a library once (a plug-in's data exists once per process).
const LoadedModule* loaded_twice(const std::vector<std::unique_ptr<LoadedModule>>& modules, const LoadedModule& m)
{
    for (const std::unique_ptr<LoadedModule>& other : modules) {
        std::error_code ec;
        // The system hands out the same handle for a library loaded again by
        // another name of the same file.
        if (other->library == m.library || other->path == m.path ||
            std::filesystem::equivalent(other->path, m.path, ec))
            return other.get();
    }
    return nullptr;
}

int run_agent()
{
    Output out;
    ConfigNotices notices(out);
    char path[kPathSize];
    quorix_get_component_filepath(path, sizeof path, "etc", "quorixd.conf");
    AgentConfig config;
    if (int rc = read_agent_config(path, config); rc != 0) {
        out.log("quorixd", std::string("cannot read ") + path + ": " + std::strerror(rc));
        return 1;
    }
    out.quiet_repeats(config.quiet_repeats);
    if (!config.logfile.empty() && !out.open_logfile(config.logfile))
        out.log("quorixd", "cannot open LOGFILE " + config.logfile + ", logging to standard error");
    for (const std::string& problem : config.problems)
        out.log("quorixd", problem);
    prepare_shutdown();
    std::unique_ptr<Forwarder> forwarder = start_forwarding(config.forward, out);
    std::vector<std::unique_ptr<LoadedModule>> modules;
    for (const std::string& name : config.modules) {
        std::string error;
        std::unique_ptr<LoadedModule> m = load_module(name, out, error);
        if (const LoadedModule* first = m != nullptr ? loaded_twice(modules, *m) : nullptr) {
            out.log("quorixd", "module " + name + ": " + m->path + " is already loaded as module " + first->name +
                                   "; this MODULE line is ignored");
        } else if (m != nullptr && start_module(*m, error)) {
            out.log("quorixd", "module " + name + " started (" + m->path + ")");
            modules.push_back(std::move(m));
        } else {
            out.log("quorixd", "module " + name + ": " + error);
        }
    }
    out.log("quorixd", std::to_string(modules.size()) + " of " + std::to_string(config.modules.size()) +
                           " modules running");
    wait_for_shutdown();
    out.log("quorixd", "stopping");
    for (auto it = modules.rbegin(); it != modules.rend(); ++it)
        stop_module(**it);
    modules.clear();
    if (forwarder != nullptr) {
        forwarder->stop(); // after the modules: their last events go too
        out.set_forwarder(nullptr);
    }
    return 0;
}

// Init, the method and close: the module's poll waits are held until close
// whatever QUORIX_TIME_SCALE the caller's environment holds, so that no
// poll pass runs (and sends events or touches services) around the call.
int call_method(const char* module, const char* method, const char* arg)
{
    static std::string hold = std::string(qx::kHoldPollWaits) + "=1"; // putenv keeps the text itself
    putenv(hold.data());
    Output out;
    ConfigNotices notices(out);
    std::string error;
    std::unique_ptr<LoadedModule> m = load_module(module, out, error);
    if (m == nullptr || !start_module(*m, error)) {
        out.log("quorixd", std::string("module ") + module + ": " + error);
        return 1;
    }
    QuorixHeader header;
    quorix_header_set_argdata(&header, method, arg);
    std::string name(method);
    char* reply = nullptr;
    uint32_t length = 0;
    int rc = m->execute(name.data(), &header, &reply, &length);
    if (rc == 0) {
        std::fwrite(reply, 1, length, stdout);
        std::fputc('\n', stdout);
    } else {
        std::fprintf(stderr, "quorixd: %s %s: method failed with code %d\n", module, method, rc);
    }
    std::free(reply);
    stop_module(*m);
    return rc == 0 ? 0 : (rc > 0 && rc < 256 ? rc : 1);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 1)
        return run_as_service_or_console(run_agent);
    if (std::strcmp(argv[1], "call") == 0 && (argc == 4 || argc == 5))
        return call_method(argv[2], argv[3], argc == 5 ? argv[4] : "");
    usage();
    return 2;
}
