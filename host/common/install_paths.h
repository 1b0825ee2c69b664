// Where the installed product keeps its files: the defaults used when
// QUORIX_HOME or QUORIX_MODULE_PATH do not say otherwise.
#ifndef QXHOST_INSTALL_PATHS_H
#define QXHOST_INSTALL_PATHS_H

#include <string>

namespace qxhost {

// The value of the environment variable name, "" when it is not set.  In
// UTF-8 on Windows (read through the wide-character call), as every name
// the programs hand to the system.
std::string environment_value(const char* name);

// The configuration directory: /etc/quorix on Linux (as configured at build
// time), %ProgramData%\Quorix on Windows.
std::string installed_config_dir();

// Where the installed programs keep state they write (the sink's ledger):
// /var/lib/quorix on Linux, %ProgramData%\Quorix\var on Windows.
std::string installed_state_dir();

// The directory of the installed plug-ins and transports relative to that
// of the programs ("../lib/<arch>/quorix"), so that an installation moved
// elsewhere still finds them; "" where they lie beside the programs
// (Windows).
std::string module_dir_from_program_dir();

// path when absolute; a relative path is taken from QUORIX_HOME, or from
// the installed configuration directory when it is unset (certificates,
// keys, the agent's LOGFILE).
inline std::string resolve_config_path(const std::string& path)
{
    const bool absolute = !path.empty() && (path[0] == '/' || path[0] == '\\' || (path.size() > 1 && path[1] == ':'));
    if (absolute)
        return path;
    const std::string home = environment_value("QUORIX_HOME");
    return (!home.empty() ? home : installed_config_dir()) + "/" + path;
}

} // namespace qxhost

#endif
