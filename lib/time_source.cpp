// The real time source: waits on the stop signal for the scaled interval.
#include "time_source.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>

namespace qx {

namespace {

class RealTimeSource final : public TimeSource {
public:
    bool wait(EventObject& stop, uint64_t ms) override { return stop.wait_ms(scaled_ms(ms)); }
};

std::atomic<TimeSource*> installed{nullptr};

double read_scale()
{
    const char* text = std::getenv("QUORIX_TIME_SCALE");
    if (text == nullptr)
        return 1.0;
    char* end = nullptr;
    double v = std::strtod(text, &end);
    return end != text && *end == '\0' && std::isfinite(v) && v >= 0 ? v : 1.0;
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

double time_scale()
{
    static const double scale = read_scale();
    return scale;
}

uint64_t scaled_ms(uint64_t ms)
{
    if (ms == 0)
        return 0;
    constexpr double kLongest = 1e15; // about 30,000 years
    if (time_scale() == 0)
        return static_cast<uint64_t>(kLongest);
    double v = std::ceil(static_cast<double>(ms) / time_scale());
    return v < 1.0 ? 1 : static_cast<uint64_t>(std::min(v, kLongest));
}

} // namespace qx
