// quorixd.exe run as a process under Wine: its LOGFILE renamed while it
// runs (as a rotation tool does) and a new file written at the path, a
// passive.conf written in the ANSI code page still read as meant, with one
// log line, and a QUORIX_HOME whose name holds letters of several scripts
// with a passive.conf saved as UTF-16.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "win_check.h"
#include "win_files.h"

namespace {

// The byte 0xFC of the ANSI code page as the system reads it ("ü" in the
// western code pages).
std::wstring ansi_letter()
{
    wchar_t w[2] = {};
    MultiByteToWideChar(CP_ACP, 0, "\xFC", 1, w, 1);
    return w;
}

// The agent finds passive.conf under a QUORIX_HOME named in letters of no
// single code page (the environment and the paths are UTF-8 inside).
void a_home_in_any_script_is_found(const std::string& scratch)
{
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    const std::wstring home = std::wstring(tmp) + L"qx_home_\x00FC\x65E5\x0442";
    CreateDirectoryW(home.c_str(), nullptr);
    CreateDirectoryW((home + L"\\etc").c_str(), nullptr);
    // Saved as UTF-16 ("Unicode" in Windows' editors): read as the same text.
    if (FILE* f = _wfopen((home + L"\\etc\\passive.conf").c_str(), L"wb")) {
        const wchar_t text[] = L"\xFEFFWatchDir 'C:\\windows' objectname=W,checkinterval=1\r\n";
        std::fwrite(text, sizeof(wchar_t), wcslen(text), f);
        std::fclose(f);
    }
    wchar_t saved[MAX_PATH] = L"";
    GetEnvironmentVariableW(L"QUORIX_HOME", saved, MAX_PATH);
    SetEnvironmentVariableW(L"QUORIX_HOME", home.c_str());
    const std::string out = scratch + "\\call.txt";
    std::string command = "\"";
    command += program_dir();
    command += "\\quorixd.exe\" call qx_dir curinterval";
    CHECK_EQ(run_into(command, out), 0);
    const std::string printed = read_file(out);
    CHECK_EQ(printed.find("Watching dir='C:\\windows'") != std::string::npos, 1);
    if (printed.find("Watching dir=") == std::string::npos)
        std::printf("call printed:\n%s\n", printed.c_str());
    SetEnvironmentVariableW(L"QUORIX_HOME", saved);
    DeleteFileA(out.c_str());
    DeleteFileW((home + L"\\etc\\passive.conf").c_str());
    RemoveDirectoryW((home + L"\\etc").c_str());
    RemoveDirectoryW(home.c_str());
}

} // namespace

int main()
{
    char tmp[MAX_PATH];
    GetTempPathA(sizeof tmp, tmp);
    const std::string home = std::string(tmp) + "qx_quorixd_logfile_win_test";
    CreateDirectoryA(home.c_str(), nullptr);
    CreateDirectoryA((home + "\\etc").c_str(), nullptr);
    const std::string logfile = home + "\\agent.log", rotated = home + "\\agent.log.1";
    DeleteFileA(logfile.c_str());
    DeleteFileA(rotated.c_str());

    // A watched file whose name holds the ANSI letter, named in passive.conf
    // by its ANSI byte: the file is not UTF-8.
    const std::wstring watched = L"\\\\?\\" + std::wstring(home.begin(), home.end()) + L"\\w" + ansi_letter() + L".log";
    HANDLE h = CreateFileW(watched.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(h, "12345", 5, &written, nullptr);
    CloseHandle(h);
    const std::string watched_ansi = home + "\\w\xFC.log";
    write_file(home + "\\etc\\passive.conf",
               "WatchLog '" + watched_ansi + "' objectname=ANSI,checkinterval=1,critsize=5\r\n");
    write_file(home + "\\etc\\quorixd.conf", "LOGFILE " + logfile + "\r\nMODULE qx_log\r\n");

    SetEnvironmentVariableA("QUORIX_HOME", home.c_str());
    SetEnvironmentVariableA("QUORIX_TIME_SCALE", "1000");
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const std::string events = home + "\\events.txt";
    HANDLE out = CreateFileA(events.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    si.hStdOutput = out;
    si.hStdError = out;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    std::string command = "\"";
    command += program_dir();
    command += "\\quorixd.exe\"";
    PROCESS_INFORMATION pi{};
    CHECK_EQ(CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi) != 0, 1);
    CloseHandle(out);

    // "Checking log" is logged at every pass: the log file keeps growing.
    CHECK_EQ(wait_for(logfile, "[log] Checking log"), 1);
    CHECK_EQ(MoveFileExA(logfile.c_str(), rotated.c_str(), 0) != 0, 1); // no sharing violation
    CHECK_EQ(wait_for(logfile, "[log] Checking log"), 1);                 // a new file at the path
    CHECK_EQ(wait_for(events, "\"object\":\"ANSI\""), 1);

    TerminateProcess(pi.hProcess, 0);
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);

    const std::string old_log = read_file(rotated), new_log = read_file(logfile), printed = read_file(events);
    CHECK_EQ(old_log.find("[log] Checking log") != std::string::npos, 1);
    CHECK_EQ(old_log.find("not UTF-8, read in the ANSI code page") != std::string::npos, 1);
    CHECK_EQ(new_log.find("not UTF-8") == std::string::npos, 1); // once, not once per reading
    // The watched file was found by its ANSI name: size reached, not missing.
    CHECK_EQ(printed.find("\"state\":2,\"flags\":1,\"object\":\"ANSI\"") != std::string::npos, 1);
    CHECK_EQ(printed.find("No such file") == std::string::npos, 1);
    if (failures != 0)
        std::printf("old log:\n%s\nnew log:\n%s\nevents:\n%s\n", old_log.c_str(), new_log.c_str(), printed.c_str());

    a_home_in_any_script_is_found(home);

    for (const std::string& f : {logfile, rotated, events, home + "\\etc\\passive.conf", home + "\\etc\\quorixd.conf"})
        DeleteFileA(f.c_str());
    DeleteFileW(watched.c_str());
    RemoveDirectoryA((home + "\\etc").c_str());
    RemoveDirectoryA(home.c_str());
    return report();
}
