// The configuration the package installs (packaging/etc, and
// packaging/debian/passive.conf), as the installed programs read it:
//  - every certificate and key it names lies under the configuration
//    folder's certs/, where the README says, never outside the folder;
//  - the package's conffiles are exactly these files;
//  - the agent runs every module it names on the production passive.conf
//    without a complaint, and says which certificate it lacks;
//  - each plug-in page's sample line is in passive.conf, commented out,
//    and the demo's own files stay under examples/.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "temp_home.h"
#include "transport_config.h"

namespace fs = std::filesystem;

namespace {

const fs::path kSource = QX_SOURCE_DIR;
const fs::path kEtc = kSource / "packaging" / "etc";
const fs::path kPassive = kSource / "packaging" / "debian" / "passive.conf";

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The first word after keyword at the start of an uncommented line.
std::string value_of(const std::string& text, const std::string& keyword)
{
    for (const std::string& line : lines_of(text)) {
        std::istringstream words(line);
        std::string k, v;
        if (words >> k >> v && k == keyword)
            return v;
    }
    return "";
}

TEST(InstalledConfig, CertificatesAreUnderTheConfigurationFolder)
{
    unsetenv("QUORIX_HOME"); // as the unit runs the programs
    const fs::path confdir = QX_CONFIG_DIR;
    const struct {
        const char* file;
        const char* keyword;
        const char* expected; // under the configuration folder
    } cases[] = {
        {"quorixd.conf", "PUBLICKEY", "certs/client.pem"},
        {"quorixd.conf", "PRIVATEKEY", "certs/client.key"},
        {"quorixevt.conf", "CERTIFICATE", "certs/sink.pem"},
        {"quorixevt.conf", "PRIVATEKEY", "certs/sink.key"},
        {"quorixevt.conf", "CACERTIFICATE", "certs/ca.pem"},
    };
    for (const auto& c : cases) {
        const std::string value = value_of(qxtest::slurp((kEtc / c.file).string()), c.keyword);
        ASSERT_FALSE(value.empty()) << c.file << " " << c.keyword;
        const fs::path resolved = fs::path(qxtls::resolve_path(value)).lexically_normal();
        EXPECT_EQ(resolved, confdir / c.expected) << c.file << " " << c.keyword << " " << value;
    }
    // The agent's CA is ca.pem beside its certificate: certs/ca.pem too.
    EXPECT_EQ(fs::path(qxtls::default_ca_for(qxtls::resolve_path("certs/client.pem"))).lexically_normal(),
              confdir / "certs/ca.pem");
}

TEST(InstalledConfig, TheConffilesAreTheInstalledFiles)
{
    const std::string listed = qxtest::slurp(QX_BINARY_DIR "/packaging/conffiles");
    const std::vector<std::string> lines = lines_of(listed);
    const std::set<std::string> conffiles(lines.begin(), lines.end());
    const std::string dir = QX_CONFIG_DIR;
    EXPECT_EQ(conffiles, (std::set<std::string>{dir + "/quorixd.conf", dir + "/quorixevt.conf", dir + "/passive.conf",
                                                dir + "/logpcre.rules"}))
        << listed;
}

TEST(InstalledConfig, EveryPageSampleLineIsThereCommentedOut)
{
    const std::vector<std::string> passive = lines_of(qxtest::slurp(kPassive.string()));
    const std::vector<std::string> windows =
        lines_of(qxtest::slurp((kSource / "packaging" / "windows" / "passive.conf").string()));
    const std::set<std::string> lines(passive.begin(), passive.end()), windows_lines(windows.begin(), windows.end());
    size_t samples = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(kSource / "plugins")) {
        if (!fs::exists(e.path() / "sample.conf"))
            continue;
        for (const std::string& line : lines_of(qxtest::slurp((e.path() / "sample.conf").string()))) {
            if (line.empty() || line[0] == '#')
                continue;
            ++samples;
            EXPECT_TRUE(lines.count("#" + line)) << e.path().filename() << ": " << line;
            EXPECT_TRUE(windows_lines.count("#" + line)) << e.path().filename() << ": " << line;
        }
    }
    EXPECT_GE(samples, 7u);
    // The demo watches its own files; the installed one does not.
    for (const char* demo : {"quorix-demo", "checkinterval=1,", "'localhost'"}) {
        for (const std::string& line : passive) {
            if (!line.empty() && line[0] != '#') {
                EXPECT_EQ(line.find(demo), std::string::npos) << line;
            }
        }
    }
    EXPECT_NE(qxtest::slurp((kSource / "examples" / "etc" / "passive.conf").string()).find("/tmp/quorix-demo.log"),
              std::string::npos);
}

// The agent on the installed files (its home standing in for /etc/quorix):
// every module starts, no line of passive.conf is refused, and the missing
// client certificate is named where the package expects it.
TEST(InstalledConfig, TheAgentRunsTheProductionConfigurationWithoutAComplaint)
{
    qxtest::TempHome home;
    setenv("QUORIX_MODULE_PATH", QX_BIN_DIR, 1);
    setenv("QUORIX_TIME_SCALE", "1000", 1);
    home.write_etc("quorixd.conf", qxtest::slurp((kEtc / "quorixd.conf").string()));
    home.write_etc("passive.conf", qxtest::slurp(kPassive.string()));
    const std::string err = (home.root() / "agent.err").string();
    qxtest::Process agent({QX_BIN_DIR "/quorixd"}, err);
    ASSERT_TRUE(qxtest::wait_for_text(err, "modules running", 20000)) << qxtest::slurp(err);
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0);
    const std::string log = qxtest::slurp(err);
    EXPECT_NE(log.find("[quorixd] 4 of 4 modules running"), std::string::npos) << log;
    EXPECT_NE(log.find("cannot read the certificate " + (home.root() / "certs/client.pem").string() +
                       ": No such file or directory"),
              std::string::npos)
        << log;
    static const std::regex complaint("unknown attribute|cannot be read|skipp|refused|ignored|nothing to watch|"
                                      "Invalid|Error parsing",
                                      std::regex::icase);
    for (const std::string& line : lines_of(log))
        EXPECT_FALSE(std::regex_search(line, complaint)) << line;
    unsetenv("QUORIX_MODULE_PATH");
    unsetenv("QUORIX_TIME_SCALE");
}

} // namespace
