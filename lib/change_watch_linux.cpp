// Change notifications through inotify: one watch per folder, read by a
// thread that sets the wake event.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>

#include "change_watch.h"
#include "quorix/quorix_portable.h"
#include "time_source.h"

namespace qx {

namespace {

// After a wake, the watch rests this long: a burst of writes is one pass.
constexpr int kRestMs = 100;

// Appends show as IN_MODIFY, and rotation as a create, move or delete in the folder; the event
// details are never read, only that an event came.
constexpr uint32_t kChanges = IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE;

// The folder part of path: "/var/log/app.log" gives "/var/log", "/app.log" gives "/", and
// "app.log" gives ".".
std::string folder_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// File systems whose changes made on other machines inotify never sees.
bool is_network_fs(const std::string& dir)
{
    struct statfs fs;
    // When statfs fails the folder counts as local, so inotify_add_watch reports the real error.
    if (statfs(dir.c_str(), &fs) != 0)
        return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x6969:     // NFS
    case 0x517B:     // SMB
    case 0xFF534D42: // CIFS
    case 0xFE534D42: // SMB2
    case 0x00C36400: // Ceph
    case 0x01021997: // 9P
    case 0x5346414F: // AFS
        return true;
    default:
        return false;
    }
}

} // namespace

struct ChangeWatch::Impl {
    explicit Impl(EventObject& w) : wake(w) {}
    EventObject& wake;
    int inotify = -1;
    // stop writes one byte here to wake run and rest; the byte is never read, so the read end
    // stays readable.
    int stop_pipe[2] = {-1, -1};
    std::set<std::string> folders;
    pthread_t tid{};
    bool running = false;

    bool watch_folder(const std::string& dir, std::string& why);
    static void* run(void* self);
    bool rest();
};

bool ChangeWatch::Impl::watch_folder(const std::string& dir, std::string& why)
{
    // A folder already watched costs nothing more; the set keeps one watch per folder name.
    if (folders.count(dir) != 0)
        return true;
    if (is_network_fs(dir)) {
        why = dir + ": on a network file system, whose changes are not notified";
        return false;
    }
    if (inotify_add_watch(inotify, dir.c_str(), kChanges) < 0) {
        why = dir + ": " + std::strerror(errno);
        return false;
    }
    folders.insert(dir);
    return true;
}

// Waits the rest time; false when the stop came meanwhile.
bool ChangeWatch::Impl::rest()
{
    // Polling the stop pipe is the sleep itself, so a stop during the rest ends the thread at once
    // rather than after 100 ms.
    pollfd p{stop_pipe[0], POLLIN, 0};
    return poll(&p, 1, kRestMs) == 0;
}

void* ChangeWatch::Impl::run(void* self)
{
    auto* w = static_cast<Impl*>(self);
    char events[4096];
    for (;;) {
        pollfd fds[2] = {{w->inotify, POLLIN, 0}, {w->stop_pipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // A stop wins over pending changes.
        if (fds[1].revents != 0)
            break;
        // The descriptor is nonblocking, so this drains every queued event and ends on EAGAIN
        // instead of blocking; a burst thus sets the wake once.
        while (read(w->inotify, events, sizeof events) > 0) {
        }
        w->wake.set();
        time_source().wake();
        if (!w->rest())
            break;
    }
    return nullptr;
}

ChangeWatch::ChangeWatch(EventObject& wake) : impl_(std::make_unique<Impl>(wake))
{
    // A failure leaves -1, which add then reports; the descriptor is closed only by the
    // destructor.
    impl_->inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

ChangeWatch::~ChangeWatch()
{
    stop();
    if (impl_->inotify >= 0)
        close(impl_->inotify);
}

bool ChangeWatch::add(const std::string& path, std::string& why)
{
    if (impl_->inotify < 0) {
        why = std::string("inotify: ") + std::strerror(errno);
        return false;
    }
    if (!impl_->watch_folder(folder_of(path), why))
        return false;
    char target[PATH_MAX];
    // For a symbolic link the target's folder is watched too; when realpath fails, for example
    // because the file is not there yet, only the path's own folder is watched.
    if (realpath(path.c_str(), target) != nullptr && !impl_->watch_folder(folder_of(target), why))
        return false;
    return true;
}

bool ChangeWatch::start(std::string& why)
{
    if (impl_->running)
        return true;
    // The pipe is made at each start and closed by stop, so start after stop works.
    if (pipe2(impl_->stop_pipe, O_CLOEXEC) != 0) {
        why = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    if (int rc = pthread_create(&impl_->tid, nullptr, Impl::run, impl_.get()); rc != 0) {
        why = std::string("thread: ") + std::strerror(rc);
        close(impl_->stop_pipe[0]);
        close(impl_->stop_pipe[1]);
        impl_->stop_pipe[0] = impl_->stop_pipe[1] = -1;
        return false;
    }
    impl_->running = true;
    return true;
}

void ChangeWatch::stop()
{
    if (!impl_->running)
        return;
    const char byte = 1;
    ssize_t written;
    // Retried on EINTR so that the thread surely sees the stop before the join.
    do
        written = write(impl_->stop_pipe[1], &byte, 1);
    while (written < 0 && errno == EINTR);
    pthread_join(impl_->tid, nullptr);
    close(impl_->stop_pipe[0]);
    close(impl_->stop_pipe[1]);
    impl_->stop_pipe[0] = impl_->stop_pipe[1] = -1;
    impl_->running = false;
}

} // namespace qx
