#include <windows.h>
#include <shlobj.h>

#include "install_paths.h"

namespace qxhost {

std::string installed_config_dir()
{
    char base[MAX_PATH] = "";
    if (SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, base) != S_OK)
        return "C:\\ProgramData\\Quorix";
    return std::string(base) + "\\Quorix";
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
