// Following a file on Windows: the identity from the volume serial number
// and the file index, and a followed file that its writer can still rename
// and replace; runs under Wine.
#include <windows.h>

#include <cstdio>
#include <string>

#include "file_follow.h"
#include "file_status.h"
#include "win_check.h"

namespace {

void write_file(const std::string& path, const char* text)
{
    FILE* f = std::fopen(path.c_str(), "ab");
    std::fputs(text, f);
    std::fclose(f);
}

} // namespace

int main()
{
    char tmp[MAX_PATH];
    GetTempPathA(sizeof tmp, tmp);
    const std::string path = std::string(tmp) + "qx_follow_win_test.log";
    const std::string rotated = path + ".1";
    DeleteFileA(path.c_str());
    DeleteFileA(rotated.c_str());
    write_file(path, "first\r\n");

    int fd = -1;
    CHECK_EQ(qx::open_to_follow(path.c_str(), &fd), 0);
    qx::FollowStatus open_st{}, path_st{};
    CHECK_EQ(qx::follow_status(fd, open_st), 0);
    CHECK_EQ(qx::follow_status(path.c_str(), path_st), 0);
    CHECK_EQ(open_st.identity == path_st.identity, 1);
    CHECK_EQ(open_st.size, 7u);

    // The writer rotates while the file is held open: rename, then a new file.
    CHECK_EQ(MoveFileA(path.c_str(), rotated.c_str()) != 0, 1);
    write_file(path, "second\r\n");
    CHECK_EQ(qx::follow_status(path.c_str(), path_st), 0);
    CHECK_EQ(open_st.identity == path_st.identity, 0);
    qx::FollowStatus renamed{};
    CHECK_EQ(qx::follow_status(rotated.c_str(), renamed), 0);
    CHECK_EQ(open_st.identity == renamed.identity, 1);

    char buf[16] = {};
    CHECK_EQ(qx::read_some(fd, buf, sizeof buf), 7);
    // At the end, and again after the renamed file grew.
    CHECK_EQ(qx::read_some(fd, buf, sizeof buf), 0);
    write_file(rotated, "late\r\n");
    CHECK_EQ(qx::read_some(fd, buf, sizeof buf), 6);
    qx::close_file(fd);
    CHECK_EQ(qx::follow_status((path + ".missing").c_str(), path_st), ENOENT);
    CHECK_EQ(qx::open_to_follow((path + ".missing").c_str(), &fd), ENOENT);
    DeleteFileA(path.c_str());
    DeleteFileA(rotated.c_str());
    return report();
}
