// The process plug-in DLL on the Windows process table; runs under Wine.
// A child keeping 40 MiB resident after 1.5 s of CPU time is found by name,
// listed by "processlist", and terminated (exit code 9) by a rule with a low
// critmemuse and terminate=1, through the recording host.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qx_process.h"
#include "quorix/quorix.h"
#include "recording_host.h"
#include "win_check.h"

namespace {

struct Child {
    PROCESS_INFORMATION pi{};
    bool started = false;
};

// Starts a child program next to this test and waits for its "ready".
Child start_child(std::wstring command)
{
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    CreatePipe(&read_end, &write_end, &sa, 0);
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = write_end;
    si.hStdError = write_end;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    Child c;
    c.started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &c.pi) != 0;
    CloseHandle(write_end);
    char buf[16] = {};
    DWORD got = 0;
    if (c.started)
        ReadFile(read_end, buf, 5, &got, nullptr);
    CloseHandle(read_end);
    CHECK_EQ(c.started && std::string(buf, got) == "ready", 1);
    return c;
}

template <class F>
F* entry(HMODULE lib, const char* name)
{
    auto* f = reinterpret_cast<F*>(reinterpret_cast<void*>(GetProcAddress(lib, name)));
    CHECK_EQ(f != nullptr, 1);
    return f;
}

// Whole seconds of a FILETIME count of 100 ns.
unsigned seconds_of(const FILETIME& ft)
{
    return static_cast<unsigned>(((uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime) / 10000000);
}

void finds_the_child(HMODULE lib, const PROCESS_INFORMATION& child)
{
    // The child's times as the platform reports them (the child is idle now,
    // so they stay put).  Wine reports zero for other processes; Windows
    // reports the 1.5 seconds.
    FILETIME created, exited, kernel, user;
    GetProcessTimes(child.hProcess, &created, &exited, &kernel, &user);
    const int pid = static_cast<int>(child.dwProcessId);
    auto enumerate = entry<int(void**, ProcessInfo*, int*)>(lib, "enumerate_processes");
    auto find = entry<ProcessInfo*(ProcessInfo*, int, int)>(lib, "procinfolist_find_pid");
    auto* list = static_cast<ProcessInfo*>(std::calloc(2048, sizeof(ProcessInfo)));
    int size = 2048;
    CHECK_EQ(enumerate(nullptr, list, &size), 0);
    const ProcessInfo* p = find(list, size, pid);
    CHECK_EQ(p != nullptr, 1);
    if (p != nullptr) {
        std::printf("child: %s owner=%s vsize=%u utime=%u stime=%u\n", p->pi_procname, p->pi_ownername,
                    p->pi_vsize, p->pi_utime, p->pi_stime);
        CHECK_EQ(std::string(p->pi_procname) == "qx_proc_child.exe", 1);
        CHECK_EQ(p->pi_ownername[0] != '\0', 1);
        CHECK_EQ(p->pi_vsize >= (40u << 20), 1);
        CHECK_EQ(p->pi_utime, seconds_of(user));
        CHECK_EQ(p->pi_stime, seconds_of(kernel));
    }
    std::free(list);
}

// A child whose image name is not in any ANSI code page is listed under its
// UTF-8 name; terminate_process ends it with exit code 9.
void names_in_any_script(HMODULE lib)
{
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring dir(self, n);
    dir.resize(dir.find_last_of(L"\\/") + 1);
    const std::wstring copy = dir + L"qx_\u00e9\u5b50.exe";
    CHECK_EQ(CopyFileW((dir + L"qx_proc_child.exe").c_str(), copy.c_str(), FALSE) != 0, 1);
    Child c = start_child(L"\"" + copy + L"\" 1 0");
    if (!c.started)
        return;
    auto enumerate = entry<int(void**, ProcessInfo*, int*)>(lib, "enumerate_processes");
    auto find = entry<ProcessInfo*(ProcessInfo*, int, int)>(lib, "procinfolist_find_pid");
    auto* list = static_cast<ProcessInfo*>(std::calloc(2048, sizeof(ProcessInfo)));
    int size = 2048;
    CHECK_EQ(enumerate(nullptr, list, &size), 0);
    const ProcessInfo* p = find(list, size, static_cast<int>(c.pi.dwProcessId));
    CHECK_EQ(p != nullptr && std::string(p->pi_procname) == "qx_\xc3\xa9\xe5\xad\x90.exe", 1);
    std::free(list);
    CHECK_EQ(entry<int(int)>(lib, "terminate_process")(static_cast<int>(c.pi.dwProcessId)), 0);
    CHECK_EQ(WaitForSingleObject(c.pi.hProcess, 30000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(c.pi.hProcess, &code);
    CHECK_EQ(code, 9);
    CloseHandle(c.pi.hProcess);
    CloseHandle(c.pi.hThread);
    DeleteFileW(copy.c_str());
}

// The agent itself, the idle process and the System process are never
// terminated, whatever asks.
void protected_processes_are_never_terminated(HMODULE lib)
{
    auto terminate = entry<int(int)>(lib, "terminate_process");
    CHECK_EQ(terminate(static_cast<int>(GetCurrentProcessId())), 22);
    CHECK_EQ(terminate(0), 22);
    CHECK_EQ(terminate(4), 22);
}

std::string call(HMODULE lib, const char* method)
{
    auto execute = entry<int(char*, QuorixHeader*, char**, uint32_t*)>(lib, "quorix_module_execute_method");
    QuorixHeader h{};
    std::string name = method;
    char* reply = nullptr;
    uint32_t len = 0;
    const int rc = execute(name.data(), &h, &reply, &len);
    std::string text = rc == 0 ? std::string(reply, len) : "rc=" + std::to_string(rc);
    std::free(reply);
    return text;
}

// A QUORIX_HOME with one rule for the child.
void write_configuration()
{
    char tmp[MAX_PATH];
    GetTempPathA(sizeof tmp, tmp);
    const std::string home = std::string(tmp) + "qx_process_win_test";
    CreateDirectoryA(home.c_str(), nullptr);
    CreateDirectoryA((home + "\\etc").c_str(), nullptr);
    FILE* f = std::fopen((home + "\\etc\\passive.conf").c_str(), "w");
    std::fputs("WatchProcess 'qx_proc_child' objectname=CHILD,critmemuse=1000000,terminate=1\n", f);
    std::fclose(f);
    _putenv_s("QUORIX_HOME", home.c_str());
}

} // namespace

int main()
{
    _putenv_s("QUORIX_TIME_SCALE", "1000"); // a first cycle after 2 s
    write_configuration();
    Child child = start_child(L"qx_proc_child.exe 40 1500");
    HMODULE lib = LoadLibraryA("qx_process.dll");
    CHECK_EQ(lib != nullptr, 1);
    if (lib == nullptr || !child.started)
        return report();
    finds_the_child(lib, child.pi);
    names_in_any_script(lib);
    protected_processes_are_never_terminated(lib);

    qxtest::RecordingHost host;
    CHECK_EQ(entry<int(ModuleInfo*)>(lib, "quorix_module_init")(host.info()), 0);
    char line[64];
    std::snprintf(line, sizeof line, "%5d %-32s ", static_cast<int>(child.pi.dwProcessId), "qx_proc_child.exe");
    CHECK_EQ(call(lib, "processlist").find(line) != std::string::npos, 1);

    CHECK_EQ(host.wait_for_events(1, 60000), 1);
    CHECK_EQ(WaitForSingleObject(child.pi.hProcess, 30000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(child.pi.hProcess, &code);
    CHECK_EQ(code, 9);
    const std::vector<qxtest::RecordedEvent> events = host.events();
    if (!events.empty()) {
        std::printf("event: %u %s", events[0].state, events[0].text.c_str());
        CHECK_EQ(events[0].state, 2);
        CHECK_EQ(events[0].text.find("Memory use is ") != std::string::npos, 1);
        CHECK_EQ(events[0].text.find("  Has been terminated.\n") != std::string::npos, 1);
    }
    CHECK_EQ(entry<int(ModuleInfo*)>(lib, "quorix_module_close")(host.info()), 0);
    TerminateProcess(child.pi.hProcess, 1); // in case the plug-in did not
    CloseHandle(child.pi.hProcess);
    CloseHandle(child.pi.hThread);
    return report();
}
