/*
 * Runs the agent's configured plug-in modules and its event forwarder, with one mutex guarding the
 * module list and the configuration. start reads quorixd.conf and passive.conf, starts the
 * forwarder and hands it to the output, then loads each MODULE line through start_one and
 * remembers the passive.conf section the module started with. reload reads both files again into
 * locals, stops modules no longer listed or whose section changed, starts the missing ones and
 * restores the configured order. stop closes modules in reverse order and then the forwarder. call
 * routes a control request to one running module, and the figures record module states, failures
 * and reloads.
 */
#include "running_agent.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <utility>

#include "mutex_lock.h"
#include "shutdown.h"
#include "quorix/quorix.h"
#include "state_file.h"

namespace quorixd {

namespace {

// Size of the buffer quorix_get_component_filepath fills in config_path.
constexpr int kPathSize = 4096;
// passive.conf is read only up to 64 MiB (64 << 20 bytes).
constexpr size_t kMaxPassiveConf = 64u << 20;

// A library stem, as library_stem returns it, with the first words of the passive.conf lines that
// belong to it.
struct ModuleKeywords {
    const char* library;
    std::vector<std::string_view> keywords;
};

// The directive keywords each plug-in reads from passive.conf.
const std::vector<ModuleKeywords>& known_keywords()
{
    // Built once, at the first call, and shared by every later lookup.
    static const std::vector<ModuleKeywords> table = {
        {"qx_netcomm", {"CheckNetComm"}},
        {"qx_log", {"WatchLog"}},
        {"qx_logpcre", {"WatchLogPcre"}},
        {"qx_windows", {"WatchCounter", "WatchDisk", "WatchService"}},
        {"qx_process", {"WatchProcess"}},
        {"qx_dir", {"WatchDir"}},
        {"qx_eventlog", {"WatchEventLog"}},
        {"qx_frametest", {"WatchSample"}},
    };
    return table;
}

// "qx_dir" of "qx_dir", "/usr/lib/quorix/qx_dir.so" or "C:\q\qx_dir.dll".
std::string library_stem(const std::string& line)
{
    // Both separators are searched so POSIX and Windows paths work: "C:\q\qx_dir.dll" keeps
    // "qx_dir.dll", then the dot cut leaves "qx_dir".
    const size_t slash = line.find_last_of("/\\");
    std::string stem = slash == std::string::npos ? line : line.substr(slash + 1);
    // The dot > 0 test keeps a name that only starts with a dot whole instead of cutting it to
    // nothing.
    if (const size_t dot = stem.rfind('.'); dot != std::string::npos && dot > 0)
        stem.resize(dot);
    return stem;
}

// The first word of a configuration line, as the host library matches it.
std::string_view first_word(std::string_view line)
{
    // A blank or whitespace-only line gives an empty word, which matches no keyword.
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos)
        return {};
    // The word also ends at a quote or a carriage return, so "WatchLog'x'" gives "WatchLog" and a
    // CRLF line does not carry '\r' into the word.
    const size_t end = line.find_first_of(" \t'\"\r", start);
    return line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

std::string config_path(const char* name)
{
    char path[kPathSize];
    quorix_get_component_filepath(path, sizeof path, "etc", name);
    return path;
}

std::string joined(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& n : names)
        text += (text.empty() ? "" : ", ") + n;
    return text;
}

} // namespace

std::string module_section(const std::string& module_line, std::string_view passive_conf)
{
    const std::string stem = library_stem(module_line);
    const auto known = std::find_if(known_keywords().begin(), known_keywords().end(),
                                    [&stem](const ModuleKeywords& k) { return stem == k.library; });
    if (known == known_keywords().end())
        return std::string(passive_conf);
    std::string section;
    size_t pos = 0;
    while (pos < passive_conf.size()) {
        size_t end = passive_conf.find('\n', pos);
        // A last line without a newline is still taken; pos = end + 1 then passes the size and
        // ends the loop.
        end = end == std::string_view::npos ? passive_conf.size() : end;
        const std::string_view line = passive_conf.substr(pos, end - pos);
        const std::string_view word = first_word(line);
        if (std::find(known->keywords.begin(), known->keywords.end(), word) != known->keywords.end())
            section.append(line).push_back('\n');
        pos = end + 1;
    }
    return section;
}

// Only these four fields are compared; any other difference in ForwardConfig keeps the running
// forwarder.
bool forwarding_changed(const ForwardConfig& before, const ForwardConfig& after)
{
    return before.sinkhost != after.sinkhost || before.certificate != after.certificate || before.key != after.key ||
           before.ca != after.ca;
}

// The error number read_whole returns is turned into why with strerror.
bool read_passive_conf(std::string& text, std::string& why)
{
    const std::string path = config_path("passive.conf");
    if (const int err = qx::state_fs::read_whole(path, kMaxPassiveConf, text); err != 0) {
        why = "cannot read " + path + ": " + std::strerror(err);
        return false;
    }
    return true;
}

// Default attributes: helpers called with the mutex already held (start_one, nothing_runs) must
// not lock it again.
RunningAgent::RunningAgent(Output& out) : out_(out)
{
    pthread_mutex_init(&mutex_, nullptr);
}

RunningAgent::~RunningAgent()
{
    // The modules and the forwarder are closed before the mutex they are guarded by is destroyed;
    // stop does nothing more if it already ran.
    stop();
    pthread_mutex_destroy(&mutex_);
}

void RunningAgent::log(const std::string& line)
{
    out_.log("quorixd", line);
}

void RunningAgent::start_forwarder(const ForwardConfig& config)
{
    // The sink is cleared in the figures first, so every early return leaves them showing no sink;
    // it is set again only after the forwarder started.
    figures_.set_sink({});
    if (config.sinkhost.empty())
        return;
    if (config.certificate.empty() || config.key.empty()) {
        log("EVENTHOST needs PUBLICKEY and PRIVATEKEY: events are not forwarded");
        return;
    }
    // The log callback captures this, so the forwarder must be gone before the agent is; stop
    // resets it.
    auto forwarder = std::make_unique<Forwarder>(
        config, [this](const std::string& line) { log(line); }, &figures_.forwarder());
    if (!forwarder->start())
        return;
    figures_.set_sink(config.sinkhost);
    // forwarder_ is assigned only after a successful start; both callers leave it null before
    // calling, so on any failure it stays null.
    forwarder_ = std::move(forwarder);
}

const RunningAgent::Running* RunningAgent::loaded_twice(const LoadedModule& m, const std::string& line) const
{
    // Entries of the same MODULE line are skipped: duplicate lines are caught before start_one is
    // called, in start by its own check and in reload by any_of.
    for (const Running& other : modules_) {
        if (other.line == line)
            continue;
        // Errors of equivalent (a path that no longer exists, say) go into ec and make that
        // comparison false instead of throwing.
        std::error_code ec;
        // The system hands out the same handle for a library loaded again by
        // another name of the same file.
        if (other.module->library == m.library || other.module->path == m.path ||
            std::filesystem::equivalent(other.module->path, m.path, ec))
            return &other;
    }
    return nullptr;
}

std::unique_ptr<LoadedModule> RunningAgent::start_one(const std::string& line)
{
    std::string error;
    std::unique_ptr<LoadedModule> m = load_module(line, out_, error);
    if (m != nullptr) {
        // A library that already runs under another line is dropped without a figures entry,
        // unlike the failures below.
        if (const Running* first = loaded_twice(*m, line)) {
            log("module " + line + ": " + m->path + " is already loaded as module " + first->line +
                "; this MODULE line is ignored");
            return nullptr;
        }
        // Figures are attached and set to Starting before start_module, so the state shows while
        // the module starts.
        m->figures = figures_.module(line);
        m->figures->state.store(ModuleState::Starting);
        if (start_module(*m, error)) {
            log("module " + line + " started (" + m->path + ")");
            return m;
        }
    }
    // Reached when load_module returned null or start_module failed; error holds the message of
    // whichever step failed.
    log("module " + line + ": " + error);
    figures_.module_failed(line, error);
    return nullptr;
}

std::string RunningAgent::running_summary() const
{
    // Each configured line without a running entry is listed once, even when the line is
    // configured twice: with config [a, b, a] and only a running, the summary is "1 of 3 modules
    // running; not running: b".
    std::vector<std::string> failed;
    for (const std::string& line : config_.modules) {
        if (std::none_of(modules_.begin(), modules_.end(), [&line](const Running& r) { return r.line == line; }) &&
            std::find(failed.begin(), failed.end(), line) == failed.end())
            failed.push_back(line);
    }
    std::string summary = std::to_string(modules_.size()) + " of " + std::to_string(config_.modules.size()) +
                          " modules running";
    if (!failed.empty())
        summary += "; not running: " + joined(failed);
    return summary;
}

qxhost::MetricsSettings RunningAgent::metrics_settings() const
{
    // Copied under the lock because reload replaces config_.
    qx::MutexLock lock(mutex_);
    return config_.metrics;
}

bool RunningAgent::start()
{
    // The lock is held for the whole start, so no call or reload sees a partly started agent.
    qx::MutexLock lock(mutex_);
    const std::string path = config_path("quorixd.conf");
    if (int rc = read_agent_config(path.c_str(), config_); rc != 0) {
        log("cannot read " + path + ": " + std::strerror(rc));
        return false;
    }
    // Quiet repeats and the log file are set before anything is logged, so the configuration
    // problems below already go to LOGFILE.
    out_.quiet_repeats(config_.quiet_repeats);
    if (!config_.logfile.empty() && !out_.open_logfile(config_.logfile))
        log("cannot open LOGFILE " + config_.logfile + ", logging to standard error");
    for (const std::string& problem : config_.problems)
        log(problem);
    std::string passive, why;
    // When passive.conf cannot be read, passive stays empty and why is dropped, so every module's
    // section is empty.
    read_passive_conf(passive, why); // a module without its configuration starts with no items
    start_forwarder(config_.forward);
    // The forwarder is handed to the output before any module starts, so the modules' first events
    // can be forwarded.
    out_.set_forwarder(forwarder_.get());
    for (const std::string& line : config_.modules) {
        const auto same = std::find_if(modules_.begin(), modules_.end(), [&line](const Running& r) { return r.line == line; });
        // Only a line that already runs is skipped here; a line listed twice whose first listing
        // did not start is tried again.
        if (same != modules_.end()) {
            log("module " + line + ": " + same->module->path + " is already loaded as module " + line +
                "; this MODULE line is ignored");
            continue;
        }
        if (std::unique_ptr<LoadedModule> m = start_one(line))
            modules_.push_back({line, module_section(line, passive), std::move(m)});
    }
    log(running_summary());
    // An agent without MODULE lines may run to forward what it kept.
    if (!nothing_runs())
        return true;
    log("no module is running: the agent stops");
    return false;
}

void RunningAgent::apply_forwarding(const ForwardConfig& config)
{
    // Nothing is replaced when sink and certificates are the same, so a reload of other settings
    // keeps the queue where it is.
    if (!forwarding_changed(config_.forward, config))
        return;
    // The old forwarder writes its queue to the state folder as it stops,
    // and the new one takes it up from there, or from the old one's memory
    // when there is no state folder; events that arrive meanwhile wait.
    out_.replace_forwarder([this, &config]() -> Forwarder* {
        // Events the old forwarder still held in memory; when no new forwarder starts they are
        // counted in the log and dropped with this vector.
        std::vector<std::vector<unsigned char>> unkept;
        if (forwarder_ != nullptr) {
            forwarder_->stop(!config.sinkhost.empty());
            unkept = forwarder_->take_unkept();
            forwarder_.reset();
        }
        start_forwarder(config);
        if (forwarder_ != nullptr)
            forwarder_->adopt(std::move(unkept));
        else if (!unkept.empty())
            log(std::to_string(unkept.size()) + " events were not forwarded: no forwarder took them over");
        return forwarder_.get();
    });
    log(config.sinkhost.empty() ? std::string("reload: events are no longer forwarded")
                                : "reload: forwarding to " + config.sinkhost + " with the new settings");
}

bool RunningAgent::reload(std::string& summary)
{
    qx::MutexLock lock(mutex_);
    // Both files are read into locals first, so a refused reload leaves config_ and every module
    // untouched.
    AgentConfig config;
    const std::string path = config_path("quorixd.conf");
    std::string passive, why;
    if (int rc = read_agent_config(path.c_str(), config); rc != 0)
        why = "cannot read " + path + ": " + std::strerror(rc);
    else
        read_passive_conf(passive, why);
    if (!why.empty()) {
        summary = "reload refused: " + why + "; the running configuration stays";
        log(summary);
        figures_.reloaded(false);
        return false;
    }
    for (const std::string& problem : config.problems)
        log(problem);
    out_.quiet_repeats(config.quiet_repeats);
    // A new LOGFILE is opened only when it changed and is not empty; an empty value keeps logging
    // where it goes now.
    if (config.logfile != config_.logfile && !config.logfile.empty() && !out_.open_logfile(config.logfile))
        log("cannot open LOGFILE " + config.logfile + ", logging goes on where it went");
    apply_forwarding(config.forward);

    std::vector<std::string> stopped, restarted, started;
    std::vector<Running> kept;
    // Kept entries are moved out; the stopped ones stay behind and are destroyed when modules_ is
    // replaced below.
    for (Running& r : modules_) {
        const bool wanted = std::find(config.modules.begin(), config.modules.end(), r.line) != config.modules.end();
        if (!wanted) {
            stop_module(*r.module);
            stopped.push_back(r.line);
        } else if (module_section(r.line, passive) != r.section) {
            stop_module(*r.module);
            // A restarted line is listed even if its new start fails; running_summary then also
            // shows it as not running.
            restarted.push_back(r.line);
        } else {
            kept.push_back(std::move(r));
        }
    }
    modules_ = std::move(kept);
    config_ = std::move(config);
    // Figures of lines no longer configured are dropped before start_one adds entries for the new
    // ones.
    figures_.keep_only(config_.modules);
    for (const std::string& line : config_.modules) {
        if (std::any_of(modules_.begin(), modules_.end(), [&line](const Running& r) { return r.line == line; }))
            continue;
        if (std::unique_ptr<LoadedModule> m = start_one(line)) {
            // A restarted line is not also counted as started.
            if (std::find(restarted.begin(), restarted.end(), line) == restarted.end())
                started.push_back(line);
            modules_.push_back({line, module_section(line, passive), std::move(m)});
        }
    }
    // The configured order, which close follows backwards.
    std::stable_sort(modules_.begin(), modules_.end(), [this](const Running& a, const Running& b) {
        const auto pos = [this](const std::string& l) {
            return std::find(config_.modules.begin(), config_.modules.end(), l) - config_.modules.begin();
        };
        return pos(a.line) < pos(b.line);
    });
    summary = "reload: " + running_summary() + "; started: " + (started.empty() ? "none" : joined(started)) +
              "; stopped: " + (stopped.empty() ? "none" : joined(stopped)) +
              "; restarted: " + (restarted.empty() ? "none" : joined(restarted));
    log(summary);
    const bool runs = !nothing_runs();
    figures_.reloaded(runs);
    if (!runs) {
        // Kept running with nothing to do, a broken configuration would look
        // healthy to the service manager.
        log("no module is running: the agent stops");
        qxhost::request_shutdown();
    }
    return runs;
}

bool RunningAgent::nothing_runs() const
{
    // With no MODULE lines at all this is false, so an agent that only forwards keeps running.
    return modules_.empty() && !config_.modules.empty();
}

bool RunningAgent::no_module_runs() const
{
    qx::MutexLock lock(mutex_);
    return nothing_runs();
}

ControlReply RunningAgent::call(const CallRequest& request)
{
    qx::MutexLock lock(mutex_);
    // A module matches by its full MODULE line, its display name or its library stem; the first
    // match in configured order wins.
    const auto found = std::find_if(modules_.begin(), modules_.end(), [&request](const Running& r) {
        return r.line == request.module || request.module == r.module->display_name() ||
               library_stem(r.line) == request.module;
    });
    if (found == modules_.end()) {
        std::vector<std::string> names;
        for (const Running& r : modules_)
            names.push_back(r.line);
        // The reply names every running line, or "none", so the caller sees what it could have
        // asked for.
        return {kControlNoModule, "no module " + request.module + " runs in the agent (running: " +
                                      (names.empty() ? std::string("none") : joined(names)) + ")"};
    }
    LoadedModule& m = *found->module;
    QuorixHeader header;
    quorix_header_set_argdata(&header, request.method.c_str(), request.argument.c_str());
    // Copied because execute takes a mutable char pointer.
    std::string method = request.method;
    char* reply = nullptr;
    uint32_t length = 0;
    // The module runs with the mutex held, so a reload or stop waits until it returns.
    const int rc = m.execute(method.data(), &header, &reply, &length);
    // The module's return code becomes the reply status; the body is copied only when it is 0 and
    // a reply came back.
    ControlReply answer{static_cast<uint32_t>(rc), {}};
    if (rc == 0 && reply != nullptr)
        answer.body.assign(reply, length);
    // The reply is released with std::free whatever rc is, so execute must return null or memory
    // from malloc.
    std::free(reply);
    return answer;
}

std::string RunningAgent::status() const
{
    // Reads only the figures, not modules_ or config_, so it takes no lock.
    return status_json(figures_.snapshot());
}

ControlReply RunningAgent::handle(ControlKind kind, std::string_view payload)
{
    switch (kind) {
    case ControlKind::Call: {
        CallRequest request;
        std::string why;
        if (!parse_call(payload, request, why))
            return {kControlBadRequest, why};
        return call(request);
    }
    case ControlKind::Reload: {
        std::string summary;
        const bool taken = reload(summary);
        // reload also returns false when it leaves no module running, so that case answers
        // kControlFailed too.
        return {taken ? 0u : kControlFailed, summary};
    }
    case ControlKind::Status:
        return {0, status()};
    // A reply sent as a request is not one, and falls through to the bad-request answer.
    case ControlKind::Reply:
        break;
    }
    return {kControlBadRequest, "not a request"};
}

void RunningAgent::stop()
{
    qx::MutexLock lock(mutex_);
    // Modules close in reverse configured order, kept after each reload by the sort there.
    for (auto it = modules_.rbegin(); it != modules_.rend(); ++it)
        stop_module(*it->module);
    modules_.clear();
    if (forwarder_ != nullptr) {
        forwarder_->stop(); // after the modules: their last events go too
        // The output drops its pointer before the forwarder is destroyed, so it never holds one
        // that dangles.
        out_.set_forwarder(nullptr);
        forwarder_.reset();
    }
}

} // namespace quorixd
