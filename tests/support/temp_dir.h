// A temporary directory tree for file-system tests, removed at the end.
#ifndef QX_TEST_TEMP_DIR_H
#define QX_TEST_TEMP_DIR_H

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace qxtest {

// The directory is created under /tmp on construction, and the whole tree is removed on
// destruction.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array.
        char pattern[] = "/tmp/qx_dirXXXXXX";
        root_ = mkdtemp(pattern);
        // Widens mkdtemp's owner-only mode so that other users can read and enter the tree.
        chmod(root_.c_str(), 0755);
    }
    ~TempDir()
    {
        std::error_code ec;
        // The error_code overload keeps cleanup from throwing inside the destructor.
        std::filesystem::remove_all(root_, ec);
    }
    std::string file(const std::string& rel, const std::string& content = "")
    {
        // Parents are created first, so rel may be nested, e.g. "etc/a.conf". An existing file is
        // truncated and rewritten.
        std::filesystem::path p = root_ / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p) << content;
        return p.string();
    }
    std::string dir(const std::string& rel)
    {
        std::filesystem::create_directories(root_ / rel);
        return (root_ / rel).string();
    }
    std::string path(const std::string& rel = "") const { return rel.empty() ? root_.string() : (root_ / rel).string(); }

private:
    std::filesystem::path root_;
};

} // namespace qxtest

#endif
