// Names from outside (process, service and file names, mount points) as
// they may be shown in an event text or a log line.
#ifndef QX_SHOWN_TEXT_H
#define QX_SHOWN_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>

namespace qx {

// name with every control character (below 0x20, and 0x7F) shown as '?', so
// that it stays on its line, and every '|' shown as '?', so that it never
// starts the performance data of an event text.
std::string shown_name(std::string_view name);

// shown_name into out[size] (size > 0), cut at a character boundary; the
// length kept, without the NUL.
size_t shown_name_into(char* out, size_t size, std::string_view name);

// path as shown_name, and when longer than most bytes, its middle replaced
// by "…" (keeping the start and the end, never cutting a UTF-8 sequence),
// so that the figures and the reason of a text that holds it stay in.
std::string shown_path(std::string_view path, size_t most);

} // namespace qx

#endif
