// Entry points, configuration and poll loop of the connection check plug-in.
#include "qx_netcomm.h"

#include <cstdlib>
#include <cstring>

#include "directive.h"
#include "emission.h"
#include "method_reply.h"
#include "netcomm_check.h"
#include "poll_loop.h"

// Shared by configuration parsing, the poll thread and close; nclist owns the NetCommData records,
// which free_check releases.
ModuleData module_data;

namespace {

// Handed to every check as its stop signal, so closing the plug-in ends socket waits already in
// progress.
qx::PollThread poller;

constexpr int kTextSize = 256;

// Each attribute name maps to a setter for one NetCommData field plus an optional validator;
// readbanner sets NCFLAG_READBANNER in flags.
constexpr qx::AttributeSpec kAttributes[] = {
    {"objectname", qx::set_string<&NetCommData::objectname>},
    {"checkport", qx::set_long<&NetCommData::checkport>, qx::valid_port},
    {"checkinterval", qx::set_long<&NetCommData::checkinterval>, qx::valid_count},
    {"warntime", qx::set_double<&NetCommData::warntime>, qx::valid_decimal},
    {"crittime", qx::set_double<&NetCommData::crittime>, qx::valid_decimal},
    {"readbanner", qx::set_flag<&NetCommData::flags, NCFLAG_READBANNER>, qx::valid_switch},
    {"timeout", qx::set_double<&NetCommData::timeout>, qx::valid_decimal},
};

// objectname may still be null from calloc when no attribute set it; free accepts null.
void free_check(NetCommData* nc)
{
    std::free(nc->checkhost);
    std::free(nc->objectname);
    std::free(nc);
}

void add_check(char* line)
{
    qx::DirectiveLine d;
    if (!qx::split_directive_logged(module_data.moduleinfo, line, d))
        return; // comments and lines without a host
    // calloc zeroes the record, so objectname, warntime, crittime and timeout start at 0, and a
    // timeout of 0 selects the default bound.
    auto* nc = static_cast<NetCommData*>(std::calloc(1, sizeof(NetCommData)));
    if (nc == nullptr || (nc->checkhost = strdup(d.object)) == nullptr) {
        std::free(nc);
        vector_log_entry(module_data.moduleinfo, "Out of memory reading host %s\n", d.object);
        return;
    }
    // Defaults are set before the attributes are applied, so a checkport or checkinterval
    // attribute overrides them.
    nc->checkport = 21;
    nc->checkinterval = 5;
    if (!qx::apply_attributes_logged(module_data.moduleinfo, nc->checkhost, d.attributes, kAttributes, nc)) {
        free_check(nc);
        return;
    }
    // A bound below a millisecond would end every wait at once and fail
    // every check, even on loopback.
    if (nc->timeout > 0 && nc->timeout < NETCOMM_MIN_TIMEOUT) {
        // For example, timeout=0.0005 drops the line, while timeout=0 is kept and means the
        // default.
        vector_log_entry(module_data.moduleinfo, "Line for '%s': timeout=%g is below %g seconds; the line is skipped\n",
                         nc->checkhost, nc->timeout, NETCOMM_MIN_TIMEOUT);
        free_check(nc);
        return;
    }
    // For example, timeout=7200 is kept as 3600.
    if (nc->timeout > NETCOMM_MAX_TIMEOUT) {
        vector_log_entry(module_data.moduleinfo, "Line for '%s': timeout=%g is above %g seconds; %g is used\n",
                         nc->checkhost, nc->timeout, NETCOMM_MAX_TIMEOUT, NETCOMM_MAX_TIMEOUT);
        nc->timeout = NETCOMM_MAX_TIMEOUT;
    }
    vector_log_entry(module_data.moduleinfo, "Checking host='%s' port=%d checkinterval=%d warntime=%2.3f crittime=%2.3f\n",
                     nc->checkhost, static_cast<int>(nc->checkport), static_cast<int>(nc->checkinterval), nc->warntime,
                     nc->crittime);
    // On success the list owns the record; if the add fails, the record is freed here so it is not
    // leaked.
    if (slist_item_add(&module_data.nclist, nc) != 0)
        free_check(nc);
}

void run_check(NetCommData& nc, EventChain* chain, EventData* event)
{
    char message[256];
    double connecttime = 0;
    // The message buffer receives the check's text, and rc is the state code or kCheckStopped.
    const int rc = qxnet::check_connection_until(&nc, message, sizeof message, &connecttime, &poller);
    if (rc == qxnet::kCheckStopped)
        return; // the plug-in is being closed: no result, rather than a false failure
    const uint32_t state = qxnet::connection_state(rc, connecttime, nc.warntime, nc.crittime);
    char text[kTextSize];
    const int length =
        qxnet::format_connection_text(text, sizeof text, rc, message, connecttime, nc.warntime, nc.crittime);
    // Emits before laststate is updated, so the change is judged against the previous check's
    // state.
    qx::emit_result(qx::EventTarget::into_chain(event, chain, module_data.moduleinfo), qx::Emission::SampleAndChange,
                    {state, nc.objectname, text, static_cast<uint32_t>(length)}, nc.laststate);
    nc.lasttime = connecttime;
    nc.laststate = state;
}

} // namespace

extern "C" {

// The C entry point shares the poll thread's stop signal, so its waits also end when the plug-in
// closes.
int check_connection(NetCommData* nc, char* message, int messagelen, double* connecttime)
{
    return qxnet::check_connection_until(nc, message, messagelen, connecttime, &poller);
}

int parse_configfile(char* filepath)
{
    // Each CheckNetComm directive line becomes one check through add_check.
    return qx::read_directives(module_data.moduleinfo, filepath, "CheckNetComm",
                               [](char* line) { add_check(line); });
}

void* poll_thread(void*)
{
    // Runs run_check over nclist at the cadence module_data.curinterval holds.
    qx::run_fixed_cadence<NetCommData>(poller, module_data.moduleinfo, module_data.curinterval, module_data.nclist,
                                       run_check);
    return nullptr;
}

int quorix_module_init(ModuleInfo* mi)
{
    return qx::init_fixed_cadence(module_data, poller, mi, "netcomm", parse_configfile, poll_thread);
}

int quorix_module_close(ModuleInfo* mi)
{
    // Frees every record with free_check.
    return qx::close_items(mi, poller, module_data.nclist, free_check);
}

int quorix_module_execute_method(char* method, QuorixHeader* nh, char** responsedata, uint32_t* responsedatalen)
{
    // The method reply concerns only curinterval.
    return qx::execute_curinterval(module_data.curinterval, method, nh, responsedata, responsedatalen);
}

} // extern "C"
