/*
 * Wraps one epoll instance, level-triggered, that watches each descriptor for either reading or
 * writing; wait hands back the descriptors it reported.
 */
#include <sys/epoll.h>
#include <unistd.h>

#include "poller.h"

namespace quorixevt {

namespace {

epoll_event interest(int fd, bool for_write)
{
    epoll_event e{};
    e.events = for_write ? EPOLLOUT : EPOLLIN;
    // The descriptor is stored in the event itself, so wait can return it without a lookup.
    e.data.fd = fd;
    return e;
}

} // namespace

Poller::Poller() : handle_(epoll_create1(EPOLL_CLOEXEC)) {}

Poller::~Poller()
{
    if (handle_ >= 0)
        close(handle_);
}

bool Poller::valid() const
{
    return handle_ >= 0;
}

bool Poller::add(int fd, bool for_write)
{
    epoll_event e = interest(fd, for_write);
    return epoll_ctl(handle_, EPOLL_CTL_ADD, fd, &e) == 0;
}

void Poller::change(int fd, bool for_write)
{
    epoll_event e = interest(fd, for_write);
    epoll_ctl(handle_, EPOLL_CTL_MOD, fd, &e);
}

void Poller::remove(int fd)
{
    epoll_ctl(handle_, EPOLL_CTL_DEL, fd, nullptr);
}

void Poller::wait(int timeout_ms, std::vector<int>& ready)
{
    epoll_event events[256];
    ready.clear();
    // At most 256 are taken per call, and the rest are reported by later calls. On failure n is
    // -1, so ready stays empty.
    const int n = epoll_wait(handle_, events, 256, timeout_ms);
    for (int i = 0; i < n; ++i)
        ready.push_back(events[i].data.fd);
}

} // namespace quorixevt
