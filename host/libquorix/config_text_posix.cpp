// File names and their contents are bytes here: a configuration is taken
// as written, only a leading byte-order mark is dropped.
#include <cstdio>

#include "config_text.h"

namespace qxconf {

FILE* open_config_file(const char* path)
{
    return std::fopen(path, "rb");
}

void decode_config_text(std::string& text, const char*)
{
    if (text.rfind("\xEF\xBB\xBF", 0) == 0)
        text.erase(0, 3);
}

} // namespace qxconf
