// Readiness of many sockets at once, for the sink's event loop.
#ifndef QUORIXEVT_POLLER_H
#define QUORIXEVT_POLLER_H

#include <vector>

namespace quorixevt {

class Poller {
public:
    Poller();
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    bool valid() const;
    // Watches fd for reading or writing (one of the two).
    bool add(int fd, bool for_write);
    void change(int fd, bool for_write);
    void remove(int fd);
    // Waits up to timeout_ms; the descriptors that became ready (or failed).
    void wait(int timeout_ms, std::vector<int>& ready);

private:
    int handle_ = -1;
};

} // namespace quorixevt

#endif
