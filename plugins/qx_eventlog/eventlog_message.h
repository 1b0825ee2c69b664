// Message texts and accounts of event log records: the message files that
// event sources register and the account database (Windows), or the
// journal entry's own message and the user database (Linux).
#ifndef QX_EVENTLOG_MESSAGE_H
#define QX_EVENTLOG_MESSAGE_H

#include <cstddef>
#include <cstdint>

#include "quorix/nmodule.h"

namespace qxevl {

// What the message lookup needs of one record.
struct MessageRequest {
    const char* sourcelog;   // the log's name
    const char* source;      // the record's event source
    uint32_t eventid;        // all 32 bits
    const char* const* inserts; // the record's insertion strings
    int ninserts;
};

// The message was looked up: written characters (0: no message found).
// NoMessageSource: the source has no message text at all, and the record
// yields no event.
constexpr int kNoMessageSource = -1;

class MessageSource {
public:
    virtual ~MessageSource() = default;
    // Writes the record's message into out (room bytes, the message and its
    // terminating zero) and returns its length, or kNoMessageSource.  The
    // failures worth knowing are logged to mi.
    virtual int format(ModuleInfo* mi, const MessageRequest& req, char* out, size_t room) = 0;
    // The account name of the user identifier sid (sidlength bytes) into
    // name: 0, or the system's error code.
    virtual int account_name(const void* sid, uint32_t sidlength, char* name, size_t size) = 0;
};

MessageSource& platform_message_source();
// The current source: the platform's unless a test installed another.
MessageSource& message_source();
// Installs source (null restores the platform's).  For tests.
void set_message_source(MessageSource* source);

} // namespace qxevl

#endif
