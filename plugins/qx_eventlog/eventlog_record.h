/* The event log record layout the record processing walks.  Windows
 * publishes it as EVENTLOGRECORD; elsewhere the same layout is declared
 * here, so that every reading backend hands over records alike. */
#ifndef QX_EVENTLOG_RECORD_H
#define QX_EVENTLOG_RECORD_H

#include <stdint.h>

#ifdef _WIN32
#include "quorix/quorix_portable.h" /* windows.h: EVENTLOGRECORD */
#else
typedef struct _EVENTLOGRECORD {
    uint32_t Length;
    uint32_t Reserved;
    uint32_t RecordNumber;
    uint32_t TimeGenerated;
    uint32_t TimeWritten;
    uint32_t EventID;
    uint16_t EventType;
    uint16_t NumStrings;
    uint16_t EventCategory;
    uint16_t ReservedFlags;
    uint32_t ClosingRecordNumber;
    uint32_t StringOffset;
    uint32_t UserSidLength;
    uint32_t UserSidOffset;
    uint32_t DataLength;
    uint32_t DataOffset;
} EVENTLOGRECORD;

#define EVENTLOG_ERROR_TYPE 0x0001
#define EVENTLOG_WARNING_TYPE 0x0002
#define EVENTLOG_INFORMATION_TYPE 0x0004
#define EVENTLOG_AUDIT_SUCCESS 0x0008
#define EVENTLOG_AUDIT_FAILURE 0x0010
#endif

#ifdef __cplusplus
static_assert(sizeof(EVENTLOGRECORD) == 56, "the fixed head of a record is 56 bytes");
#endif

#endif
