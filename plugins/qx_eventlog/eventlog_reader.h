// Reading event log records: the platform's event log (Windows) or the
// systemd journal (Linux), handed over as records in the EVENTLOGRECORD
// layout with increasing record numbers.
#ifndef QX_EVENTLOG_READER_H
#define QX_EVENTLOG_READER_H

#include <charconv>
#include <cstdint>
#include <string>

namespace qxevl {

struct ReadResult {
    uint32_t bytes;  // bytes of whole records read; 0 when nothing was read
    uint32_t needed; // when nothing was read: the size the next record needs (0: no record)
};

class RecordReader {
public:
    virtual ~RecordReader() = default;
    // A read handle on the named log, or null.
    virtual void* open(const char* name) = 0;
    // The number the next record written to the log will carry.
    virtual uint32_t next_record_number(void* log) = 0;
    // Reads whole records forwards from record number first into buf, as
    // many as fit in size bytes.
    virtual ReadResult read(void* log, uint32_t first, void* buf, uint32_t size) = 0;
    virtual void close(void* log) = 0;
    // Where the log stands when next is the record to read next, as a text
    // (one or more lines) to keep between runs: the record number itself
    // where numbers last, the journal's cursors otherwise.
    virtual std::string position(void* log, uint32_t next)
    {
        (void)log;
        return std::to_string(next);
    }
    // Continues the log after a position a previous run kept: the number of
    // the record to read next, 0 when the position is of no use.  A number
    // no longer held is left to read(), which goes on from the oldest.
    virtual uint32_t resume(void* log, const std::string& position)
    {
        (void)log;
        uint32_t next = 0;
        auto [ptr, ec] = std::from_chars(position.data(), position.data() + position.size(), next);
        return ec == std::errc() && ptr == position.data() + position.size() ? next : 0;
    }
    // Passes over every record the log holds: the number the next one
    // written will carry.
    virtual uint32_t skip_to_newest(void* log) { return next_record_number(log); }
};

// Where to read from in a log holding count records from number oldest
// on, when record first was asked for: first itself while it is held or is
// the next to come; else the oldest record held, because first was
// overwritten in a full log or the log was cleared and numbers anew.
constexpr uint32_t first_record_held(uint32_t first, uint32_t oldest, uint32_t count)
{
    return count == 0 || (first >= oldest && first - oldest <= count) ? first : oldest;
}

// The platform's reader.
RecordReader& platform_record_reader();
// The current reader: the platform's unless a test installed another.
RecordReader& record_reader();
// Installs reader (null restores the platform's).  For tests.
void set_record_reader(RecordReader* reader);

} // namespace qxevl

#endif
