/*
 * Gives the Windows answers. Variables are read through the wide-character call and returned in
 * UTF-8. Configuration lives under the common application data folder, state lives in its var
 * subdirectory, and modules lie beside the programs.
 */
#include <windows.h>
#include <shlobj.h>

#include "install_paths.h"
#include "win32_file.h"

namespace qxhost {

std::string environment_value(const char* name)
{
    const std::wstring wname = qx::win32::utf16(name);
    // With no buffer, the call returns the size needed, counting the terminating NUL.
    const DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0)
        return {};
    std::wstring value(n, L'\0');
    const DWORD written = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    // A count of n or more means the value no longer fit the buffer sized by the first call.
    if (written == 0 || written >= n)
        return {};
    return qx::win32::utf8(value.c_str(), static_cast<int>(written));
}

std::string installed_config_dir()
{
    wchar_t base[MAX_PATH] = L"";
    if (SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, base) != S_OK)
        return "C:\\ProgramData\\Quorix";
    return qx::win32::utf8(base) + "\\Quorix";
}

std::string installed_state_dir()
{
    return installed_config_dir() + "\\var";
}

std::string module_dir_from_program_dir()
{
    return {};
}

} // namespace qxhost
