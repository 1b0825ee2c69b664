// The control endpoint as a named pipe whose access list admits the
// Administrators and the service's account (LocalSystem) only, local clients
// only; one instance, used by one client at a time.
#include <windows.h>
#include <sddl.h>

#include <cstdint>
#include <cstdio>

#include "control_endpoint.h"
#include "install_paths.h"

namespace quorixd {

namespace {

// Full access for Administrators (BA) and LocalSystem (SY), nothing
// inherited, nobody else.
constexpr char kPipeAccess[] = "D:P(A;;GA;;;BA)(A;;GA;;;SY)";
// The pipe's buffer size in each direction and also the largest chunk that one ReadFile or
// WriteFile is given.
constexpr DWORD kPipeBuffer = 65536;
// How long connect waits for the pipe's single instance to be freed by another client.
constexpr DWORD kBusyWaitMs = 5000;
constexpr int kCloseWaitMs = 2000; // for the client to take its reply before the pipe is cut

// Hashes QUORIX_HOME byte by byte (xor, then multiply) into 64 bits, giving each home its own
// 16-hex-digit pipe name.
uint64_t fnv1a(const std::string& text)
{
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// Strips the line end and spaces that the system text ends with, and falls back to "error N" when
// there is no text.
std::string system_message(DWORD err)
{
    char text[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, err, 0, text, sizeof text,
                   nullptr);
    std::string s(text);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.pop_back();
    return s.empty() ? "error " + std::to_string(err) : s;
}

// Finishes an overlapped operation that started pending: waits up to
// wait_ms (or until wake is set) and cancels it when it did not end.
bool finish_io(HANDLE h, OVERLAPPED& ov, HANDLE wake, int wait_ms, DWORD& bytes)
{
    // WaitForMultipleObjects reports the lowest signalled index, so I/O that completed wins over a
    // wake set at the same moment. On a time-out, a wake or a failed wait, the operation is
    // cancelled and its end awaited, so that the stack OVERLAPPED and the buffer are no longer
    // written after this returns.
    HANDLE events[2] = {ov.hEvent, wake};
    const DWORD count = wake != nullptr ? 2 : 1;
    const DWORD rc = WaitForMultipleObjects(count, events, FALSE, static_cast<DWORD>(wait_ms));
    if (rc != WAIT_OBJECT_0) {
        CancelIoEx(h, &ov);
        GetOverlappedResult(h, &ov, &bytes, TRUE);
        return false;
    }
    return GetOverlappedResult(h, &ov, &bytes, FALSE) != 0;
}

// The io event is manual-reset and shared by every operation, so it is reset before each one. At
// most kPipeBuffer bytes are read per call.
long read_within(HANDLE h, HANDLE io, HANDLE wake, void* buf, size_t n, int wait_ms)
{
    OVERLAPPED ov{};
    ov.hEvent = io;
    ResetEvent(io);
    DWORD bytes = 0;
    const DWORD want = n > kPipeBuffer ? kPipeBuffer : static_cast<DWORD>(n);
    if (ReadFile(h, buf, want, &bytes, &ov))
        return static_cast<long>(bytes);
    const DWORD err = GetLastError();
    // A broken or unconnected pipe reads as the end, 0, matching the POSIX recv.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED)
        return 0;
    if (err != ERROR_IO_PENDING)
        return -1;
    if (finish_io(h, ov, wake, wait_ms, bytes))
        return static_cast<long>(bytes);
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
}

// One deadline covers every chunk. The unsigned difference cast to int turns a passed deadline
// negative: with wait_ms 3000 and 3500 ms gone, it gives -500 and the write fails.
bool write_within(HANDLE h, HANDLE io, HANDLE wake, const void* buf, size_t n, int wait_ms)
{
    const auto* p = static_cast<const char*>(buf);
    const DWORD until = GetTickCount() + static_cast<DWORD>(wait_ms);
    while (n > 0) {
        OVERLAPPED ov{};
        ov.hEvent = io;
        ResetEvent(io);
        DWORD bytes = 0;
        const DWORD chunk = n > kPipeBuffer ? kPipeBuffer : static_cast<DWORD>(n);
        if (!WriteFile(h, p, chunk, &bytes, &ov)) {
            const int left = static_cast<int>(until - GetTickCount());
            if (GetLastError() != ERROR_IO_PENDING || left <= 0 || !finish_io(h, ov, wake, left, bytes))
                return false;
        }
        // A WriteFile that finished at once has filled bytes itself; a pending one got them from
        // finish_io.
        p += bytes;
        n -= bytes;
    }
    return true;
}

} // namespace

std::string control_address()
{
    // One agent per QUORIX_HOME, as the socket of the other platforms.
    const std::string home = qxhost::environment_value("QUORIX_HOME");
    if (home.empty())
        return "\\\\.\\pipe\\quorixd";
    // The prefix and 16 hex digits fit well within 64 bytes.
    char name[64];
    std::snprintf(name, sizeof name, "\\\\.\\pipe\\quorixd-%016llx", static_cast<unsigned long long>(fnv1a(home)));
    return name;
}

// The wake event is manual-reset and never reset, so once wake is called, every later wait of this
// listener ends at once.
struct ControlListener::Impl {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE io = nullptr, wake = nullptr;
    PSECURITY_DESCRIPTOR access = nullptr;
    bool connected = false;
};

ControlListener::ControlListener() : impl_(std::make_unique<Impl>()) {}

ControlListener::~ControlListener()
{
    close();
}

// The security descriptor made here is kept in impl_ for the pipe's life and is freed by close.
bool ControlListener::open(const std::string& address, std::string& why)
{
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(kPipeAccess, SDDL_REVISION_1, &impl_->access,
                                                              nullptr)) {
        why = "no access list for the pipe: " + system_message(GetLastError());
        return false;
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, impl_->access, FALSE};
    // FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail when a pipe of that name already exists,
    // which is reported below as another agent. One instance only, and remote clients are
    // rejected.
    impl_->pipe = CreateNamedPipeA(address.c_str(),
                                   PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                   kPipeBuffer, kPipeBuffer, 0, &sa);
    if (impl_->pipe == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        why = err == ERROR_ACCESS_DENIED || err == ERROR_PIPE_BUSY ? "another agent answers at " + address
                                                                     : address + ": " + system_message(err);
        close();
        return false;
    }
    impl_->io = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    impl_->wake = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (impl_->io == nullptr || impl_->wake == nullptr) {
        why = "no event objects: " + system_message(GetLastError());
        close();
        return false;
    }
    return true;
}

// Any earlier client is ended before the pipe waits for the next.
bool ControlListener::accept(int wait_ms)
{
    hang_up();
    if (impl_->pipe == INVALID_HANDLE_VALUE)
        return false;
    OVERLAPPED ov{};
    ov.hEvent = impl_->io;
    ResetEvent(impl_->io);
    DWORD bytes = 0;
    if (!ConnectNamedPipe(impl_->pipe, &ov)) {
        const DWORD err = GetLastError();
        // A client that connected and closed before this call leaves the pipe needing a disconnect
        // before it can take a new client.
        if (err == ERROR_NO_DATA) { // came and went
            DisconnectNamedPipe(impl_->pipe);
            return false;
        }
        // ERROR_PIPE_CONNECTED means a client connected between the last disconnect and this call,
        // which counts as success.
        if (err != ERROR_PIPE_CONNECTED && (err != ERROR_IO_PENDING ||
                                            !finish_io(impl_->pipe, ov, impl_->wake, wait_ms, bytes)))
            return false;
    }
    impl_->connected = true;
    return true;
}

bool ControlListener::peer_allowed(std::string& who)
{
    // The pipe's access list let the client open it: an administrator or
    // the service's account.
    ULONG pid = 0;
    // Always true: the access list has already limited who could open the pipe; only the client's
    // pid is looked up for who.
    who = GetNamedPipeClientProcessId(impl_->pipe, &pid) ? "pid " + std::to_string(pid) : "a client";
    return true;
}

long ControlListener::read(void* buf, size_t n, int wait_ms)
{
    return read_within(impl_->pipe, impl_->io, impl_->wake, buf, n, wait_ms);
}

bool ControlListener::write(const void* buf, size_t n, int wait_ms)
{
    return write_within(impl_->pipe, impl_->io, impl_->wake, buf, n, wait_ms);
}

// Reading until the client closes, a 2-second wait runs out, or wake is set; anything the client
// still sends is discarded.
void ControlListener::hang_up()
{
    if (!impl_->connected)
        return;
    // Cutting the pipe discards what the client has not read yet: wait a
    // little for it to close its end.
    char byte;
    // Each read may wait up to kCloseWaitMs again, so a client that keeps writing keeps the loop
    // going.
    while (read(&byte, 1, kCloseWaitMs) > 0) {
    }
    DisconnectNamedPipe(impl_->pipe);
    impl_->connected = false;
}

void ControlListener::wake()
{
    if (impl_->wake != nullptr)
        SetEvent(impl_->wake);
}

// hang_up comes first, while the pipe handle is still open. The descriptor was allocated by
// ConvertStringSecurityDescriptorToSecurityDescriptorA and is released with LocalFree.
void ControlListener::close()
{
    hang_up();
    if (impl_->pipe != INVALID_HANDLE_VALUE)
        CloseHandle(impl_->pipe);
    impl_->pipe = INVALID_HANDLE_VALUE;
    for (HANDLE* h : {&impl_->io, &impl_->wake}) {
        if (*h != nullptr)
            CloseHandle(*h);
        *h = nullptr;
    }
    if (impl_->access != nullptr)
        LocalFree(impl_->access);
    impl_->access = nullptr;
}

struct ControlClient::Impl {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE io = nullptr;
};

ControlClient::ControlClient() : impl_(std::make_unique<Impl>()) {}

ControlClient::~ControlClient()
{
    if (impl_->pipe != INVALID_HANDLE_VALUE)
        CloseHandle(impl_->pipe);
    if (impl_->io != nullptr)
        CloseHandle(impl_->io);
}

// At most two tries: on ERROR_PIPE_BUSY it waits up to kBusyWaitMs for the instance to be free and
// tries once more. A missing pipe is NoAgent; other errors, such as access denied to a
// non-administrator, are Failed.
ConnectOutcome ControlClient::connect(const std::string& address, std::string& why)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        impl_->pipe = CreateFileA(address.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, nullptr);
        if (impl_->pipe != INVALID_HANDLE_VALUE)
            break;
        const DWORD err = GetLastError();
        why = address + ": " + system_message(err);
        if (err == ERROR_FILE_NOT_FOUND)
            return ConnectOutcome::NoAgent;
        if (err != ERROR_PIPE_BUSY || attempt == 1 || !WaitNamedPipeA(address.c_str(), kBusyWaitMs))
            return ConnectOutcome::Failed;
    }
    // Manual-reset, not signalled; read_within and write_within reset it before each operation.
    impl_->io = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (impl_->io == nullptr) {
        why = "no event object: " + system_message(GetLastError());
        return ConnectOutcome::Failed;
    }
    return ConnectOutcome::Connected;
}

bool ControlClient::write(const void* buf, size_t n, int wait_ms)
{
    // nullptr: a client has no wake event, so only wait_ms bounds its waits.
    return write_within(impl_->pipe, impl_->io, nullptr, buf, n, wait_ms);
}

long ControlClient::read(void* buf, size_t n, int wait_ms)
{
    return read_within(impl_->pipe, impl_->io, nullptr, buf, n, wait_ms);
}

} // namespace quorixd
