/* Connection check plug-in: checks that TCP services accept connections and
 * how long that takes. */
#ifndef QX_NETCOMM_H
#define QX_NETCOMM_H

#include <stdint.h>

#include "quorix/dorun.h"
#include "quorix/nmodule.h"
#include "quorix/quorix_portable.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NCFLAG_READBANNER 0x1
/* Connect and banner read are each bounded by timeout seconds; 0 means
 * NETCOMM_DEFAULT_TIMEOUT.  Either way the bound is at least the larger of
 * warntime and crittime plus NETCOMM_TIMEOUT_MARGIN, so that a configured
 * threshold can always be reached.  A timeout above NETCOMM_MAX_TIMEOUT is
 * cut to it; one above 0 and below NETCOMM_MIN_TIMEOUT refuses its line.
 * The name lookup is bounded by the same time-out. */
#define NETCOMM_DEFAULT_TIMEOUT 10.0
#define NETCOMM_TIMEOUT_MARGIN 1.0
#define NETCOMM_MAX_TIMEOUT 3600.0
#define NETCOMM_MIN_TIMEOUT 0.001

typedef struct NetCommData {
    char* checkhost;
    char* objectname;
    uint32_t checkport;
    uint32_t flags;
    uint32_t checkinterval;
    uint32_t stepinterval;
    double warntime;
    double crittime;
    double lasttime;
    uint32_t laststate;
    double timeout; /* seconds; attribute "timeout" */
} NetCommData;

typedef struct ModuleData {
    ModuleInfo* moduleinfo;
    uint32_t pollinterval;
    uint32_t curinterval;
    pthread_t polltid;
    SList* nclist;
} ModuleData;

extern ModuleData module_data;

int parse_configfile(char* filepath);
/* The check's state (0 to 3), or 22 when nc or connecttime is null.  Its
 * socket waits also end when the plug-in is being closed. */
int check_connection(NetCommData* nc, char* message, int messagelen, double* connecttime);

#ifdef __cplusplus
}
#endif

#endif
