/*
 * Implements the frame-test plug-in's C entry points on the shared frame helpers. parse_configfile
 * feeds each WatchSample directive line to add_sample, which builds a calloc'd SampleData and
 * appends it to module_data.samplelist. quorix_module_init hands the parser and poll_thread to
 * init_fixed_cadence. poll_thread passes that list and check_sample to run_fixed_cadence, paced by
 * module_data.curinterval. module_data and the file-local poller are shared by every entry point,
 * and close hands the list and free_sample to close_items.
 */
#include "qx_frametest.h"

#include <cstdio>
#include <cstdlib>

#include "directive.h"
#include "emission.h"
#include "method_reply.h"
#include "poll_loop.h"

// Global, so that through the header's extern declaration tests can read moduleinfo, curinterval
// and samplelist directly.
ModuleData module_data;

namespace {

qx::PollThread poller;

// Maps each directive attribute name to the setter that parses its value into the matching
// SampleData field.
constexpr qx::AttributeSpec kAttributes[] = {
    {"objectname", qx::set_string<&SampleData::objectname>},
    {"state", qx::set_long<&SampleData::state>},
    {"checkinterval", qx::set_long<&SampleData::checkinterval>},
    {"numbered", qx::set_long<&SampleData::numbered>},
    {"limit", qx::set_long<&SampleData::limit>},
};

void free_sample(SampleData* s)
{
    std::free(s->name);
    std::free(s->objectname);
    std::free(s);
}

void add_sample(char* line)
{
    qx::DirectiveLine d;
    if (qx::split_directive(line, d) != qx::LineKind::Item)
        return;
    // Zero-filled, so state, limit, numbered, checks and objectname start at 0 or null unless an
    // attribute sets them. checkinterval alone defaults to 1, and it is set before the attributes
    // are applied so that a checkinterval attribute overrides it.
    auto* s = static_cast<SampleData*>(std::calloc(1, sizeof(SampleData)));
    s->name = strdup(d.object);
    s->checkinterval = 1;
    qx::apply_attributes(d.attributes, kAttributes, s);
    vector_log_entry(module_data.moduleinfo, "Sample %s checkinterval=%u\n", s->name, s->checkinterval);
    slist_item_add(&module_data.samplelist, s);
}

void check_sample(SampleData& s, EventChain* chain, EventData* event)
{
    // A limit of 0 means no limit. With limit=3, the fourth and every later call returns before
    // counting or emitting anything.
    if (s.limit != 0 && s.checks >= s.limit)
        return;
    ++s.checks;
    char text[256];
    // For example, name "a", state 2 and the third check with numbered set gives "a #3:
    // state=2|sample=2;1;2\n". n is snprintf's return and is used as the text length.
    int n = s.numbered != 0 ? std::snprintf(text, sizeof text, "%s #%u: state=%u|sample=%u;1;2\n", s.name, s.checks,
                                            s.state, s.state)
                            : std::snprintf(text, sizeof text, "%s: state=%u|sample=%u;1;2\n", s.name, s.state, s.state);
    // laststate is passed as the previous state. It is then updated, so the next call passes this
    // check's state as the previous one.
    qx::emit_result(qx::EventTarget::into_chain(event, chain), qx::Emission::SampleAndChange,
                    {s.state, s.objectname, text, static_cast<uint32_t>(n)}, s.laststate);
    s.laststate = s.state;
}

} // namespace

extern "C" {

int parse_configfile(char* filepath)
{
    return qx::read_directives(filepath, "WatchSample", 256, [](char* line) { add_sample(line); });
}

void* poll_thread(void*)
{
    qx::run_fixed_cadence<SampleData>(poller, module_data.moduleinfo, module_data.curinterval,
                                      module_data.samplelist, check_sample);
    return nullptr;
}

int quorix_module_init(ModuleInfo* mi)
{
    return qx::init_fixed_cadence(module_data, poller, mi, "frametest", parse_configfile, poll_thread);
}

int quorix_module_close(ModuleInfo* mi)
{
    return qx::close_items(mi, poller, module_data.samplelist, free_sample);
}

int quorix_module_execute_method(char* method, QuorixHeader* nh, char** responsedata, uint32_t* responsedatalen)
{
    return qx::execute_curinterval(module_data.curinterval, method, nh, responsedata, responsedatalen);
}

} // extern "C"
