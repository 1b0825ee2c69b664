/* Process plug-in: judges the processes that match name rules on memory and
 * CPU use, counts them against the rules' bounds, terminates offenders where
 * a rule says so, and lists the process table. */
#ifndef QX_PROCESS_H
#define QX_PROCESS_H

#include <stdint.h>

#include "quorix/dorun.h"
#include "quorix/nmodule.h"
#include "quorix/quorix_portable.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PROCRULE_DEBUG 0x1
#define PROCRULE_TERMINATE 0x2

typedef struct RuleStat {
    int32_t eventrc;    /* the rule's state; -1 until the first cycle */
    uint32_t proccount; /* processes matched in the current cycle */
    SList* msglist;     /* owned message strings of the current cycle */
    uint32_t res1;      /* messages at the head of msglist that the event text takes first */
    uint32_t res2;
} RuleStat;

typedef struct ProcessRule {
    RuleStat rulestat;
    char* objectname;
    SList* matchlist; /* owned match items, in the order written */
    uint32_t flags;
    uint32_t warnmemuse;
    uint32_t critmemuse;
    uint32_t cpuinterval;
    uint32_t cpuwarnuse;
    uint32_t cpucrituse;
    uint32_t minprocs;
    uint32_t maxprocs;
    uint32_t res1;
    uint32_t res2;
} ProcessRule;

typedef struct ProcessStat {
    int32_t state;
    int32_t cpualertintervals; /* consecutive cycles over a CPU threshold */
    int32_t res1;
    int32_t res2;
} ProcessStat;

/* One process of a snapshot.  Times are whole seconds; pi_vsize is the
 * resident (working-set) size in bytes, 0xFFFFFFFF when it does not fit. */
typedef struct ProcessInfo {
    ProcessStat pi_ps;
    int32_t pi_pid;
    char pi_procname[32];
    char pi_ownername[32];
    int32_t pi_uid;
    char pi_state;
    int32_t pi_ppid;
    int32_t pi_pgrp;
    int32_t pi_session;
    int32_t pi_tty_nr;
    int32_t pi_tpgid;
    uint32_t pi_flags;
    uint32_t pi_minflt;
    uint32_t pi_cminflt;
    uint32_t pi_majflt;
    uint32_t pi_cmajflt;
    uint32_t pi_utime;
    uint32_t pi_stime;
    uint32_t pi_cutime;
    uint32_t pi_cstime;
    uint32_t pi_priority;
    uint32_t pi_nice;
    uint32_t pi_dummy1;
    uint32_t pi_itrealvalue;
    uint32_t pi_starttime;
    uint32_t pi_vsize;
    uint32_t pi_rss;
} ProcessInfo;

/* Wake-up trigger of the poll thread: a manual-reset event private to the
 * plug-in. */
typedef struct Trigger {
    void* handle;
    int pipe[2];
} Trigger;

typedef struct ModuleData {
    ModuleInfo* moduleinfo;
    uint32_t procarraysize;
    ProcessInfo* procarray;
    uint32_t proccount;
    ProcessInfo* procarrayold;
    uint32_t procoldcount;
    uint32_t pollintervalsecs;
    uint32_t pollinterval;
    uint32_t curinterval;
    uint32_t tickssec;
    pthread_t polltid;
    SList* rulelist;
    Trigger* trigger;
} ModuleData;

extern ModuleData module_data;

int parse_configfile(char* filepath);
ProcessRule* rulelist_find_process_match(SList* rulelist, char* processname);
int processrule_add_message(ProcessRule* pr, int returncode, char* message, int messagelen);
int processrule_free_messages(ProcessRule* pr);

int enumerate_processes(void** enumstat, ProcessInfo* proclist, int* listsize);
ProcessInfo* procinfolist_find_pid(ProcessInfo* proclist, int listsize, int pid);

int trigger_new(Trigger** tp);
int trigger_sleep(Trigger* t, int sleepseconds);
int trigger_activate(Trigger* t);
int trigger_free(Trigger** tp);

int terminate_process(int pid);
void* poll_thread(void* arg);

#ifdef __cplusplus
}
#endif

#endif
