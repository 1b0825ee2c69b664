// The real time source: waits on the stop signal for the scaled interval.
#include "time_source.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace qx {

namespace {

class RealTimeSource final : public TimeSource {
public:
    bool wait(EventObject& stop, uint64_t ms) override { return stop.wait_ms(scaled_ms(ms)); }
};

std::atomic<TimeSource*> installed{nullptr};

bool read_hold()
{
    const char* text = std::getenv(kHoldPollWaits);
    return text != nullptr && std::strcmp(text, "1") == 0;
}

bool poll_waits_held()
{
    static const bool held = read_hold();
    return held;
}

} // namespace

TimeSource& time_source()
{
    // Never destroyed: a poll thread may still wait through it while the
    // process runs its static destructors.
    alignas(RealTimeSource) static unsigned char storage[sizeof(RealTimeSource)];
    static RealTimeSource* const real_source = new (storage) RealTimeSource;
    TimeSource* ts = installed.load(std::memory_order_acquire);
    return ts != nullptr ? *ts : *real_source;
}

void set_time_source(TimeSource* ts)
{
    installed.store(ts, std::memory_order_release);
}

double read_time_scale(const char* text)
{
    if (text == nullptr)
        return 1.0;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    return end != text && *end == '\0' && std::isfinite(v) && v > 0 ? v : 1.0;
}

double time_scale()
{
    static const double scale = read_time_scale(std::getenv("QUORIX_TIME_SCALE"));
    return scale;
}

uint64_t scaled_ms(uint64_t ms)
{
    if (ms == 0)
        return 0;
    constexpr double kLongest = 1e15; // about 30,000 years
    if (poll_waits_held())
        return static_cast<uint64_t>(kLongest);
    double v = std::ceil(static_cast<double>(ms) / time_scale());
    return v < 1.0 ? 1 : static_cast<uint64_t>(std::min(v, kLongest));
}

} // namespace qx
