// Whole quorixd.conf files through the agent's reader (values to the first
// blank or in quotes, LOGLEVEL, the bounded numbers) and the metrics
// settings (METRICSPORT, METRICSADDRESS).
#include <unistd.h>

#include <cstdint>
#include <string>

#include "agent.h"
#include "metrics_http.h"
#include "quorix/conffile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static char path[] = "/tmp/qx_agent_config_fuzzXXXXXX";
    static int fd = mkstemp(path);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    quorixd::AgentConfig config;
    quorixd::read_agent_config(path, config);
    ConfigFile* cf = nullptr;
    if (configfile_open(&cf, path) != 0)
        return 0;
    qxhost::MetricsSettings metrics;
    std::string problem;
    qxhost::read_metrics_settings(cf, &metrics, &problem);
    configfile_close(&cf);
    return 0;
}
