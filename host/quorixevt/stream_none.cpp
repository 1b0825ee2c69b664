// The stream of a build without the NATS C client: it never opens.
#include "stream.h"

namespace quorixevt {

namespace {
// The reason every call that reports a failure gives in a build without libnats.
constexpr const char* kMissing = "this quorixevt was built without the NATS output (libnats was not found)";
}

struct Stream::State {};

// Every call that reports fails with kMissing and the rest do nothing; wake_descriptor gives -1,
// so there is nothing to poll.
bool Stream::available() { return false; }
Stream::Stream() = default;
Stream::~Stream() = default;

bool Stream::open(const StreamSettings&, std::string* why)
{
    *why = kMissing;
    return false;
}

void Stream::close() {}

bool Stream::publish(std::string_view, std::string_view, const std::string&, uint64_t, std::string* why)
{
    *why = kMissing;
    return false;
}

bool Stream::ready(std::string* why) const
{
    *why = kMissing;
    return false;
}

int Stream::wake_descriptor() const { return -1; }
void Stream::take_done(std::vector<StreamDone>&) {}
// There is never a connection, so there is never a lost one to report.
bool Stream::take_lost(std::vector<StreamDone>&) { return false; }

bool Stream::written(const std::string&, uint64_t*, std::string* why)
{
    *why = kMissing;
    return false;
}

void Stream::record_written(const std::string&, uint64_t) {}

bool Stream::print_from(const StreamSettings&, uint64_t, int64_t, std::string* why)
{
    *why = kMissing;
    return false;
}

} // namespace quorixevt
