// The log plug-in's growth scan on Windows files; runs under Wine.
#include <cstdio>
#include <string>
#include <vector>

#include "errorscan.h"
#include "file_status.h"
#include "loggrowth.h"
#include "quorix/quorix_portable.h"
#include "win_check.h"

int main()
{
    char tmp[MAX_PATH];
    GetTempPathA(sizeof tmp, tmp);
    const std::string path = std::string(tmp) + "qx_log_win_test.log";
    // CR LF line ends and a Ctrl-Z byte: read as bytes, never as text.
    const std::string content = "start\r\n\x1a middle\r\nERROR after the control byte\r\n";
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);

    qx::FsStatus st;
    CHECK_EQ(qx::fs_status_with_identity(path.c_str(), st), 0);
    CHECK_EQ(st.size, content.size());
    int fd = -1;
    CHECK_EQ(qx::open_for_reading(path.c_str(), &fd), 0);
    std::vector<std::string> hits;
    qxlog::scan_for_text(
        fd, 2, UINT64_MAX, "ERROR",
        [](const char* text, size_t len, void* ctx) { static_cast<std::vector<std::string>*>(ctx)->emplace_back(text, len); },
        &hits);
    qx::close_file(fd);
    CHECK_EQ(hits.size(), 1u);
    CHECK_EQ(!hits.empty() && hits[0] == "ERROR after the control byte\r", 1);

    // The writer may rename and delete the log while it is being read, and a
    // new file at the same path has another identity.
    CHECK_EQ(qx::open_for_reading(path.c_str(), &fd), 0);
    const std::string rotated = path + ".1";
    CHECK_EQ(MoveFileA(path.c_str(), rotated.c_str()) != 0, 1);
    f = std::fopen(path.c_str(), "wb");
    CHECK_EQ(f != nullptr, 1);
    if (f != nullptr)
        std::fclose(f);
    qx::FsStatus fresh;
    CHECK_EQ(qx::fs_status_with_identity(path.c_str(), fresh), 0);
    CHECK_EQ(fresh.index != st.index || fresh.device != st.device, 1);
    CHECK_EQ(DeleteFileA(rotated.c_str()) != 0, 1);
    qx::close_file(fd);

    uint64_t big = 5ull << 30;
    CHECK_EQ(size_to_scale(&big), 3);
    CHECK_EQ(big, 5u);
    DeleteFileA(path.c_str());
    return report();
}
