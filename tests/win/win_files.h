// Files for the tests that run programs under Wine: where the test program
// is, writing and reading whole files (read with every sharing mode, as a
// running program holds them), and polling a file for a text.
#ifndef QX_WIN_FILES_H
#define QX_WIN_FILES_H

#include <windows.h>

#include <cstdio>
#include <string>

inline std::string program_dir()
{
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    const std::string p(path, n);
    return p.substr(0, p.find_last_of("\\/"));
}

inline void write_file(const std::string& path, const std::string& content)
{
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }
}

inline std::string read_file(const std::string& path)
{
    std::string out;
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return out;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0)
        out.append(buf, n);
    CloseHandle(h);
    return out;
}

// Starts command with standard output and error into the file out; false
// when it could not start.
inline bool start_into(std::string command, const std::string& out, PROCESS_INFORMATION& pi)
{
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE h = CreateFileA(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = h;
    si.hStdError = h;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    pi = PROCESS_INFORMATION{};
    const bool started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi) != 0;
    CloseHandle(h);
    return started;
}

// Runs command with its output into the file out; its exit code (255 when
// it could not start).
inline DWORD run_into(const std::string& command, const std::string& out)
{
    PROCESS_INFORMATION pi;
    DWORD code = 255;
    if (start_into(command, out, pi)) {
        WaitForSingleObject(pi.hProcess, INFINITE);
        GetExitCodeProcess(pi.hProcess, &code);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    return code;
}

// Polls path for text, for up to 30 s.
inline bool wait_for(const std::string& path, const std::string& text)
{
    for (int i = 0; i < 600; ++i) {
        if (read_file(path).find(text) != std::string::npos)
            return true;
        Sleep(50);
    }
    return false;
}

#endif
