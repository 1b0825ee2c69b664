// The process table from /proc: one read of stat and one of status per
// process, owners looked up once per user and snapshot.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "procenum.h"

namespace qxproc {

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

struct Units {
    uint64_t ticks_per_second;
    uint64_t page_size;
};

uint32_t seconds_of(unsigned long long ticks, const Units& u)
{
    return saturate_u32(ticks / u.ticks_per_second);
}

// The fields of /proc/PID/stat after the command name: false when the line
// is not complete.
bool parse_stat(char* text, ProcessInfo& p, const Units& u)
{
    char* open = std::strchr(text, '(');
    char* close = std::strrchr(text, ')'); // the name itself may hold ')'
    if (open == nullptr || close == nullptr || close < open)
        return false;
    copy_name(p.pi_procname, std::string_view(open + 1, static_cast<size_t>(close - open - 1)));
    char state = 0;
    int ppid = 0, pgrp = 0, session = 0, tty = 0, tpgid = 0;
    unsigned flags = 0;
    unsigned long minflt = 0, cminflt = 0, majflt = 0, cmajflt = 0, utime = 0, stime = 0;
    long cutime = 0, cstime = 0, priority = 0, nice = 0, threads = 0, itreal = 0;
    unsigned long long start = 0, vsize = 0;
    long rss = 0;
    const int got = std::sscanf(close + 1, " %c %d %d %d %d %d %u %lu %lu %lu %lu %lu %lu %ld %ld %ld %ld %ld %ld %llu %llu %ld",
                                &state, &ppid, &pgrp, &session, &tty, &tpgid, &flags, &minflt, &cminflt, &majflt,
                                &cmajflt, &utime, &stime, &cutime, &cstime, &priority, &nice, &threads, &itreal,
                                &start, &vsize, &rss);
    if (got != 22)
        return false;
    p.pi_state = state;
    p.pi_ppid = ppid;
    p.pi_pgrp = pgrp;
    p.pi_session = session;
    p.pi_tty_nr = tty;
    p.pi_tpgid = tpgid;
    p.pi_flags = flags;
    p.pi_minflt = static_cast<uint32_t>(minflt);
    p.pi_cminflt = static_cast<uint32_t>(cminflt);
    p.pi_majflt = static_cast<uint32_t>(majflt);
    p.pi_cmajflt = static_cast<uint32_t>(cmajflt);
    p.pi_utime = seconds_of(utime, u);
    p.pi_stime = seconds_of(stime, u);
    p.pi_cutime = seconds_of(static_cast<unsigned long long>(cutime < 0 ? 0 : cutime), u);
    p.pi_cstime = seconds_of(static_cast<unsigned long long>(cstime < 0 ? 0 : cstime), u);
    p.pi_priority = static_cast<uint32_t>(priority);
    p.pi_nice = static_cast<uint32_t>(nice);
    p.pi_dummy1 = static_cast<uint32_t>(threads);
    p.pi_itrealvalue = static_cast<uint32_t>(itreal);
    p.pi_starttime = seconds_of(start, u);
    const uint64_t pages = rss < 0 ? 0 : static_cast<uint64_t>(rss);
    p.pi_vsize = saturate_u32(pages * u.page_size);
    p.pi_rss = saturate_u32(pages);
    return true;
}

// The real user id of /proc/PID/status, -1 when it has none.
long real_uid(const char* status)
{
    const char* line = std::strstr(status, "\nUid:");
    return line != nullptr ? std::strtol(line + 5, nullptr, 10) : -1;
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
    std::snprintf(path, sizeof path, "%s/status", pid);
    if (read_small_file(procfd, path, text, sizeof text) < 0)
        return false;
    const long uid = real_uid(text);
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
    const Units units{static_cast<uint64_t>(sysconf(_SC_CLK_TCK)), static_cast<uint64_t>(sysconf(_SC_PAGESIZE))};
    OwnerCache owners;
    const int procfd = dirfd(proc);
    int n = 0;
    while (n < capacity) {
        const dirent* de = readdir(proc);
        if (de == nullptr)
            break;
        if (is_pid_name(de->d_name) && read_process(procfd, de->d_name, list[n], owners, units))
            ++n;
    }
    closedir(proc);
    *count = n;
    return 0;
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
