// Segment files on Windows: flushed appends, listing, a cut tail cut back,
// removal; runs under Wine.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "state_segments.h"
#include "win_check.h"

int main()
{
    char tmp[MAX_PATH];
    GetTempPathA(sizeof tmp, tmp);
    const std::string folder = std::string(tmp) + "qx_segments_win_test";
    std::vector<std::string> names;
    // Segment files left by an earlier run are deleted. list_folder returns 0 when the folder
    // could be listed.
    if (qx::segment_fs::list_folder(folder, names) == 0) {
        for (const std::string& n : names)
            DeleteFileA((folder + "\\" + n).c_str());
    }
    std::vector<std::string> log;
    auto log_line = [&log](const std::string& line) { log.push_back(line); };
    std::string why;
    {
        // With 64 passed here, the first append of two records, one of 70 bytes, stays in segment
        // 1. The later appends land in segment 2, as the returned numbers show.
        qx::SegmentFolder f(folder, 64, log_line);
        std::vector<qx::SegmentFolder::Loaded> loaded;
        CHECK_EQ(f.open(loaded), true);
        CHECK_EQ(loaded.size(), 0u);
        CHECK_EQ(f.append({"first", std::string(70, 'x')}, why), 1u);
        CHECK_EQ(f.append({"second"}, why), 2u);
        CHECK_EQ(f.append({"third"}, why), 2u);
    }
    // A crash in the middle of the last write: the tail is cut back.
    const std::string second = folder + "\\00000000000000000002.qxseg";
    HANDLE h = CreateFileA(second.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    LARGE_INTEGER size;
    GetFileSizeEx(h, &size);
    // Removing the last 2 bytes cuts "third" in the middle, as a crash during its write would.
    size.QuadPart -= 2;
    SetFilePointerEx(h, size, nullptr, FILE_BEGIN);
    SetEndOfFile(h);
    CloseHandle(h);
    {
        qx::SegmentFolder f(folder, 64, log_line);
        std::vector<qx::SegmentFolder::Loaded> loaded;
        CHECK_EQ(f.open(loaded), true);
        // The two records of the first append and "second" are loaded. The cut "third" is dropped,
        // and one log line reports the cut.
        CHECK_EQ(loaded.size(), 3u);
        CHECK_EQ(loaded.back().payload == "second", true);
        CHECK_EQ(log.size(), 1u);
        CHECK_EQ(log[0].find("cut at the last good record") != std::string::npos, true);
        CHECK_EQ(f.append({"fourth"}, why), 2u);
        // The lock file held open by f makes this second open fail.
        qx::SegmentFolder other(folder, 64, log_line); // held by f
        CHECK_EQ(other.open(loaded), false);
        CHECK_EQ(log.back().find("in use by another process") != std::string::npos, true);
        // remove_before(2) deletes segment 1, which leaves segment 2 and the lock.
        CHECK_EQ(f.remove_before(2, why), true);
        CHECK_EQ(qx::segment_fs::list_folder(folder, names), 0);
        CHECK_EQ(names.size(), 2u); // the segment and the lock
        CHECK_EQ(f.remove_all(why), true);
        CHECK_EQ(qx::segment_fs::list_folder(folder, names), 0);
        CHECK_EQ(names.size(), 1u);
    }
    // The lock is left behind by remove_all, so it is deleted here, after f is closed, before the
    // folder is removed.
    DeleteFileA((folder + "\\lock").c_str());
    RemoveDirectoryA(folder.c_str());
    return report();
}
