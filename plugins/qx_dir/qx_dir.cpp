// Entry points, configuration and poll loop of the directory watch plug-in.
#include "qx_dir.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dir_check.h"
#include "directive.h"
#include "emission.h"
#include "method_reply.h"
#include "poll_loop.h"

// Shared by the configuration reader, the poll thread and the method handler; qx_dir.h declares it
// extern.
ModuleData module_data;

namespace {

// Runs the poll loop and is also the stop signal passed to check_directory, so a close can end a
// count in progress.
qx::PollThread poller;

// Each row pairs an attribute name with the DirData member it sets and, where one is given, the
// check its value must pass.
constexpr qx::AttributeSpec kAttributes[] = {
    {"objectname", qx::set_string<&DirData::objectname>},
    {"checkinterval", qx::set_long<&DirData::checkinterval>, qx::valid_count},
    {"warnentries", qx::set_long<&DirData::warnentries>, qx::valid_count},
    {"critentries", qx::set_long<&DirData::critentries>, qx::valid_count},
    {"changepct", qx::set_double<&DirData::changepct>, qx::valid_decimal},
    {"warnmissing", qx::set_flag<&DirData::flags, DIRFLAG_WARNMISSING>, qx::valid_switch},
};

void free_dir(DirData* dir)
{
    std::free(dir->dirpath);
    std::free(dir->objectname);
    std::free(dir);
}

void add_dir(char* line)
{
    qx::DirectiveLine d;
    if (!qx::split_directive_logged(module_data.moduleinfo, line, d))
        return; // comments and lines without a directory
    auto* dir = static_cast<DirData*>(std::calloc(1, sizeof(DirData)));
    if (dir == nullptr || (dir->dirpath = strdup(d.object)) == nullptr) {
        std::free(dir);
        vector_log_entry(module_data.moduleinfo, "Out of memory reading dir %s\n", d.object);
        return;
    }
    // The default is set before the attributes are applied, so a configured checkinterval
    // overrides it.
    dir->checkinterval = 5;
    if (!qx::apply_attributes_logged(module_data.moduleinfo, dir->dirpath, d.attributes, kAttributes, dir)) {
        free_dir(dir);
        return;
    }
    vector_log_entry(module_data.moduleinfo,
                     "Watching dir='%s' checkinterval=%d warnentries=%d critentries=%d changepct=%2.2f\n",
                     dir->dirpath, static_cast<int>(dir->checkinterval), static_cast<int>(dir->warnentries),
                     static_cast<int>(dir->critentries), dir->changepct);
    // A directory that cannot be added to the list is freed here; entries in the list are freed by
    // quorix_module_close through free_dir.
    if (slist_item_add(&module_data.dirlist, dir) != 0)
        free_dir(dir);
}

void check_dir(DirData& dir, EventChain* chain, EventData* event)
{
    char text[256];
    const qxdir::CheckOutcome outcome =
        qxdir::check_directory(module_data.moduleinfo, dir, text, sizeof text, &poller);
    if (outcome.stopped)
        return; // the plug-in is being closed: no result
    // ChangeOnly compares against dir.laststate, so the event goes out before laststate and
    // lastentries take the new outcome; lastentries is the base for the next change percentage.
    qx::emit_result(qx::EventTarget::into_chain(event, chain, module_data.moduleinfo), qx::Emission::ChangeOnly,
                    {outcome.state, dir.objectname, text, static_cast<uint32_t>(std::strlen(text))}, dir.laststate);
    dir.lastentries = outcome.count;
    dir.laststate = outcome.state;
}

} // namespace

extern "C" {

int parse_configfile(char* filepath)
{
    // Each WatchDir line of the file is passed to add_dir.
    return qx::read_directives(module_data.moduleinfo, filepath, "WatchDir", [](char* line) { add_dir(line); });
}

void* poll_thread(void*)
{
    qx::run_fixed_cadence<DirData>(poller, module_data.moduleinfo, module_data.curinterval, module_data.dirlist,
                                   check_dir);
    return nullptr;
}

int quorix_module_init(ModuleInfo* mi)
{
    return qx::init_fixed_cadence(module_data, poller, mi, "dir", parse_configfile, poll_thread);
}

int quorix_module_close(ModuleInfo* mi)
{
    return qx::close_items(mi, poller, module_data.dirlist, free_dir);
}

int quorix_module_execute_method(char* method, QuorixHeader* nh, char** responsedata, uint32_t* responsedatalen)
{
    return qx::execute_curinterval(module_data.curinterval, method, nh, responsedata, responsedatalen);
}

} // extern "C"
