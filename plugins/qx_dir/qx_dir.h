/* Directory watch plug-in: counts the entries of directories and reports
 * thresholds, changes, missing and unreadable directories. */
#ifndef QX_DIR_H
#define QX_DIR_H

#include <stdint.h>

#include "quorix/dorun.h"
#include "quorix/nmodule.h"
#include "quorix/quorix_portable.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DIRFLAG_WARNMISSING 0x1

typedef struct DirData {
    char* dirpath;
    char* objectname;
    uint32_t flags;
    uint32_t checkinterval;
    uint32_t stepinterval;
    uint32_t warnentries;
    uint32_t critentries;
    uint32_t lastentries;
    uint32_t laststate;
    double changepct;
} DirData;

typedef struct ModuleData {
    ModuleInfo* moduleinfo;
    uint32_t pollinterval;
    uint32_t curinterval;
    pthread_t polltid;
    SList* dirlist;
} ModuleData;

extern ModuleData module_data;

int parse_configfile(char* filepath);

#ifdef __cplusplus
}
#endif

#endif
