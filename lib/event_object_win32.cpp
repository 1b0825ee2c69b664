// Event object on a Win32 event.
#include "event_object.h"
#include "quorix/quorix_portable.h"

namespace qx {

struct EventObject::Impl {
    HANDLE handle;
};

// The event starts unsignalled; a null handle frees impl_ and leaves the object invalid. Plain new
// here throws if allocation fails.
EventObject::EventObject(bool manual_reset) : impl_(new Impl{CreateEventA(nullptr, manual_reset, FALSE, nullptr)})
{
    if (impl_->handle == nullptr) {
        delete impl_;
        impl_ = nullptr;
    }
}

EventObject::~EventObject()
{
    if (impl_ == nullptr)
        return;
    CloseHandle(impl_->handle);
    delete impl_;
}

bool EventObject::valid() const
{
    return impl_ != nullptr;
}

void EventObject::set()
{
    SetEvent(impl_->handle);
}

void EventObject::reset()
{
    ResetEvent(impl_->handle);
}

bool EventObject::wait_ms(uint64_t ms)
{
    // A single wait is bounded just below INFINITE; longer waits are split.
    constexpr uint64_t kLongestWait = INFINITE - 1;
    for (;;) {
        const DWORD part = static_cast<DWORD>(ms < kLongestWait ? ms : kLongestWait);
        const DWORD r = WaitForSingleObject(impl_->handle, part);
        if (r == WAIT_OBJECT_0)
            return true;
        // Example: ms of twice kLongestWait plus 5 waits three times; ms equal to part means the
        // last part ran out. Zero ms polls once.
        if (r != WAIT_TIMEOUT || ms == part)
            return false;
        ms -= part;
    }
}

} // namespace qx
