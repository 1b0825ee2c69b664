/*
 * Builds heap-allocated FSObject descriptions of paths from a status query and maps status mode
 * bits to the FSOBJ_ type codes. fsobject_stat and fsobject_lstat differ only in the query they
 * pass to one shared builder. The builder allocates the object, copies the path, fills in type,
 * permissions, link count, size and times, and then asks for an access list. Objects from these
 * calls are released with fs_object_free, which also clears the caller's pointer.
 */
#include "fsobject.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "file_status.h"

namespace {

// The code fsobject_get_acllist returns; the builder treats it as success, so objects are still
// produced without an access list.
constexpr int kNotImplemented = 40;

using StatusQuery = int (*)(const char* path, qx::FsStatus& out);

int object_from_status(char* objectpath, FSObject** pfso, StatusQuery query)
{
    if (objectpath == nullptr || pfso == nullptr)
        return -1;
    qx::FsStatus st;
    if (int rc = query(objectpath, st); rc != 0)
        return rc;
    FSObject* o = object_alloc();
    // When either allocation fails, fs_object_free releases whatever exists (it returns 2 for a
    // null object), and ENOMEM is returned.
    if (o == nullptr || (o->object_path = strdup(objectpath)) == nullptr) {
        fs_object_free(&o);
        return ENOMEM;
    }
    o->object_type = get_object_type_posix(static_cast<mode_t>(st.mode));
    // Keeps the nine permission bits, so 040755 becomes 0755; the type bits are already held in
    // object_type.
    o->object_mode = st.mode & 0x1FF;
    o->object_links = st.links;
    o->object_size = st.size;
    o->object_atime = st.atime;
    o->object_mtime = st.mtime;
    o->object_ctime = st.ctime;
    if (int rc = fsobject_get_acllist(objectpath, &o->object_acllist); rc != 0 && rc != kNotImplemented) {
        fs_object_free(&o);
        *pfso = nullptr;
        return rc;
    }
    *pfso = o;
    return 0;
}

} // namespace

extern "C" {

FSObject* object_alloc(void)
{
    return static_cast<FSObject*>(std::calloc(1, sizeof(FSObject)));
}

int fs_object_free(FSObject** fso)
{
    if (fso == nullptr)
        return 1;
    if (*fso == nullptr)
        return 2;
    std::free((*fso)->object_path);
    std::free(*fso);
    *fso = nullptr;
    return 0;
}

uint32_t get_object_type_posix(mode_t mode)
{
    // Keeps only the file-type bits: a mode of 040755 (0x41ED) gives 0x4000 and so FSOBJ_DIR.
    const uint32_t bits = static_cast<uint32_t>(mode) & 0xF000;
    switch (bits) {
    case 0x8000:
        return FSOBJ_FILE;
    case 0x4000:
        return FSOBJ_DIR;
    case 0x2000:
        return FSOBJ_CHARDEV;
    case 0x3000:
        return FSOBJ_BLOCKDEV;
    case 0x1000:
        return FSOBJ_FIFO;
    default:
        // Block devices carry other bits on some platforms (0x6000 on Linux).
        return bits == qx::kBlockDeviceBits ? FSOBJ_BLOCKDEV : FSOBJ_OTHER;
    }
}

int fsobject_get_acllist(char*, FSObjectAcl** pfsoa)
{
    if (pfsoa != nullptr)
        *pfsoa = nullptr;
    return kNotImplemented;
}

int fsobject_stat(char* objectpath, FSObject** pfso)
{
    return object_from_status(objectpath, pfso, qx::fs_status);
}

int fsobject_lstat(char* objectpath, FSObject** pfso)
{
    return object_from_status(objectpath, pfso, qx::fs_link_status);
}

} // extern "C"
