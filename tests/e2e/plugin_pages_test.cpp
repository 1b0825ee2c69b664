// The reference pages of the plug-ins cannot drift from the code: every
// plug-in (a plugins/<name>/ folder with its code) has a README.md and a
// sample.conf, and
//  - the agent loads the plug-in with the sample as its passive.conf and
//    logs no line refused, unreadable, skipped or unknown;
//  - the attribute names of the page's tables are those of the plug-in's
//    attribute tables in its sources, and the sample uses every one of them
//    on a line of its directive;
//  - every `console` block of the page, run in a fresh agent home, prints
//    what the page shows ("..." in a shown line stands for any text).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "temp_home.h"

namespace fs = std::filesystem;

namespace {

const fs::path kPlugins = fs::path(QX_SOURCE_DIR) / "plugins";

std::string read_file(const fs::path& p)
{
    return qxtest::slurp(p.string());
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Every plug-in folder that holds the plug-in's code (its CMakeLists.txt).
std::vector<std::string> plugin_folders()
{
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(kPlugins)) {
        if (fs::exists(e.path() / "CMakeLists.txt"))
            names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The page's attribute tables: a table whose header starts "| Attribute |"
// lists the attributes of the directive named (in backticks) by the nearest
// heading above it.
std::map<std::string, std::set<std::string>> page_attributes(const std::string& page)
{
    static const std::regex heading_keyword(R"(^#+ .*`([A-Za-z]+)`)");
    static const std::regex row(R"(^\|\s*`([A-Za-z0-9]+)`\s*\|)");
    std::map<std::string, std::set<std::string>> tables;
    std::string keyword;
    bool in_table = false;
    std::smatch m;
    for (const std::string& line : lines_of(page)) {
        if (std::regex_search(line, m, heading_keyword)) {
            keyword = m[1];
            in_table = false;
        } else if (line.rfind("| Attribute |", 0) == 0) {
            in_table = true;
            tables[keyword];
        } else if (in_table && std::regex_search(line, m, row)) {
            tables[keyword].insert(m[1]);
        } else if (line.empty() || line[0] != '|') {
            in_table = false;
        }
    }
    return tables;
}

// Sources of a plug-in: its folder, and the headers it includes from other
// plug-in folders (the log plug-ins share one attribute table).
std::vector<fs::path> plugin_sources(const std::string& name)
{
    std::vector<fs::path> files;
    std::set<fs::path> seen;
    std::vector<fs::path> todo;
    for (const fs::directory_entry& e : fs::directory_iterator(kPlugins / name)) {
        const std::string ext = e.path().extension().string();
        if (ext == ".cpp" || ext == ".h")
            todo.push_back(e.path());
    }
    static const std::regex include(R"re(#include\s+"([^"/]+)")re");
    while (!todo.empty()) {
        fs::path p = todo.back();
        todo.pop_back();
        if (!seen.insert(p).second)
            continue;
        files.push_back(p);
        const std::string text = read_file(p);
        for (std::sregex_iterator it(text.begin(), text.end(), include), end; it != end; ++it) {
            for (const fs::directory_entry& dir : fs::directory_iterator(kPlugins)) {
                if (fs::exists(dir.path() / (*it)[1].str()))
                    todo.push_back(dir.path() / (*it)[1].str());
            }
        }
    }
    return files;
}

// The elements of an initializer body, split at commas outside <...>.
std::vector<std::string> elements(const std::string& body)
{
    std::vector<std::string> out(1);
    int depth = 0;
    for (char c : body) {
        depth += c == '<' ? 1 : c == '>' ? -1 : 0;
        if (c == ',' && depth == 0)
            out.emplace_back();
        else if (c != ' ' && c != '\n')
            out.back() += c;
    }
    return out;
}

// The names of the attribute tables in a plug-in's sources (files that use
// qx::AttributeSpec): entries {"name", setter} or {"name", setter,
// validator}.  Method tables are told apart by their third element, the
// handler's context ({"pdhquery", handler, nullptr}).
std::set<std::string> code_attributes(const std::string& name)
{
    static const std::regex entry(R"re(\{\s*"([a-z][a-z0-9]*)"\s*,([^{}]*)\})re");
    std::set<std::string> names;
    for (const fs::path& p : plugin_sources(name)) {
        const std::string text = read_file(p);
        if (text.find("AttributeSpec") == std::string::npos)
            continue;
        for (std::sregex_iterator it(text.begin(), text.end(), entry), end; it != end; ++it) {
            const std::vector<std::string> e = elements((*it)[2]);
            if (e.size() == 1 || (e.size() == 2 && e[1].find("valid") != std::string::npos))
                names.insert((*it)[1]);
        }
    }
    return names;
}

// Directive lines of a sample: keyword -> the attribute names it uses.
std::map<std::string, std::set<std::string>> sample_attributes(const std::string& sample)
{
    static const std::regex directive(R"(^([A-Za-z]+)\s+(?:'[^']*'|"[^"]*")\s*(\S*))");
    static const std::regex named(R"(,([A-Za-z0-9]+)=)");
    std::map<std::string, std::set<std::string>> used;
    std::smatch m;
    for (const std::string& line : lines_of(sample)) {
        if (!std::regex_search(line, m, directive))
            continue;
        std::set<std::string>& names = used[m[1]];
        // Values may hold '=' (paths, patterns): a name follows the start or a comma.
        const std::string run = "," + m[2].str();
        for (std::sregex_iterator it(run.begin(), run.end(), named), end; it != end; ++it)
            names.insert((*it)[1]);
    }
    return used;
}

struct Example {
    std::string script;
    std::vector<std::string> expected;
};

// The page's ```console blocks: "$ " lines, "> " lines (the shell's
// continuation prompt, as in a here-document) and lines after a trailing
// "\" are the commands, the other lines what they print.
std::vector<Example> console_examples(const std::string& page)
{
    std::vector<Example> examples;
    bool in_block = false;
    bool continued = false;
    for (const std::string& line : lines_of(page)) {
        if (line.rfind("```", 0) == 0) {
            in_block = !in_block && line == "```console";
            if (in_block)
                examples.emplace_back();
            continue;
        }
        if (!in_block)
            continue;
        Example& ex = examples.back();
        if (continued) {
            ex.script += line + "\n";
        } else if (line.rfind("$ ", 0) == 0 || line.rfind("> ", 0) == 0 || line == ">") {
            ex.script += line.substr(std::min<size_t>(2, line.size())) + "\n";
        } else {
            ex.expected.push_back(line);
        }
        continued = !line.empty() && line.back() == '\\';
    }
    return examples;
}

bool line_matches(const std::string& expected, const std::string& actual)
{
    std::string pattern;
    for (size_t i = 0; i < expected.size(); ++i) {
        if (expected.compare(i, 3, "...") == 0) {
            pattern += ".*";
            i += 2;
        } else if (std::strchr(R"(\^$.|?*+()[]{})", expected[i]) != nullptr) {
            pattern += '\\';
            pattern += expected[i];
        } else {
            pattern += expected[i];
        }
    }
    return std::regex_match(actual, std::regex(pattern));
}

// A temporary agent home whose programs are the build's.
class PageHome {
public:
    PageHome()
    {
        static const std::string path = std::string(QX_BIN_DIR) + ":" + std::getenv("PATH");
        setenv("PATH", path.c_str(), 1);
        setenv("QUORIX_MODULE_PATH", QX_BIN_DIR, 1);
        unsetenv("QUORIX_TIME_SCALE");
    }
    ~PageHome() { unsetenv("QUORIX_MODULE_PATH"); }
    // Runs script in the home's root; its output and exit code.
    std::pair<std::string, int> run(const std::string& script, int timeout_ms = 30000)
    {
        qxtest::Process p({"/bin/sh", "-c", "cd \"$QUORIX_HOME\" || exit 99\n" + script}, errors());
        std::string out = p.read_all(timeout_ms);
        p.signal(SIGKILL); // ends a script that outlived the time-out; a finished one keeps its status
        return {out, p.wait()};
    }
    std::string errors() const { return (home_.root() / "stderr.txt").string(); }
    qxtest::TempHome& home() { return home_; }

private:
    qxtest::TempHome home_;
};

class PluginPage : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        // A plug-in whose dependencies this machine lacks is not built.
        if (!fs::exists(fs::path(QX_BIN_DIR) / (GetParam() + ".so")))
            GTEST_SKIP() << GetParam() << " is not built here";
    }
    fs::path dir() const { return kPlugins / GetParam(); }
    std::string page() const { return read_file(dir() / "README.md"); }
    std::string sample() const { return read_file(dir() / "sample.conf"); }
};

// Runs one example, after setup, in a fresh home: it prints what the page
// shows.
void run_example(PageHome& h, const Example& ex, const std::string& setup = "")
{
    auto [out, rc] = h.run(setup + ex.script, 60000);
    const std::vector<std::string> got = lines_of(out);
    const std::string context = ex.script + "-- printed:\n" + out + "-- errors:\n" + qxtest::slurp(h.errors());
    ASSERT_EQ(got.size(), ex.expected.size()) << context;
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_TRUE(line_matches(ex.expected[i], got[i])) << ex.expected[i] << "\n" << context;
}

TEST(PluginPages, EveryPluginHasAPageAndASample)
{
    for (const std::string& name : plugin_folders()) {
        EXPECT_TRUE(fs::exists(kPlugins / name / "README.md")) << name;
        EXPECT_TRUE(fs::exists(kPlugins / name / "sample.conf")) << name;
    }
    EXPECT_FALSE(plugin_folders().empty());
}

TEST_P(PluginPage, SampleLoadsWithoutAComplaint)
{
    PageHome h;
    h.home().write_etc("passive.conf", sample());
    // Files the samples name beside passive.conf (rule files) come from the
    // demo's configuration.
    for (const fs::directory_entry& e : fs::directory_iterator(fs::path(QX_SOURCE_DIR) / "examples" / "etc")) {
        const std::string name = e.path().filename().string();
        if (name != "passive.conf" && name != "quorixd.conf")
            h.home().write_etc(name, read_file(e.path()));
    }
    // Init reads the sample, an unknown method answers 6, close ends it.
    auto [out, rc] = h.run("exec quorixd call " + GetParam() + " no-such-method");
    const std::string log = qxtest::slurp(h.errors());
    EXPECT_EQ(rc, 6) << log;
    static const std::regex complaint(
        "unknown attribute|invalid attribute|cannot be read|unreadable|skipp|refused|ignored|failed",
        std::regex::icase);
    // Neither is the call's own report of the unknown method, nor a file the
    // sample names that this machine lacks (rc=2, "No such file").
    static const std::regex missing_file(R"(rc=2\b|No such file)");
    for (const std::string& line : lines_of(log)) {
        if (line.rfind("quorixd: ", 0) != 0 && !std::regex_search(line, missing_file)) {
            EXPECT_FALSE(std::regex_search(line, complaint)) << line;
        }
    }
}

TEST_P(PluginPage, PageListsTheAttributesTheCodeKnows)
{
    std::set<std::string> listed;
    for (const auto& [keyword, names] : page_attributes(page()))
        listed.insert(names.begin(), names.end());
    const std::set<std::string> known = code_attributes(GetParam());
    EXPECT_FALSE(known.empty());
    EXPECT_EQ(listed, known);
}

TEST_P(PluginPage, SampleShowsEveryAttributeOfEveryDirective)
{
    const auto tables = page_attributes(page());
    const auto used = sample_attributes(sample());
    ASSERT_FALSE(tables.empty());
    for (const auto& [keyword, names] : tables) {
        ASSERT_TRUE(used.count(keyword)) << "no " << keyword << " line in sample.conf";
        EXPECT_EQ(used.at(keyword), names) << keyword;
    }
    for (const auto& [keyword, names] : used)
        EXPECT_TRUE(tables.count(keyword)) << keyword << " is on no page table";
}

TEST_P(PluginPage, ConsoleExamplesPrintWhatThePageShows)
{
    const std::vector<Example> examples = console_examples(page());
    EXPECT_FALSE(examples.empty()) << "the page shows no tested example";
    for (const Example& ex : examples) {
        PageHome h;
        run_example(h, ex);
    }
}

// The administrator's guide: every command shown in a console block runs,
// in a scratch home standing for /etc/quorix, and prints what the page
// shows.
TEST(AdminGuide, ConsoleExamplesPrintWhatThePageShows)
{
    const std::string page = read_file(fs::path(QX_SOURCE_DIR) / "docs" / "admin.md");
    const std::vector<Example> examples = console_examples(page);
    ASSERT_GE(examples.size(), 5u);
    // One home for the whole page, as a reader types one example after the
    // other; a process an example started in the background (its pid in a
    // *.pid file) is ended at the end whatever happened.
    PageHome h;
    size_t ran = 0;
    for (const Example& ex : examples) {
        SCOPED_TRACE(ex.script);
        const auto start = std::chrono::steady_clock::now();
        run_example(h, ex, "export QUORIX_TIME_SCALE=600\n");
        std::printf("%lld ms: %s", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                               std::chrono::steady_clock::now() - start)
                                                               .count()),
                    ex.script.substr(0, ex.script.find('\n') + 1).c_str());
        ++ran;
        if (HasFatalFailure())
            break;
    }
    for (const fs::directory_entry& e : fs::directory_iterator(h.home().root())) {
        if (e.path().extension() == ".pid") {
            const int pid = std::atoi(read_file(e.path()).c_str());
            if (pid > 1)
                kill(pid, SIGKILL);
        }
    }
    EXPECT_GE(ran, 5u);
}

// The README and every man page point to the guide.
TEST(AdminGuide, TheReadmeAndTheManPagesLinkIt)
{
    EXPECT_NE(read_file(fs::path(QX_SOURCE_DIR) / "README.md").find("(docs/admin.md)"), std::string::npos);
    for (const char* man : {"quorixd.8.md", "quorixevt.8.md", "quorixd.conf.5.md", "passive.conf.5.md"})
        EXPECT_NE(read_file(fs::path(QX_SOURCE_DIR) / "docs" / "man" / man).find("admin.md"), std::string::npos) << man;
}

INSTANTIATE_TEST_SUITE_P(Plugins, PluginPage, ::testing::ValuesIn(plugin_folders()),
                         [](const auto& info) { return info.param; });

} // namespace
