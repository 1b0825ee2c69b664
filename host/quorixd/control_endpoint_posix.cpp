// The control endpoint as a Unix socket, mode 0660; a peer is let in when
// the kernel's credentials of its connection (SO_PEERCRED) say root, the
// agent's own user or the agent's own group.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "control_endpoint.h"
#include "install_paths.h"
#include "quorix/quorix.h"

namespace quorixd {

namespace {

// Connecting to a Unix socket needs write permission on its file, so this mode lets only the
// owner, the group and root reach the socket at all; peer_allowed then checks each connection by
// its credentials.
constexpr mode_t kSocketMode = 0660;
// Clients that connect while another client is being served wait in this queue; once it is full, a
// new client's connect blocks, which kConnectWaitSeconds bounds.
constexpr int kBacklog = 8;
constexpr int kConnectWaitSeconds = 5;

using Clock = std::chrono::steady_clock;

// Rejects an empty path and any path that leaves no room for the terminating NUL; the memset has
// zeroed sun_path, so the copied path is always terminated. On Linux sun_path holds 108 bytes, so
// a path of 108 bytes or more is refused.
bool socket_address(const std::string& path, sockaddr_un& addr, std::string& why)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        why = "the socket path " + path + " is longer than " + std::to_string(sizeof addr.sun_path - 1) + " bytes";
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    return true;
}

// For example "/run/quorix/quorixd.sock" gives "/run/quorix". A bare name or a path whose only
// slash is the first byte gives "", and open then skips the folder steps.
std::string parent_folder(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

// Waits for events on fd, or for the wake pipe, up to wait_ms; true when fd
// is ready.
bool wait_ready(int fd, short events, int wake_fd, int wait_ms)
{
    // The wake pipe is watched only when there is one; clients pass -1 and wait on their own
    // descriptor alone.
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    const nfds_t count = wake_fd >= 0 ? 2 : 1;
    // The deadline is fixed once, so a poll interrupted by a signal resumes with only the time
    // that is left.
    const auto until = Clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        const int rc = poll(fds, count, left > 0 ? static_cast<int>(left) : 0);
        if (rc < 0 && errno == EINTR)
            continue;
        // A time-out, a poll error or any event on the wake pipe counts as not ready, even when fd
        // is ready too.
        if (rc <= 0 || (count == 2 && fds[1].revents != 0))
            return false;
        // POLLERR and POLLHUP also count as ready, so the recv or send that follows reports the
        // end or the error itself.
        return fds[0].revents != 0;
    }
}

// Returns -1 on a time-out or a wake, otherwise what recv returned: 0 when the peer has closed its
// end.
long read_within(int fd, int wake_fd, void* buf, size_t n, int wait_ms)
{
    if (!wait_ready(fd, POLLIN, wake_fd, wait_ms))
        return -1;
    ssize_t got;
    do {
        got = recv(fd, buf, n, 0);
    } while (got < 0 && errno == EINTR);
    return got < 0 ? -1 : static_cast<long>(got);
}

// Sends without blocking and waits for POLLOUT only while the socket buffer is full, with one
// deadline for the whole buffer. MSG_NOSIGNAL turns a closed peer into an error return instead of
// SIGPIPE.
bool write_within(int fd, int wake_fd, const void* buf, size_t n, int wait_ms)
{
    const auto until = Clock::now() + std::chrono::milliseconds(wait_ms);
    const auto* p = static_cast<const char*>(buf);
    while (n > 0) {
        const ssize_t sent = send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            p += sent;
            n -= static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        // Reached on EAGAIN, or when send returned 0, with bytes still to send.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0 || !wait_ready(fd, POLLOUT, wake_fd, static_cast<int>(left)))
            return false;
    }
    return true;
}

// Leaves fd at -1, so closing the same descriptor again does nothing.
void close_fd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Whether only the owner can put another file under a name in folder:
// in a folder every user may write, without the sticky bit, another user
// could rename the socket away between its bind and its chmod and leave a
// link there for the chmod to follow.
bool folder_kept_from_others(const std::string& folder, std::string& why)
{
    struct stat st;
    // A folder that stat cannot read passes here; the bind that follows fails on its own if the
    // folder is unusable.
    if (stat(folder.c_str(), &st) == 0 && (st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0) {
        why = folder + " is writable by every user";
        return false;
    }
    return true;
}

// Another agent listens at path.
bool answers(const sockaddr_un& addr)
{
    // A stale socket file refuses the connect. A non-blocking connect that succeeds, or reports
    // EAGAIN (full backlog) or EINPROGRESS, means a listener is there.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const bool listening = rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
    ::close(fd);
    return listening;
}

} // namespace

// Under QUORIX_HOME, uses the component path when quorix_get_component_filepath returns 0 and
// falls back to the runtime folder otherwise.
std::string control_address()
{
    if (!qxhost::environment_value("QUORIX_HOME").empty()) {
        char path[4096];
        if (quorix_get_component_filepath(path, sizeof path, "var", "quorixd.sock") == 0)
            return path;
    }
    return std::string(QX_RUNTIME_DIR) + "/quorixd.sock";
}

// dev and ino identify the socket file this listener bound, so that close removes that file and no
// other. The wake pipe's two ends serve wake and every wait.
struct ControlListener::Impl {
    std::string path;
    int listen_fd = -1, conn_fd = -1, wake_read = -1, wake_write = -1;
    dev_t dev = 0;
    ino_t ino = 0;
};

ControlListener::ControlListener() : impl_(std::make_unique<Impl>()) {}

ControlListener::~ControlListener()
{
    close();
}

bool ControlListener::open(const std::string& address, std::string& why)
{
    sockaddr_un addr;
    if (!socket_address(address, addr, why))
        return false;
    if (const std::string folder = parent_folder(address); !folder.empty()) {
        // A failing mkdir is ignored, as when the folder already exists; the checks and the bind
        // below catch a folder that is still missing or unsafe.
        mkdir(folder.c_str(), 0750); // the runtime or state folder, when it is not there yet
        if (!folder_kept_from_others(folder, why))
            return false;
    }
    struct stat st;
    // lstat rather than stat, so that a symbolic link at the path is refused as not a socket
    // rather than followed.
    if (lstat(address.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            why = address + " exists and is not a socket";
            return false;
        }
        // A live agent is checked for before unlink, so that the socket of a running agent is
        // never removed.
        if (answers(addr)) {
            why = "another agent answers at " + address;
            return false;
        }
        unlink(address.c_str()); // left by an agent that ended without removing it
    }
    int pipe_fds[2];
    // Non-blocking, so wake's write never blocks even when the pipe is full.
    if (pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        why = std::string("no pipe: ") + std::strerror(errno);
        return false;
    }
    impl_->wake_read = pipe_fds[0];
    impl_->wake_write = pipe_fds[1];
    impl_->listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // chmod comes before listen: until listen, connects are refused, so no client gets in while
    // the socket still has its umask mode. The final lstat records the new file's identity.
    if (impl_->listen_fd < 0 || bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        chmod(address.c_str(), kSocketMode) != 0 || listen(impl_->listen_fd, kBacklog) != 0 ||
        lstat(address.c_str(), &st) != 0) {
        why = address + ": " + std::strerror(errno);
        // path is still empty here, so close only closes the descriptors.
        close();
        return false;
    }
    impl_->path = address;
    impl_->dev = st.st_dev;
    impl_->ino = st.st_ino;
    return true;
}

// Ends the previous client first, which keeps the endpoint to one client at a time. Returns false
// on a time-out, a wake, or an accept that fails, for example because the client already left.
bool ControlListener::accept(int wait_ms)
{
    hang_up();
    if (impl_->listen_fd < 0 || !wait_ready(impl_->listen_fd, POLLIN, impl_->wake_read, wait_ms))
        return false;
    impl_->conn_fd = accept4(impl_->listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    return impl_->conn_fd >= 0;
}

// SO_PEERCRED gives the credentials the peer had when it connected. Only its gid is compared with
// the agent's effective group, not its supplementary groups.
bool ControlListener::peer_allowed(std::string& who)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(impl_->conn_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        who = std::string("a peer whose credentials cannot be read (") + std::strerror(errno) + ")";
        return false;
    }
    who = "pid " + std::to_string(cred.pid) + " uid " + std::to_string(cred.uid) + " gid " + std::to_string(cred.gid);
    return cred.uid == 0 || cred.uid == geteuid() || cred.gid == getegid();
}

long ControlListener::read(void* buf, size_t n, int wait_ms)
{
    return read_within(impl_->conn_fd, impl_->wake_read, buf, n, wait_ms);
}

bool ControlListener::write(const void* buf, size_t n, int wait_ms)
{
    // Writes watch the wake pipe too, so wake also cuts short a reply in progress.
    return write_within(impl_->conn_fd, impl_->wake_read, buf, n, wait_ms);
}

void ControlListener::hang_up()
{
    close_fd(impl_->conn_fd);
}

void ControlListener::wake()
{
    // If the pipe is full, the write fails and the failure is ignored; the pipe is readable then
    // anyway.
    if (impl_->wake_write >= 0) {
        const char byte = 1;
        [[maybe_unused]] ssize_t rc = ::write(impl_->wake_write, &byte, 1); // stays readable: every wait ends
    }
}

// The connection and listener go first, then the socket file if it is still this listener's, then
// the wake pipe.
void ControlListener::close()
{
    hang_up();
    close_fd(impl_->listen_fd);
    struct stat st;
    // Removed only while it is still ours: a second agent may have taken the path.
    if (!impl_->path.empty() && lstat(impl_->path.c_str(), &st) == 0 && st.st_dev == impl_->dev &&
        st.st_ino == impl_->ino)
        unlink(impl_->path.c_str());
    // Clearing the path lets the destructor call close again without touching a file at that path.
    impl_->path.clear();
    close_fd(impl_->wake_read);
    close_fd(impl_->wake_write);
}

struct ControlClient::Impl {
    int fd = -1;
};

ControlClient::ControlClient() : impl_(std::make_unique<Impl>()) {}

ControlClient::~ControlClient()
{
    close_fd(impl_->fd);
}

// A blocking connect bounded by SO_SNDTIMEO. When that bound runs out, the connect fails with an
// error other than ENOENT or ECONNREFUSED, which maps to Failed.
ConnectOutcome ControlClient::connect(const std::string& address, std::string& why)
{
    sockaddr_un addr;
    if (!socket_address(address, addr, why))
        return ConnectOutcome::NoAgent; // no agent can listen there either
    impl_->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl_->fd < 0) {
        why = std::strerror(errno);
        return ConnectOutcome::Failed;
    }
    const timeval limit{kConnectWaitSeconds, 0}; // a full backlog makes connect wait
    setsockopt(impl_->fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int rc;
    do {
        rc = ::connect(impl_->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        // Switched to non-blocking only after connecting, so that read and write wait through poll
        // with their own limits.
        fcntl(impl_->fd, F_SETFL, fcntl(impl_->fd, F_GETFL) | O_NONBLOCK);
        return ConnectOutcome::Connected;
    }
    const int err = errno;
    why = address + ": " + std::strerror(err);
    close_fd(impl_->fd);
    // ENOENT means no socket file and ECONNREFUSED means a file with no listener: both are
    // NoAgent. Errors such as EACCES or a time-out are Failed.
    return err == ENOENT || err == ECONNREFUSED ? ConnectOutcome::NoAgent : ConnectOutcome::Failed;
}

bool ControlClient::write(const void* buf, size_t n, int wait_ms)
{
    // No wake pipe on the client side: only wait_ms bounds its waits.
    return write_within(impl_->fd, -1, buf, n, wait_ms);
}

long ControlClient::read(void* buf, size_t n, int wait_ms)
{
    return read_within(impl_->fd, -1, buf, n, wait_ms);
}

} // namespace quorixd
