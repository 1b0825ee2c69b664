// Wakes a poll thread when a followed file or its folder changes (inotify
// on Linux, directory change notifications on Windows), so that new lines
// are read within a moment instead of at the next check.  A burst of
// changes sets the wake event once; after each wake the watch rests a
// moment, so passes come at most a few times a second.  Where notifications
// are not to be had (a network file system, a full watch table) the caller
// keeps polling.
#ifndef QX_CHANGE_WATCH_H
#define QX_CHANGE_WATCH_H

#include <memory>
#include <string>

#include "event_object.h"

namespace qx {

class ChangeWatch {
public:
    // wake: set on changes (manual reset: the woken thread resets it).
    explicit ChangeWatch(EventObject& wake);
    ~ChangeWatch();
    ChangeWatch(const ChangeWatch&) = delete;
    ChangeWatch& operator=(const ChangeWatch&) = delete;

    // Watches the folder of the file at path (and, for a symbolic link, the
    // folder of what it names).  false and why when that folder cannot be
    // watched.  Before start.
    bool add(const std::string& path, std::string& why);
    // Starts the watch's thread; false and why on failure.
    bool start(std::string& why);
    // Ends and joins the thread; safe to call twice.
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Whether file change notifications are wanted: QUORIX_FILE_NOTIFY=0 turns
// them off (the logs are then read at their checks only).
bool change_notifications_wanted();

} // namespace qx

#endif
