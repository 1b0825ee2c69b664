/* Event records and event chains.
 *
 * An EventData handle is the first byte of the event's contiguous wire
 * image, so it can be written to a transport as it is:
 *
 *   u32 magic    QUORIX_EVENT_MAGIC
 *   u32 flags    0 routine sample, 1 notification
 *   u32 rc       state: 0 normal, 1 warning, 2 critical, 3 check failed
 *   u32 hostlen  bytes of the host name, its NUL included; 0 = no host name
 *   u32 objlen   bytes of the object name, its NUL included; 0 = no object
 *   u32 datalen  bytes of the text, exactly as the caller counted them
 *   host name, object name, text, back to back
 *
 * The numbers are in host order until eventdata_to_networkorder turns them
 * into network order; eventdata_set and eventdata_set_all turn the record back
 * into host order.  Field sizes are bounded (QUORIX_EVENT_MAX_*); a longer
 * field is refused with 7 (E2BIG) and the record is left empty.
 */
#ifndef QUORIX_EVENT_H
#define QUORIX_EVENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EventData EventData;
typedef struct EventChain EventChain;
struct ModuleInfo;

#define QUORIX_EVENT_MAGIC 0x51584531u /* "QXE1" */
#define QUORIX_EVENT_HEADER_SIZE 24u
#define QUORIX_EVENT_MAX_HOST 256u
#define QUORIX_EVENT_MAX_OBJECT 1024u
#define QUORIX_EVENT_MAX_TEXT 65536u
#define QUORIX_EVENT_MAX_IMAGE \
    (QUORIX_EVENT_HEADER_SIZE + QUORIX_EVENT_MAX_HOST + QUORIX_EVENT_MAX_OBJECT + QUORIX_EVENT_MAX_TEXT)

int eventdata_new(EventData** event);
int eventdata_clear(EventData* event);
int eventdata_free(EventData** event);
int eventdata_set(EventData* event, uint32_t flags, uint32_t rc, const char* object,
                  const char* text, uint32_t length);
int eventdata_set_all(EventData* event, const char* hostname, uint32_t flags, uint32_t rc,
                      const char* object, const char* text, uint32_t length);
int eventdata_to_networkorder(EventData* event);
int eventdata_sizeof(EventData* event, uint32_t* size);

/* A read-only view of one wire image; the pointers point into the image.
 * host and object are null when absent; text is not NUL-terminated. */
typedef struct EventView {
    uint32_t flags;
    uint32_t rc;
    const char* host;
    const char* object;
    const char* text;
    uint32_t textlen;
    uint32_t size; /* bytes of the whole image */
} EventView;

/* Checks and reads the wire image at the start of buf (len bytes available).
 * Returns 0; 11 (EAGAIN) when buf holds only a prefix of a valid image (read
 * more); 74 (EBADMSG) for a malformed image (bad magic, oversized field,
 * a name without its NUL); 22 for a null argument. */
int eventdata_view(const void* buf, uint32_t len, int networkorder, EventView* view);

/* The view of a record made by this library, in whichever order it is. */
int eventdata_get(const EventData* event, EventView* view);

int vector_emit_event(struct ModuleInfo* mi, EventData* event);
int vector_eventchain_open(struct ModuleInfo* mi, EventChain** chain);
int vector_eventchain_emit_event(EventChain* chain, EventData* event);
int vector_eventchain_close(EventChain** chain);

#ifdef __cplusplus
}
#endif

#endif
