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
/* Connect and banner read are bounded by timeout seconds; 0 means this. */
#define NETCOMM_DEFAULT_TIMEOUT 10.0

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
/* The check's state (0 to 3), or 22 when nc or connecttime is null. */
int check_connection(NetCommData* nc, char* message, int messagelen, double* connecttime);

#ifdef __cplusplus
}
#endif

#endif
