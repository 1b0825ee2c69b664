// Child processes for end-to-end tests.
#ifndef QX_TEST_PROCESS_H
#define QX_TEST_PROCESS_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace qxtest {

class Process {
public:
    // Starts args[0] (a path) with its standard input from stdin_path
    // ("" for none), output into a pipe and errors into stderr_path.
    Process(const std::vector<std::string>& args, const std::string& stderr_path, const std::string& stdin_path = "");
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Reads until n lines arrived or timeout_ms passed.
    std::vector<std::string> read_lines(size_t n, int timeout_ms);
    // Everything up to the end of its output (bounded by timeout_ms).
    std::string read_all(int timeout_ms);
    void signal(int sig);
    pid_t pid() const { return pid_; }
    // Its exit code (128 + signal when killed).
    int wait();

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
};

std::string slurp(const std::string& path);

// The user the unprivileged runs use.
constexpr uid_t kUnprivilegedUid = 65534;
constexpr gid_t kUnprivilegedGid = 65534;

struct ChildResult {
    bool ran;           // false: privileges could not be dropped
    std::string output; // what fn returned
};

// Runs fn in a child process; when the test runs as root, as the
// unprivileged user, so that permission checks bind.  The child must not
// need threads that existed before the fork.
ChildResult run_unprivileged(const std::function<std::string()>& fn);

// Forks fn into a child and waits at most timeout_ms for it to end: its
// exit code, or -1 when it did not end in time (it is then killed).
int run_child_within(const std::function<int()>& fn, int timeout_ms);
// Polls path until it contains text (bounded by timeout_ms).
bool wait_for_text(const std::string& path, const std::string& text, int timeout_ms);

} // namespace qxtest

#endif
