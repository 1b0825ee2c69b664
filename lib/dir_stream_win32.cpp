// Directory listing through FindFirstFileW: names outside the system's code
// page and folders deeper than MAX_PATH are listed as any other.
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "dir_stream.h"
#include "win32_file.h"

namespace qx {

struct DirStream {
    HANDLE find = INVALID_HANDLE_VALUE; // none: an empty listing
    WIN32_FIND_DATAW data{};
    bool pending = false; // data holds a name not handed out yet
    std::string name;
};

namespace {

std::string pattern_of(const char* path)
{
    std::string pattern(path);
    if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/')
        pattern += '\\';
    return pattern + '*';
}

} // namespace

DirStream* dir_open(const char* path)
{
    auto* dir = new (std::nothrow) DirStream;
    if (dir == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    // The folder itself first: a file or a missing path fails here with the
    // reason, as opendir would.
    const DWORD attributes = GetFileAttributesW(win32::wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        errno = attributes == INVALID_FILE_ATTRIBUTES ? win32::errno_of(GetLastError()) : ENOTDIR;
        delete dir;
        return nullptr;
    }
    dir->find = FindFirstFileW(win32::wide(pattern_of(path).c_str()).c_str(), &dir->data);
    if (dir->find == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_NO_MORE_FILES) { // not an empty folder (a drive's root)
            errno = win32::errno_of(error);
            delete dir;
            return nullptr;
        }
    }
    dir->pending = dir->find != INVALID_HANDLE_VALUE;
    return dir;
}

const char* dir_next(DirStream* dir)
{
    if (!dir->pending && (dir->find == INVALID_HANDLE_VALUE || !FindNextFileW(dir->find, &dir->data)))
        return nullptr;
    dir->pending = false;
    dir->name = win32::utf8(dir->data.cFileName);
    return dir->name.c_str();
}

void dir_close(DirStream* dir)
{
    if (dir == nullptr)
        return;
    if (dir->find != INVALID_HANDLE_VALUE)
        FindClose(dir->find);
    delete dir;
}

} // namespace qx
