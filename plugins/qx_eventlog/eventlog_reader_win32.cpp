// Event logs on Windows: the event log API.
#include "eventlog_reader.h"
#include "quorix/quorix_portable.h"

namespace qxevl {

namespace {

class WindowsEventLog final : public RecordReader {
public:
    void* open(const char* name) override { return OpenEventLogA(nullptr, name); }

    uint32_t next_record_number(void* log) override
    {
        DWORD oldest = 0, count = 0;
        GetOldestEventLogRecord(log, &oldest);
        GetNumberOfEventLogRecords(log, &count);
        // An empty log numbers its first record 1, where 0 + 0 would name
        // a record that never comes.
        return oldest == 0 && count == 0 ? 1 : oldest + count;
    }

    ReadResult read(void* log, uint32_t first, void* buf, uint32_t size) override
    {
        DWORD bytes = 0, needed = 0;
        if (ReadEventLogA(log, EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, first, buf, size, &bytes, &needed))
            return {bytes, 0};
        return {0, GetLastError() == ERROR_INSUFFICIENT_BUFFER ? needed : 0};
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
