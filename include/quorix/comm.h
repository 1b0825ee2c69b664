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
#define COMM_ERR_MEMORY 12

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

/* The operations a transport module offers. */
typedef struct CommTransport {
    uint32_t version; /* COMM_TRANSPORT_VERSION */
    int (*init)(Attribute* attribs, void** state);
    int (*connect)(void* state, const char* host, int port, void** channel);
    int (*write)(void* channel, const void* data, uint32_t size);
    void (*close)(void* channel);
    void (*release)(void* state);
} CommTransport;

#define COMM_TRANSPORT_VERSION 1
typedef const CommTransport* (*comm_transport_fn)(void);

#ifdef __cplusplus
}
#endif

#endif
