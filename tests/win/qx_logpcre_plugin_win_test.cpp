// qx_logpcre.dll loaded through the recording host on Windows (Wine): its
// exported names; a rule file with a template and eventrc; a log that gains
// matching and other lines while a writer holds it open; a rename rotation
// while the plug-in holds the file (the writer's rename must succeed); a
// copytruncate; a log and rule file under a non-ASCII path (UTF-8 in
// passive.conf).  Every match is reported once, by state, object and text.
#include <string>
#include <vector>

#include "plugin_win_host.h"
#include "win_check.h"

namespace {

// A log writer as Windows programs open their logs: appending, and sharing
// read, write and delete so that the file can be rotated while it is open.
class Writer {
public:
    explicit Writer(const std::wstring& path)
        : h_(CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr))
    {
    }
    ~Writer() { close(); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    bool open() const { return h_ != INVALID_HANDLE_VALUE; }
    void write(const std::string& text)
    {
        DWORD done = 0;
        WriteFile(h_, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
    }
    void close()
    {
        if (h_ != INVALID_HANDLE_VALUE)
            CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE h_;
};

// Cuts the file at path to nothing in place, as copytruncate does.
bool truncate_in_place(const std::wstring& path)
{
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    const bool cut = SetFilePointer(h, 0, nullptr, FILE_BEGIN) == 0 && SetEndOfFile(h);
    CloseHandle(h);
    return cut;
}

std::wstring wide(const std::string& utf8)
{
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, out.data(), n);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

// A path as the plug-in's configuration holds it: UTF-8.
std::string utf8(const std::wstring& path)
{
    const int n = WideCharToMultiByte(CP_UTF8, 0, path.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, path.c_str(), -1, out.data(), n, nullptr, nullptr);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

void write_wide(const std::wstring& path, const std::string& content)
{
    Writer w(path);
    w.write(content);
}

struct Expected {
    uint32_t state;
    const char* object;
    std::string text; // the template's text; the event's counts its terminating zero
};

int count(const std::vector<qxtest::RecordedEvent>& events, const Expected& x)
{
    int n = 0;
    for (const qxtest::RecordedEvent& e : events) {
        if (e.state == x.state && e.flags == 1 && e.object == std::string(x.object) && e.text == x.text + '\0')
            ++n;
    }
    return n;
}

// Waits (up to 20 s) until the match has been reported.
bool arrives(qxtest::RecordingHost& host, const Expected& x)
{
    for (int tries = 0; tries < 400; ++tries) {
        if (count(host.events(), x) > 0)
            return true;
        Sleep(50);
    }
    std::printf("no event: state %u object %s text '%s'\n", x.state, x.object, x.text.c_str());
    return false;
}

void check_exports()
{
    HMODULE dll = LoadLibraryA("qx_logpcre.dll");
    CHECK_EQ(dll != nullptr, 1);
    for (const char* name :
         {"module_data", "poll_thread", "parse_configfile", "match_callback", "parse_log_growth", "size_to_scale",
          "SizeString", "matchrule_new", "matchrule_free", "matchrule_set_message", "matchrule_construct_message",
          "matchrule_set_attribute", "matchrule_get_attribute_value", "matchrule_enable_match_interval",
          "matchgroup_new", "matchgroup_free", "matchgroup_add_rule", "matchgroup_load_rule_file",
          "matchgroup_set_action_callback", "inputsource_new", "inputsource_open", "inputsource_process",
          "inputsource_line_match", "inputsource_close", "inputsource_free", "average_new", "average_push_value",
          "average_get_average", "average_free", "quorix_module_init", "quorix_module_close",
          "quorix_module_execute_method"}) {
        if (dll != nullptr && GetProcAddress(dll, name) == nullptr) {
            std::printf("not exported: %s\n", name);
            ++failures;
        }
    }
    // The PCRE compiled into the plug-in is not part of what it exports.
    CHECK_EQ(dll != nullptr && GetProcAddress(dll, "pcre_compile") != nullptr, 0);
    if (dll != nullptr)
        FreeLibrary(dll);
}

constexpr const char* kRules = "rule.regex=ERROR disk (\\S+) (?:is )?full\n"
                               "rule.id=1\n"
                               "rule.msg=disk $1 is full\n"
                               "rule.attribute=eventrc=2\n"
                               "rule.attribute=eventobjectname=DISKFULL\n"
                               "\n"
                               "rule.regex=(ERROR|WARN):? ([^\\r\\n]*)\n"
                               "rule.id=2\n"
                               "rule.msg=$1 $2\n"
                               "rule.attribute=eventrc=1\n";

} // namespace

int main()
{
    check_exports();
    const std::string root = qxwin::temp_folder("qx_logpcre_plugin_win_test");
    const std::wstring wroot = wide(root);
    const std::wstring app = wroot + L"\\app.log", rules = wroot + L"\\app.rules";
    // Letters of Latin, Cyrillic and Japanese script.
    const std::wstring intl_dir = wroot + L"\\donn\u00e9es";
    const std::wstring intl_log = intl_dir + L"\\\u0436\u0443\u0440\u043d\u0430\u043b-\u00e9t\u00e9-\u65e5\u672c.log";
    const std::wstring intl_rules = intl_dir + L"\\r\u00e8gles";
    CreateDirectoryW(intl_dir.c_str(), nullptr);
    for (const std::wstring& f : {app, app + L".1", app + L".2", rules, intl_log, intl_rules})
        DeleteFileW(f.c_str()); // what an earlier run left
    write_wide(rules, kRules);
    // Lines ending as Notepad ends them.
    write_wide(intl_rules, "rule.regex=ERROR (.*)\r\nrule.msg=intl: $1\r\nrule.attribute=eventrc=2\r\n");
    Writer writer(app);
    CHECK_EQ(writer.open(), 1);
    write_wide(intl_log, "");
    writer.write("ERROR disk X: is full, written before the start\r\n");
    const std::string app_line = "WatchLogPcre '" + utf8(app) + "' objectname=APP,matchobjectname=APPMATCH," +
                                 "checkinterval=1,prematch=ERROR|WARN|NOTICE,rulefile=" + utf8(rules) + "\r\n";
    const std::string intl_line = "WatchLogPcre '" + utf8(intl_log) + "' objectname=INTL," +
                                   "matchobjectname=INTLMATCH,checkinterval=1,prematch=ERROR,rulefile=" +
                                   utf8(intl_rules) + "\r\n";
    qxwin::prepare_home(root, app_line + intl_line);
    qxwin::Plugin plugin("qx_logpcre.dll");
    CHECK_EQ(plugin.loaded(), 1);
    qxtest::RecordingHost host;
    CHECK_EQ(plugin.init(host), 0);
    CHECK_EQ(host.has_log("Watching log '" + utf8(app) + "' prematch='ERROR|WARN|NOTICE' rulefile='" + utf8(rules) +
                          "'\n"),
             1);
    CHECK_EQ(host.has_log("Watching log '" + utf8(intl_log) + "' prematch='ERROR' rulefile='" + utf8(intl_rules) +
                          "'\n"),
             1);

    // Lines that a rule takes, and lines that none does.
    const std::vector<Expected> growing = {{2, "DISKFULL", "disk C: is full"}, {1, "APPMATCH", "WARN memory low"}};
    writer.write("INFO request served\r\nERROR disk C: is full\r\nNOTICE prematch only\r\nWARN: memory low\r\n");
    for (const Expected& x : growing)
        CHECK_EQ(arrives(host, x), 1);

    // Rotation by renaming while the plug-in and the writer hold the file: a
    // line before the rename, one the writer still appends to the renamed
    // file, one in the new file.
    writer.write("ERROR disk D: is full\r\n");
    CHECK_EQ(MoveFileExW(app.c_str(), (app + L".1").c_str(), 0) != 0, 1);
    writer.write("ERROR disk E: is full\r\n");
    writer.close();
    Writer fresh(app);
    CHECK_EQ(fresh.open(), 1);
    fresh.write("INFO new file\r\nERROR disk F: is full\r\n");
    const std::vector<Expected> rotated = {
        {2, "DISKFULL", "disk D: is full"}, {2, "DISKFULL", "disk E: is full"}, {2, "DISKFULL", "disk F: is full"}};
    for (const Expected& x : rotated)
        CHECK_EQ(arrives(host, x), 1);

    // Copytruncate: the file copied aside, then cut in place while the
    // plug-in holds it, and written again from its beginning.
    fresh.write("INFO padding the log beyond the next line's length\r\nWARN before the copy\r\n");
    CHECK_EQ(arrives(host, {1, "APPMATCH", "WARN before the copy"}), 1);
    CHECK_EQ(CopyFileW(app.c_str(), (app + L".2").c_str(), FALSE) != 0, 1);
    CHECK_EQ(truncate_in_place(app), 1);
    fresh.write("ERROR disk G: is full\r\n");
    CHECK_EQ(arrives(host, {2, "DISKFULL", "disk G: is full"}), 1);

    // The log and its rule file under a non-ASCII path.
    write_wide(intl_log, "ERROR \xc3\xa9t\xc3\xa9 plein\r\n");
    CHECK_EQ(arrives(host, {2, "INTLMATCH", "intl: \xc3\xa9t\xc3\xa9 plein\r"}), 1);

    CHECK_EQ(plugin.close(host), 0);
    fresh.close();
    const std::vector<qxtest::RecordedEvent> events = host.events();
    std::vector<Expected> all = growing;
    all.insert(all.end(), rotated.begin(), rotated.end());
    all.push_back({1, "APPMATCH", "WARN before the copy"});
    all.push_back({2, "DISKFULL", "disk G: is full"});
    all.push_back({2, "INTLMATCH", "intl: \xc3\xa9t\xc3\xa9 plein\r"});
    for (const Expected& x : all)
        CHECK_EQ(count(events, x), 1); // once: nothing lost, nothing repeated
    // Nothing else: no line before the start, no line without a rule.  The
    // only other events are checks of the log missing for a moment while it
    // was rotated.
    size_t matches = 0;
    for (const qxtest::RecordedEvent& e : events) {
        if (e.object == std::string("APP"))
            CHECK_EQ(e.state, 1);
        else
            ++matches;
    }
    CHECK_EQ(matches, all.size());
    if (failures > 0) { // what the plug-in did instead
        for (const std::string& line : host.logs())
            std::printf("log: %s", line.c_str());
        for (const qxtest::RecordedEvent& e : events)
            std::printf("event: state %u flags %u object %s text '%s'\n", e.state, e.flags,
                        e.object.value_or("(none)").c_str(), e.text.c_str());
    }
    for (const std::wstring& f : {app, app + L".1", app + L".2", rules, intl_log, intl_rules})
        DeleteFileW(f.c_str());
    RemoveDirectoryW(intl_dir.c_str());
    return report();
}
