// The directory plug-in's traversal on Windows paths; runs under Wine.
#include <cstdio>
#include <cstring>
#include <string>

#include "file_status.h"
#include "fstraverse.h"
#include "quorix/quorix_portable.h"
#include "win32_file.h"
#include "win_check.h"

namespace {

// The expected results treat only the backslash as a separator, and dirname rewrites the buffer in
// place.
void dirname_uses_backslashes()
{
    // A name with no separator gives "."; a single leading separator leaves an empty string; an
    // empty name gives "."; "C:/a/b" also gives "." because the forward slash is not taken as a
    // separator here.
    const char* cases[][2] = {{"C:\\a\\b", "C:\\a"}, {"abc", "."}, {"\\x", ""}, {"", "."}, {"C:/a/b", "."}};
    for (const auto& c : cases) {
        // Every case fits in 32 bytes. The copy is needed because dirname writes into its
        // argument, and string literals cannot be written to.
        char buf[32];
        std::strcpy(buf, c[0]);
        dirname(buf);
        CHECK_EQ(std::strcmp(buf, c[1]), 0);
    }
}

void counts_a_directory_and_descends()
{
    char tmp[MAX_PATH];
    // GetTempPathA returns the folder with a trailing backslash, so the test name is appended
    // without a separator.
    GetTempPathA(sizeof tmp, tmp);
    std::string root = std::string(tmp) + "qx_dir_win_test";
    // The results are not checked, so a folder left by an earlier run is reused; fopen with "w"
    // empties files that already exist.
    CreateDirectoryA(root.c_str(), nullptr);
    CreateDirectoryA((root + "\\sub").c_str(), nullptr);
    // The top level holds three names: a.txt, .hidden and the folder sub. The folder sub holds
    // only b.txt.
    for (const char* name : {"\\a.txt", "\\.hidden", "\\sub\\b.txt"})
        std::fclose(std::fopen((root + name).c_str(), "w"));

    // The same tree is walked twice: once without descent and once with FSTRAV_DESCEND.
    for (unsigned flags : {0u, static_cast<unsigned>(FSTRAV_DESCEND)}) {
        // root.data() is used because the traversal takes a non-const char pointer.
        FSTrav* t = fs_trav_open(root.data(), flags);
        CHECK_EQ(t != nullptr, 1);
        if (t == nullptr)
            return;
        int entries = 0, rc = 0;
        FSObject* o = nullptr;
        while ((rc = fs_trav_next_entry(t, &o)) == 0) {
            ++entries;
            // Each object handed out must be freed before the next call.
            fs_object_free(&o);
        }
        // The loop ends on the first nonzero result, and the end of a listing must be that exact
        // value, 22, not some other code.
        CHECK_EQ(rc, 22);
        // The expected counts are 2 and 3, so descent must add exactly one entry to the count.
        CHECK_EQ(entries, flags ? 3 : 2);
        fs_trav_close(t);
    }
    std::string missing = root + "\\missing";
    // A folder that does not exist must make the open fail. There is then nothing to close.
    CHECK_EQ(fs_trav_open(missing.data(), 0) == nullptr, 1);

    // Files go first and folders deepest first, because RemoveDirectoryA only removes empty
    // folders.
    DeleteFileA((root + "\\sub\\b.txt").c_str());
    DeleteFileA((root + "\\a.txt").c_str());
    DeleteFileA((root + "\\.hidden").c_str());
    RemoveDirectoryA((root + "\\sub").c_str());
    RemoveDirectoryA(root.c_str());
}

} // namespace

// A file past MAX_PATH named in every form a configuration may use: with
// slashes, with "." and "..", relative to the working folder, with the
// \\?\ prefix; and a folder named with a trailing separator.
void long_paths_in_every_form()
{
    char tmp[MAX_PATH];
    GetTempPathA(sizeof tmp, tmp);
    const std::string root = std::string(tmp) + "qx_dir_win_long";
    // The path to b is already over 300 characters with the two 150-character names alone, so
    // every path to x.log is past MAX_PATH (260).
    const std::string a = root + "\\" + std::string(150, 'a'), b = a + "\\" + std::string(150, 'b');
    // Parents come before children, and the wide calls are used to create them.
    for (const std::string& dir : {root, a, b})
        CreateDirectoryW(qx::win32::wide(dir.c_str()).c_str(), nullptr);
    const std::string file = b + "\\x.log";
    HANDLE h = CreateFileW(qx::win32::wide(file.c_str()).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(h, "hello", 5, &written, nullptr);
    CloseHandle(h);
    std::string slashes = file;
    for (char& c : slashes)
        c = c == '\\' ? '/' : c;
    char cwd[MAX_PATH];
    GetCurrentDirectoryA(sizeof cwd, cwd);
    // With root as the working folder, the fourth case names the file relative to it.
    SetCurrentDirectoryA(root.c_str());
    struct Case {
        std::string path;
        uint64_t size;
        bool folder;
    };
    const Case cases[] = {
        {file, 5, false},
        {slashes, 5, false},
        {b + "\\..\\" + std::string(150, 'b') + "\\.\\x.log", 5, false},
        {std::string(150, 'a') + "\\" + std::string(150, 'b') + "\\x.log", 5, false},
        {"\\\\?\\" + file, 5, false},
        {b + "\\", 0, true},
    };
    for (const Case& c : cases) {
        qx::FsStatus st{};
        const int rc = qx::fs_status(c.path.c_str(), st);
        CHECK_EQ(rc, 0);
        CHECK_EQ(st.size, c.size);
        // This compares the file-type bits of the POSIX-style mode: 0x4000 for a folder and 0x8000
        // for a regular file.
        CHECK_EQ((st.mode & 0xF000) == (c.folder ? 0x4000u : 0x8000u), 1);
    }
    // The working folder is restored first, because a folder that is some process's current
    // directory cannot be removed.
    SetCurrentDirectoryA(cwd);
    DeleteFileW(qx::win32::wide(file.c_str()).c_str());
    for (const std::string& dir : {b, a, root})
        RemoveDirectoryW(qx::win32::wide(dir.c_str()).c_str());
}

// Names go from UTF-16 to UTF-8 and back without loss, a unit that pairs
// with none (NTFS holds such names; Wine cannot make them) included, so a
// name listed can be queried again; bytes that are no UTF-8 name nothing.
void names_survive_the_way_through_utf8()
{
    // The names are plain ASCII, BMP letters, a valid surrogate pair, a lone low surrogate, a lone
    // high surrogate, and a high surrogate at the end.
    const wchar_t* names[] = {L"plain", L"\x00FC\x65E5\x0442", L"\xD83D\xDE00",
                              L"a\xDC00" L"b", L"\xD800", L"x\xDBFF"};
    for (const wchar_t* name : names) {
        const std::string u = qx::win32::utf8(name);
        // The round trip must give back exactly the same UTF-16 units, lone surrogates included.
        CHECK_EQ(qx::win32::utf16(u.c_str()) == name, 1);
    }
    // One fixed encoding shows that ordinary characters become standard UTF-8.
    CHECK_EQ(qx::win32::utf8(L"\x00FC") == "\xC3\xBC", 1);
    const char* invalid[] = {"\xFF", "\xC0\xAF", "\xE0\x80\xAF", "\xF4\x90\x80\x80", "\xE6\x97"};
    for (const char* bytes : invalid) {
        const std::wstring w = qx::win32::utf16(bytes);
        // Each sequence that UTF-8 rejects must become a non-empty run of U+FFFD characters only,
        // so it never converts into a real name.
        CHECK_EQ(!w.empty() && w.find_first_not_of(L'\xFFFD') == std::wstring::npos, 1);
    }
}

int main()
{
    dirname_uses_backslashes();
    counts_a_directory_and_descends();
    names_survive_the_way_through_utf8();
    long_paths_in_every_form();
    // The result of report() becomes the process's exit status.
    return report();
}
