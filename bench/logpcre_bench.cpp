// One processing pass of the log pattern plug-in's input source over 1 GiB
// appended to a watched log (8 Mi lines of 128 bytes, 1% passing the
// prefilter ERROR|WARN, 10 rules, the file in the page cache), beside
// pcregrep -c with the prefilter alone and grep -E -c on the same file.
// Best of several rounds each; the resident memory before and after the pass
// shows that the source's memory does not grow with the file.  Beside a
// second build of this benchmark (another PCRE: the system's library and
// one compiled from Debian's source), that build's pass over the same file
// in every round as well.
//
//   logpcre_bench [--beside BENCH] [PREMATCH]
//       PREMATCH: another prefilter, for example one that is no plain
//       alternation of words; BENCH: build/pcre-source/bin/logpcre_bench
//   logpcre_bench --pass FILE [PREMATCH]
//       one pass over FILE: prints its seconds and count of actions
#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "pcrelog.h"

namespace {

constexpr uint64_t kLines = 8ull << 20;
constexpr size_t kLineBytes = 128;
constexpr int kRounds = 5;
const char* prematch = "ERROR|WARN";

// Ten rules; the last takes every line the prefilter passes, so the count of
// actions equals pcregrep's count of lines.
constexpr const char* kRules = "rule.regex=ERROR disk (\\w+) failed\nrule.msg=disk $1\n"
                               "rule.regex=ERROR request id=(\\d+) failed with code (5\\d\\d)\nrule.msg=$1 $2\n"
                               "rule.regex=WARN memory low: (\\d+) MB\nrule.msg=mem $1\n"
                               "rule.regex=ERROR certificate (\\S+) expired\nrule.msg=cert $1\n"
                               "rule.regex=WARN queue (\\w+) above (\\d+)\nrule.msg=queue $1\n"
                               "rule.regex=ERROR connection to ([\\d.]+):(\\d+) refused\nrule.msg=conn $1\n"
                               "rule.regex=WARN slow query \\((\\d+) ms\\)\nrule.msg=slow $1\n"
                               "rule.regex=ERROR (?:segfault|panic) in (\\w+)\nrule.msg=crash $1\n"
                               "rule.regex=WARN retry (\\d+)/(\\d+)\nrule.msg=retry $1\n"
                               "rule.regex=(ERROR|WARN) (.*)\nrule.msg=$1 $2\n";

// One line of exactly 128 bytes, every hundredth an error or a warning; the
// others hold an E too, so that lines cannot be passed over by their bytes.
std::string make_line(uint64_t i)
{
    char line[kLineBytes + 1];
    int n;
    if (i % 100 == 37)
        n = std::snprintf(line, sizeof line, "2026-12-12T13:%02d:%02d.%03d web01 app[%d]: %s request id=%llu failed "
                                             "with code %d",
                          int(i % 60), int(i % 59), int(i % 1000), int(4000 + i % 97), i % 200 == 37 ? "ERROR" : "WARN",
                          static_cast<unsigned long long>(i), int(500 + i % 4));
    else
        n = std::snprintf(line, sizeof line, "2026-12-12T13:%02d:%02d.%03d web01 app[%d]: INFO GET /items?id=%llu served "
                                             "in %d ms",
                          int(i % 60), int(i % 59), int(i % 1000), int(4000 + i % 97), static_cast<unsigned long long>(i),
                          int(i % 250));
    std::string s(line, static_cast<size_t>(n));
    s.resize(kLineBytes - 1, ' ');
    return s + "\n";
}

std::string temp_path(const char* stem)
{
    char pattern[64];
    std::snprintf(pattern, sizeof pattern, "/tmp/%sXXXXXX", stem);
    close(mkstemp(pattern));
    return pattern;
}

std::string make_log()
{
    const std::string path = temp_path("qx_logpcre_bench");
    std::ofstream out(path, std::ios::binary);
    std::string block;
    for (uint64_t i = 0; i < kLines; ++i) {
        block += make_line(i);
        if (block.size() >= (1u << 20)) {
            out << block;
            block.clear();
        }
    }
    out << block;
    return path;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long resident_kib()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> value;
            return value;
        }
        status.ignore(1 << 20, '\n');
    }
    return 0;
}

unsigned long actions = 0;

int count_action(MatchRule* rule, MatchData* md)
{
    char message[512];
    int len = sizeof message;
    matchrule_construct_message(rule, md, message, &len);
    ++actions;
    return 0;
}

void append_copy(const std::string& from, const std::string& to)
{
    int in = open(from.c_str(), O_RDONLY);
    int out = open(to.c_str(), O_WRONLY); // sendfile cannot append; the file is empty
    off_t offset = 0;
    while (sendfile(out, in, &offset, 1 << 30) > 0) {
    }
    fsync(out); // no write-back of the copy competes with the timed pass
    close(in);
    close(out);
}

struct Best {
    double seconds = 1e9;
    unsigned long count = 0;
    void keep(double s, unsigned long c)
    {
        if (s < seconds)
            seconds = s;
        count = c;
    }
};

struct PassResult : Best {
    long rss_before = 0, rss_after = 0;
};

// One pass of a fresh source over data appended to its empty file.
void time_pass(MatchGroup* group, const std::string& data, PassResult& best)
{
    const std::string watched = temp_path("qx_logpcre_watched");
    InputSource* source = nullptr;
    inputsource_new(&source, nullptr, const_cast<char*>(watched.c_str()), 8192);
    inputsource_set_matchgroup(source, group);
    inputsource_open(source);
    append_copy(data, watched); // appended after the source opened, and in the page cache
    actions = 0;
    const long before = resident_kib();
    const auto start = std::chrono::steady_clock::now();
    inputsource_process(source);
    const double s = seconds_since(start);
    if (s < best.seconds) {
        best.rss_before = before;
        best.rss_after = resident_kib();
    }
    best.keep(s, actions);
    inputsource_close(source);
    inputsource_free(&source);
    std::remove(watched.c_str());
}

void time_peer(const std::string& command, Best& best)
{
    const auto start = std::chrono::steady_clock::now();
    unsigned long count = 0;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr || std::fscanf(p, "%lu", &count) != 1)
        count = 0;
    if (p != nullptr)
        pclose(p);
    best.keep(seconds_since(start), count);
}

// The pass of another build of this benchmark over data, as it measured it.
void time_beside(const std::string& bench, const std::string& data, Best& best)
{
    double seconds = 0;
    unsigned long count = 0;
    FILE* p = popen((bench + " --pass " + data + " '" + prematch + "'").c_str(), "r");
    if (p == nullptr || std::fscanf(p, "%lf %lu", &seconds, &count) != 2)
        seconds = 1e9, count = 0;
    if (p != nullptr)
        pclose(p);
    best.keep(seconds, count);
}

MatchGroup* make_group(const std::string& rulefile)
{
    std::ofstream(rulefile) << kRules;
    MatchGroup* group = nullptr;
    matchgroup_new(&group, nullptr, const_cast<char*>(prematch));
    matchgroup_set_action_callback(group, count_action, nullptr);
    matchgroup_load_rule_file(group, const_cast<char*>(rulefile.c_str()), 0);
    return group;
}

// --pass FILE [PREMATCH]: one pass, for the build this one runs beside.
int one_pass(const std::string& data)
{
    const std::string rulefile = temp_path("qx_logpcre_rules");
    MatchGroup* group = make_group(rulefile);
    PassResult pass;
    time_pass(group, data, pass);
    matchgroup_free(&group);
    std::remove(rulefile.c_str());
    std::printf("%.6f %lu\n", pass.seconds, pass.count);
    return 0;
}

void print_row(const char* name, const Best& b)
{
    const double gb = static_cast<double>(kLines * kLineBytes) / 1e9;
    std::printf("%-24s %10.3f %12.3g %10.2f %10lu\n", name, b.seconds, static_cast<double>(kLines) / b.seconds,
                gb / b.seconds, b.count);
}

} // namespace

int main(int argc, char** argv)
{
    int arg = 1;
    if (argc > 2 && std::strcmp(argv[1], "--pass") == 0) {
        if (argc > 3)
            prematch = argv[3];
        return one_pass(argv[2]);
    }
    std::string beside;
    if (argc > 2 && std::strcmp(argv[1], "--beside") == 0) {
        beside = argv[2];
        arg = 3;
    }
    if (argc > arg)
        prematch = argv[arg];
    const std::string data = make_log();
    const std::string rulefile = temp_path("qx_logpcre_rules");
    MatchGroup* group = make_group(rulefile);
    // The rounds interleave them all, so that a busy machine slows each alike.
    PassResult pass;
    Best other, pcregrep, grep;
    for (int r = 0; r < kRounds; ++r) {
        time_pass(group, data, pass);
        if (!beside.empty())
            time_beside(beside, data, other);
        time_peer(std::string("pcregrep -c '") + prematch + "' " + data, pcregrep);
        time_peer(std::string("grep -E -c '") + prematch + "' " + data, grep);
    }
    matchgroup_free(&group);
    std::printf("one pass over %.2f GB (%llu lines of %zu bytes, 1%% passing %s, 10 rules), best of %d rounds\n",
                static_cast<double>(kLines * kLineBytes) / 1e9, static_cast<unsigned long long>(kLines), kLineBytes,
                prematch, kRounds);
    std::printf("PCRE %s (%s)%s%s\n", pcre_version(), QX_PCRE_ORIGIN, beside.empty() ? "" : "; beside: ",
                beside.c_str());
    std::printf("%-24s %10s %12s %10s %10s\n", "", "seconds", "lines/s", "GB/s", "count");
    print_row("qx_logpcre pass", pass);
    if (!beside.empty())
        print_row("qx_logpcre pass, beside", other);
    print_row("pcregrep -c (prefilter)", pcregrep);
    print_row("grep -E -c (prefilter)", grep);
    std::printf("speed against pcregrep: %.2fx; resident memory %ld KiB before the pass, %ld KiB after\n",
                pcregrep.seconds / pass.seconds, pass.rss_before, pass.rss_after);
    if (!beside.empty())
        std::printf("time of the pass beside against this one: %.3f\n", other.seconds / pass.seconds);
    std::remove(data.c_str());
    std::remove(rulefile.c_str());
    const bool counts_agree = pass.count == pcregrep.count && (beside.empty() || other.count == pass.count);
    return counts_agree ? 0 : 1;
}
