/* Log watch plug-in: size, age and growth of log files, and an error text
 * in what they gain. */
#ifndef QX_LOG_H
#define QX_LOG_H

#include <stdint.h>
#include <stdio.h>

#include "loggrowth.h"
#include "quorix/dorun.h"
#include "quorix/event.h"
#include "quorix/nmodule.h"
#include "quorix/quorix_portable.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LogData {
    char* logpath;
    char* objectname;
    char* errormatch;
    char* matchobjectname;
    uint64_t lastsize;
    uint32_t flags;
    uint32_t checkinterval;
    uint32_t stepinterval;
    uint32_t warnlag;
    uint32_t critlag;
    uint64_t warnsize;
    uint64_t critsize;
    uint64_t warngrowth;
    uint64_t critgrowth;
    uint32_t lastrc;
    uint64_t lastdevice; /* identity of the file measured at lastsize */
    uint64_t lastindex;
    uint64_t scannedto; /* bytes of the file scanned for errormatch; behind lastsize while it cannot be read */
    void* positions;    /* the log's qx::LogPositions, kept in the state folder */
} LogData;

typedef struct ModuleData {
    ModuleInfo* moduleinfo;
    FILE* meminfo_fd; /* never opened */
    FILE* stat_fd;    /* never opened */
    uint32_t pollinterval;
    uint32_t curinterval;
    pthread_t polltid;
    SList* loglist;
} ModuleData;

extern ModuleData module_data;

int parse_configfile(char* filepath);
/* Scans what the log gained since lastsize, to the end of the file, for
 * errormatch: one critical notification per 8192-byte chunk that holds it.
 * 22 for a null argument, the errno when the file cannot be opened, 125
 * (canceled) when the plug-in was closed mid-scan, else 0. */
int parse_log_growth(LogData* ld, EventChain* ec, EventData* ev);

#ifdef __cplusplus
}
#endif

#endif
