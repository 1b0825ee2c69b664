// The reader and message source in use: the platform's, or a test's.
#include <atomic>

#include "eventlog_message.h"
#include "eventlog_reader.h"

namespace qxevl {

namespace {

// Null until a test installs a reader or source; while null, the accessors below fall back to the
// platform's.
std::atomic<RecordReader*> installed_reader{nullptr};
std::atomic<MessageSource*> installed_source{nullptr};

} // namespace

RecordReader& record_reader()
{
    // The acquire load pairs with the release store in set_record_reader, so a reader installed on
    // another thread is seen fully built.
    RecordReader* r = installed_reader.load(std::memory_order_acquire);
    return r != nullptr ? *r : platform_record_reader();
}

// Passing null restores the platform reader; the pointer is only stored, never owned, so the
// object must outlive every use.
void set_record_reader(RecordReader* reader)
{
    installed_reader.store(reader, std::memory_order_release);
}

MessageSource& message_source()
{
    MessageSource* s = installed_source.load(std::memory_order_acquire);
    return s != nullptr ? *s : platform_message_source();
}

void set_message_source(MessageSource* source)
{
    installed_source.store(source, std::memory_order_release);
}

} // namespace qxevl
