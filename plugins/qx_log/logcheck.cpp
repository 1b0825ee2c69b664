/*
 * Judges a log against warning and critical thresholds and writes the check's text: judge_log
 * gives state and reason, format_log_text picks the text by that reason, and every length passes
 * through clamp_length.
 */
#include "logcheck.h"

#include <cstdio>
#include <cstring>

#include "quorix/quorix_portable.h"

namespace qxlog {

namespace {

// Gives the length held in size bytes for an snprintf result: negative gives 0, and a text that
// did not fit gives size - 1; e.g. n 300 with size 256 gives 255.
int clamp_length(int n, size_t size)
{
    if (n < 0)
        return 0;
    return static_cast<size_t>(n) < size ? n : static_cast<int>(size) - 1;
}

using ull = unsigned long long;

} // namespace

Verdict judge_log(const Thresholds& t, uint64_t size, int64_t age, uint64_t growth)
{
    Verdict v{0, Reason::None};
    // Each passing test overwrites the verdict, so the critical tests, run last, win over the
    // warnings, and the last passing test of a level names the reason; e.g. size past critsize and
    // growth past critgrowth give 2, Growth. A threshold of 0 disables its test.
    const auto hit = [&v](bool test, uint32_t state, Reason reason) {
        if (test)
            v = {state, reason};
    };
    hit(t.warnsize != 0 && size >= t.warnsize, 1, Reason::Size);
    hit(t.warnlag != 0 && age >= static_cast<int64_t>(t.warnlag), 1, Reason::Modify);
    hit(t.warngrowth != 0 && growth >= t.warngrowth, 1, Reason::Growth);
    hit(t.critsize != 0 && size >= t.critsize, 2, Reason::Size);
    hit(t.critlag != 0 && age >= static_cast<int64_t>(t.critlag), 2, Reason::Modify);
    hit(t.critgrowth != 0 && growth >= t.critgrowth, 2, Reason::Growth);
    return v;
}

int format_log_text(char* text, size_t size, const char* logpath, Reason reason, uint64_t filesize,
                    time_t mtime, uint64_t growth, const Thresholds& t)
{
    int n = 0;
    switch (reason) {
    case Reason::Size: {
        // The scaled figure is for display only; the perfdata after the bar keeps the exact bytes.
        uint64_t scaled = filesize;
        const int scale = size_to_scale(&scaled);
        n = std::snprintf(text, size, "%s: size=%llu%s|fsize=%llu;%llu;%llu\n", logpath, ull{scaled},
                          SizeString[scale], ull{filesize}, ull{t.warnsize}, ull{t.critsize});
        break;
    }
    case Reason::Modify: {
        tm local{};
        localtime_r(&mtime, &local);
        char when[80];
        std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                      local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        n = std::snprintf(text, size, "%s: mtime='%s'|fsize=%llu;%llu;%llu\n", logpath, when, ull{filesize},
                          ull{t.warnsize}, ull{t.critsize});
        break;
    }
    case Reason::Growth: {
        uint64_t scaled = growth;
        const int scale = size_to_scale(&scaled);
        n = std::snprintf(text, size, "%s: growth=%llu%s|fsize=%llu;%llu;%llu\n", logpath, ull{scaled},
                          SizeString[scale], ull{filesize}, ull{t.warnsize}, ull{t.critsize});
        break;
    }
    case Reason::None:
        n = std::snprintf(text, size, "%s: Okay|fsize=%llu;%llu;%llu", logpath, ull{filesize}, ull{t.warnsize},
                          ull{t.critsize});
        break;
    }
    return clamp_length(n, size);
}

int format_missing_text(char* text, size_t size, const char* logpath, int error)
{
    return clamp_length(std::snprintf(text, size, "%s: %s\n", logpath, std::strerror(error)), size);
}

} // namespace qxlog
