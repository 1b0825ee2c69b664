// The process table from /proc: one read of stat and one of status per
// process, owners looked up once per user and snapshot.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "procenum.h"
#include "procenum_linux.h"

namespace qxproc {

namespace {

// The next blank-separated decimal field at *p (optionally signed), moving
// past it; false at the end of the text.
bool next_field(const char*& p, long long& value)
{
    while (*p == ' ')
        ++p;
    const bool negative = *p == '-';
    if (negative)
        ++p;
    if (*p < '0' || *p > '9')
        return false;
    constexpr long long kLargest = 100000000000000000LL; // saturates far beyond any figure of the kernel
    long long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        v = v < kLargest ? v * 10 + (*p - '0') : kLargest;
    value = negative ? -v : v;
    return true;
}

// Fields of /proc/PID/stat after the state, from ppid to rss, by position.
enum StatField {
    kPpid, kPgrp, kSession, kTtyNr, kTpgid, kFlags, kMinflt, kCminflt, kMajflt, kCmajflt, kUtime, kStime, kCutime,
    kCstime, kPriority, kNice, kThreads, kItrealvalue, kStarttime, kVsize, kRss, kStatFields
};

constexpr uint32_t kKernelThread = 0x00200000; // PF_KTHREAD in the flags field

uint32_t low32(long long v)
{
    return static_cast<uint32_t>(v);
}

} // namespace

bool parse_stat(const char* text, ProcessInfo& p, const Units& u)
{
    const char* open = std::strchr(text, '(');
    const char* close = std::strrchr(text, ')'); // the name itself may hold ')'
    if (open == nullptr || close == nullptr || close < open || close[1] != ' ' || close[2] == '\0')
        return false;
    copy_name(p.pi_procname, std::string_view(open + 1, static_cast<size_t>(close - open - 1)));
    p.pi_state = close[2];
    const char* cursor = close + 3;
    long long f[kStatFields];
    for (long long& field : f) {
        if (!next_field(cursor, field))
            return false;
    }
    const auto seconds = [&u](long long ticks) { return saturate_u32(ticks < 0 ? 0 : ticks / u.ticks_per_second); };
    p.pi_ppid = static_cast<int32_t>(f[kPpid]);
    p.pi_pgrp = static_cast<int32_t>(f[kPgrp]);
    p.pi_session = static_cast<int32_t>(f[kSession]);
    p.pi_tty_nr = static_cast<int32_t>(f[kTtyNr]);
    p.pi_tpgid = static_cast<int32_t>(f[kTpgid]);
    p.pi_flags = low32(f[kFlags]);
    p.pi_minflt = low32(f[kMinflt]);
    p.pi_cminflt = low32(f[kCminflt]);
    p.pi_majflt = low32(f[kMajflt]);
    p.pi_cmajflt = low32(f[kCmajflt]);
    p.pi_utime = seconds(f[kUtime]);
    p.pi_stime = seconds(f[kStime]);
    p.pi_cutime = seconds(f[kCutime]);
    p.pi_cstime = seconds(f[kCstime]);
    p.pi_priority = low32(f[kPriority]);
    p.pi_nice = low32(f[kNice]);
    p.pi_dummy1 = low32(f[kThreads]);
    p.pi_itrealvalue = low32(f[kItrealvalue]);
    p.pi_starttime = seconds(f[kStarttime]);
    const uint64_t pages = f[kRss] < 0 ? 0 : static_cast<uint64_t>(f[kRss]);
    p.pi_rss = saturate_u32(pages);
    p.pi_vsize = saturate_u32(static_cast<uint64_t>(p.pi_rss) * u.page_size); // pages below 2^32: no overflow
    return true;
}

long real_uid(const char* status)
{
    const char* line = std::strstr(status, "\nUid:");
    return line != nullptr ? std::strtol(line + 5, nullptr, 10) : -1;
}

namespace {

// Reads the whole (small) file name under the directory dirfd into buf as a
// NUL-terminated text; its length, or -1 when it cannot be read (the process
// ended).
ssize_t read_small_file(int dirfd, const char* name, char* buf, size_t size)
{
    const int fd = openat(dirfd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const ssize_t n = read(fd, buf, size - 1);
    close(fd);
    if (n <= 0)
        return -1;
    buf[n] = '\0';
    return n;
}

// Account names by user id, for one snapshot: a handful of users own all
// processes, and the account database is read once for each.
class OwnerCache {
public:
    void name_of(long uid, char (&field)[32])
    {
        for (int i = 0; i < used_; ++i) {
            if (entries_[i].uid == uid) {
                std::memcpy(field, entries_[i].name, sizeof field);
                return;
            }
        }
        Entry e{uid, {}};
        look_up(uid, e.name);
        std::memcpy(field, e.name, sizeof field);
        if (used_ < kEntries)
            entries_[used_++] = e;
    }

private:
    struct Entry {
        long uid;
        char name[32];
    };
    // The account's name, or the number itself for an id without account.
    static void look_up(long uid, char (&name)[32])
    {
        passwd pw;
        passwd* found = nullptr;
        char buf[4096];
        if (uid >= 0 && getpwuid_r(static_cast<uid_t>(uid), &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
            copy_name(name, pw.pw_name);
            return;
        }
        std::snprintf(name, sizeof name, "%ld", uid);
    }
    static constexpr int kEntries = 64;
    Entry entries_[kEntries];
    int used_ = 0;
};

bool is_pid_name(const char* name)
{
    return name[0] >= '1' && name[0] <= '9' && name[std::strspn(name, "0123456789")] == '\0';
}

// The last component of path.
std::string_view base_name(std::string_view path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The file name of the process's executable, in buf; empty when it cannot
// be read (a kernel thread, or another user's process without the right to
// look).
std::string_view executable_name(int procfd, const char* pid, char (&buf)[4096])
{
    char path[sizeof(dirent::d_name) + 8];
    std::snprintf(path, sizeof path, "%s/exe", pid);
    const ssize_t n = readlinkat(procfd, path, buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf)
        return {};
    std::string_view name = base_name(std::string_view(buf, static_cast<size_t>(n)));
    constexpr std::string_view kDeleted = " (deleted)"; // an executable replaced on disk
    if (name.size() > kDeleted.size() && name.substr(name.size() - kDeleted.size()) == kDeleted)
        name.remove_suffix(kDeleted.size());
    return name;
}

// The file name of the process's first argument, in buf; empty when it has
// none.
std::string_view first_argument_name(int procfd, const char* pid, char (&buf)[4096])
{
    char path[sizeof(dirent::d_name) + 8];
    std::snprintf(path, sizeof path, "%s/cmdline", pid);
    if (read_small_file(procfd, path, buf, sizeof buf) < 0)
        return {};
    return base_name(buf); // the first argument ends at its NUL
}

// Whether name is a longer form of comm, the kernel's cut of it.
bool lengthens(std::string_view name, std::string_view comm)
{
    return name.size() > comm.size() && name.substr(0, comm.size()) == comm;
}

// The kernel keeps 15 bytes of a process's name: where comm holds that
// many, the name is taken from the executable, or else from the first
// argument (a script run through its interpreter), whichever begins with
// comm, up to the record's 31 bytes.
void lengthen_name(int procfd, const char* pid, ProcessInfo& p)
{
    constexpr size_t kCommBytes = 15;
    const std::string_view comm(p.pi_procname);
    if (comm.size() != kCommBytes)
        return;
    char buf[4096];
    std::string_view name = executable_name(procfd, pid, buf);
    if (!lengthens(name, comm))
        name = first_argument_name(procfd, pid, buf);
    if (lengthens(name, comm))
        copy_name(p.pi_procname, name);
}

// One process's record: false when it ended while it was read.
bool read_process(int procfd, const char* pid, ProcessInfo& p, OwnerCache& owners, const Units& u)
{
    char path[sizeof(dirent::d_name) + 8];
    char text[2048];
    std::snprintf(path, sizeof path, "%s/stat", pid);
    if (read_small_file(procfd, path, text, sizeof text) < 0)
        return false;
    const ProcessStat kept = p.pi_ps; // the poll thread's, never the table's
    p = ProcessInfo{};
    p.pi_ps = kept;
    p.pi_pid = static_cast<int32_t>(std::strtol(pid, nullptr, 10));
    if (!parse_stat(text, p, u))
        return false;
    long uid = 0; // kernel threads belong to root
    if ((p.pi_flags & kKernelThread) == 0) {
        lengthen_name(procfd, pid, p);
        std::snprintf(path, sizeof path, "%s/status", pid);
        if (read_small_file(procfd, path, text, sizeof text) < 0)
            return false;
        uid = real_uid(text);
    }
    p.pi_uid = static_cast<int32_t>(uid);
    owners.name_of(uid, p.pi_ownername);
    return true;
}

} // namespace

int read_process_table(ModuleInfo* mi, ProcessInfo* list, int capacity, int* count)
{
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        const int error = errno;
        vector_log_entry(mi, "Error: reading /proc failed with error %d(%s).\n", error, std::strerror(error));
        return 1;
    }
    const long ticks = sysconf(_SC_CLK_TCK), page = sysconf(_SC_PAGESIZE);
    const Units units{static_cast<uint64_t>(ticks > 0 ? ticks : 100), static_cast<uint64_t>(page > 0 ? page : 4096)};
    OwnerCache owners;
    const int procfd = dirfd(proc);
    int n = 0;
    int beyond = 0; // processes that did not fit
    for (;;) {
        errno = 0;
        const dirent* de = readdir(proc);
        if (de == nullptr)
            break;
        if (!is_pid_name(de->d_name))
            continue;
        if (n >= capacity)
            ++beyond;
        else if (read_process(procfd, de->d_name, list[n], owners, units))
            ++n;
    }
    // A listing that failed midway would leave processes out.
    const int error = errno;
    closedir(proc);
    if (error != 0) {
        vector_log_entry(mi, "Error: reading /proc failed with error %d(%s).\n", error, std::strerror(error));
        return 1;
    }
    *count = n + beyond;
    return 0;
}

const char* protected_process(int pid)
{
    if (pid == getpid())
        return "the agent itself";
    if (pid == getppid())
        return "the agent's parent";
    return nullptr;
}

int kill_process(int pid)
{
    return kill(static_cast<pid_t>(pid), SIGKILL) == 0 ? 0 : errno;
}

const char* error_text(int code, char* buf, size_t size)
{
    std::snprintf(buf, size, "%s", std::strerror(code));
    return buf;
}

} // namespace qxproc
