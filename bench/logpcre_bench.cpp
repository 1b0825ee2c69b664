// One processing pass of the log pattern plug-in's input source over a log
// appended to a watched file (default 256 MB in memory, on /dev/shm), for
// every shape of prematch, beside pcregrep -c, grep -E -c and grep -P -c
// with the same pattern on the same file in the same rounds.
//
// The lines are what a service writes: a time, a host, a process, a level
// word and a message, and the messages hold the letters of the words
// searched for (Worker, REST, WARM, ERRATA, erroneous, ...), so no line is
// passed over for the bytes it lacks.  About 1% of the lines are errors or
// warnings; 99% hold one of the nine level words.
//
// Two kinds of pass: the prematch alone (the group has no rule; the count
// is the lines that passed it) and the full pass with ten rules (the count
// is the actions run, checked against plain pcre_exec of the prematch and
// the rules in order).  Best of several rounds; the resident memory before
// and after the passes shows that it does not grow with the file.
//
//   logpcre_bench [--size MB] [--rounds N] [--dir DIR] [--beside BENCH]
//       BENCH: another build of this benchmark (build/pcre-source/bin/
//       logpcre_bench), whose passes run in the same rounds
//   logpcre_bench --pass FILE PREMATCH prematch|rules
//       one pass over FILE: prints its seconds (clock, processor) and count
//   logpcre_bench --write FILE MB
//       writes the log of the rounds to FILE (for profiling a pass)
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "pcrelog.h"
#include "pcrelog_engine.h"

namespace {

const char* const kNineWords = "ERROR|WARN|INFO|DEBUG|NOTICE|TRACE|FATAL|CRIT|ALERT";

struct Shape {
    const char* prematch;
    const char* grep_e; // the same pattern for grep -E (options before it)
    bool literal;       // a choice of plain texts: within 1.5x of grep -E
    bool rules;         // also a full pass with the ten rules
};

const Shape kShapes[] = {
    {"ERROR|WARN", "'ERROR|WARN'", true, true},
    {"(?i)error|warn", "-i 'error|warn'", true, false},
    {"[EW](RROR|ARN)", "'[EW](RROR|ARN)'", false, false},
    {".*(ERROR|WARN)", "'.*(ERROR|WARN)'", false, false},
    {"(ERROR|WARN)$", "'(ERROR|WARN)$'", false, false},
    {kNineWords, "'ERROR|WARN|INFO|DEBUG|NOTICE|TRACE|FATAL|CRIT|ALERT'", true, true},
};

// Ten rules as a service's rule file holds them: specific ones first, a
// catch-all for errors and warnings last.
constexpr const char* kRules = "rule.regex=ERROR disk (\\w+) failed\nrule.msg=disk $1\n"
                               "rule.regex=ERROR request id=(\\d+) failed with code (5\\d\\d)\nrule.msg=$1 $2\n"
                               "rule.regex=WARN memory low: (\\d+) MB\nrule.msg=mem $1\n"
                               "rule.regex=ERROR certificate (\\S+) expired\nrule.msg=cert $1\n"
                               "rule.regex=WARN queue (\\w+) above (\\d+)\nrule.msg=queue $1\n"
                               "rule.regex=ERROR connection to ([\\d.]+):(\\d+) refused\nrule.msg=conn $1\n"
                               "rule.regex=WARN slow query \\((\\d+) ms\\)\nrule.msg=slow $1\n"
                               "rule.regex=(?:FATAL|CRIT) (\\w+) (.*)\nrule.msg=crit $1 $2\n"
                               "rule.regex=INFO Worker (\\d+) restarted\nrule.msg=restart $1\n"
                               "rule.regex=(ERROR|WARN) (.*)\nrule.msg=$1 $2\n";

uint64_t mix(uint64_t x)
{
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    return x ^ (x >> 33);
}

// The message of line i, after its level word.
std::string message(uint64_t i, uint64_t r, const char*& level)
{
    char m[160];
    const unsigned a = static_cast<unsigned>(r >> 20 & 0xffff), b = static_cast<unsigned>(r >> 40 & 0x3ff);
    const unsigned pick = static_cast<unsigned>(r % 1000);
    if (pick < 6) {
        level = "ERROR";
        const char* forms[] = {"disk sd%c failed", "request id=%u failed with code 50%u",
                               "certificate web%u.pem expired", "connection to 10.0.%u.%u:8443 refused",
                               "segfault in worker%u"};
        std::snprintf(m, sizeof m, forms[i % 5], i % 5 == 0 ? 'a' + a % 26 : a, b % 10);
    } else if (pick < 10) {
        level = "WARN";
        const char* forms[] = {"memory low: %u MB", "queue q%u above %u", "slow query (%u ms)", "retry %u/%u",
                               "health of node %u is now WARN"};
        std::snprintf(m, sizeof m, forms[i % 5], a % 900, b);
    } else if (pick < 20) {
        level = "";
        std::snprintf(m, sizeof m, "audit: user %u logged in from 10.1.%u.%u after erroneous tries", a, b % 250,
                      a % 250);
        return m;
    } else if (pick < 530) {
        level = "INFO";
        if (pick < 21)
            std::snprintf(m, sizeof m, "Worker %u restarted after %u ms", a, b);
        else if (pick % 3 == 0)
            std::snprintf(m, sizeof m, "Worker %u reported %u items to the Warehouse REST API in %u ms", a, b, a % 97);
        else if (pick % 3 == 1)
            std::snprintf(m, sizeof m, "Request GET /items?id=%u served from WARM cache (%u B)", a, b);
        else
            std::snprintf(m, sizeof m, "Reader checked ERRATA sheet %u for REWARD %u, no errand left", a, b);
    } else if (pick < 780) {
        level = "DEBUG";
        std::snprintf(m, sizeof m, "Rewarm of WAL segment %u: %u pages, WRITER state RUNNING", a, b);
    } else if (pick < 870) {
        level = "NOTICE";
        std::snprintf(m, sizeof m, "Reconnect of RPC stream %u after %u ms (ARN=aws:%u)", a, b, a);
    } else if (pick < 950) {
        level = "TRACE";
        std::snprintf(m, sizeof m, "enter Reader::next offset=%u length=%u", a, b);
    } else if (pick < 970) {
        level = "ALERT";
        std::snprintf(m, sizeof m, "RAID array md%u degraded, %u disks left", a % 8, b % 8);
    } else if (pick < 990) {
        level = "CRIT";
        std::snprintf(m, sizeof m, "temperature sensor%u at %u C", a % 16, 60 + b % 40);
    } else {
        level = "FATAL";
        std::snprintf(m, sizeof m, "scheduler lost quorum %u", a);
    }
    return m;
}

std::string make_line(uint64_t i)
{
    const uint64_t r = mix(i + 1);
    const char* level = "";
    const std::string text = message(i, r, level);
    char line[256];
    const int n = std::snprintf(line, sizeof line, "2026-12-12T13:%02u:%02u.%03u web01 app[%u]: %s%s%s\n",
                                unsigned(i / 60000 % 60), unsigned(i / 1000 % 60), unsigned(i % 1000),
                                unsigned(4000 + r % 97), level, *level != '\0' ? " " : "", text.c_str());
    return std::string(line, static_cast<size_t>(n));
}

struct Log {
    std::string path;
    uint64_t lines = 0;
    uint64_t bytes = 0;
};

Log make_log(const std::string& path, uint64_t bytes)
{
    Log log;
    log.path = path;
    std::ofstream out(log.path, std::ios::binary | std::ios::trunc);
    std::string block;
    while (log.bytes < bytes) {
        const std::string line = make_line(log.lines++);
        block += line;
        log.bytes += line.size();
        if (block.size() >= (1u << 20)) {
            out << block;
            block.clear();
        }
    }
    out << block;
    return log;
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
    char text[512];
    int len = sizeof text;
    matchrule_construct_message(rule, md, text, &len);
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
    close(in);
    close(out);
}

// Seconds of one run: on the clock, and of processor time (user and
// system), which a machine shared with other work disturbs far less.
struct Run {
    double wall;
    double cpu;
};

double cpu_seconds(int who)
{
    rusage u{};
    getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Best {
    double seconds = 1e9; // on the clock
    double cpu = 1e9;
    unsigned long count = 0;
    bool ran = false;
    void keep(Run r, unsigned long c)
    {
        if (!ran || r.wall < seconds)
            seconds = r.wall;
        if (!ran || r.cpu < cpu)
            cpu = r.cpu;
        count = c;
        ran = true;
    }
};

long rss_most = 0;

MatchGroup* make_group(const char* prematch, bool with_rules, const std::string& dir)
{
    MatchGroup* group = nullptr;
    if (matchgroup_new(&group, nullptr, const_cast<char*>(prematch)) != 0)
        return nullptr;
    matchgroup_set_action_callback(group, count_action, nullptr);
    if (with_rules) {
        const std::string rulefile = dir + "/qx_logpcre_bench.rules";
        std::ofstream(rulefile) << kRules;
        matchgroup_load_rule_file(group, const_cast<char*>(rulefile.c_str()), 0);
        std::remove(rulefile.c_str());
    }
    return group;
}

// One pass of a fresh source over the log appended to its empty file; the
// count is the actions run, or with no rules the lines that passed the
// prematch.
void time_pass(const char* prematch, bool with_rules, const Log& log, const std::string& dir, Best& best)
{
    MatchGroup* group = make_group(prematch, with_rules, dir);
    const std::string watched = dir + "/qx_logpcre_bench.watched";
    std::ofstream(watched, std::ios::trunc).close();
    InputSource* source = nullptr;
    inputsource_new(&source, nullptr, const_cast<char*>(watched.c_str()), 8192);
    inputsource_set_matchgroup(source, group);
    inputsource_open(source);
    append_copy(log.path, watched); // appended after the source opened
    actions = 0;
    const double cpu_start = cpu_seconds(RUSAGE_SELF);
    const auto start = std::chrono::steady_clock::now();
    inputsource_process(source);
    const Run s{seconds_since(start), cpu_seconds(RUSAGE_SELF) - cpu_start};
    best.keep(s, with_rules ? actions : static_cast<unsigned long>(source->reader->prematch_passed));
    const long rss = resident_kib();
    rss_most = rss > rss_most ? rss : rss_most;
    inputsource_close(source);
    inputsource_free(&source);
    matchgroup_free(&group);
    std::remove(watched.c_str());
}

void time_peer(const std::string& command, Best& best)
{
    const double cpu_start = cpu_seconds(RUSAGE_CHILDREN);
    const auto start = std::chrono::steady_clock::now();
    unsigned long count = 0;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr || std::fscanf(p, "%lu", &count) != 1)
        count = 0;
    if (p != nullptr)
        pclose(p);
    const double wall = seconds_since(start);
    best.keep({wall, cpu_seconds(RUSAGE_CHILDREN) - cpu_start}, count);
}

// The pass of another build of this benchmark, as it measured it.
void time_beside(const std::string& bench, const Log& log, const char* prematch, bool with_rules, Best& best)
{
    double seconds = 0, cpu = 0;
    unsigned long count = 0;
    const std::string command =
        bench + " --pass " + log.path + " '" + prematch + "' " + (with_rules ? "rules" : "prematch");
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr || std::fscanf(p, "%lf %lf %lu", &seconds, &cpu, &count) != 3)
        seconds = cpu = 1e9, count = 0;
    if (p != nullptr)
        pclose(p);
    best.keep({seconds, cpu}, count);
}

// The actions a plain run gives: every line through pcre_exec of the
// prematch, then of each rule in order until one matches.
unsigned long reference_actions(const char* prematch, const Log& log)
{
    const char* error = nullptr;
    int offset = 0;
    std::vector<pcre*> rules;
    pcre* pre = pcre_compile(prematch, 0, &error, &offset, nullptr);
    for (const char* p = kRules; (p = std::strstr(p, "rule.regex=")) != nullptr;) {
        p += std::strlen("rule.regex=");
        const std::string pattern(p, std::strchr(p, '\n'));
        rules.push_back(pcre_compile(pattern.c_str(), 0, &error, &offset, nullptr));
    }
    std::vector<pcre_extra*> extras;
    for (pcre* r : rules)
        extras.push_back(pcre_study(r, PCRE_STUDY_JIT_COMPILE, &error));
    pcre_extra* pre_extra = pcre_study(pre, PCRE_STUDY_JIT_COMPILE, &error);
    std::ifstream in(log.path, std::ios::binary);
    std::string line;
    unsigned long count = 0;
    int ov[MATCH_OFFSET_INTS];
    while (std::getline(in, line)) {
        line += '\n';
        const int n = static_cast<int>(line.size());
        if (pcre_exec(pre, pre_extra, line.data(), n, 0, 0, ov, MATCH_OFFSET_INTS) < 0)
            continue;
        for (size_t k = 0; k < rules.size(); ++k)
            if (pcre_exec(rules[k], extras[k], line.data(), n, 0, 0, ov, MATCH_OFFSET_INTS) > 0) {
                ++count;
                break;
            }
    }
    for (size_t k = 0; k < rules.size(); ++k) {
        pcre_free_study(extras[k]);
        pcre_free(rules[k]);
    }
    pcre_free_study(pre_extra);
    pcre_free(pre);
    return count;
}

std::string bench_dir()
{
    struct stat st {};
    return stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
}

// --pass FILE PREMATCH MODE: one pass, for the build this one runs beside.
int one_pass(const char* file, const char* prematch, bool with_rules)
{
    Log log;
    log.path = file;
    std::string dir = bench_dir() + "/qx_logpcre_passXXXXXX";
    if (mkdtemp(dir.data()) == nullptr)
        return 1;
    Best pass;
    time_pass(prematch, with_rules, log, dir, pass);
    rmdir(dir.c_str());
    std::printf("%.6f %.6f %lu\n", pass.seconds, pass.cpu, pass.count);
    return 0;
}

struct Row {
    const Shape* shape;
    bool with_rules;
    Best qx, beside, pcregrep, grep_e, grep_p;
    unsigned long reference = 0;
};

void print_rows(const std::vector<Row>& rows, bool beside)
{
    std::printf("%-52s %15s %15s %15s %15s %7s %7s %9s\n", "prematch", "qx_logpcre", "pcregrep -c", "grep -E -c",
                "grep -P -c", "x pcreg", "x grepE", "count");
    for (const Row& r : rows) {
        std::printf("%-52s %7.3f %7.3f %7.3f %7.3f %7.3f %7.3f %7.3f %7.3f %7.2f %7.2f %9lu\n", r.shape->prematch,
                    r.qx.seconds, r.qx.cpu, r.pcregrep.seconds, r.pcregrep.cpu, r.grep_e.seconds, r.grep_e.cpu,
                    r.grep_p.seconds, r.grep_p.cpu, r.pcregrep.cpu / r.qx.cpu, r.grep_e.cpu / r.qx.cpu, r.qx.count);
        if (beside)
            std::printf("%-52s %7.3f %7.3f (the build beside; count %lu)\n", "", r.beside.seconds, r.beside.cpu,
                        r.beside.count);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "--pass") == 0)
        return one_pass(argv[2], argv[3], std::strcmp(argv[4], "rules") == 0);
    if (argc == 4 && std::strcmp(argv[1], "--write") == 0)
        return make_log(argv[2], std::strtoull(argv[3], nullptr, 10) << 20).lines > 0 ? 0 : 1;
    uint64_t megabytes = 256;
    int rounds = 3;
    std::string beside, dir = bench_dir();
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--size") == 0)
            megabytes = std::strtoull(argv[i + 1], nullptr, 10);
        else if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--beside") == 0)
            beside = argv[i + 1];
        else if (std::strcmp(argv[i], "--dir") == 0)
            dir = argv[i + 1];
    }
    if (megabytes == 0 || rounds < 1) {
        std::fprintf(stderr, "usage: logpcre_bench [--size MB] [--rounds N] [--dir DIR] [--beside BENCH]\n");
        return 2;
    }
    const Log log = make_log(dir + "/qx_logpcre_bench.log", megabytes << 20);
    std::vector<Row> prematch_rows, rule_rows;
    for (const Shape& s : kShapes) {
        prematch_rows.push_back({&s, false, {}, {}, {}, {}, {}});
        if (s.rules)
            rule_rows.push_back({&s, true, {}, {}, {}, {}, {}});
    }
    const long rss_start = resident_kib();
    // The rounds interleave everything, so that a busy machine slows each alike.
    for (int round = 0; round < rounds; ++round) {
        for (std::vector<Row>* rows : {&prematch_rows, &rule_rows})
            for (Row& r : *rows) {
                time_pass(r.shape->prematch, r.with_rules, log, dir, r.qx);
                if (!beside.empty())
                    time_beside(beside, log, r.shape->prematch, r.with_rules, r.beside);
                time_peer(std::string("pcregrep -c '") + r.shape->prematch + "' " + log.path, r.pcregrep);
                time_peer(std::string("grep -E -c ") + r.shape->grep_e + " " + log.path, r.grep_e);
                time_peer(std::string("grep -P -c '") + r.shape->prematch + "' " + log.path, r.grep_p);
            }
    }
    bool agree = true;
    for (Row& r : rule_rows) {
        r.reference = reference_actions(r.shape->prematch, log);
        agree = agree && r.qx.count == r.reference && (beside.empty() || r.beside.count == r.reference);
    }
    for (const Row& r : prematch_rows)
        agree = agree && r.qx.count == r.pcregrep.count && r.qx.count == r.grep_p.count &&
                (beside.empty() || r.beside.count == r.qx.count);

    std::printf("logpcre_bench: one pass of an input source over %.0f MB appended to a watched file in %s "
                "(%llu lines, %.1f bytes a line), best of %d rounds\n",
                static_cast<double>(log.bytes) / (1 << 20), dir.c_str(), static_cast<unsigned long long>(log.lines),
                static_cast<double>(log.bytes) / static_cast<double>(log.lines), rounds);
    std::printf("PCRE %s (%s)%s%s\n\n", pcre_version(), QX_PCRE_ORIGIN, beside.empty() ? "" : "; beside: ",
                beside.c_str());
    std::printf("The prematch alone (a group without rules; count: lines that passed it, as pcregrep -c):\n");
    print_rows(prematch_rows, !beside.empty());
    std::printf("\nThe full pass with ten rules (count: actions run; plain pcre_exec of prematch and rules gives");
    for (const Row& r : rule_rows)
        std::printf(" %lu", r.reference);
    std::printf("):\n");
    print_rows(rule_rows, !beside.empty());
    std::printf("\nEach column: seconds on the clock, then processor seconds (user and system), the best of "
                "the rounds.\nx pcreg, x grepE: the peer's processor seconds over the pass's (above 1: the pass is "
                "faster).\n");
    std::printf("resident memory: %ld KiB before the passes, at most %ld KiB after one; counts %s\n", rss_start,
                rss_most, agree ? "agree" : "DISAGREE");
    std::remove(log.path.c_str());
    return agree ? 0 : 1;
}
