// The platform's process table: the seam between the process plug-in's
// logic and the platform backends (procenum_linux.cpp, procenum_win32.cpp),
// and the replaceable table the poll thread reads.
#ifndef QX_PROCESS_PROCENUM_H
#define QX_PROCESS_PROCENUM_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qx_process.h"

namespace qxproc {

// Backend: writes the table's entries into list from index 0, at most
// capacity of them: 0 with *count set to the number of entries the table
// held (more than capacity when it did not fit: only capacity were
// written), or 1 when the table cannot be read (logged).
int read_process_table(ModuleInfo* mi, ProcessInfo* list, int capacity, int* count);
// Backend: why process pid must never be terminated by the plug-in (the
// agent itself, its parent, a process the system cannot lose), or null.
const char* protected_process(int pid);
// Backend: ends process pid at once (exit code 9 where the platform has exit
// codes): 0, or the platform's error code.
int kill_process(int pid);
// Backend: the platform's text for one of its error codes, in buf.
const char* error_text(int code, char* buf, size_t size);

// Copies name into field, cut to fit with its NUL, never inside a UTF-8
// sequence.
void copy_name(char (&field)[32], std::string_view name);
// bytes as a 32-bit figure, saturated at 0xFFFFFFFF.
uint32_t saturate_u32(uint64_t bytes);

// What the poll thread takes snapshots from and terminates through: the
// real table unless a test installed another.
class ProcessTable {
public:
    virtual ~ProcessTable() = default;
    // As enumerate_processes, except that *listsize is set to the number of
    // processes in the table, which may exceed the capacity passed (then
    // only that many were written).
    virtual int snapshot(ProcessInfo* list, int* listsize) = 0;
    // As terminate_process.
    virtual int terminate(int pid) = 0;
};

// Why process pid may not be terminated (a protected process, whose
// refusal is logged once per process id), or null when it may.
const char* termination_refused(ModuleInfo* mi, int pid);

// A whole snapshot: *list (of *capacity records, grown as the table needs,
// new records zeroed; the caller owns the array) receives every process.
// twin, when given, is an array of the same capacity grown alongside (the
// other snapshot of the poll thread).  0 with *count set, or the logged
// code.
int snapshot_all(ModuleInfo* mi, ProcessTable& table, ProcessInfo** list, uint32_t* capacity, uint32_t* count,
                 ProcessInfo** twin = nullptr);

ProcessTable& process_table();
// Installs table (null restores the real one).  For tests, before init.
void set_process_table(ProcessTable* table);

} // namespace qxproc

#endif
