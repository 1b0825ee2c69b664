// The Windows system plug-in's drive and service backends; runs under Wine.
// Run with the argument "service FILE", the program is the test service:
// it appends a line to FILE, reports itself running, then stops with exit
// code 1067.  Run with "hang EVENT", it is a service that never reports to
// the manager, until the named event is set (at most 60 s).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <atomic>

#include "counter_source.h"
#include "disk_source.h"
#include "qx_windows.h"
#include "service_control.h"
#include "quorix/quorix_portable.h"
#include "win_check.h"

namespace {

// The names and handle are shared by the service side of the program. start_log is set in
// run_as_service before the dispatcher starts, so service_main can read it. status_handle is set
// in service_main and read by report_state.
const char kServiceName[] = "QxTestService";
std::string start_log;
SERVICE_STATUS_HANDLE status_handle;

// Sends one status to the service manager on the handle registered in service_main. Only the type,
// state and exit code are set; the other fields stay zero.
void report_state(DWORD state, DWORD exitcode)
{
    SERVICE_STATUS st{};
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    st.dwCurrentState = state;
    st.dwWin32ExitCode = exitcode;
    SetServiceStatus(status_handle, &st);
}

// Accepts every control and does nothing with it. The service stops by itself, so no control needs
// an answer.
DWORD WINAPI control_handler(DWORD, DWORD, LPVOID, LPVOID)
{
    return NO_ERROR;
}

void WINAPI service_main(DWORD, LPSTR*)
{
    // The handler must be registered before any status is reported, because SetServiceStatus needs
    // the handle it returns.
    status_handle = RegisterServiceCtrlHandlerExA(kServiceName, control_handler, nullptr);
    // Each start appends one "started" line to the log. line_count on the same file therefore
    // gives the number of times the manager ran the service.
    if (FILE* f = std::fopen(start_log.c_str(), "a")) {
        std::fputs("started\n", f);
        std::fclose(f);
    }
    report_state(SERVICE_RUNNING, 0);
    Sleep(100);
    // Exit code 1067 is the value the crash test expects after "rc=" in the plug-in's restart
    // event.
    report_state(SERVICE_STOPPED, 1067);
}

int run_as_service(const char* log)
{
    start_log = log;
    // The table ends with a null entry. StartServiceCtrlDispatcherA returns only once the service
    // has stopped, and it fails when the program was not started by the service manager, which
    // gives 1.
    SERVICE_TABLE_ENTRYA table[] = {{const_cast<char*>(kServiceName), service_main}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherA(table) ? 0 : 1;
}

// The recording side of the agent: events of chains and single events.
std::vector<std::string> events;

void on_log(ModuleInfo*, const char*) {}

// Each event is recorded as "rc/flags object text", with a missing object written as nothing. An
// event is kept only when eventdata_get returns 0 for it.
void record(const EventData* event)
{
    EventView v;
    if (eventdata_get(event, &v) == 0)
        events.push_back(std::to_string(v.rc) + "/" + std::to_string(v.flags) + " " +
                         (v.object != nullptr ? v.object : "") + " " + std::string(v.text, v.textlen));
}

int on_event(ModuleInfo*, const EventData* event)
{
    record(event);
    return 0;
}

int on_batch(ModuleInfo*, const EventData* const* batch, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        record(batch[i]);
    return 0;
}

ModuleVector vector{nullptr, on_log, on_event, on_batch, nullptr};
ModuleInfo info{nullptr, nullptr, &vector, nullptr};

bool has_event_starting(const std::string& prefix)
{
    for (const std::string& e : events) {
        // rfind with position 0 only matches at the start, so this is a prefix test.
        if (e.rfind(prefix, 0) == 0)
            return true;
    }
    return false;
}

void fixed_drives_have_sizes()
{
    const std::vector<qxwin::DiskRoot> roots = qxwin::Disks::get().fixed_disks();
    for (const char* root : {"C:\\", "Z:\\"}) {
        bool listed = false;
        for (const qxwin::DiskRoot& r : roots)
            listed = listed || r.root == root;
        CHECK_EQ(listed, 1);
        qxwin::DiskSpace space;
        CHECK_EQ(qxwin::Disks::get().space(root, &space), 1);
        // A root passes only when it is listed as fixed, has a nonzero total, has no more free
        // space than total, and reports available equal to free.
        CHECK_EQ(space.total > 0 && space.free <= space.total && space.available == space.free, 1);
    }
    module_data.moduleinfo = &info;
    CHECK_EQ(create_disk_list(), 0);
    CHECK_EQ(disks_check_status(module_data.disklist), 0);
    // The rc depends on how full C: is, so any of 0, 1 or 2 is accepted. Only the start of the
    // message is fixed.
    CHECK_EQ(has_event_starting("0/0 C:\\MOUNT Filesystem C:\\ is at ") ||
                 has_event_starting("1/0 C:\\MOUNT Filesystem C:\\ is at ") ||
                 has_event_starting("2/0 C:\\MOUNT Filesystem C:\\ is at "),
             1);
    CHECK_EQ(free_disk_list(), 0);
}

// PDH values are stubs under Wine: the query calls work, the value is
// only checked to be a percentage.
void a_pdh_query_takes_known_paths_only()
{
    qxwin::CounterSource& pdh = qxwin::Counters::get();
    void* query = nullptr;
    CHECK_EQ(pdh.open_query(&query, 1), 1);
    if (query == nullptr)
        return;
    void* known = nullptr;
    void* unknown = nullptr;
    CHECK_EQ(pdh.add_counter(query, "\\Processor(_Total)\\% Processor Time", 1, &known), 1);
    // A path naming an object that does not exist is refused, and the call returns 0.
    CHECK_EQ(pdh.add_counter(query, "\\No Such Object\\Nothing", 2, &unknown), 0);
    pdh.collect(query);
    Sleep(100);
    // Two collections 100 ms apart give a rate counter such as processor time two samples to
    // compute a value from.
    pdh.collect(query);
    double value = -1;
    if (known != nullptr && pdh.read_double(known, &value))
        CHECK_EQ(value >= 0 && value <= 100, 1);
    pdh.close_query(query);
}

int line_count(const std::string& path)
{
    int n = 0;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        // Counts newline characters only, so a last line without one is not counted.
        for (int c; (c = std::fgetc(f)) != EOF;)
            n += c == '\n';
        std::fclose(f);
    }
    return n;
}

// Polls done for up to 10 s.
template <class Done>
bool wait_until(Done done)
{
    for (int i = 0; i < 200; ++i) {
        if (done())
            return true;
        Sleep(50);
    }
    return false;
}

bool stopped(SC_HANDLE s)
{
    SERVICE_STATUS st{};
    return QueryServiceStatus(s, &st) && st.dwCurrentState == SERVICE_STOPPED;
}

void add_service(const char* name, const char* objectname)
{
    // calloc leaves every field not set here at zero. The names are copied with strdup, so the
    // caller's strings are not kept.
    auto* sd = static_cast<ServiceData*>(std::calloc(1, sizeof(ServiceData)));
    sd->servicename = strdup(name);
    sd->objectname = strdup(objectname);
    sd->curstate = 4;
    sd->restart = 1;
    slist_item_add(&module_data.servicelist, sd);
}

void a_crashing_service_is_restarted()
{
    char exe[MAX_PATH], tmp[MAX_PATH];
    GetModuleFileNameA(nullptr, exe, sizeof exe);
    GetTempPathA(sizeof tmp, tmp);
    const std::string log = std::string(tmp) + "qx_windows_service.log";
    DeleteFileA(log.c_str());
    // The buffer holds two full paths plus the quotes and the word "service".
    char command[2 * MAX_PATH + 32];
    std::snprintf(command, sizeof command, "\"%s\" service \"%s\"", exe, log.c_str());

    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    CHECK_EQ(scm != nullptr, 1);
    if (scm == nullptr)
        return;
    // A service left over from an earlier run is deleted first, so CreateServiceA can make it
    // again under the same name.
    if (SC_HANDLE old = OpenServiceA(scm, kServiceName, DELETE)) {
        DeleteService(old);
        CloseServiceHandle(old);
    }
    SC_HANDLE s = CreateServiceA(scm, kServiceName, kServiceName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, command, nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
    CHECK_EQ(s != nullptr, 1);
    if (s != nullptr) {
        CHECK_EQ(StartServiceA(s, 0, nullptr) != 0, 1);
        CHECK_EQ(wait_until([&] { return line_count(log) == 1; }), 1);
        // The first run wrote its line and stopped with 1067, which is the crashed state the
        // plug-in is meant to find.
        CHECK_EQ(wait_until([&] { return stopped(s); }), 1);

        module_data.moduleinfo = &info;
        module_data.avgintervals = 5;
        // Pass 1 of 5 does not end a period, yet both events are expected below. The restart and
        // unknown-name events therefore do not wait for the period to end.
        module_data.curinterval = 1;
        add_service(kServiceName, "QXTEST");
        add_service("QxNoSuchService", "NOSUCH");
        events.clear();
        CHECK_EQ(services_check_status(module_data.servicelist), 0);
        CHECK_EQ(events.size(), 2u);
        CHECK_EQ(has_event_starting("2/1 QXTEST QxTestService: current state is Stopped (rc=1067). Restarting."), 1);
        CHECK_EQ(has_event_starting("3/1 NOSUCH QxNoSuchService: Unknown service name"), 1);
        // A second line in the log proves that the plug-in started the service again.
        CHECK_EQ(wait_until([&] { return line_count(log) == 2; }), 1); // the plug-in's start request ran it again
        CHECK_EQ(free_service_list(), 0);

        // The restarted process must stop before the service is deleted.
        wait_until([&] { return stopped(s); });
        DeleteService(s);
        CloseServiceHandle(s);
    }
    CloseServiceHandle(scm);
    DeleteFileA(log.c_str());
    for (const std::string& e : events)
        std::printf("event: %s\n", e.c_str());
}

std::wstring utf16(const char* s)
{
    // Length -1 counts the terminating null. For example, "ab" gives n = 3, and the resize to n -
    // 1 = 2 removes the null from the string.
    const int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s, -1, w.data(), n);
    w.resize(static_cast<size_t>(n - 1));
    return w;
}

std::wstring own_command(const char* args)
{
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    // The path is quoted so spaces in it survive. The arguments follow after a space.
    return L"\"" + std::wstring(exe) + L"\" " + utf16(args);
}

SC_HANDLE create_service(SC_HANDLE scm, const std::wstring& name, const std::wstring& command)
{
    if (SC_HANDLE old = OpenServiceW(scm, name.c_str(), DELETE)) {
        DeleteService(old);
        CloseServiceHandle(old);
    }
    return CreateServiceW(scm, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                          SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, command.c_str(), nullptr, nullptr, nullptr,
                          nullptr, nullptr);
}

// A service named with letters outside every ANSI code page of one script,
// written in UTF-8 as passive.conf holds it, is found.
void a_service_with_a_unicode_name_is_found()
{
    const char* name = "qx svc \xC3\xBCn\xC3\xAF \xE6\x97\xA5"; // qx svc ünï 日
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    // The service writes its start line to NUL, so no log file is left behind. The test never
    // starts it anyway.
    SC_HANDLE s = scm != nullptr ? create_service(scm, utf16(name), own_command("service NUL")) : nullptr;
    CHECK_EQ(s != nullptr, 1);
    if (s != nullptr) {
        module_data.moduleinfo = &info;
        module_data.avgintervals = 5;
        module_data.curinterval = 5; // a pass that ends a period: the state is reported
        add_service(name, "UNI");
        events.clear();
        CHECK_EQ(services_check_status(module_data.servicelist), 0);
        CHECK_EQ(events.size(), 1u);
        CHECK_EQ(has_event_starting(std::string("2/1 UNI ") + name + ": "), 1); // never started: stopped
        // No unknown-name event means the UTF-8 name was matched against the service manager's
        // name.
        CHECK_EQ(has_event_starting(std::string("3/1 UNI ") + name + ": Unknown service name"), 0);
        for (const std::string& e : events)
            std::printf("event: %s\n", e.c_str());
        CHECK_EQ(free_service_list(), 0);
        DeleteService(s);
        CloseServiceHandle(s);
    }
    if (scm != nullptr)
        CloseServiceHandle(scm);
}

// The flag is atomic because stop_later writes it on its own thread while start_until reads it
// through requested().
struct TestStop final : qx::StopSignal {
    std::atomic<bool> stop{false};
    bool requested() const override { return stop.load(); }
};

DWORD WINAPI stop_later(void* arg)
{
    // The delay lets start_until already be waiting on the hanging service when the stop arrives.
    Sleep(300);
    static_cast<TestStop*>(arg)->stop.store(true);
    return 0;
}

// A service that hangs at its start: the start request ends on the stop
// signal while the manager still waits for the service.
void a_hanging_start_ends_on_the_stop_signal()
{
    const wchar_t* name = L"QxHangingService";
    const char* release = "QxHangingServiceRelease";
    // The event is manual-reset, so once set it stays set. It must exist before the service
    // starts, since hang returns 1 when OpenEventA finds no event.
    HANDLE released = CreateEventA(nullptr, TRUE, FALSE, release);
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE s = scm != nullptr ? create_service(scm, name, own_command((std::string("hang ") + release).c_str()))
                                 : nullptr;
    CHECK_EQ(s != nullptr, 1);
    if (s != nullptr) {
        uint32_t error = 0;
        std::unique_ptr<qxwin::ServiceManager> manager = qxwin::Services::get().open_manager();
        std::unique_ptr<qxwin::Service> service = manager ? manager->open("QxHangingService", &error) : nullptr;
        CHECK_EQ(service != nullptr, 1);
        if (service != nullptr) {
            TestStop stop;
            HANDLE stopper = CreateThread(nullptr, 0, stop_later, &stop, 0, nullptr);
            // The call returns 1 only after the stop was requested. The state that is still
            // pending shows it did not wait for the manager.
            CHECK_EQ(service->start_until(&stop), 1);
            CHECK_EQ(stop.requested(), 1);
            SERVICE_STATUS st{};
            CHECK_EQ(QueryServiceStatus(s, &st) != 0, 1);
            CHECK_EQ(st.dwCurrentState, SERVICE_START_PENDING); // the manager was still waiting
            // The thread writes to stop, which lives on this stack frame, so it must end before
            // stop goes out of scope.
            WaitForSingleObject(stopper, INFINITE);
            CloseHandle(stopper);
        }
        SetEvent(released); // the hanging process ends
        wait_until([&] { return stopped(s); });
        DeleteService(s);
        CloseServiceHandle(s);
    }
    if (scm != nullptr)
        CloseServiceHandle(scm);
    CloseHandle(released);
}

// Waits at most 60 s for the event, so the process ends even if the test never sets it.
int hang(const char* event)
{
    HANDLE released = OpenEventA(SYNCHRONIZE, FALSE, event);
    if (released == nullptr)
        return 1;
    WaitForSingleObject(released, 60000);
    CloseHandle(released);
    return 0;
}

} // namespace

// The service manager runs this same executable with "service FILE" or "hang EVENT". Any other
// command line runs the tests.
int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "service") == 0)
        return run_as_service(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "hang") == 0)
        return hang(argv[2]);
    // The tests share module_data and events, and each one resets the fields it relies on.
    fixed_drives_have_sizes();
    a_pdh_query_takes_known_paths_only();
    a_crashing_service_is_restarted();
    a_service_with_a_unicode_name_is_found();
    a_hanging_start_ends_on_the_stop_signal();
    return report();
}
