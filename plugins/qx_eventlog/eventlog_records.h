// The walk over a read buffer of event log records, exposed for the fuzz
// target: every field that locates something is checked against the
// record and the buffer before it is used.
#ifndef QX_EVENTLOG_RECORDS_H
#define QX_EVENTLOG_RECORDS_H

#include <cstdint>

#include "qx_eventlog.h"

namespace qxevl {

// Handles the records in the first bytes of buf (any alignment): each one
// not ignored becomes an event; each one moves lastevent past it.  At most
// most records are handled; those after them are left.
void walk_records(WEventLog& wel, const char* buf, uint32_t bytes, uint64_t most = UINT64_MAX);

// One read of the log from lastevent on and the walk over what it held, at
// most most records: the bytes read (0 when the log had nothing new).
uint32_t read_slice(WEventLog& wel, uint64_t most = UINT64_MAX);

// The state of a record of type type, as the log's priorities say.
uint32_t record_state(const WEventLog& wel, uint16_t type);

// The lowest state of the log's records that become events (its minstate;
// 0: every record).
uint32_t least_state(const WEventLog& wel);

} // namespace qxevl

#endif
