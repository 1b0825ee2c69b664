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
// capacity of them: 0 with *count set to the entries gone through, or 1 when
// the table cannot be read (logged).
int read_process_table(ModuleInfo* mi, ProcessInfo* list, int capacity, int* count);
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
    // As enumerate_processes.
    virtual int snapshot(ProcessInfo* list, int* listsize) = 0;
    // As terminate_process.
    virtual int terminate(int pid) = 0;
};

ProcessTable& process_table();
// Installs table (null restores the real one).  For tests, before init.
void set_process_table(ProcessTable* table);

} // namespace qxproc

#endif
