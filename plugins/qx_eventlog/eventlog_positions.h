// Where each watched log stands, kept in the agent's state folder after
// every pass, so that a restarted plug-in reports what was written while it
// was not running, once.
#ifndef QX_EVENTLOG_POSITIONS_H
#define QX_EVENTLOG_POSITIONS_H

#include <map>
#include <string>

#include "quorix/nmodule.h"

namespace qxevl {

// The records a log reports at most after a restart, by default.
constexpr uint32_t kDefaultCatchup = 10000;

class LogPositions {
public:
    // Reads the kept positions; problems are logged, and without a state
    // folder nothing is kept (logs start at their newest record).
    void load(ModuleInfo* mi);
    // The kept position of the log, or null.
    const std::string* find(const std::string& log) const;
    void set(const std::string& log, std::string position);
    // Writes the positions when they changed; a failure is logged once
    // until a write works again.
    void save(ModuleInfo* mi);
    void clear();

    // The state file's payload: a line "<log>\t<position line>" for each
    // line of each log's position; and back.
    static std::string encode(const std::map<std::string, std::string>& positions);
    static std::map<std::string, std::string> decode(const std::string& payload);

private:
    std::string path_;
    std::map<std::string, std::string> positions_;
    std::string written_;
    bool failing_ = false;
};

} // namespace qxevl

#endif
