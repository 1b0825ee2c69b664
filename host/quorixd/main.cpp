// quorixd, the reference agent.
//
//   quorixd                          run the modules of quorixd.conf until
//                                    SIGINT or SIGTERM (on Windows: Ctrl-C,
//                                    or the stop of the service "quorixd");
//                                    SIGHUP (the service's parameter
//                                    change) reloads the configuration
//   quorixd call [--local] MODULE METHOD [ARG]
//                                    call one method of one module: of the
//                                    running agent, or of a copy loaded here
//   quorixd reload                   make the running agent reload
//   quorixd status                   the running agent's figures, as JSON
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "agent.h"
#include "control_endpoint.h"
#include "control_server.h"
#include "metrics_http.h"
#include "quorix/conffile.h"
#include "running_agent.h"
#include "service.h"
#include "shutdown.h"
#include "time_source.h"

using namespace quorixd;

namespace {

void usage()
{
    std::fprintf(stderr, "usage: quorixd\n"
                         "       quorixd call [--local] MODULE METHOD [ARG]\n"
                         "       quorixd reload\n"
                         "       quorixd status\n");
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

int run_agent()
{
    Output out;
    ConfigNotices notices(out);
    qxhost::prepare_shutdown();
    RunningAgent agent(out);
    if (!agent.start())
        return 1;
    ControlServer control([&agent](ControlKind kind, std::string_view payload) { return agent.handle(kind, payload); },
                          [&out](const std::string& line) { out.log("quorixd", line); });
    control.start(control_address());
    qxhost::MetricsHttp metrics({[&agent] { return metrics_text(agent.figures()); },
                                 [&agent](std::string* why) { return agent_healthy(agent.figures(), unix_ms_now(), why); }});
    // A page that cannot be served is logged and the agent runs on without it.
    if (const std::string line = qxhost::serve_metrics(metrics, agent.metrics_settings()); !line.empty())
        out.log("quorixd", line);
    while (qxhost::wait_for_request() == qxhost::Request::Reload) {
        std::string summary;
        agent.reload(summary);
    }
    // A reload that left no module running asked for the stop.
    const int status = agent.no_module_runs() ? 1 : 0;
    out.log("quorixd", "stopping");
    metrics.stop();
    control.stop(); // no call reaches a module that close is ending
    agent.stop();
    return status;
}

int exit_code_of(int rc)
{
    return rc == 0 ? 0 : (rc > 0 && rc < 256 ? rc : 1);
}

void print_reply(std::string_view reply)
{
    std::fwrite(reply.data(), 1, reply.size(), stdout);
    std::fputc('\n', stdout);
}

// Init, the method and close: the module's poll waits are held until close
// whatever QUORIX_TIME_SCALE the caller's environment holds, so that no
// poll pass runs (and sends events or touches services) around the call.
int call_local(const char* module, const char* method, const char* arg)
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
    if (rc == 0)
        print_reply(std::string_view(reply, length));
    else
        std::fprintf(stderr, "quorixd: %s %s: method failed with code %d\n", module, method, rc);
    std::free(reply);
    stop_module(*m);
    return exit_code_of(rc);
}

// One request to the running agent: its reply on standard output, or on
// standard error when it reports a failure.  no_agent runs when nothing
// answers at the endpoint.
int ask_agent(ControlKind kind, const std::string& payload, const char* what,
              const std::function<int(const std::string&)>& no_agent)
{
    const std::string address = control_address();
    uint32_t outcome = 0;
    std::string body, why;
    switch (control_request(address, kind, payload, outcome, body, why)) {
    case RequestResult::NoAgent:
        return no_agent(address);
    case RequestResult::Failed:
        std::fprintf(stderr, "quorixd: %s: %s\n", what, why.c_str());
        return 1;
    case RequestResult::Answered:
        break;
    }
    if (outcome == 0) {
        print_reply(body);
        return 0;
    }
    if (outcome < 256)
        std::fprintf(stderr, "quorixd: %s: method failed with code %u\n", what, outcome);
    else
        std::fprintf(stderr, "quorixd: %s: %s\n", what, body.c_str());
    return outcome < 256 ? static_cast<int>(outcome) : 1;
}

int no_agent_answers(const std::string& address)
{
    std::fprintf(stderr, "quorixd: no agent answers at %s\n", address.c_str());
    return 1;
}

struct CallArgs {
    bool local = false;
    const char *module = nullptr, *method = nullptr, *arg = "";
};

bool parse_call_args(int argc, char** argv, CallArgs& call)
{
    int i = 2;
    if (i < argc && std::strcmp(argv[i], "--local") == 0) {
        call.local = true;
        ++i;
    }
    if (argc - i != 2 && argc - i != 3)
        return false;
    call.module = argv[i];
    call.method = argv[i + 1];
    if (argc - i == 3)
        call.arg = argv[i + 2];
    return true;
}

int call_method(const CallArgs& call)
{
    if (call.local)
        return call_local(call.module, call.method, call.arg);
    std::string why;
    const CallRequest request{call.module, call.method, call.arg};
    CallRequest checked;
    if (!parse_call(call_payload(request), checked, why)) {
        std::fprintf(stderr, "quorixd: %s %s: %s\n", call.module, call.method, why.c_str());
        return 2;
    }
    const std::string what = std::string(call.module) + " " + call.method;
    return ask_agent(ControlKind::Call, call_payload(request), what.c_str(), [&call](const std::string& address) {
        std::fprintf(stderr, "quorixd: no agent answers at %s: calling %s in a copy of the module loaded here\n",
                     address.c_str(), call.module);
        return call_local(call.module, call.method, call.arg);
    });
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 1)
        return run_as_service_or_console(run_agent);
    CallArgs call;
    if (std::strcmp(argv[1], "call") == 0 && parse_call_args(argc, argv, call))
        return call_method(call);
    if (argc == 2 && std::strcmp(argv[1], "reload") == 0)
        return ask_agent(ControlKind::Reload, {}, "reload", no_agent_answers);
    if (argc == 2 && std::strcmp(argv[1], "status") == 0)
        return ask_agent(ControlKind::Status, {}, "status", no_agent_answers);
    usage();
    return 2;
}
