// A child process for the process plug-in's tests:
//   qx_proc_child MB CPU_MS
// keeps MB mebibytes resident, uses CPU_MS milliseconds of CPU time, writes
// "ready" and then waits until it is killed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "child_wait.h"

int main(int argc, char** argv)
{
    const size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 0;
    const long cpu_ms = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 0;
    volatile char* memory = static_cast<volatile char*>(std::malloc(mb << 20));
    for (size_t i = 0; memory != nullptr && i < (mb << 20); i += 512)
        memory[i] = 1;
    const std::clock_t until = std::clock() + cpu_ms * CLOCKS_PER_SEC / 1000;
    while (std::clock() < until) {
    }
    std::printf("ready\n");
    std::fflush(stdout);
    wait_until_killed();
}
