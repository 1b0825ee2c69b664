// Whole configuration files through the configuration search.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "quorix/conffile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static char path[] = "/tmp/qx_configfile_fuzzXXXXXX";
    // Made once, on the first input, and kept; each input truncates it before writing, so no bytes
    // of a longer earlier input remain.
    static int fd = mkstemp(path);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    ConfigFile* cf = nullptr;
    if (configfile_open(&cf, path) != 0)
        return 0;
    char small[16];
    char line[256];
    for (const char* keyword : {"WatchDir", "#", "", "EVENTHOST"}) {
        configfile_search_begin(cf, keyword);
        // Each turn reads into the 256-byte buffer and then the 16-byte one, so values meet both
        // sizes; the first nonzero return ends that keyword's search.
        while (configfile_search_next(cf, line, sizeof line) == 0 && configfile_search_next(cf, small, sizeof small) == 0) {
        }
        configfile_search_end(cf);
    }
    configfile_close(&cf);
    return 0;
}
