// Event logs on Windows: the event log API.
#include "eventlog_reader.h"
#include "quorix/quorix_portable.h"

namespace qxevl {

namespace {

struct Extent {
    DWORD oldest = 0, count = 0;
};

Extent extent(void* log)
{
    Extent e;
    GetOldestEventLogRecord(log, &e.oldest);
    GetNumberOfEventLogRecords(log, &e.count);
    return e;
}

// True when the read succeeded or failed for want of room (r.needed set).
bool read_from(void* log, uint32_t first, void* buf, uint32_t size, ReadResult& r)
{
    DWORD bytes = 0, needed = 0;
    if (ReadEventLogA(log, EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, first, buf, size, &bytes, &needed)) {
        r = {bytes, 0};
        return true;
    }
    r = {0, GetLastError() == ERROR_INSUFFICIENT_BUFFER ? needed : 0};
    return r.needed != 0;
}

class WindowsEventLog final : public RecordReader {
public:
    void* open(const char* name) override { return OpenEventLogA(nullptr, name); }

    uint32_t next_record_number(void* log) override
    {
        const Extent e = extent(log);
        // An empty log numbers its first record 1, where 0 + 0 would name
        // a record that never comes.
        return e.oldest == 0 && e.count == 0 ? 1 : e.oldest + e.count;
    }

    ReadResult read(void* log, uint32_t first, void* buf, uint32_t size) override
    {
        ReadResult r{};
        if (read_from(log, first, buf, size, r))
            return r;
        // A record no longer held is not waited for: go on from the oldest.
        const Extent e = extent(log);
        const uint32_t from = first_record_held(first, e.oldest, e.count);
        if (from != first)
            read_from(log, from, buf, size, r);
        return r;
    }

    void close(void* log) override { CloseEventLog(log); }
};

} // namespace

RecordReader& platform_record_reader()
{
    static WindowsEventLog reader;
    return reader;
}

} // namespace qxevl
