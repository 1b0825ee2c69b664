/*
 * Implements the reference agent's side of the plug-in contract and reads its configuration file.
 * load_module binds a plug-in's three entry points and gives it a ModuleInfo whose vector routes
 * back into the on_* callbacks here. Those callbacks find the LoadedModule through mi->data and
 * the Output through the vector's context, count events and passes in the module's figures when
 * there are any, and pass lines and events on to Output. Output writes standard output and log
 * lines under one mutex and hands events to the forwarder under a second one. start_module must
 * succeed before stop_module or the destructor will call the plug-in's close.
 */
#include "agent.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "directive.h"
#include "mutex_lock.h"
#include "json_line.h"
#include "log_file.h"
#include "module_loader.h"
#include "quorix/conffile.h"
#include "install_paths.h"

namespace quorixd {

using namespace qxhost;

namespace {

// The value of a "KEYWORD value" line: up to the first blank, so that a
// comment may follow it; a value in quotes (a path with blanks) runs to its
// closing quote.
std::string directive_value(const char* line)
{
    const std::string_view text(line);
    // at is the first non-blank after the first blank, which is the start of the value. For
    // example, "MODULE  disk # note" gives "disk", and an unclosed quote runs to the line's end
    // without its line ending.
    size_t at = text.find_first_not_of(" \t", text.find_first_of(" \t"));
    if (text.find_first_of(" \t") == std::string_view::npos || at == std::string_view::npos)
        return std::string();
    if (text[at] == '\'' || text[at] == '"') {
        const size_t close = text.find(text[at], at + 1);
        const std::string_view quoted = text.substr(at + 1, close == std::string_view::npos ? std::string_view::npos
                                                                                            : close - at - 1);
        return std::string(quoted.substr(0, quoted.find_first_of("\r\n")));
    }
    return std::string(text.substr(at, text.find_first_of(" \t\r\n", at) - at));
}

LoadedModule* module_of(ModuleInfo* mi)
{
    // load_module stored the LoadedModule in mi->data and the Output in the vector's context,
    // which is what these two casts rely on.
    return static_cast<LoadedModule*>(mi->data);
}

Output* output_of(ModuleInfo* mi)
{
    return static_cast<Output*>(mi->vector->context);
}

void on_log(ModuleInfo* mi, const char* line)
{
    output_of(mi)->log(module_of(mi)->display_name(), line);
}

int on_event(ModuleInfo* mi, const EventData* event)
{
    LoadedModule* m = module_of(mi);
    if (m->figures != nullptr)
        m->figures->events_total.fetch_add(1);
    output_of(mi)->event(m->display_name(), event);
    return 0;
}

void on_pass_mark(ModuleInfo* mi, int begin)
{
    LoadedModule* m = module_of(mi);
    if (m->figures == nullptr)
        return;
    if (begin != 0)
        m->figures->pass_began();
    else
        m->figures->pass_ended();
}

int on_batch(ModuleInfo* mi, const EventData* const* events, uint32_t count)
{
    // Each event of a batch goes through on_event, so counts and output are the same as for events
    // emitted one by one.
    for (uint32_t i = 0; i < count; ++i)
        on_event(mi, events[i]);
    return 0;
}

// The next line of the search begun on cf into line (kMaxDirectiveLine
// bytes).  Paths may be long: a line that fills the buffer may have been
// cut and is passed over, never taken as another path.
bool next_whole_line(ConfigFile* cf, char* line)
{
    // Any line reaching kMaxDirectiveLine - 1 characters is skipped, even one that happened to fit
    // exactly. For example, with a 256-byte buffer, a 255-character line is passed over.
    while (configfile_search_next(cf, line, qx::kMaxDirectiveLine) == 0) {
        if (std::strlen(line) < static_cast<size_t>(qx::kMaxDirectiveLine) - 1)
            return true;
    }
    return false;
}

// The number of a "KEYWORD value" line when it is a whole number in
// [low, high]; otherwise the default stays and the refusal is noted.
template <class T>
void read_bounded(ConfigFile* cf, const char* keyword, T low, T high, T& out, std::vector<std::string>& problems)
{
    const std::string value = qx::first_value(cf, keyword, " \t\r\n");
    if (value.empty())
        return;
    T number = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    // from_chars must consume the whole value and the number must lie in range. "10ms", "-1" for
    // an unsigned type, or EVENTTIMEOUT 0 are refused, and out keeps its default, which the note
    // reports.
    if (ec == std::errc() && ptr == value.data() + value.size() && number >= low && number <= high) {
        out = number;
        return;
    }
    problems.push_back(std::string(keyword) + " " + value + " is not a whole number from " + std::to_string(low) +
                       " to " + std::to_string(high) + "; using " + std::to_string(out));
}

} // namespace

int read_agent_config(const char* path, AgentConfig& config)
{
    ConfigFile* cf = nullptr;
    if (int rc = configfile_open(&cf, path); rc != 0)
        return rc;
    std::vector<char> buffer(qx::kMaxDirectiveLine);
    char* line = buffer.data();
    configfile_search_begin(cf, "MODULE");
    // MODULE lines are kept in file order, duplicates included; lines with an empty value are
    // skipped.
    while (next_whole_line(cf, line)) {
        if (std::string v = directive_value(line); !v.empty())
            config.modules.push_back(v);
    }
    configfile_search_begin(cf, "LOGFILE");
    // Only the first LOGFILE line that fits the buffer is used.
    if (next_whole_line(cf, line) && !directive_value(line).empty())
        config.logfile = qxhost::resolve_config_path(directive_value(line)); // relative: from QUORIX_HOME, as certificates
    // The level is compared exactly. "info" turns on quiet_repeats, while "debug" or no LOGLEVEL
    // line leaves the default. Anything else is noted as a problem.
    if (const std::string level = qx::first_value(cf, "LOGLEVEL", " \t\r\n"); level == "info")
        config.quiet_repeats = true;
    else if (!level.empty() && level != "debug")
        config.problems.push_back("LOGLEVEL " + level + " is neither debug nor info; using debug");
    const char* value_end = " \t\r\n";
    config.forward.sinkhost = qx::first_value(cf, "EVENTHOST", value_end);
    config.forward.certificate = qx::first_value(cf, "PUBLICKEY", value_end);
    config.forward.key = qx::first_value(cf, "PRIVATEKEY", value_end);
    config.forward.ca = qx::first_value(cf, "CACERTIFICATE", value_end);
    read_bounded<size_t>(cf, "EVENTQUEUE", 1, 100000000, config.forward.queue_bound, config.problems);
    // The bounds are 1,048,576 bytes and 2^40 bytes.
    read_bounded<uint64_t>(cf, "EVENTQUEUEBYTES", 1u << 20, uint64_t{1} << 40, config.forward.queue_bytes,
                           config.problems);
    read_bounded<int>(cf, "EVENTTIMEOUT", 1, 86400000, config.forward.timeout_ms, config.problems);
    // A metrics settings problem is only noted. The function still returns 0, and config.problems
    // is left for the caller to log.
    if (std::string problem; !qxhost::read_metrics_settings(cf, &config.metrics, &problem))
        config.problems.push_back(problem + "; no metrics page");
    configfile_close(&cf);
    return 0;
}

Output::Output()
{
    pthread_mutex_init(&mutex_, nullptr);
    pthread_mutex_init(&forward_mutex_, nullptr);
}

Output::~Output()
{
    // Only a stream this Output opened itself is closed; standard error is never closed.
    if (log_ != stderr)
        std::fclose(log_);
    pthread_mutex_destroy(&forward_mutex_);
    pthread_mutex_destroy(&mutex_);
}

void Output::set_forwarder(Forwarder* f)
{
    qx::MutexLock lock(forward_mutex_);
    forwarder_ = f;
}

void Output::replace_forwarder(const std::function<Forwarder*()>& replace)
{
    qx::MutexLock lock(forward_mutex_);
    // replace runs while forward_mutex_ is held, so event() waits rather than handing an event to
    // a forwarder that is being swapped out.
    forwarder_ = replace();
}

bool Output::open_logfile(const std::string& path)
{
    // The file is opened before the mutex is taken, so a slow open does not hold up writers. On
    // failure, the current stream stays in use.
    FILE* f = open_log_file(path.c_str());
    if (f == nullptr)
        return false;
    qx::MutexLock lock(mutex_);
    if (log_ != stderr)
        std::fclose(log_);
    log_ = f;
    logpath_ = path;
    return true;
}

FILE* Output::log_stream()
{
    // When log_file_at_path reports that the open stream is no longer the file at logpath_, a
    // fresh file is opened at that path.
    if (log_ == stderr || log_file_at_path(log_, logpath_.c_str()))
        return log_;
    // Renamed or removed (a rotation): a new file at the path, or on with
    // the old one when none can be made.
    if (FILE* f = open_log_file(logpath_.c_str())) {
        std::fclose(log_);
        log_ = f;
    }
    return log_;
}

void Output::event(const char* module, const EventData* event)
{
    EventView view;
    if (eventdata_get(event, &view) != 0)
        return;
    // The JSON line is built before locking, to keep the time under mutex_ short. An event that
    // fails to parse is dropped without output.
    const std::string line = event_json(module, view);
    {
        qx::MutexLock lock(mutex_);
        // When the lowest flag bit is set, the repeat filter is told that the module's state
        // changed. This happens under the same mutex that log() uses.
        if ((view.flags & 1) != 0)
            repeats_.state_changed(module);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    // mutex_ is released before forward_mutex_ is taken, so the two locks are never held together
    // here. The forwarder receives the view, which points into event.
    qx::MutexLock lock(forward_mutex_);
    if (forwarder_ != nullptr)
        forwarder_->enqueue(view);
}

void Output::log(const char* module, const std::string& line)
{
    std::string text = line;
    // Trailing CR and LF are stripped, so repeats compare without them and fprintf adds exactly
    // one newline.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    const std::string stamp = utc_timestamp();
    qx::MutexLock lock(mutex_);
    // The agent's own lines, under the name "quorixd", always bypass the repeat filter.
    if (std::strcmp(module, "quorixd") != 0 && !repeats_.first_time(module, text))
        return;
    FILE* f = log_stream();
    std::fprintf(f, "%s [%s] %s\n", stamp.c_str(), module, text.c_str());
    std::fflush(f);
}

LoadedModule::~LoadedModule()
{
    // The module is stopped before its library is closed, because close is code inside that
    // library.
    stop_module(*this);
    if (library != nullptr)
        library_close(library);
}

const char* LoadedModule::display_name() const
{
    return info.name != nullptr ? info.name : name.c_str();
}

std::unique_ptr<LoadedModule> load_module(const std::string& name, Output& out, std::string& error)
{
    auto m = std::make_unique<LoadedModule>();
    m->name = name;
    m->path = find_module(name, error);
    if (m->path.empty())
        return nullptr;
    m->library = library_open(m->path, error);
    if (m->library == nullptr)
        return nullptr;
    m->init = reinterpret_cast<quorix_module_init_fn>(library_symbol(m->library, "quorix_module_init"));
    m->close = reinterpret_cast<quorix_module_close_fn>(library_symbol(m->library, "quorix_module_close"));
    m->execute = reinterpret_cast<quorix_module_execute_method_fn>(
        library_symbol(m->library, "quorix_module_execute_method"));
    if (m->init == nullptr || m->close == nullptr || m->execute == nullptr) {
        error = m->path + " is not a plug-in: an entry point is missing";
        return nullptr;
    }
    // info starts with a null name, so display_name falls back to the configured name until init
    // sets one. Its data points at the heap LoadedModule, which the unique_ptr keeps at a fixed
    // address.
    m->vector = ModuleVector{&out, on_log, on_event, on_batch, on_pass_mark};
    m->info = ModuleInfo{nullptr, nullptr, &m->vector, m.get()};
    return m;
}

bool start_module(LoadedModule& m, std::string& error)
{
    if (int rc = m.init(&m.info); rc != 0) {
        error = "init failed with code " + std::to_string(rc);
        return false;
    }
    // running is set only on success, so stop_module never calls close for a module whose init
    // failed.
    m.running = true;
    if (m.figures != nullptr)
        m.figures->state.store(ModuleState::Running);
    return true;
}

void stop_module(LoadedModule& m)
{
    if (!m.running)
        return;
    m.close(&m.info);
    m.running = false;
    if (m.figures != nullptr) {
        m.figures->state.store(ModuleState::Stopped);
        // in_pass is cleared so that a module stopped mid-pass does not later look stuck to
        // agent_healthy.
        m.figures->in_pass.store(false);
    }
}

} // namespace quorixd
