/* Event log plug-in: forwards the new records of event logs as events with
 * their formatted message texts. */
#ifndef QX_EVENTLOG_H
#define QX_EVENTLOG_H

#include <stdint.h>
#include <string.h> /* the C library's strtok_r declared first: ours matches it */

#include "eventlog_record.h"
#include "quorix/dorun.h"
#include "quorix/event.h"
#include "quorix/nmodule.h"
#include "quorix/quorix_portable.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WEL_BUFFER_SIZE 32768

typedef struct WEventLog {
    char* objectname;
    char* sourcelog;
    AVLTree* ignoreidtree;
    AVLTree* ignoresrctree;
    void* loghandle; /* null: the log could not be opened and is skipped */
    uint32_t lastevent;
    uint32_t infopriority;
    uint32_t warnpriority;
    uint32_t errorpriority;
    uint32_t failpriority;
    uint32_t successpriority;
    uint64_t processedcount;
    char* webuffer; /* WEL_BUFFER_SIZE bytes */
    uint32_t webytes;
    EventData* qxevent;
} WEventLog;

typedef struct ModuleData {
    ModuleInfo* moduleinfo;
    uint32_t pollinterval;
    uint32_t curinterval;
    pthread_t polltid;
    void* threadcond; /* the poll thread's stop signal */
    SList* wellist;
    EventChain* eventchain;
    EventData* event;
} ModuleData;

extern ModuleData module_data;

int parse_configfile(char* filepath);
int integer_compare(const int* int1, const int* int2);
int avlvalue_free(void* value);
/* Reads the records the log received since the last pass and emits one
 * event per record that is not ignored.  1 for a null log, else 0. */
int process_eventlog_records(WEventLog* wel);
/* The account name of the record's user: 0, 1 for a null argument, or the
 * system's error code (buffer left empty). */
int event_get_username(EVENTLOGRECORD* evrp, char* buffer, int len);
void eventlog_entry_dump(EVENTLOGRECORD* elp);
char* strtok_r(char* s, const char* delim, char** save_ptr);

#ifdef __cplusplus
}
#endif

#endif
