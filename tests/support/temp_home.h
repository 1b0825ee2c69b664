// A temporary QUORIX_HOME with an etc/ directory, removed at the end.
#ifndef QX_TEST_TEMP_HOME_H
#define QX_TEST_TEMP_HOME_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace qxtest {

class TempHome {
public:
    TempHome()
    {
        char pattern[] = "/tmp/qx_homeXXXXXX";
        root_ = mkdtemp(pattern);
        std::filesystem::create_directories(root_ / "etc");
        setenv("QUORIX_HOME", root_.c_str(), 1);
    }
    ~TempHome()
    {
        unsetenv("QUORIX_HOME");
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    void write_etc(const std::string& name, const std::string& content)
    {
        std::ofstream(root_ / "etc" / name) << content;
    }
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
};

} // namespace qxtest

#endif
