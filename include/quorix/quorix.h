/* Host services: the method-call header and component paths. */
#ifndef QUORIX_QUORIX_H
#define QUORIX_QUORIX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QUORIX_COMMAND_SIZE 32
#define QUORIX_ARGDATA_SIZE 128

/* Header of one method call.  Plug-ins use only the accessors below. */
typedef struct QuorixHeader {
    uint32_t status;
    uint32_t flags;
    uint32_t datalen;
    uint32_t rc;
    uint32_t arglen;
    char command[QUORIX_COMMAND_SIZE];
    char argdata[QUORIX_ARGDATA_SIZE];
} QuorixHeader;

/* Copies the call's argument text into buffer, NUL-terminated.  *len holds
 * the buffer's capacity on entry and the text's length (without NUL) on
 * return.  22 for a null argument or a zero capacity. */
int quorix_header_get_argdata(QuorixHeader* nh, char* buffer, uint32_t* len);
int quorix_header_set_status(QuorixHeader* nh, uint32_t status);
int quorix_header_set_flags(QuorixHeader* nh, uint32_t flags);
int quorix_header_set_rc(QuorixHeader* nh, uint32_t rc);

/* Fills the argument fields of a header for a call (host side). */
int quorix_header_set_argdata(QuorixHeader* nh, const char* command, const char* argdata);

/* Full path of a file in one of the agent's component directories:
 * $QUORIX_HOME/<component>/<filename>, with the platform's separator.  When
 * QUORIX_HOME is unset, "etc" files lie in the installed configuration
 * directory (/etc/quorix, %ProgramData%\Quorix) and other components in
 * subdirectories of it.  Leading separators of filename are ignored, so
 * "passive.conf" and "\passive.conf" give the same path.  Returns 0, 22 for a
 * null argument, or 34 (ERANGE) when the path does not fit in size bytes; the
 * buffer then holds an empty string. */
int quorix_get_component_filepath(char* buffer, int size, const char* component,
                                  const char* filename);

#ifdef __cplusplus
}
#endif

#endif
