/*
 * Walks a directory tree depth first, handing out one FSObject per call to fs_trav_next_entry. The
 * FSTrav keeps the stream being read in impl_data, the parents' streams on its stack, and the
 * current directory's path in currpath. currpath grows by one name on descent and is cut back by
 * dirname on ascent. A subdirectory is only marked with FSTRAV_PENDINGDIR when it is returned; the
 * descent happens at the start of the next call, so the caller sees the directory before its
 * contents. fs_trav_close closes every open stream and frees the structure.
 */
#include "fstraverse.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "dir_stream.h"
#include "file_status.h"

namespace {

// Returned for a finished traversal, and also for null arguments to fs_trav_next_entry.
constexpr int kComplete = EINVAL; // 22
constexpr size_t kPathBuffer = FSTRAV_PATH_MAX + 1;

qx::DirStream* stream(const FSTrav* fst)
{
    return static_cast<qx::DirStream*>(fst->impl_data);
}

bool is_dot_or_dotdot(const char* name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Writes currpath, the separator and name into out; false when it would not fit.
bool join_path(const char* currpath, const char* name, char* out)
{
    const size_t dir_len = std::strlen(currpath);
    const size_t name_len = std::strlen(name);
    // The size is checked before copying: currpath "/a" and name "bc" need 2+1+2 = 5 characters,
    // which fit, and the NUL comes along with the copy of name.
    if (dir_len + 1 + name_len > FSTRAV_PATH_MAX)
        return false;
    std::memcpy(out, currpath, dir_len);
    out[dir_len] = qx::kPathSeparator;
    std::memcpy(out + dir_len + 1, name, name_len + 1);
    return true;
}

// The entry full as the listing named it: its status, or, when that names
// nothing (a dangling link), the link's own.  ENOENT from both: the entry
// vanished after the listing.
int query_entry(char* full, FSObject** fso)
{
    const int rc = fsobject_stat(full, fso);
    // Only a failed stat that reported a missing target or a link loop falls back to lstat; any
    // other result, success included, is returned unchanged.
    if (rc != -1 || (errno != ENOENT && errno != ELOOP))
        return rc;
    return fsobject_lstat(full, fso);
}

bool descends_into(const FSTrav* fst, const FSObject* o, const char* name)
{
    if (o->object_type != FSOBJ_DIR || is_dot_or_dotdot(name))
        return false;
    // Without FSTRAV_DESCEND the directory is still marked, so the next call can restore currpath;
    // with it, a symbolic link to a directory is listed but not entered.
    return (fst->flags & FSTRAV_DESCEND) == 0 || !qx::fs_is_link(o->object_path);
}

void note_failure(FSTrav* fst, const char* path)
{
    std::memcpy(fst->failedpath, path, std::strlen(path) + 1);
}

// Reads on until an entry is handed out, the traversal is complete or fails.
int read_next(FSTrav* fst, FSObject** fso)
{
    char full[kPathBuffer];
    for (;;) {
        const char* name = qx::dir_next(stream(fst));
        if (name == nullptr) {
            // An exhausted stream with no parents ends the walk; otherwise the parent's stream
            // resumes where it stopped.
            if (sstack_items(fst->stack) <= 0)
                return kComplete;
            fs_trav_ascend(fst);
            continue;
        }
        // Without FSTRAV_ALLNAMES every name starting with a dot is skipped, "." and ".."
        // included.
        if ((fst->flags & FSTRAV_ALLNAMES) == 0 && name[0] == '.')
            continue;
        if (!join_path(fst->currpath, name, full)) {
            // The directory is recorded, because the overlong entry path was never built.
            note_failure(fst, fst->currpath);
            return ENAMETOOLONG;
        }
        if (int rc = query_entry(full, fso); rc != 0) {
            if (rc == -1 && errno == ENOENT)
                continue;
            note_failure(fst, full);
            return rc;
        }
        // "." and ".." are handed out but never descended into.
        if (descends_into(fst, *fso, name)) {
            fst->flags |= FSTRAV_PENDINGDIR;
            // currpath becomes the subdirectory's path now, so that fs_trav_descend can open it on
            // the next call.
            std::memcpy(fst->currpath, full, std::strlen(full) + 1);
        } else {
            fst->flags &= ~static_cast<uint32_t>(FSTRAV_PENDINGDIR);
        }
        return 0;
    }
}

} // namespace

extern "C" {

char* dirname(char* path)
{
    if (path == nullptr)
        return nullptr;
    // Cuts in place at the last separator: "/a/b" becomes "/a", and "b" becomes ".".
    char* last = std::strrchr(path, qx::kPathSeparator);
    if (last != nullptr)
        *last = '\0';
    else
        std::strcpy(path, ".");
    return path;
}

FSTrav* trav_alloc(void)
{
    auto* fst = static_cast<FSTrav*>(std::calloc(1, sizeof(FSTrav)));
    if (fst == nullptr)
        return nullptr;
    fst->workpath = static_cast<char*>(std::calloc(kPathBuffer, 1));
    fst->currpath = static_cast<char*>(std::calloc(kPathBuffer, 1));
    fst->failedpath = static_cast<char*>(std::calloc(kPathBuffer, 1));
    // trav_free releases whichever buffers were allocated and sets fst to null, and that null is
    // returned.
    if (fst->workpath == nullptr || fst->currpath == nullptr || fst->failedpath == nullptr)
        trav_free(&fst);
    return fst;
}

int trav_free(FSTrav** fst)
{
    if (fst == nullptr)
        return 1;
    if (*fst == nullptr)
        return 2;
    std::free((*fst)->workpath);
    std::free((*fst)->currpath);
    std::free((*fst)->failedpath);
    if ((*fst)->stack != nullptr)
        sstack_free((*fst)->stack);
    std::free(*fst);
    *fst = nullptr;
    return 0;
}

FSTrav* fs_trav_open(char* path, unsigned int flags)
{
    if (path == nullptr)
        return nullptr;
    if (std::strlen(path) > FSTRAV_PATH_MAX) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    FSTrav* fst = trav_alloc();
    if (fst == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    if (getcwd(fst->workpath, kPathBuffer) == nullptr)
        fst->workpath[0] = '\0'; // recorded only, never used
    fst->impl_data = qx::dir_open(path);
    fst->stack = sstack_new();
    if (fst->impl_data == nullptr || fst->stack == nullptr) {
        // errno is captured before fs_trav_close, whose calls may change it.
        const int error = fst->impl_data == nullptr ? errno : ENOMEM;
        fs_trav_close(fst);
        errno = error;
        return nullptr;
    }
    std::strcpy(fst->currpath, path);
    // Masking stops callers from setting FSTRAV_PENDINGDIR or any other bit above 0xFFFF.
    fst->flags = flags & 0xFFFF;
    return fst;
}

int fs_trav_next_entry(FSTrav* fst, FSObject** fso)
{
    if (fst == nullptr || fso == nullptr)
        return kComplete;
    *fso = nullptr;
    if (fst->flags & FSTRAV_PENDINGDIR) {
        fst->flags &= ~static_cast<uint32_t>(FSTRAV_PENDINGDIR);
        const int rc = (fst->flags & FSTRAV_DESCEND) ? fs_trav_descend(fst) : 0;
        if (rc != 0 && rc != EACCES) {
            note_failure(fst, fst->currpath);
            return rc;
        }
        // Not descending, or not allowed to: read on in the current directory.
        if (rc == EACCES || (fst->flags & FSTRAV_DESCEND) == 0)
            dirname(fst->currpath);
    }
    return read_next(fst, fso);
}

int fs_trav_descend(FSTrav* fst)
{
    if (fst == nullptr)
        return EINVAL;
    qx::DirStream* child = qx::dir_open(fst->currpath);
    if (child == nullptr)
        return errno;
    // The parent's stream is suspended on the stack, not closed, so reading resumes after the
    // subdirectory; if the push fails, the child is closed and the parent stays current.
    if (sstack_push(fst->stack, fst->impl_data) != 0) {
        qx::dir_close(child);
        return ENOMEM;
    }
    fst->impl_data = child;
    return 0;
}

int fs_trav_ascend(FSTrav* fst)
{
    if (fst == nullptr)
        return EINVAL;
    qx::dir_close(stream(fst));
    fst->impl_data = sstack_pop(fst->stack);
    dirname(fst->currpath);
    return 0;
}

int fs_trav_close(FSTrav* fst)
{
    if (fst == nullptr)
        return EINVAL;
    if (fst->impl_data != nullptr)
        qx::dir_close(stream(fst));
    // sstack_push refuses null data, so a null pop means the stack is empty.
    while (void* parent = sstack_pop(fst->stack))
        qx::dir_close(static_cast<qx::DirStream*>(parent));
    return trav_free(&fst);
}

int fs_trav_set_callback(FSTrav*, FSTravCallback*)
{
    return 0;
}

int fs_trav_traverse(FSTrav*)
{
    return 0;
}

} // extern "C"
