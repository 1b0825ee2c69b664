// What both change watches share.
#include <cstdlib>
#include <cstring>

#include "change_watch.h"

namespace qx {

bool change_notifications_wanted()
{
    const char* v = std::getenv("QUORIX_FILE_NOTIFY");
    return v == nullptr || std::strcmp(v, "0") != 0;
}

} // namespace qx
