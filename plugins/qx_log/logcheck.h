// The file checks both log plug-ins make: six threshold tests on size, age
// and growth, and the check's text.
#ifndef QX_LOGCHECK_H
#define QX_LOGCHECK_H

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "directive.h"
#include "file_status.h"
#include "loggrowth.h"

namespace qxlog {

struct Thresholds {
    uint32_t warnlag, critlag;
    uint64_t warnsize, critsize, warngrowth, critgrowth;
};

template <class Log>
Thresholds thresholds_of(const Log& ld)
{
    return {ld.warnlag, ld.critlag, ld.warnsize, ld.critsize, ld.warngrowth, ld.critgrowth};
}

enum class Reason { None, Size, Modify, Growth };

struct Verdict {
    uint32_t state;
    Reason reason;
};

// The six tests in order, each hit replacing state and reason: warning size,
// age, growth, then critical size, age, growth.  age is now minus the
// modification time (negative for a time in the future).
Verdict judge_log(const Thresholds& t, uint64_t size, int64_t age, uint64_t growth);

// The check's text for a file that could be queried; returns its length
// (at most size - 1).
int format_log_text(char* text, size_t size, const char* logpath, Reason reason, uint64_t filesize,
                    time_t mtime, uint64_t growth, const Thresholds& t);

// The text for a file whose status query failed with error.
int format_missing_text(char* text, size_t size, const char* logpath, int error);

struct CheckOutcome {
    uint32_t state;
    int length; // of the text
};

// The check of a log whose status query gave st at now: the growth since the
// previous check, the six tests and the check's text (at most size - 1
// characters).
template <class Log>
CheckOutcome check_found_log(Log& ld, const qx::FsStatus& st, time_t now, char* text, size_t size)
{
    const uint64_t growth = measure_growth(ld, st.size);
    const Thresholds t = thresholds_of(ld);
    const int64_t age = static_cast<int64_t>(now) - static_cast<int64_t>(st.mtime);
    const Verdict v = judge_log(t, st.size, age, growth);
    const int length =
        format_log_text(text, size, ld.logpath, v.reason, st.size, static_cast<time_t>(st.mtime), growth, t);
    return {v.state, length};
}

// The directive attributes both log plug-ins accept.
template <class Log>
constexpr qx::AttributeSpec kLogAttributes[] = {
    {"objectname", qx::set_string<&Log::objectname>},
    {"checkinterval", qx::set_long<&Log::checkinterval>, qx::valid_count},
    {"warnmodifylag", qx::set_long<&Log::warnlag>, qx::valid_count},
    {"critmodifylag", qx::set_long<&Log::critlag>, qx::valid_count},
    {"warnsize", qx::set_long<&Log::warnsize>, qx::valid_size},
    {"critsize", qx::set_long<&Log::critsize>, qx::valid_size},
    {"warngrowth", qx::set_long<&Log::warngrowth>, qx::valid_size},
    {"critgrowth", qx::set_long<&Log::critgrowth>, qx::valid_size},
    {"errormatch", qx::set_string<&Log::errormatch>},
    {"matchobjectname", qx::set_string<&Log::matchobjectname>},
    {"warnmissing", qx::set_flag<&Log::flags, LOGFLAG_WARNMISSING>, qx::valid_switch},
    {"reportsize", qx::set_flag<&Log::flags, LOGFLAG_REPORTSIZE>, qx::valid_switch},
    {"reportmodify", qx::set_flag<&Log::flags, LOGFLAG_REPORTMODIFY>, qx::valid_switch},
};

} // namespace qxlog

#endif
