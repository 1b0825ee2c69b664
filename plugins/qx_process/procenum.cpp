// Snapshots and termination on top of the platform backend.
#include "procenum.h"

#include <atomic>
#include <cstring>

#include "qx_process.h"

namespace qxproc {

namespace {

class RealTable final : public ProcessTable {
public:
    int snapshot(ProcessInfo* list, int* listsize) override { return enumerate_processes(nullptr, list, listsize); }
    int terminate(int pid) override { return terminate_process(pid); }
};

RealTable real_table;
std::atomic<ProcessTable*> installed{nullptr};

} // namespace

void copy_name(char (&field)[32], std::string_view name)
{
    size_t n = name.size() < sizeof field ? name.size() : sizeof field - 1;
    if (n < name.size()) {
        // Back off over continuation bytes so that no sequence is cut.
        while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80)
            --n;
    }
    std::memcpy(field, name.data(), n);
    field[n] = '\0';
}

uint32_t saturate_u32(uint64_t bytes)
{
    return bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes);
}

ProcessTable& process_table()
{
    ProcessTable* t = installed.load(std::memory_order_acquire);
    return t != nullptr ? *t : real_table;
}

void set_process_table(ProcessTable* table)
{
    installed.store(table, std::memory_order_release);
}

} // namespace qxproc

extern "C" {

int enumerate_processes(void**, ProcessInfo* proclist, int* listsize)
{
    if (proclist == nullptr || listsize == nullptr || *listsize <= 0)
        return 22;
    int count = 0;
    const int rc = qxproc::read_process_table(module_data.moduleinfo, proclist, *listsize, &count);
    if (rc == 0)
        *listsize = count;
    return rc;
}

ProcessInfo* procinfolist_find_pid(ProcessInfo* proclist, int listsize, int pid)
{
    if (proclist == nullptr)
        return nullptr;
    for (int i = 0; i < listsize; ++i) {
        if (proclist[i].pi_pid == pid)
            return &proclist[i];
    }
    return nullptr;
}

int terminate_process(int pid)
{
    // Negative ids are refused too: the kill call reads them as process groups.
    if (pid <= 1) {
        vector_log_entry(module_data.moduleinfo, "Error: Requested to terminate pid# %d. Not allowing this action.\n",
                         pid);
        return 22;
    }
    return qxproc::kill_process(pid);
}

} // extern "C"
