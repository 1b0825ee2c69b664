// Change notifications through the directory change notification calls:
// one handle per folder, waited on by a thread that sets the wake event.
#include <windows.h>

#include <set>
#include <vector>

#include "change_watch.h"
#include "quorix/quorix_portable.h"
#include "time_source.h"

namespace qx {

namespace {

// After a wake, the watch rests this long: a burst of writes is one pass.
constexpr DWORD kRestMs = 100;
// File name changes cover creation, deletion and rotation by rename; size and last-write changes
// cover appends.
constexpr DWORD kChanges = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;

// Either separator ends the folder: "logs\app.log" gives "logs", "\app.log" gives "\", and
// "app.log" gives ".".
std::string folder_of(const std::string& path)
{
    const size_t sep = path.find_last_of("/\\");
    return sep == std::string::npos ? "." : path.substr(0, sep == 0 ? 1 : sep);
}

std::string system_text(DWORD error)
{
    // Starts empty, so a code that FormatMessageA cannot describe yields an empty reason.
    char text[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text, sizeof text,
                   nullptr);
    return text;
}

} // namespace

struct ChangeWatch::Impl {
    explicit Impl(EventObject& w) : wake(w) {}
    EventObject& wake;
    HANDLE stop_event = nullptr;
    std::vector<HANDLE> handles; // the stop event first, then one per folder
    std::set<std::string> folders;
    pthread_t tid{};
    bool running = false;

    static void* run(void* self);
};

void* ChangeWatch::Impl::run(void* self)
{
    auto* w = static_cast<Impl*>(self);
    for (;;) {
        const DWORD r = WaitForMultipleObjects(static_cast<DWORD>(w->handles.size()), w->handles.data(), FALSE,
                                               INFINITE);
        // Index 0 is the stop event; a result outside the handle range is a failed or abandoned
        // wait, which also ends the thread.
        if (r == WAIT_OBJECT_0 || r < WAIT_OBJECT_0 || r >= WAIT_OBJECT_0 + w->handles.size())
            break;
        // Rearms that folder's notification; without it the handle stays signaled and every later
        // wait would return at once.
        FindNextChangeNotification(w->handles[r - WAIT_OBJECT_0]);
        w->wake.set();
        time_source().wake();
        // The rest is a wait on the stop event, so a stop during it ends the thread without
        // waiting the full 100 ms.
        if (WaitForSingleObject(w->stop_event, kRestMs) == WAIT_OBJECT_0)
            break;
    }
    return nullptr;
}

ChangeWatch::ChangeWatch(EventObject& wake) : impl_(std::make_unique<Impl>(wake))
{
    // Manual reset: once stop sets it, both waits in run see it until start resets it.
    impl_->stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    impl_->handles.push_back(impl_->stop_event);
}

ChangeWatch::~ChangeWatch()
{
    stop();
    for (HANDLE h : impl_->handles)
        if (h != impl_->stop_event)
            FindCloseChangeNotification(h);
    if (impl_->stop_event != nullptr)
        CloseHandle(impl_->stop_event);
}

// Call add before start, because run reads handles without a lock.
bool ChangeWatch::add(const std::string& path, std::string& why)
{
    const std::string dir = folder_of(path);
    if (impl_->folders.count(dir) != 0)
        return true;
    // The stop event takes one of the MAXIMUM_WAIT_OBJECTS slots, so at most 63 folders fit; a
    // failed event creation also ends here.
    if (impl_->stop_event == nullptr || impl_->handles.size() >= MAXIMUM_WAIT_OBJECTS) {
        why = dir + ": no room for another folder notification";
        return false;
    }
    HANDLE h = FindFirstChangeNotificationA(dir.c_str(), FALSE, kChanges);
    if (h == INVALID_HANDLE_VALUE) {
        why = dir + ": " + system_text(GetLastError());
        return false;
    }
    impl_->handles.push_back(h);
    impl_->folders.insert(dir);
    return true;
}

bool ChangeWatch::start(std::string& why)
{
    if (impl_->running)
        return true;
    // Clears a stop left set by an earlier stop, so the watch can be started again.
    ResetEvent(impl_->stop_event);
    if (int rc = pthread_create(&impl_->tid, nullptr, Impl::run, impl_.get()); rc != 0) {
        why = "cannot start the notification thread";
        return false;
    }
    impl_->running = true;
    return true;
}

void ChangeWatch::stop()
{
    if (!impl_->running)
        return;
    SetEvent(impl_->stop_event);
    pthread_join(impl_->tid, nullptr);
    impl_->running = false;
}

} // namespace qx
