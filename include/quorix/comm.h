/* The communications library rerezed: transport modules loaded by name, and
 * channels to a peer through them.
 *
 * A transport module is a shared library exporting comm_transport(), which
 * returns its table of operations.  rerezed finds it like the agent finds
 * plug-ins: in the directories of QUORIX_MODULE_PATH, then next to the
 * running program. */
#ifndef QUORIX_COMM_H
#define QUORIX_COMM_H

#include <stdint.h>

#include "dorun.h"

#ifdef __cplusplus
extern "C" {
#endif

#define COMM_EVENTSINK_PORT 5011

/* Failure codes of the library and its transports (0 is success). */
#define COMM_ERR_ARGUMENT 22     /* a null or invalid argument */
#define COMM_ERR_MODULE 1001     /* the transport module cannot be found or loaded */
#define COMM_ERR_CERTIFICATE 1002 /* the certificate file is missing, unreadable or invalid */
#define COMM_ERR_KEY 1003        /* the private key is missing, unreadable, invalid or not the certificate's */
#define COMM_ERR_CA 1004         /* the CA certificates cannot be read */
#define COMM_ERR_RESOLVE 1005    /* the peer's name does not resolve */
#define COMM_ERR_CONNECT 1006    /* the connection was refused or failed */
#define COMM_ERR_HANDSHAKE 1007  /* the TLS handshake or the peer's verification failed */
#define COMM_ERR_WRITE 1008      /* the data could not be written whole */
#define COMM_ERR_READ 1009       /* the peer closed the channel, or sent what is not an acknowledgement */
#define COMM_ERR_CANCELLED 1010  /* comm_cancel ended the wait */
#define COMM_ERR_MEMORY 12

/* Every wait of a transport -- connect, handshake, read, write -- ends
 * after the transport attribute "Timeout" (milliseconds, default
 * COMM_DEFAULT_TIMEOUT_MS); a time-out fails the step that waited. */
#define COMM_DEFAULT_TIMEOUT_MS 30000

typedef struct CommModule CommModule;
typedef struct CommChannel CommChannel;

/* Loads the transport name, initialised with attribs (not kept). */
int comm_plugin_load(CommModule** cm, const char* name, Attribute* attribs);
int comm_connect(CommModule* cm, CommChannel** cc, const char* host, int port);
/* Writes all *size bytes or fails; *size is set to the bytes written. */
int comm_write(CommChannel* cc, const void* data, uint32_t* size);
/* Closes the channel and nulls *cc; flags are reserved (0). */
int comm_close(CommChannel** cc, int flags);
int comm_plugin_unload(CommModule** cm);
/* Ends every wait of the module's channels at once, now and later, with
 * COMM_ERR_CANCELLED; for shutting down.  Safe from another thread. */
int comm_cancel(CommModule* cm);
/* Why the calling thread's last failed connect on the module failed (the
 * name, the connection, the certificate, the time-out), in words for a log
 * line; "" when the transport does not say. */
const char* comm_last_error(CommModule* cm);
/* Why the calling thread's last comm_plugin_load failed (the module not
 * found; a certificate, key or CA file that cannot be read or used, with
 * the system's reason), in words for a log line; "" when none says. */
const char* comm_load_error(void);

/* Acknowledged delivery.  A sender that wants to know what the sink wrote
 * opens the channel with a hello naming itself, then writes event images,
 * each with a sequence number one above the last unless it says otherwise.
 * The sink answers with cumulative acknowledgements: every event up to the
 * sequence acknowledged is written to its output.  With COMM_ACK_RESEND the
 * sender promises to write unacknowledged events again after a reconnect,
 * and the sink remembers the identity's last written sequence, across its
 * own restarts, so that a resent event is written once.  Frames, numbers in
 * network order:
 *   hello    "QXH1", u32 flags, u32 identity length (1..255), identity
 *   sequence "QXS1", u64 sequence of the next event image
 *   event    the event's wire image, "QXE1" ...
 *   ack      "QXK1", u64 sequence (sink to sender)
 * A sender that never says hello writes plain images and gets no answer. */
#define COMM_ACK_RESEND 1u
#define COMM_FRAME_HELLO 0x51584831u    /* "QXH1" */
#define COMM_FRAME_SEQUENCE 0x51585331u /* "QXS1" */
#define COMM_FRAME_ACK 0x51584b31u      /* "QXK1" */
#define COMM_IDENTITY_MAX 255u

/* Sends the hello; identity is 1 to 255 bytes. */
int comm_ack_begin(CommChannel* cc, const char* identity, uint32_t flags);
/* Writes one event image with its sequence (above 0). */
int comm_ack_write(CommChannel* cc, uint64_t sequence, const void* image, uint32_t size);
/* Reads the acknowledgements that arrive within timeout_ms (0: only those
 * already there); *acknowledged is the highest sequence acknowledged on the
 * channel so far (0: none).  COMM_ERR_READ when the peer closed the channel
 * or answered with anything but an acknowledgement of what was written. */
int comm_ack_poll(CommChannel* cc, uint64_t* acknowledged, int timeout_ms);

/* The operations a transport module offers. */
typedef struct CommTransport {
    uint32_t version; /* COMM_TRANSPORT_VERSION */
    int (*init)(Attribute* attribs, void** state);
    int (*connect)(void* state, const char* host, int port, void** channel);
    int (*write)(void* channel, const void* data, uint32_t size);
    void (*close)(void* channel);
    void (*release)(void* state);
    int (*read)(void* channel, void* data, uint32_t size, uint32_t* got, int timeout_ms);
    void (*cancel)(void* state);
    const char* (*last_error)(void); /* the calling thread's last connect failure */
} CommTransport;

#define COMM_TRANSPORT_VERSION 3
typedef const CommTransport* (*comm_transport_fn)(void);

#ifdef __cplusplus
}
#endif

#endif
