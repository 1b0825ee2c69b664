/* A minimal plug-in on the shared frame, for the frame's own tests: one
 * "WatchSample" directive per item, whose check reports the configured
 * state with the sample-and-change pattern.  With numbered=1 each check's
 * text carries its number, so that a test can follow every event; with
 * limit=N an item stops after N checks. */
#ifndef QX_FRAMETEST_H
#define QX_FRAMETEST_H

#include <stdint.h>

#include "quorix/dorun.h"
#include "quorix/nmodule.h"
#include "quorix/quorix_portable.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SampleData {
    char* name;
    char* objectname;
    uint32_t state;
    uint32_t checkinterval;
    uint32_t stepinterval;
    uint32_t laststate;
    uint32_t numbered;
    uint32_t checks;
    uint32_t limit;
} SampleData;

typedef struct ModuleData {
    ModuleInfo* moduleinfo;
    uint32_t pollinterval;
    uint32_t curinterval;
    pthread_t polltid;
    SList* samplelist;
} ModuleData;

extern ModuleData module_data;

int parse_configfile(char* filepath);

#ifdef __cplusplus
}
#endif

#endif
