/* The description of one filesystem object, from its status. */
#ifndef QX_DIR_FSOBJECT_H
#define QX_DIR_FSOBJECT_H

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FSOBJ_OTHER 0
#define FSOBJ_FILE 1
#define FSOBJ_DIR 8
#define FSOBJ_CHARDEV 16
#define FSOBJ_BLOCKDEV 32
#define FSOBJ_FIFO 64

typedef struct FSObjectAcl {
    uint32_t acl_tag;
    uint32_t acl_perm;
    uint32_t acl_id;
    char* acl_idname;
} FSObjectAcl;

typedef struct FSObject {
    char* object_path;
    uint32_t object_type;
    uint32_t object_mode;
    uint32_t object_links;
    uint64_t object_size;
    uint64_t object_blocksize;
    uint64_t object_blocks;
    uint64_t object_atime;
    uint64_t object_mtime;
    uint64_t object_ctime;
    FSObjectAcl* object_acllist;
} FSObject;

FSObject* object_alloc(void);
int fs_object_free(FSObject** fso);
uint32_t get_object_type_posix(mode_t mode);
/* Access-control lists are not supported: 40 (not implemented). */
int fsobject_get_acllist(char* objectpath, FSObjectAcl** pfsoa);
/* 0 and a new object in *pfso; -1 for a null argument or a failed status
 * query (errno tells why); 12 when out of memory.  Sizes are 64-bit. */
int fsobject_stat(char* objectpath, FSObject** pfso);
/* As fsobject_stat, from the status of objectpath itself: a symbolic link
 * is described as what it is, not as what it names. */
int fsobject_lstat(char* objectpath, FSObject** pfso);

#ifdef __cplusplus
}
#endif

#endif
