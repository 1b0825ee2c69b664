/*
 * Keeps the agent's live figures and renders them as a status JSON document, a Prometheus text
 * page and a health verdict. Plug-in callbacks update each ModuleFigures through atomics: state,
 * event count and pass times. AgentFigures holds the list of per-module figures and the sink name
 * under a mutex, and the reload and forwarder counters in atomics. snapshot() copies all of it
 * into a plain FiguresSnapshot, which status_json, metrics_text and agent_healthy read without
 * touching live state.
 */
#include "agent_figures.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "json_line.h"
#include "mutex_lock.h"
#include "process_memory.h"
#include "prometheus_text.h"

namespace quorixd {

const char* module_state_name(ModuleState state)
{
    switch (state) {
    case ModuleState::Starting:
        return "starting";
    case ModuleState::Running:
        return "running";
    case ModuleState::Failed:
        return "failed";
    case ModuleState::Stopped:
        return "stopped";
    }
    // Reached only for a value outside the four named states.
    return "unknown";
}

int64_t unix_ms_now()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Splits the instant into a day and the time within it, then prints ISO 8601 in UTC with
// milliseconds. For example, 1000 ms gives "1970-01-01T00:00:01.000Z". floor rounds toward earlier
// days, so the time of day is never negative.
std::string iso_time(int64_t unix_ms)
{
    using namespace std::chrono;
    const sys_time<milliseconds> at{milliseconds(unix_ms)};
    const auto day = floor<days>(at);
    const year_month_day ymd{day};
    const hh_mm_ss hms{at - day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()), static_cast<int>(hms.subseconds().count()));
    return text;
}

namespace {

// Pass lengths use the steady clock, which does not jump when the wall clock is reset. The wall
// clock is used only for the reported pass start.
int64_t steady_us_now()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

void ModuleFigures::pass_began()
{
    pass_start_ms.store(unix_ms_now());
    pass_start_us_.store(steady_us_now());
    in_pass.store(true);
}

void ModuleFigures::pass_ended()
{
    // A negative difference is clamped to 0, so a reported pass length is never negative.
    pass_duration_us.store(std::max<int64_t>(0, steady_us_now() - pass_start_us_.load()));
    in_pass.store(false);
    passes_total.fetch_add(1);
}

AgentFigures::AgentFigures() : start_ms_(unix_ms_now())
{
    pthread_mutex_init(&mutex_, nullptr);
}

AgentFigures::~AgentFigures()
{
    pthread_mutex_destroy(&mutex_);
}

// Returns the existing figures for a name and clears its recorded failure reason, or appends new
// figures. Names therefore stay unique in modules_, and the shared figures outlive a reload of the
// same module.
std::shared_ptr<ModuleFigures> AgentFigures::module(const std::string& name)
{
    qx::MutexLock lock(mutex_);
    for (Entry& e : modules_) {
        if (e.figures->name == name) {
            e.why.clear();
            return e.figures;
        }
    }
    modules_.push_back({std::make_shared<ModuleFigures>(name), {}});
    return modules_.back().figures;
}

void AgentFigures::module_failed(const std::string& name, const std::string& why)
{
    // module() takes and releases mutex_ itself, so the lock here is taken only afterwards. The
    // entry is then found by pointer identity.
    std::shared_ptr<ModuleFigures> figures = module(name);
    figures->state.store(ModuleState::Failed);
    qx::MutexLock lock(mutex_);
    for (Entry& e : modules_) {
        if (e.figures == figures)
            e.why = why;
    }
}

void AgentFigures::keep_only(const std::vector<std::string>& names)
{
    qx::MutexLock lock(mutex_);
    // Erase-remove keeps the surviving entries in order. Figures still held by a LoadedModule's
    // shared_ptr stay alive after their entry is removed.
    modules_.erase(std::remove_if(modules_.begin(), modules_.end(),
                                  [&names](const Entry& e) {
                                      return std::find(names.begin(), names.end(), e.figures->name) == names.end();
                                  }),
                   modules_.end());
}

void AgentFigures::set_sink(const std::string& sink)
{
    qx::MutexLock lock(mutex_);
    sink_ = sink;
}

void AgentFigures::reloaded(bool taken)
{
    reloads_.fetch_add(1);
    // Every reload is counted in reloads_, and a refused one is counted again in reload_failures_.
    if (!taken)
        reload_failures_.fetch_add(1);
}

FiguresSnapshot AgentFigures::snapshot() const
{
    FiguresSnapshot s;
    s.version = QX_VERSION;
    s.start_ms = start_ms_;
    s.resident_bytes = resident_bytes();
    // These atomics are read without the mutex, which guards only sink_ and the module list.
    // Fields may therefore come from slightly different moments.
    s.reloads_total = reloads_.load();
    s.reload_failures_total = reload_failures_.load();
    s.connected = forwarder_.connected.load();
    s.queue_events = forwarder_.queue_events.load();
    s.acknowledged_total = forwarder_.acknowledged_total.load();
    s.resent_total = forwarder_.resent_total.load();
    s.dropped_total = forwarder_.dropped_total.load();
    qx::MutexLock lock(mutex_);
    s.sink = sink_;
    for (const Entry& e : modules_) {
        const ModuleFigures& m = *e.figures;
        s.modules.push_back({m.name, e.why, m.state.load(), m.events_total.load(), m.passes_total.load(),
                             m.pass_start_ms.load(), m.pass_duration_us.load(), m.in_pass.load()});
    }
    return s;
}

namespace {

// Appends "name":value pairs to a JSON object in the making.
class JsonObject {
public:
    JsonObject& raw(const char* name, const std::string& value)
    {
        // A size above 1 means a pair already follows the opening brace, so a comma comes first.
        text_ += text_.size() > 1 ? ",\"" : "\"";
        text_ += name;
        text_ += "\":";
        // The value is appended unquoted; callers must pass valid JSON, such as json_string
        // output, a number, or null.
        text_ += value;
        return *this;
    }
    JsonObject& string(const char* name, const std::string& value) { return raw(name, qxhost::json_string(value)); }
    JsonObject& number(const char* name, uint64_t value) { return raw(name, std::to_string(value)); }
    JsonObject& boolean(const char* name, bool value) { return raw(name, value ? "true" : "false"); }
    std::string done() { return text_ + "}"; }

private:
    std::string text_ = "{";
};

std::string module_json(const FiguresSnapshot::Module& m)
{
    JsonObject j;
    j.string("name", m.name).string("state", module_state_name(m.state));
    if (!m.why.empty())
        j.string("error", m.why);
    j.number("events_sent", m.events_total).number("passes", m.passes_total);
    // A start of 0 means no pass has begun yet, reported as null.
    j.raw("last_pass_start", m.pass_start_ms != 0 ? qxhost::json_string(iso_time(m.pass_start_ms)) : "null");
    // A pass in progress has no length yet; the one before it is not "the last".
    j.raw("last_pass_seconds",
          m.pass_duration_us >= 0 && !m.in_pass ? std::to_string(static_cast<double>(m.pass_duration_us) / 1e6)
                                                : "null");
    return j.boolean("in_pass", m.in_pass).done();
}

std::string forwarder_json(const FiguresSnapshot& s)
{
    // With no sink configured, the forwarder member is JSON null instead of an object.
    if (s.sink.empty())
        return "null";
    JsonObject j;
    j.string("sink", s.sink).boolean("connected", s.connected).number("queue_events", s.queue_events);
    j.number("acknowledged", s.acknowledged_total).number("resent", s.resent_total);
    return j.number("dropped", s.dropped_total).done();
}

} // namespace

std::string status_json(const FiguresSnapshot& s)
{
    uint64_t running = 0;
    std::string modules = "[";
    for (const FiguresSnapshot::Module& m : s.modules) {
        // The running count is gathered while the module array is built, so the modules are walked
        // only once.
        if (m.state == ModuleState::Running)
            ++running;
        if (modules.size() > 1)
            modules += ',';
        modules += module_json(m);
    }
    modules += ']';
    JsonObject j;
    j.string("version", s.version).string("start_time", iso_time(s.start_ms));
    j.number("resident_bytes", s.resident_bytes).number("modules_running", running);
    j.number("modules_configured", s.modules.size()).number("reloads", s.reloads_total);
    j.number("reload_failures", s.reload_failures_total).raw("modules", modules);
    return j.raw("forwarder", forwarder_json(s)).done();
}

std::string metrics_text(const FiguresSnapshot& s)
{
    qxhost::PrometheusText page;
    page.gauge("quorix_start_time_seconds", "When the agent started, in seconds since 1970.");
    // Milliseconds are divided by 1e3 because Prometheus expects seconds.
    page.sample(static_cast<double>(s.start_ms) / 1e3);
    page.gauge("quorix_resident_memory_bytes", "The agent's resident memory.");
    page.sample(s.resident_bytes);
    page.counter("quorix_reloads_total", "Reloads asked for, taken or refused.");
    page.sample(s.reloads_total);
    page.counter("quorix_reload_failures_total", "Reloads refused: the running configuration stayed.");
    page.sample(s.reload_failures_total);
    page.gauge("quorix_module_up", "1 while the module runs, 0 when it failed to start.");
    for (const FiguresSnapshot::Module& m : s.modules)
        page.sample({{"module", m.name}}, uint64_t{m.state == ModuleState::Running});
    page.counter("quorix_events_total", "Events the module sent.");
    for (const FiguresSnapshot::Module& m : s.modules)
        page.sample({{"module", m.name}}, m.events_total);
    page.counter("quorix_module_passes_total", "Passes the module finished.");
    for (const FiguresSnapshot::Module& m : s.modules)
        page.sample({{"module", m.name}}, m.passes_total);
    page.gauge("quorix_module_pass_seconds", "The length of the module's last finished pass.");
    for (const FiguresSnapshot::Module& m : s.modules) {
        // Modules with no finished pass are left out of this gauge rather than reported as 0
        // seconds.
        if (m.pass_duration_us >= 0)
            page.sample({{"module", m.name}}, static_cast<double>(m.pass_duration_us) / 1e6);
    }
    page.gauge("quorix_module_in_pass", "1 while the module is in a pass.");
    for (const FiguresSnapshot::Module& m : s.modules)
        page.sample({{"module", m.name}}, uint64_t{m.in_pass});
    // The forwarder families appear only when a sink is set, matching forwarder_json.
    if (s.sink.empty())
        return page.text();
    page.gauge("quorix_forward_connected", "1 while the forwarder is connected to its sink.");
    page.sample({{"sink", s.sink}}, uint64_t{s.connected});
    page.gauge("quorix_forward_queue_events", "Events waiting for the sink's acknowledgement.");
    page.sample(s.queue_events);
    page.counter("quorix_forward_acknowledged_total", "Events the sink acknowledged.");
    page.sample(s.acknowledged_total);
    page.counter("quorix_forward_resent_total", "Events sent again after a lost connection.");
    page.sample(s.resent_total);
    page.counter("quorix_forward_dropped_total", "Events dropped because the queue was full.");
    page.sample(s.dropped_total);
    return page.text();
}

// Reports the first module, in list order, that is not running or whose open pass has lasted
// longer than kStuckPassMs. *why is written only when false is returned.
bool agent_healthy(const FiguresSnapshot& s, int64_t now_ms, std::string* why)
{
    for (const FiguresSnapshot::Module& m : s.modules) {
        if (m.state != ModuleState::Running) {
            *why = "module " + m.name + " is " + module_state_name(m.state);
            return false;
        }
        // A start of 0 means no pass was ever marked, so such a module is never judged stuck.
        if (m.in_pass && m.pass_start_ms != 0 && now_ms - m.pass_start_ms > kStuckPassMs) {
            *why = "module " + m.name + " has been in one pass for " + std::to_string((now_ms - m.pass_start_ms) / 1000) +
                   " s";
            return false;
        }
    }
    return true;
}

} // namespace quorixd
