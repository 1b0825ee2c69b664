/*
 * Gives the Windows side of module loading. Libraries go through LoadLibraryW, GetProcAddress and
 * FreeLibrary. Files are checked by attributes, the program's directory comes from its module file
 * name, and the host name is the computer name. Every path or name is converted between UTF-8 and
 * UTF-16.
 */
#include "module_loader.h"
#include "quorix/quorix_portable.h"
#include "win32_file.h"

namespace qxhost {

const char* const kLibraryExtension = ".dll";
const char kPathListSeparator = ';';

void* library_open(const std::string& path, std::string& error)
{
    HMODULE lib = LoadLibraryW(qx::win32::utf16(path.c_str()).c_str());
    if (lib == nullptr)
        error = "LoadLibrary failed, error " + std::to_string(GetLastError());
    return reinterpret_cast<void*>(lib);
}

void* library_symbol(void* lib, const char* name)
{
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(lib), name));
}

void library_close(void* lib)
{
    FreeLibrary(static_cast<HMODULE>(lib));
}

bool file_exists(const std::string& path)
{
    const DWORD attributes = GetFileAttributesW(qx::win32::wide(path.c_str()).c_str());
    // Anything that is not a directory counts as a file.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool is_path(const std::string& name)
{
    return name.find_first_of("/\\") != std::string::npos;
}

std::string program_directory()
{
    wchar_t buf[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
    // A count equal to the buffer size means the name was cut, so no directory is given.
    if (n == 0 || n >= 32768)
        return {};
    const std::string path = qx::win32::utf8(buf, static_cast<int>(n));
    // Either separator ends the directory part.
    return path.substr(0, path.find_last_of("/\\"));
}

std::string local_host_name()
{
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    // On success, size holds the characters written without the NUL.
    return GetComputerNameW(name, &size) ? qx::win32::utf8(name, static_cast<int>(size)) : std::string();
}

} // namespace qxhost
