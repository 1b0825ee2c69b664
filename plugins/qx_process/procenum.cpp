// Snapshots and termination on top of the platform backend.
#include "procenum.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mutex_lock.h"

#include "qx_process.h"

namespace qxproc {

namespace {

// Default ProcessTable. It rejects a null or empty buffer with 22, and it passes *listsize in as
// the capacity and back out as the table's full count.
class RealTable final : public ProcessTable {
public:
    int snapshot(ProcessInfo* list, int* listsize) override
    {
        if (list == nullptr || listsize == nullptr || *listsize <= 0)
            return 22;
        return read_process_table(module_data.moduleinfo, list, *listsize, listsize);
    }
    int terminate(int pid) override { return terminate_process(pid); }
};

RealTable real_table;
// Written with release and read with acquire in process_table, so the poll thread sees a table
// installed before it starts as fully built.
std::atomic<ProcessTable*> installed{nullptr};

// Grows *list from old_size to new_size records, the new ones zeroed.
bool grow(ProcessInfo** list, uint32_t old_size, uint32_t new_size)
{
    // The multiplication is done in size_t. On failure realloc leaves *list valid and unchanged.
    auto* grown = static_cast<ProcessInfo*>(std::realloc(*list, size_t{new_size} * sizeof(ProcessInfo)));
    if (grown == nullptr)
        return false;
    // snapshot_all only grows, so new_size exceeds old_size; e.g. old 100 and new 189 zeroes 89
    // records.
    std::memset(grown + old_size, 0, size_t{new_size - old_size} * sizeof(ProcessInfo));
    *list = grown;
    return true;
}

// Process ids whose protection was logged: each is logged once.
class RefusedPids {
public:
    RefusedPids() { pthread_mutex_init(&mutex_, nullptr); }
    ~RefusedPids() { pthread_mutex_destroy(&mutex_); }
    RefusedPids(const RefusedPids&) = delete;
    RefusedPids& operator=(const RefusedPids&) = delete;

    // True the first time pid is given.
    bool first(int pid)
    {
        // The mutex guards pids_ across callers of termination_refused.
        qx::MutexLock lock(mutex_);
        // A linear scan: the list holds one entry per distinct protected pid asked for.
        for (const int logged : pids_) {
            if (logged == pid)
                return false;
        }
        pids_.push_back(pid);
        return true;
    }

private:
    pthread_mutex_t mutex_;
    std::vector<int> pids_;
};

bool first_refusal(int pid)
{
    // Built on first use; C++ makes that initialisation thread-safe.
    static RefusedPids refused;
    return refused.first(pid);
}

} // namespace

void copy_name(char (&field)[32], std::string_view name)
{
    // At most 31 bytes, leaving room for the NUL. A 40-byte name gives n = 31, then backs off to
    // the start of any UTF-8 sequence cut at byte 31.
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
    // For example, 5 GiB gives 0xFFFFFFFF.
    return bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes);
}

const char* termination_refused(ModuleInfo* mi, int pid)
{
    const char* reason = protected_process(pid);
    // The reason is returned on every call; only the first refusal for a pid is logged.
    if (reason != nullptr && first_refusal(pid))
        vector_log_entry(mi, "Error: Requested to terminate pid# %d (%s). Not allowing this action.\n", pid, reason);
    return reason;
}

int snapshot_all(ModuleInfo* mi, ProcessTable& table, ProcessInfo** list, uint32_t* capacity, uint32_t* count,
                 ProcessInfo** twin)
{
    // The table may grow between the count and the next read: a few rounds,
    // each with room to spare.
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        // In, the capacity; out, the number of processes the table held.
        int n = static_cast<int>(*capacity);
        if (const int rc = table.snapshot(*list, &n); rc != 0)
            return rc;
        // Everything fitted, so the records are complete.
        if (n >= 0 && static_cast<uint32_t>(n) <= *capacity) {
            *count = static_cast<uint32_t>(n);
            return 0;
        }
        // Leaves room for growth: n = 1000 asks for 1000 + 250 + 64 = 1314 records.
        const uint64_t wanted = static_cast<uint64_t>(n) + static_cast<uint64_t>(n) / 4 + 64;
        // Keeps the array's bytes within INT32_MAX; beyond that the loop ends with the EAGAIN
        // message.
        if (wanted > INT32_MAX / sizeof(ProcessInfo))
            break;
        const auto size = static_cast<uint32_t>(wanted);
        // twin is grown to the same size, so both arrays keep one capacity.
        if (!grow(list, *capacity, size) || (twin != nullptr && !grow(twin, *capacity, size))) {
            vector_log_entry(mi, "Out of memory for a snapshot of %d processes.\n", n);
            return ENOMEM;
        }
        *capacity = size;
    }
    // Reached after four rounds that never fitted, or when the size limit stops growth.
    vector_log_entry(mi, "The process table kept growing past the snapshot; it is not judged.\n");
    return EAGAIN;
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
    // count may exceed *listsize when the table did not fit; only *listsize records were written.
    const int rc = qxproc::read_process_table(module_data.moduleinfo, proclist, *listsize, &count);
    if (rc == 0)
        *listsize = count < *listsize ? count : *listsize; // the records written
    return rc;
}

ProcessInfo* procinfolist_find_pid(ProcessInfo* proclist, int listsize, int pid)
{
    if (proclist == nullptr)
        return nullptr;
    for (int i = 0; i < listsize; ++i) {
        // Returns the first record with that pid.
        if (proclist[i].pi_pid == pid)
            return &proclist[i];
    }
    return nullptr;
}

int terminate_process(int pid)
{
    // Negative ids are refused too: the kill call reads them as process groups.
    if (pid <= 1) {
        // This also covers pids 0 and 1.
        vector_log_entry(module_data.moduleinfo, "Error: Requested to terminate pid# %d. Not allowing this action.\n",
                         pid);
        return 22;
    }
    if (qxproc::termination_refused(module_data.moduleinfo, pid) != nullptr)
        return 22;
    // 0, or the platform's error code from the kill.
    return qxproc::kill_process(pid);
}

} // extern "C"
