/* The record the agent gives each plug-in, and the agent's side of it.
 *
 * The agent fills a ModuleInfo per plug-in and passes it to
 * quorix_module_init.  Its vector is the agent's function table: every
 * vector_* call of the host library goes through it, so the same library
 * serves the reference agent and the recording host of the tests.  The
 * functions may be called from any thread of the plug-in.
 */
#ifndef QUORIX_NMODULE_H
#define QUORIX_NMODULE_H

#include <stdint.h>

#include "event.h"
#include "quorix.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ModuleInfo ModuleInfo;

typedef struct ModuleVector {
    void* context; /* the agent's own pointer */
    /* One formatted log line (no trailing newline is added or removed). */
    void (*log_entry)(ModuleInfo* mi, const char* line);
    /* One event sent on its own; the image is valid only during the call. */
    int (*emit_event)(ModuleInfo* mi, const EventData* event);
    /* A closed chain: count images, in emission order, valid during the call. */
    int (*emit_batch)(ModuleInfo* mi, const EventData* const* events, uint32_t count);
    /* A poll pass begins (begin 1) or ends (begin 0); may be null. */
    void (*pass_mark)(ModuleInfo* mi, int begin);
} ModuleVector;

struct ModuleInfo {
    const char* name; /* set by the plug-in at init */
    const char* modargs;
    ModuleVector* vector;
    void* data;
};

/* printf-style log line; 22 when mi or its vector is missing. */
int vector_log_entry(ModuleInfo* mi, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

/* The poll thread's pass begins or ends: the agent shows when a module's
 * last pass began and how long it took (a pass that never ends is stuck).
 * 22 when mi or its vector is missing. */
int vector_pass_begin(ModuleInfo* mi);
int vector_pass_end(ModuleInfo* mi);

/* What every plug-in exports: the three entry points the agent calls, and
 * its poll thread's function (the argument is not used). */
int quorix_module_init(ModuleInfo* mi);
int quorix_module_close(ModuleInfo* mi);
int quorix_module_execute_method(char* method, QuorixHeader* nh, char** responsedata, uint32_t* responsedatalen);
void* poll_thread(void* arg);

typedef int (*quorix_module_init_fn)(ModuleInfo* mi);
typedef int (*quorix_module_close_fn)(ModuleInfo* mi);
typedef int (*quorix_module_execute_method_fn)(char* method, QuorixHeader* nh, char** responsedata,
                                               uint32_t* responsedatalen);

#ifdef __cplusplus
}
#endif

#endif
