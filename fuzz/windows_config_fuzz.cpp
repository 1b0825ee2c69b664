// "passive.conf" as the Windows system plug-in reads it: counters, overrides
// of listed disks, services.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "disk_source.h"
#include "qx_windows.h"
#include "windows_checks.h"

namespace {

class TwoDisks final : public qxwin::DiskSource {
public:
    std::vector<qxwin::DiskRoot> fixed_disks() override { return {{"C:\\", false}, {"/", true}}; }
    bool space(const char*, qxwin::DiskSpace* space) override
    {
        *space = {100, 50, 40};
        return true;
    }
};

// The file each input is written to, removed with its directory at exit.
struct ConfFile {
    ConfFile()
    {
        char pattern[] = "/tmp/qx_windows_fuzzXXXXXX";
        dir = mkdtemp(pattern);
        path = dir + "/passive.conf";
    }
    ~ConfFile()
    {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    std::string dir, path;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static TwoDisks disks;
    static const ConfFile conf;
    const std::string& path = conf.path;
    qxwin::Disks::install(&disks);
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    module_data.avgintervals = qxwin::kAvgIntervals;
    create_disk_list();
    std::string p = path;
    passive_config_parse(p.data());
    qxwin::free_lists();
    return 0;
}
