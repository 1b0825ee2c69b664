/* Log pattern plug-in: follows log files, reports every new line that
 * passes a pre-filter and matches a rule of the log's rule file, and the
 * size, age and growth checks of the file when they are not normal. */
#ifndef QX_LOGPCRE_H
#define QX_LOGPCRE_H

#include <stdint.h>
#include <stdio.h>

#include "loggrowth.h"
#include "pcrelog.h"
#include "quorix/dorun.h"
#include "quorix/event.h"
#include "quorix/nmodule.h"
#include "quorix/quorix_portable.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LogData {
    InputSource* inputsrc;
    MatchGroup* matchgroup;
    char* rulefile;
    char* prematch;
    char* logpath;
    char* objectname;
    char* errormatch; /* accepted and kept; not used */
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
    char* rotated; /* glob of the rotated files' names; absent: names that start with the log's */
} LogData;

typedef struct ModuleData {
    ModuleInfo* moduleinfo;
    FILE* meminfo_fd; /* never opened */
    FILE* stat_fd;    /* never opened */
    uint32_t pollinterval;
    uint32_t curinterval;
    pthread_t polltid;
    SList* loglist;
    EventChain* eventchain; /* opened at init, carries no event */
    EventData* event;       /* the record of every event of the plug-in */
    pthread_mutex_t loopmutex;
    pthread_cond_t loopcondition;
} ModuleData;

extern ModuleData module_data;

int parse_configfile(char* filepath);
/* One processing pass of the log's input source. */
int parse_log_growth(LogData* ld);
/* The action of every rule: one event per reported match. */
int match_callback(MatchRule* rule, MatchData* matchdata);

#ifdef __cplusplus
}
#endif

#endif
