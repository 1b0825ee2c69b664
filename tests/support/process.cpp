/*
 * Starts and drives child processes for tests. Process spawns a program with posix_spawn, sends
 * its stdout down a pipe read line by line against deadlines, and writes its stderr to a file. Its
 * destructor kills and reaps a child that is still running. run_unprivileged and run_child_within
 * fork to run a function in a child. The first drops to a fixed unprivileged user and returns what
 * the child wrote; the second kills the child past a timeout. slurp and wait_for_text read files.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <grp.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

extern char** environ;

namespace qxtest {

Process::Process(const std::vector<std::string>& args, const std::string& stderr_path, const std::string& stdin_path)
{
    // Close-on-exec: the child keeps only its standard output (dup2 clears
    // the flag there), so a process it starts in the background does not
    // hold the pipe open, nor does any later child of the test.
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipefd[0]);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // An empty stdin_path gives /dev/null, so the child sees end of input instead of sharing the
    // test's stdin.
    posix_spawn_file_actions_addopen(&actions, 0, stdin_path.empty() ? "/dev/null" : stdin_path.c_str(), O_RDONLY, 0);
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // posix_spawn does no PATH search, so argv[0] must be a path to the program.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end so reads hit end of file once the child, and anything
    // holding its stdout, exits.
    close(pipefd[1]);
    out_ = pipefd[0];
}

Process::~Process()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        wait();
    }
    if (out_ >= 0)
        close(out_);
}

std::vector<std::string> Process::read_lines(size_t n, int timeout_ms)
{
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Complete lines already buffered are taken first; a trailing partial line stays in
        // pending_ for the next call.
        for (size_t nl; lines.size() < n && (nl = pending_.find('\n')) != std::string::npos; pending_.erase(0, nl + 1))
            lines.push_back(pending_.substr(0, nl));
        if (lines.size() >= n)
            break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{out_, POLLIN, 0};
        // Stops on the deadline, a poll timeout or an error, returning the lines found so far,
        // possibly fewer than n.
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        char chunk[4096];
        ssize_t got = read(out_, chunk, sizeof chunk);
        if (got <= 0)
            break;
        pending_.append(chunk, static_cast<size_t>(got));
    }
    return lines;
}

std::string Process::read_all(int timeout_ms)
{
    std::string all;
    // size_t(-1) means no line limit, so reading runs to end of file or the timeout; the
    // unterminated remainder in pending_ is appended last.
    for (const std::string& line : read_lines(static_cast<size_t>(-1), timeout_ms))
        all += line + "\n";
    return all + pending_;
}

void Process::signal(int sig)
{
    if (pid_ > 0)
        kill(pid_, sig);
}

int Process::wait()
{
    if (pid_ <= 0)
        return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    // With pid_ cleared, a later wait returns -1 and signal and the destructor leave the reaped
    // child alone.
    pid_ = -1;
    // A death by signal maps to 128 plus its number, as a shell reports it: SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool wait_for_text(const std::string& path, const std::string& text, int timeout_ms)
{
    // Rereads the whole file about every 10 ms; reading time is not counted, so the total wait can
    // exceed timeout_ms.
    for (int waited = 0; waited <= timeout_ms; waited += 10) {
        if (slurp(path).find(text) != std::string::npos)
            return true;
        timespec ts{0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    return false;
}

ChildResult run_unprivileged(const std::function<std::string()>& fn)
{
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return {false, ""};
    const pid_t child = fork();
    if (child == 0) {
        close(pipefd[0]);
        // Groups and gid are dropped before uid, since after setuid the process can no longer
        // change them; a root child that cannot drop exits with 3.
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(kUnprivilegedGid) != 0 ||
                               setuid(kUnprivilegedUid) != 0))
            _exit(3);
        const std::string out = fn();
        for (size_t done = 0; done < out.size();) {
            const ssize_t n = write(pipefd[1], out.data() + done, out.size() - done);
            if (n <= 0)
                _exit(4);
            done += static_cast<size_t>(n);
        }
        // _exit keeps the child from running the parent's atexit handlers or flushing stdio
        // buffers copied by fork.
        _exit(0);
    }
    close(pipefd[1]);
    std::string out;
    char buf[4096];
    // The parent closed its write end first, so read returns 0 only after the child's end closes
    // at exit; a failed fork skips the loop.
    for (ssize_t n; child > 0 && (n = read(pipefd[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return {false, ""};
    // Success needs exit code 0, so a failed privilege drop (3) or a failed write (4) gives false.
    return {WIFEXITED(status) && WEXITSTATUS(status) == 0, out};
}

int run_child_within(const std::function<int()>& fn, int timeout_ms)
{
    const pid_t child = fork();
    // The child's exit code is fn's result, cut to 0..255 by _exit.
    if (child == 0)
        _exit(fn());
    if (child < 0)
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    // Checks every 10 ms; past the deadline the child is killed and reaped so no zombie remains,
    // and -1 is returned.
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        usleep(10000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace qxtest
