/*
 * Gives the POSIX answers: getenv for variables, and the build-time macros QX_CONFIG_DIR,
 * QX_STATE_DIR and QX_MODULE_DIR_FROM_PROGRAM_DIR for directories.
 */
#include <cstdlib>

#include "install_paths.h"

namespace qxhost {

std::string environment_value(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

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
