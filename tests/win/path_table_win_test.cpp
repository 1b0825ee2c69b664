// qx_dir.dll and qx_log.dll on long and non-ASCII paths through the
// recording host (Wine): the same tree and the same expectations as the
// Linux build's test, and the \\?\ form of a path.
#include <string>
#include <vector>

#include "path_table.h"
#include "plugin_win_host.h"
#include "win_check.h"

namespace {

// Measures, then converts: with a length of -1 the count n includes the terminating null, which
// the resize drops, so "ab" gives n of 3 and two characters.
std::wstring utf16(const std::string& s)
{
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
    w.resize(static_cast<size_t>(n - 1));
    return w;
}

// The \\?\ form of an absolute path: no length limit for the test's own
// calls.
std::wstring extended(const std::string& path)
{
    // The prefix turns off Windows path normalization, so the path must be absolute and use
    // backslashes, which is why callers pass native(..., '\\').
    return L"\\\\?\\" + utf16(path);
}

// No content means a folder; otherwise the file is created or truncated and then written. A file's
// folder must already exist, so entries are made in tree order.
void make(const std::string& path, const std::optional<std::string>& content)
{
    if (!content) {
        CreateDirectoryW(extended(path).c_str(), nullptr);
        return;
    }
    HANDLE h = CreateFileW(extended(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(h, content->data(), static_cast<DWORD>(content->size()), &written, nullptr);
    CloseHandle(h);
}

void remove_tree(const std::string& root)
{
    const std::vector<qxtest::paths::Entry> tree = qxtest::paths::tree();
    // Walking the tree backwards removes files and inner folders before the folder holding them,
    // since RemoveDirectoryW removes only empty folders.
    for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
        const std::wstring path = extended(root + "\\" + qxtest::paths::native(it->path, '\\'));
        if (it->content)
            DeleteFileW(path.c_str());
        else
            RemoveDirectoryW(path.c_str());
    }
}

} // namespace

int main()
{
    const std::string base = qxwin::temp_folder("qx_path_table_win_test");
    const std::string root = base + "\\tree";
    CreateDirectoryA(root.c_str(), nullptr);
    for (const qxtest::paths::Entry& e : qxtest::paths::tree())
        make(root + "\\" + qxtest::paths::native(e.path, '\\'), e.content);
    // The unicode folder once more in the \\?\ form.
    const std::string conf = qxtest::paths::passive_conf(root, '\\') + "WatchDir '\\\\?\\" + root +
                             "\\unicode' objectname=DX,checkinterval=1,warnentries=5,critentries=6\r\n";
    qxwin::prepare_home(base, conf);

    // DX is added by hand because it is not among the expected states; names starting with 'D' go
    // to the folder module, the rest to the log module.
    std::vector<std::string> dir_objects = {"DX"}, log_objects;
    for (const auto& [object, state] : qxtest::paths::expected_states())
        (object[0] == 'D' ? dir_objects : log_objects).push_back(object);
    qxwin::Plugin dir("qx_dir.dll"), log("qx_log.dll");
    CHECK_EQ(dir.loaded() && log.loaded(), 1);
    // Separate hosts keep each module's events apart, so a state is looked up only among its own
    // module's events.
    qxtest::RecordingHost dir_host, log_host;
    CHECK_EQ(dir.init(dir_host), 0);
    CHECK_EQ(log.init(log_host), 0);
    CHECK_EQ(qxtest::paths::wait_for_objects(dir_host, dir_objects, 20000), 1);
    CHECK_EQ(qxtest::paths::wait_for_objects(log_host, log_objects, 20000), 1);
    CHECK_EQ(dir.close(dir_host), 0);
    CHECK_EQ(log.close(log_host), 0);

    for (const auto& [object, state] : qxtest::paths::expected_states()) {
        const std::vector<qxtest::RecordedEvent> events = object[0] == 'D' ? dir_host.events() : log_host.events();
        const int got = qxtest::paths::state_of(events, object);
        // The mismatch is printed before the check so that the failure names its object.
        if (got != state)
            std::printf("%s: state %d, expected %d\n", object.c_str(), got, state);
        CHECK_EQ(got, state);
    }
    CHECK_EQ(qxtest::paths::state_of(dir_host.events(), "DX"), 1);
    bool unicode_text = false;
    for (const qxtest::RecordedEvent& e : dir_host.events())
        unicode_text = unicode_text || e.text == root + "\\unicode: entries=5\n";
    CHECK_EQ(unicode_text, 1);
    // Log events outside states 1 and 2 are only printed, for diagnosis.
    for (const qxtest::RecordedEvent& e : log_host.events())
        if (e.state != 1 && e.state != 2)
            std::printf("log event %s: %s\n", e.object ? e.object->c_str() : "", e.text.c_str());

    remove_tree(root);
    RemoveDirectoryA(root.c_str());
    DeleteFileA((base + "\\etc\\passive.conf").c_str());
    RemoveDirectoryA((base + "\\etc").c_str());
    RemoveDirectoryA(base.c_str());
    return report();
}
