// A temporary QUORIX_HOME with an etc/ directory, removed at the end.
#ifndef QX_TEST_TEMP_HOME_H
#define QX_TEST_TEMP_HOME_H

#include <cstdlib>
#include <filesystem>
#include <string>

#include "temp_dir.h"

namespace qxtest {

class TempHome {
public:
    TempHome()
    {
        dir_.dir("etc");
        setenv("QUORIX_HOME", dir_.path().c_str(), 1);
    }
    ~TempHome() { unsetenv("QUORIX_HOME"); }
    void write_etc(const std::string& name, const std::string& content) { dir_.file("etc/" + name, content); }
    std::filesystem::path root() const { return dir_.path(); }

private:
    TempDir dir_;
};

} // namespace qxtest

#endif
