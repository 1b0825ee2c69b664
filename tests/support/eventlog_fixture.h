// Synthetic event log records and a scripted event log for the event log
// plug-in's tests (header only: the Windows tests use it too).
#ifndef QX_TEST_EVENTLOG_FIXTURE_H
#define QX_TEST_EVENTLOG_FIXTURE_H

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "eventlog_reader.h"
#include "eventlog_record.h"

namespace qxtest {

struct RecordFields {
    uint32_t eventid = 0;
    uint16_t type = EVENTLOG_INFORMATION_TYPE;
    std::string source = "Service Control Manager";
    std::vector<std::string> inserts;
    std::string computer = "HOST";
    size_t padding = 0; // extra bytes of binary data, to make a record large
};

// One record in the EVENTLOGRECORD layout, numbered number.
inline std::string make_record(uint32_t number, const RecordFields& fields)
{
    auto align4 = [](size_t n) { return (n + 3) & ~size_t{3}; };
    std::string tail = fields.source + '\0' + fields.computer + '\0';
    const size_t strings = align4(sizeof(EVENTLOGRECORD) + tail.size());
    std::string out(strings, '\0');
    std::memcpy(&out[sizeof(EVENTLOGRECORD)], tail.data(), tail.size());
    for (const std::string& s : fields.inserts)
        out += s + '\0';
    const size_t data = align4(out.size());
    out.resize(data + fields.padding, '\x7f');
    out.resize(align4(out.size()) + 4, '\0');
    EVENTLOGRECORD head{};
    head.Length = static_cast<uint32_t>(out.size());
    head.RecordNumber = number;
    head.EventID = fields.eventid;
    head.EventType = fields.type;
    head.NumStrings = static_cast<uint16_t>(fields.inserts.size());
    head.StringOffset = static_cast<uint32_t>(strings);
    head.DataOffset = static_cast<uint32_t>(data);
    head.DataLength = static_cast<uint32_t>(fields.padding);
    std::memcpy(&out[0], &head, sizeof head);
    std::memcpy(&out[out.size() - 4], &head.Length, 4);
    return out;
}

// Event logs whose records the test writes; reads behave like the
// platform's: whole records forwards from a record number, as many as fit,
// or nothing and the size the first one needs.
class ScriptedLogs final : public qxevl::RecordReader {
public:
    // A log the reader can open, its first record numbered first.
    void add_log(const std::string& name, uint32_t first = 1) { logs_[name].first = first; }
    // Writes a record to the log and returns its number.
    uint32_t write(const std::string& name, const RecordFields& fields)
    {
        Log& log = logs_.at(name);
        const uint32_t number = log.first + static_cast<uint32_t>(log.records.size());
        log.records.push_back(make_record(number, fields));
        return number;
    }
    int reads() const { return reads_; }

    void* open(const char* name) override
    {
        auto it = logs_.find(name);
        return it != logs_.end() ? &it->second : nullptr;
    }
    uint32_t next_record_number(void* log) override
    {
        const Log& l = *static_cast<Log*>(log);
        return l.first + static_cast<uint32_t>(l.records.size());
    }
    qxevl::ReadResult read(void* log, uint32_t first, void* buf, uint32_t size) override
    {
        ++reads_;
        const Log& l = *static_cast<Log*>(log);
        uint32_t used = 0;
        for (size_t i = first - l.first; first >= l.first && i < l.records.size(); ++i) {
            const std::string& r = l.records[i];
            if (r.size() > size - used)
                return {used, used == 0 ? static_cast<uint32_t>(r.size()) : 0};
            std::memcpy(static_cast<char*>(buf) + used, r.data(), r.size());
            used += static_cast<uint32_t>(r.size());
        }
        return {used, 0};
    }
    void close(void*) override {}

private:
    struct Log {
        uint32_t first = 1;
        std::vector<std::string> records;
    };
    std::map<std::string, Log> logs_;
    int reads_ = 0;
};

} // namespace qxtest

#endif
