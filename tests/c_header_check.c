/* Compiled as C: the public headers must stay valid C. */
#include "quorix/conffile.h"
#include "quorix/dorun.h"
#include "quorix/event.h"
#include "quorix/nmodule.h"
#include "quorix/quorix.h"
#include "quorix/quorix_portable.h"

int c_header_check_sizes(void);

int c_header_check_sizes(void)
{
    QuorixHeader h;
    ModuleInfo mi;
    SList node;
    Attribute attr;
    pthread_mutex_t mutex;
    (void)mutex;
    return (int)(sizeof h.command + sizeof mi.name + sizeof node.next + sizeof attr.value);
}
