// A host that ends with exit() after init, without calling close: each
// plug-in's poll thread is stopped and joined as the process ends, instead
// of waiting on a stop signal that static destruction has freed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "loopback_server.h"
#include "plugin_library.h"
#include "process.h"
#include "quorix/nmodule.h"
#include "recording_host.h"
#include "temp_dir.h"
#include "temp_home.h"

namespace {

class ExitWithoutClose : public ::testing::TestWithParam<const char*> {};

TEST_P(ExitWithoutClose, EndsAtOnce)
{
    qxtest::TempDir t;
    const std::string log = t.file("a.log", "x\n");
    qxtest::TempHome home;
    home.write_etc("passive.conf", "WatchDir '" + t.path() + "' checkinterval=1\n" + "WatchLog '" + log +
                                       "' checkinterval=1\n" + "CheckNetComm '127.0.0.1' checkport=" +
                                       std::to_string(qxtest::LoopbackServer::closed_port()) + ",checkinterval=1\n");
    const std::string library = std::string(GetParam()) + ".so";
    const int code = qxtest::run_child_within(
        [&] {
            setenv("QUORIX_TIME_SCALE", "10", 1); // a 200 ms start delay, then 6 s waits
            qxtest::PluginLibrary p(library);
            auto init = p.fn<int(ModuleInfo*)>("quorix_module_init");
            if (init == nullptr)
                return 2;
            auto* host = new qxtest::RecordingHost; // outlives the exit, as an agent's would
            if (init(host->info()) != 0)
                return 3;
            usleep(500000); // past the first pass, into the long wait
            std::exit(0);
        },
        3000);
    EXPECT_EQ(code, 0) << library << (code == -1 ? ": exit did not end within 3 s" : "");
}

INSTANTIATE_TEST_SUITE_P(Plugins, ExitWithoutClose, ::testing::Values("qx_dir", "qx_log", "qx_netcomm"));

} // namespace
