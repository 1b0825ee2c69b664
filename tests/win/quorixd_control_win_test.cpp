// quorixd.exe under Wine answering on its named pipe: a call reaches the
// running module (its cycle count, not a fresh copy's 0), and the status and
// a reload come back through the pipe.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "win_check.h"
#include "win_files.h"

namespace {

// Runs quorixd.exe with args, its output into the file out: its exit code.
// The command line of quorixd.exe beside the test with args.
std::string quorixd_command(const std::string& args)
{
    std::string command = "\"";
    command += program_dir();
    command += "\\quorixd.exe\" ";
    command += args;
    return command;
}

DWORD quorixd(const std::string& args, const std::string& out)
{
    return run_into(quorixd_command(args), out);
}

} // namespace

int main()
{
    char tmp[MAX_PATH];
    GetTempPathA(sizeof tmp, tmp);
    const std::string home = std::string(tmp) + "qx_quorixd_control_win_test";
    CreateDirectoryA(home.c_str(), nullptr);
    CreateDirectoryA((home + "\\etc").c_str(), nullptr);
    write_file(home + "\\etc\\passive.conf", "WatchDir 'C:\\windows' objectname=W,checkinterval=1\r\n");
    write_file(home + "\\etc\\quorixd.conf", "MODULE qx_dir\r\n");
    SetEnvironmentVariableA("QUORIX_HOME", home.c_str());
    SetEnvironmentVariableA("QUORIX_TIME_SCALE", "1000");

    const std::string agent_out = home + "\\agent.txt", out = home + "\\out.txt";
    PROCESS_INFORMATION pi;
    CHECK_EQ(start_into(quorixd_command(""), agent_out, pi), 1);
    CHECK_EQ(wait_for(agent_out, "control endpoint at \\\\.\\pipe\\quorixd-"), 1);

    // The running poll thread counts its cycles; a copy would answer 0.
    long cycles = 0;
    for (int i = 0; i < 200 && cycles < 3; ++i) {
        CHECK_EQ(quorixd("call qx_dir curinterval", out), 0);
        cycles = std::strtol(read_file(out).c_str(), nullptr, 10);
        Sleep(50);
    }
    CHECK_EQ(cycles >= 3, 1);
    CHECK_EQ(read_file(out).find("no agent answers") == std::string::npos, 1);

    CHECK_EQ(quorixd("status", out), 0);
    const std::string status = read_file(out);
    CHECK_EQ(status.find("{\"name\":\"qx_dir\",\"state\":\"running\"") != std::string::npos, 1);

    write_file(home + "\\etc\\passive.conf", "WatchDir 'C:\\windows' objectname=W,checkinterval=2\r\n");
    CHECK_EQ(quorixd("reload", out), 0);
    const std::string reload = read_file(out);
    CHECK_EQ(reload.find("reload: 1 of 1 modules running; started: none; stopped: none; restarted: qx_dir") !=
                 std::string::npos,
             1);

    TerminateProcess(pi.hProcess, 0);
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    if (failures != 0)
        std::printf("agent:\n%s\nstatus: %s\nreload: %s\n", read_file(agent_out).c_str(), status.c_str(),
                    reload.c_str());
    for (const std::string& f : {agent_out, out, home + "\\etc\\passive.conf", home + "\\etc\\quorixd.conf"})
        DeleteFileA(f.c_str());
    RemoveDirectoryA((home + "\\etc").c_str());
    RemoveDirectoryA(home.c_str());
    return report();
}
