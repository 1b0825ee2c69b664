// Method-call header accessors and component paths.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "install_paths.h"
#include "quorix/quorix.h"

namespace {

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

// Copies src into a fixed field, always NUL-terminated; returns the length.
uint32_t copy_field(char* field, size_t size, const char* src)
{
    // At most size - 1 bytes are kept and the rest of the field is zeroed. For example, size 8
    // with "abcdefghij" stores "abcdefg" and a NUL and returns 7. A null src gives an empty field.
    size_t n = src != nullptr ? strnlen(src, size - 1) : 0;
    std::memcpy(field, src != nullptr ? src : "", n);
    std::memset(field + n, 0, size - n);
    return static_cast<uint32_t>(n);
}

// The directory of a component, ending in a separator: under QUORIX_HOME when
// set; else the installed configuration directory for "etc", the installed
// state directory for "var" and a subdirectory of the configuration
// directory for any other component.
std::string component_directory(const char* component)
{
    const std::string home = qxhost::environment_value("QUORIX_HOME");
    const bool has_home = !home.empty();
    // When installed_dir is true, the installed directory is already the component's directory, so
    // no subdirectory is appended below.
    const bool installed_dir = !has_home && (std::strcmp(component, "etc") == 0 || std::strcmp(component, "var") == 0);
    std::string dir = has_home                             ? home
                      : std::strcmp(component, "var") == 0 ? qxhost::installed_state_dir()
                                                           : qxhost::installed_config_dir();
    // A separator is added only when neither kind ends the directory, so QUORIX_HOME may be given
    // with or without one. For example, home "/opt/qx" with component "etc" gives "/opt/qx/etc/".
    if (dir.empty() || (dir.back() != '/' && dir.back() != '\\'))
        dir += kSeparator;
    if (!installed_dir)
        dir.append(component).append(1, kSeparator);
    return dir;
}

} // namespace

extern "C" {

int quorix_header_get_argdata(QuorixHeader* nh, char* buffer, uint32_t* len)
{
    if (nh == nullptr || buffer == nullptr || len == nullptr || *len == 0)
        return EINVAL;
    // n is the smallest of the stored length, the field size and the room left for a NUL, and
    // strnlen may shorten it further. For example, arglen 50 with *len 20 copies 19 bytes and sets
    // *len to 19, the length without the NUL.
    uint32_t n = std::min({nh->arglen, static_cast<uint32_t>(sizeof nh->argdata), *len - 1});
    n = static_cast<uint32_t>(strnlen(nh->argdata, n));
    std::memcpy(buffer, nh->argdata, n);
    buffer[n] = '\0';
    *len = n;
    return 0;
}

int quorix_header_set_status(QuorixHeader* nh, uint32_t status)
{
    if (nh == nullptr)
        return EINVAL;
    nh->status = status;
    return 0;
}

int quorix_header_set_flags(QuorixHeader* nh, uint32_t flags)
{
    if (nh == nullptr)
        return EINVAL;
    nh->flags = flags;
    return 0;
}

int quorix_header_set_rc(QuorixHeader* nh, uint32_t rc)
{
    if (nh == nullptr)
        return EINVAL;
    nh->rc = rc;
    return 0;
}

int quorix_header_set_argdata(QuorixHeader* nh, const char* command, const char* argdata)
{
    if (nh == nullptr || command == nullptr)
        return EINVAL;
    // The whole header is zeroed first, so status, flags and rc set earlier are lost. The other
    // setters must therefore follow this call, not precede it.
    std::memset(nh, 0, sizeof *nh);
    copy_field(nh->command, sizeof nh->command, command);
    nh->arglen = copy_field(nh->argdata, sizeof nh->argdata, argdata);
    return 0;
}

int quorix_get_component_filepath(char* buffer, int size, const char* component,
                                  const char* filename)
{
    if (buffer == nullptr || size < 1 || component == nullptr || filename == nullptr)
        return EINVAL;
    // Leading slashes of either kind are dropped, so filename is always joined under the component
    // directory.
    while (*filename == '/' || *filename == '\\')
        ++filename;
    const std::string path = component_directory(component) + filename;
    // The path needs one more byte for its NUL: a 10-character path needs size 11 or more. On
    // ERANGE the buffer is left as an empty string.
    if (path.size() >= static_cast<size_t>(size)) {
        buffer[0] = '\0';
        return ERANGE;
    }
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return 0;
}

} // extern "C"
