/* Windows system plug-in: performance counters and the system CPU, space
 * used on fixed disks, and services, which it can restart.  On Linux the
 * same checks run on /proc counters, the mount table and systemd. */
#ifndef QX_WINDOWS_H
#define QX_WINDOWS_H

#include <stdint.h>

#include "quorix/dorun.h"
#include "quorix/nmodule.h"
#include "quorix/quorix_portable.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Requests to the poll thread in pollflags. */
#define POLLFLAG_RELOAD 0x1
#define POLLFLAG_STOP 0x2

typedef struct ModPerfData {
    uint32_t methodcalls;   /* method calls since init, known or not */
    uint32_t pollintervals; /* passes since init */
} ModPerfData;

typedef struct PdhCounter {
    char* objectname; /* null: sampled, never evaluated; "SYSCPU": CPU report */
    char* path;
    void* counter;    /* handle in pollquery; null until added */
    double warnmin;
    double critmin;
    double warnmax;
    double critmax;
    double* sample;   /* avgintervals slots */
    uint32_t lastrc;
} PdhCounter;

typedef struct DiskData {
    char* objectname; /* default "MOUNT" */
    char* path;       /* the disk's root: C:\, or a mount point */
    double warnmax;   /* percent used, default 90 */
    double critmax;   /* default 95 */
    uint32_t lastrc;
} DiskData;

typedef struct ServiceData {
    char* objectname;
    char* servicename;
    uint32_t curstate; /* the state last reported, 4 (running) at creation */
    int restart;
    int curcheck;      /* status queries made */
} ServiceData;

typedef struct ModuleData {
    uint32_t avgintervals;
    uint32_t curinterval;
    ModuleInfo* moduleinfo;
    pthread_t pollthread;
    uint32_t pollthreadid;
    void* pollquery;
    uint32_t pollflags;
    void* pollevent; /* the plug-in's own wake-up event */
    SList* counterlist;
    SList* disklist;
    SList* servicelist;
    ModPerfData mpd;
} ModuleData;

extern ModuleData module_data;
extern const char* ServiceState[8];

void* poll_thread(void* arg);
int passive_config_parse(char* filepath);

PdhCounter* pdhcounter_new(void);
void pdhcounter_free(PdhCounter* pc);
int system_counters_add(void);
int initialize_pdh_query(void);
int free_counter_list(void);
int counters_check_status(SList* counterlist);
int system_counters_status(SList* counterlist);

int create_disk_list(void);
int free_disk_list(void);
int disks_check_status(SList* disklist);

int services_check_status(SList* servicelist);
int free_service_list(void);

#ifdef __cplusplus
}
#endif

#endif
