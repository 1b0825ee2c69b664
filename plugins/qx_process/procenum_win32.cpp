// The process table through the terminal-services enumeration (the
// wide-character call: names in any script, converted to UTF-8), process
// status and times, owners from their security identifiers, and
// TerminateProcess.
#include "quorix/quorix_portable.h"

#include <psapi.h>
#include <tlhelp32.h>
#include <wtsapi32.h>

#include <cstdio>
#include <cstring>

#include "procenum.h"

namespace qxproc {

namespace {

// Enables the debug privilege in this process so that processes of other
// accounts can be opened; results are not examined.  Returns the token to
// close, or null.
HANDLE enable_debug_privilege()
{
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token);
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    LookupPrivilegeValueA(nullptr, "SeDebugPrivilege", &tp.Privileges[0].Luid);
    AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr);
    return token;
}

void close_handle(HANDLE h)
{
    if (h != nullptr)
        CloseHandle(h);
}

// A wide-character name as UTF-8 in field; false when it cannot be converted.
bool copy_wide_name(char (&field)[32], const wchar_t* name)
{
    char utf8[1024];
    const int n = WideCharToMultiByte(CP_UTF8, 0, name, -1, utf8, sizeof utf8, nullptr, nullptr);
    if (n <= 0)
        return false;
    copy_name(field, std::string_view(utf8, static_cast<size_t>(n - 1)));
    return true;
}

uint32_t whole_seconds(const FILETIME& ft)
{
    const uint64_t units = (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime; // 100 ns
    return saturate_u32(units / 10000000);
}

// The creation time as seconds since 1970 (a process's identity with its
// id: an id reused by a new process comes with a new start time).
uint32_t seconds_since_1970(const FILETIME& ft)
{
    constexpr uint64_t kSeconds1601To1970 = 11644473600ULL;
    const uint64_t units = (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime; // 100 ns since 1601
    const uint64_t seconds = units / 10000000;
    return saturate_u32(seconds > kSeconds1601To1970 ? seconds - kSeconds1601To1970 : 0);
}

// Working set and CPU times of process pid; zero for figures that cannot be
// read.
void read_usage(ModuleInfo* mi, DWORD pid, ProcessInfo& p)
{
    HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
    if (h == nullptr) {
        vector_log_entry(mi, "Error: OpenProcess() failed\n");
        return;
    }
    PROCESS_MEMORY_COUNTERS pmc{};
    if (GetProcessMemoryInfo(h, &pmc, sizeof pmc))
        p.pi_vsize = saturate_u32(pmc.WorkingSetSize);
    FILETIME created, exited, kernel, user;
    if (GetProcessTimes(h, &created, &exited, &kernel, &user)) {
        p.pi_utime = whole_seconds(user);
        p.pi_stime = whole_seconds(kernel);
        p.pi_starttime = seconds_since_1970(created);
    }
    CloseHandle(h);
}

// The account name (without domain) of sid: 0, or the error code.
DWORD owner_name(PSID sid, char (&field)[32])
{
    if (sid == nullptr)
        return ERROR_NONE_MAPPED;
    wchar_t name[256];
    wchar_t domain[256];
    DWORD name_size = 256, domain_size = 256;
    SID_NAME_USE use;
    if (!LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use))
        return GetLastError();
    return copy_wide_name(field, name) ? 0 : GetLastError();
}

// One entry of the table into record; a record whose owner is not found is
// cleared (it names no process) instead of keeping an older snapshot's.
void read_entry(ModuleInfo* mi, const WTS_PROCESS_INFOW& entry, ProcessInfo& record)
{
    ProcessInfo p{};
    p.pi_ps = record.pi_ps;
    if (entry.ProcessId == 0) {
        copy_name(p.pi_procname, "idleprocess");
        copy_name(p.pi_ownername, "SYSTEM");
        record = p;
        return;
    }
    p.pi_pid = static_cast<int32_t>(entry.ProcessId);
    p.pi_session = static_cast<int32_t>(entry.SessionId);
    read_usage(mi, entry.ProcessId, p);
    const DWORD error = owner_name(entry.pUserSid, p.pi_ownername);
    if (error != 0) {
        vector_log_entry(mi, "Error: LookupAccountSid failed on PID %d with error %d.\n", p.pi_pid,
                         static_cast<int>(error));
        p = ProcessInfo{};
        p.pi_ps = record.pi_ps;
    } else if (entry.pProcessName == nullptr || !copy_wide_name(p.pi_procname, entry.pProcessName)) {
        p.pi_procname[0] = '\0';
    }
    record = p;
}

} // namespace

int read_process_table(ModuleInfo* mi, ProcessInfo* list, int capacity, int* count)
{
    HANDLE token = enable_debug_privilege();
    WTS_PROCESS_INFOW* table = nullptr;
    DWORD entries = 0;
    if (!WTSEnumerateProcessesW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &table, &entries)) {
        vector_log_entry(mi, "Error: WTSEnumerateProcesses failed with error %d.\n", static_cast<int>(GetLastError()));
        close_handle(token);
        return 1;
    }
    const int n = entries < static_cast<DWORD>(capacity) ? static_cast<int>(entries) : capacity;
    for (int i = 0; i < n; ++i)
        read_entry(mi, table[i], list[i]);
    WTSFreeMemory(table);
    close_handle(token);
    *count = entries > static_cast<DWORD>(INT32_MAX) ? INT32_MAX : static_cast<int>(entries);
    return 0;
}

namespace {

// The id of this process's parent, 0 when it cannot be found.
DWORD parent_id()
{
    const DWORD self = GetCurrentProcessId();
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE)
        return 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    DWORD parent = 0;
    for (BOOL more = Process32FirstW(snap, &entry); more; more = Process32NextW(snap, &entry)) {
        if (entry.th32ProcessID == self) {
            parent = entry.th32ParentProcessID;
            break;
        }
    }
    CloseHandle(snap);
    return parent;
}

// Whether Windows marks process pid critical (its end stops the system).
// The call exists from Windows 8.1; where it is missing nothing is marked.
bool is_critical(DWORD pid)
{
    using IsProcessCriticalFn = BOOL(WINAPI*)(HANDLE, PBOOL);
    static const auto is_process_critical = reinterpret_cast<IsProcessCriticalFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "IsProcessCritical")));
    if (is_process_critical == nullptr)
        return false;
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (h == nullptr)
        return false;
    BOOL critical = FALSE;
    const bool known = is_process_critical(h, &critical) != 0;
    CloseHandle(h);
    return known && critical != FALSE;
}

} // namespace

const char* protected_process(int pid)
{
    constexpr int kSystemProcess = 4;
    if (pid == 0)
        return "the idle process";
    if (pid == kSystemProcess)
        return "the System process";
    const auto id = static_cast<DWORD>(pid);
    if (id == GetCurrentProcessId())
        return "the agent itself";
    if (id == parent_id())
        return "the agent's parent";
    if (is_critical(id))
        return "a process Windows marks critical";
    return nullptr;
}

int kill_process(int pid)
{
    HANDLE token = enable_debug_privilege();
    HANDLE h = OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE,
                           static_cast<DWORD>(pid));
    int rc = 0;
    if (h == nullptr) {
        rc = static_cast<int>(GetLastError());
    } else {
        if (!TerminateProcess(h, 9))
            rc = static_cast<int>(GetLastError());
        CloseHandle(h);
    }
    close_handle(token);
    return rc;
}

const char* error_text(int code, char* buf, size_t size)
{
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(code), 0, buf, static_cast<DWORD>(size), nullptr);
    while (n > 0 && std::strchr("\r\n. ", buf[n - 1]) != nullptr)
        buf[--n] = '\0';
    if (n == 0)
        std::snprintf(buf, size, "error %d", code);
    return buf;
}

} // namespace qxproc
