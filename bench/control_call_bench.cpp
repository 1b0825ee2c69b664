// The round trip of a method call to the running agent through its control
// endpoint (connect, request, the module's method, reply), median and 99th
// percentile over 1,000 calls, against its named peers in the same run: the
// whole `quorixd call` command (a process that asks the agent) and
// `quorixd call --local` (a process that loads, starts, calls and closes the
// module itself: what a call cost before the endpoint).
//
//   control_call_bench BIN-DIR     the folder of quorixd and qx_dir.so
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "control_endpoint.h"
#include "control_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Figures {
    double median_us, p99_us;
};

Figures measure(int rounds, const std::function<bool()>& once)
{
    std::vector<double> us;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        if (!once()) {
            std::fprintf(stderr, "round %d failed\n", i);
            std::exit(1);
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

pid_t spawn(const std::vector<std::string>& args, bool quiet)
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (quiet) {
            freopen("/dev/null", "w", stdout);
            freopen("/dev/null", "w", stderr);
        }
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

bool run_quiet(const std::vector<std::string>& args)
{
    int status = 0;
    return waitpid(spawn(args, true), &status, 0) > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: control_call_bench BIN-DIR\n");
        return 2;
    }
    const std::string agent = std::string(argv[1]) + "/quorixd";
    char pattern[] = "/tmp/qx_control_benchXXXXXX";
    const fs::path home = mkdtemp(pattern);
    fs::create_directories(home / "etc");
    std::ofstream(home / "etc" / "passive.conf") << "WatchDir '/tmp' objectname=T,checkinterval=1\n";
    std::ofstream(home / "etc" / "quorixd.conf") << "MODULE qx_dir\n";
    setenv("QUORIX_HOME", home.c_str(), 1);
    const pid_t pid = spawn({agent}, true);
    const std::string address = quorixd::control_address();
    const std::string payload = quorixd::call_payload({"qx_dir", "curinterval", ""});
    auto call = [&]() {
        uint32_t outcome = 1;
        std::string body, why;
        return quorixd::control_request(address, quorixd::ControlKind::Call, payload, outcome, body, why) ==
                   quorixd::RequestResult::Answered &&
               outcome == 0;
    };
    for (int i = 0; i < 500 && !call(); ++i)
        usleep(10000);
    const Figures endpoint = measure(1000, call);
    const Figures command = measure(100, [&] { return run_quiet({agent, "call", "qx_dir", "curinterval"}); });
    const Figures local = measure(100, [&] { return run_quiet({agent, "call", "--local", "qx_dir", "curinterval"}); });
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    fs::remove_all(home);
    std::printf("%-52s %12s %12s\n", "curinterval of qx_dir", "median us", "p99 us");
    std::printf("%-52s %12.1f %12.1f\n", "endpoint round trip, in-process client (1000)", endpoint.median_us,
                endpoint.p99_us);
    std::printf("%-52s %12.1f %12.1f\n", "quorixd call, to the running agent (100)", command.median_us,
                command.p99_us);
    std::printf("%-52s %12.1f %12.1f\n", "peer: quorixd call --local, load/init/close (100)", local.median_us,
                local.p99_us);
    return 0;
}
