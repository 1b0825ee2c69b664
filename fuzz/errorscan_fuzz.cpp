// Log contents through the error-text scan: the first byte sets the needle's
// length, the next bytes are the needle, the rest is the log.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "errorscan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static char path[] = "/tmp/qx_errorscan_fuzzXXXXXX";
    static int fd = mkstemp(path);
    if (size < 2 || fd < 0)
        return 0;
    const size_t needle_len = 1 + data[0] % 64;
    if (size < 1 + needle_len)
        return 0;
    const std::string_view needle(reinterpret_cast<const char*>(data + 1), needle_len);
    const uint8_t* log = data + 1 + needle_len;
    const size_t log_len = size - 1 - needle_len;
    if (ftruncate(fd, 0) != 0 || pwrite(fd, log, log_len, 0) != static_cast<ssize_t>(log_len))
        return 0;
    const uint64_t start = log_len != 0 ? data[0] % (log_len + 1) : 0;
    qxlog::scan_for_text(
        fd, start, UINT64_MAX, needle,
        [](const char* text, size_t length, void*) {
            if (length > qxlog::kHitTextMax || std::memchr(text, '\0', length) != nullptr)
                __builtin_trap();
        },
        nullptr);
    return 0;
}
