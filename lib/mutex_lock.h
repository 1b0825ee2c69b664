// Holds a pthread mutex for the lifetime of a scope.
#ifndef QX_MUTEX_LOCK_H
#define QX_MUTEX_LOCK_H

#include "quorix/quorix_portable.h"

namespace qx {

class MutexLock {
public:
    explicit MutexLock(pthread_mutex_t& m) : m_(m) { pthread_mutex_lock(&m_); }
    ~MutexLock() { pthread_mutex_unlock(&m_); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    pthread_mutex_t& m_;
};

} // namespace qx

#endif
