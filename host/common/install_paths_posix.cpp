#include "install_paths.h"

namespace qxhost {

std::string installed_config_dir()
{
    return QX_CONFIG_DIR;
}

std::string installed_state_dir()
{
    return QX_STATE_DIR;
}

std::string module_dir_from_program_dir()
{
    return QX_MODULE_DIR_FROM_PROGRAM_DIR;
}

} // namespace qxhost
