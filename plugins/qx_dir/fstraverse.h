/* Depth-first traversal of a directory tree with one open directory stream
 * per level: memory grows with the depth of the tree, not its size. */
#ifndef QX_DIR_FSTRAVERSE_H
#define QX_DIR_FSTRAVERSE_H

#include <stdint.h>

#include "fsobject.h"
#include "stack.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FSTRAV_DESCEND 0x1
#define FSTRAV_ALLNAMES 0x2
#define FSTRAV_PENDINGDIR 0x10000000

/* Path buffers hold at most FSTRAV_PATH_MAX characters and their NUL. */
#define FSTRAV_PATH_MAX 1024

typedef void FSTravCallback(int);

typedef struct FSTrav {
    char* workpath;
    char* currpath;
    void* impl_data; /* the directory stream being read */
    sstack_t* stack; /* the parents' suspended streams, innermost on top */
    FSTravCallback* callback;
    uint32_t flags;
    char* failedpath; /* the entry a failed fs_trav_next_entry could not query */
} FSTrav;

FSTrav* trav_alloc(void);
int trav_free(FSTrav** fst);
/* Null (errno telling why) for a missing path, one that is no directory or
 * one longer than FSTRAV_PATH_MAX.  Options above 0xFFFF are dropped. */
FSTrav* fs_trav_open(char* path, unsigned int flags);
/* 0 and the next entry in *fso (free it with fs_object_free); 22 when the
 * traversal is complete; any other value when it failed: the status query's
 * -1 (errno set), a failed descent's errno, or ENAMETOOLONG for an entry
 * whose path would not fit the path buffers; failedpath then names the
 * entry.  An entry whose status names nothing (a dangling symbolic link) is
 * described by its own status; an entry that vanished after the listing is
 * skipped.  A subdirectory that may not be opened is handed out and its
 * contents skipped.  "." and "..", and symbolic links to directories, are
 * never descended into, so a link to an ancestor does not loop. */
int fs_trav_next_entry(FSTrav* fst, FSObject** fso);
int fs_trav_descend(FSTrav* fst);
int fs_trav_ascend(FSTrav* fst);
int fs_trav_close(FSTrav* fst);
int fs_trav_set_callback(FSTrav* fst, FSTravCallback* cb);
int fs_trav_traverse(FSTrav* fst);
/* Cuts path at its last separator; a path without one becomes ".". */
char* dirname(char* path);

#ifdef __cplusplus
}
#endif

#endif
