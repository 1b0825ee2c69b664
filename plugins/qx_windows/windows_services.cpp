// Service checks and restarts.
#include <cstdlib>

#include "emission.h"
#include "qx_windows.h"
#include "service_control.h"
#include "windows_checks.h"

// Names by the state number a query returns. state_name maps any number of 8 or more to index 0,
// so kRunning (4) names "Running".
const char* ServiceState[8] = {"Unknown",     "Stopped",      "StartPending", "StopPending",
                               "Running",     "ContPending",  "PausePending", "Paused"};

namespace {

constexpr uint32_t kRunning = 4;

const char* state_name(uint32_t state)
{
    return state < 8 ? ServiceState[state] : ServiceState[0];
}

// The state to emit and the length format_text returned for the text it wrote.
struct Report {
    uint32_t state;
    uint32_t length;
};

// The report of a service found in status st; restarts it when it stopped
// with an error and the record asks for it.
Report report_status(const ServiceData& sd, qxwin::Service& service, const qxwin::ServiceStatus& st, char* text,
                     size_t size)
{
    const char* name = sd.servicename;
    // A running service is state 0, with its pid in the text. Every other path returns state 2,
    // even after a restart that worked, so the stop itself is always reported.
    if (st.state == kRunning)
        return {0, qxwin::format_text(text, size, "%s(pid=%lu): current state is %s", name,
                                      static_cast<unsigned long>(st.pid), state_name(st.state))};
    // An exit code of 0 is taken as a stop without error: no restart, whatever the record asks.
    if (st.exitcode == 0)
        return {2, qxwin::format_text(text, size, "%s: Stopped manually. Will not be restarted!", name)};
    const unsigned long rc = st.exitcode;
    // A restart of 0 leaves a service that stopped with an error down.
    if (sd.restart == 0)
        return {2, qxwin::format_text(text, size, "%s: current state is %s (rc=%lu). NOT Restarting.", name,
                                      state_name(st.state), rc)};
    // start_until gets the module's stop signal; a false result gives the error text instead of
    // the restarting one.
    if (!service.start_until(qxwin::stop_signal()))
        return {2, qxwin::format_text(text, size, "%s: Error while attempting to restart.", name)};
    return {2, qxwin::format_text(text, size, "%s: current state is %s (rc=%lu). Restarting.", name,
                                  state_name(st.state), rc)};
}

// Each service event goes out as an occurrence with the notify flag, and 0 where the disk checks
// pass their last state.
void emit(const qx::EventTarget& target, uint32_t state, const char* object, const char* text, uint32_t length)
{
    qx::emit_result(target, qx::Emission::Occurrence, {state, object, text, length}, 0, qx::kFlagNotify);
}

void check_service(ServiceData& sd, qxwin::ServiceManager& manager, const qx::EventTarget& target)
{
    char text[256];
    uint32_t error = 0;
    // An open that fails reports state 3 and leaves curcheck and curstate untouched; the
    // unknown-service error code gets its own text.
    std::unique_ptr<qxwin::Service> service = manager.open(sd.servicename, &error);
    if (service == nullptr) {
        const uint32_t length =
            error == qxwin::kUnknownService
                ? qxwin::format_text(text, sizeof text, "%s: Unknown service name", sd.servicename)
                : qxwin::format_text(text, sizeof text, "%s: Service could not be opened (rc=%lu)", sd.servicename,
                                     static_cast<unsigned long>(error));
        emit(target, 3, sd.objectname, text, length);
        return;
    }
    qxwin::ServiceStatus st{};
    const uint32_t rc = service->query(&st);
    // Before the first check the service is taken as running, so one found stopped at its first
    // check is reported at once, while one found running is not (unless the interval test below
    // holds).
    if (sd.curcheck == 0)
        sd.curstate = kRunning;
    ++sd.curcheck;
    // A failed query leaves curstate as it was, so the next good query compares with the last
    // state seen.
    if (rc != 0) {
        // A failed query tells nothing of the service: no stop is reported.
        const uint32_t length = qxwin::format_text(text, sizeof text, "%s: Error querying service status (rc=%lu)",
                                                   sd.servicename, static_cast<unsigned long>(rc));
        emit(target, 3, sd.objectname, text, length);
        return;
    }
    // An unchanged state is reported only when module_data.curinterval equals
    // module_data.avgintervals; a changed one always is.
    if (st.state == sd.curstate && module_data.curinterval != module_data.avgintervals)
        return;
    const Report r = report_status(sd, *service, st, text, sizeof text);
    emit(target, r.state, sd.objectname, text, r.length);
    // Stored only after the report, so each change of state gives one event.
    sd.curstate = st.state;
}

} // namespace

namespace qxwin {

void service_free(ServiceData* sd)
{
    std::free(sd->servicename);
    std::free(sd->objectname);
    std::free(sd);
}

} // namespace qxwin

extern "C" {

int services_check_status(SList* servicelist)
{
    // An empty list returns 1 without opening the service manager.
    if (servicelist == nullptr)
        return 1;
    return qxwin::report_in_chain([servicelist](const qx::EventTarget& target) {
        // One manager serves every service of this pass; without it a single SYSEVENT event of
        // state 3 goes out and the callback returns 5.
        std::unique_ptr<qxwin::ServiceManager> manager = qxwin::Services::get().open_manager();
        if (manager == nullptr) {
            constexpr char kText[] = "Error opening service control manager.";
            emit(target, 3, "SYSEVENT", kText, sizeof kText - 1);
            return 5;
        }
        for (SList* node = servicelist; node != nullptr; node = slist_get_next(node)) {
            ServiceData& sd = *static_cast<ServiceData*>(slist_get_data(node));
            // Records without a service name are skipped.
            if (sd.servicename != nullptr)
                check_service(sd, *manager, target);
        }
        return 0;
    });
}

int free_service_list(void)
{
    // Returns 1 when there is no list; otherwise frees each record's two strings and the record,
    // then the list nodes.
    if (module_data.servicelist == nullptr)
        return 1;
    for (SList* node = module_data.servicelist; node != nullptr; node = slist_get_next(node))
        qxwin::service_free(static_cast<ServiceData*>(slist_get_data(node)));
    slist_free(&module_data.servicelist);
    return 0;
}

} // extern "C"
