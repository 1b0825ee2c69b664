#include "install_paths.h"

namespace qxhost {

std::string installed_config_dir()
{
    return QX_CONFIG_DIR;
}

std::string installed_module_dir()
{
    return QX_MODULE_DIR;
}

} // namespace qxhost
