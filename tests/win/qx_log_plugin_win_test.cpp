// qx_log.dll loaded through the recording host on Windows (Wine): a log's
// size, age, growth and error text.
#include <string>
#include <vector>

#include "plugin_win_host.h"
#include "win_check.h"

namespace {

// State and flags must match exactly, but only the beginning of the text is compared.
bool has(const std::vector<qxtest::RecordedEvent>& events, uint32_t state, uint32_t flags, const std::string& text)
{
    for (const qxtest::RecordedEvent& e : events) {
        if (e.state == state && e.flags == flags && e.text.compare(0, text.size(), text) == 0)
            return true;
    }
    return false;
}

void make_old(const std::string& path)
{
    HANDLE h = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // A FILETIME counts 100 ns ticks, so two hours are 7200 × 10,000,000 = 72,000,000,000 ticks.
    ULARGE_INTEGER t{{now.dwLowDateTime, now.dwHighDateTime}};
    t.QuadPart -= 7200ULL * 10000000ULL; // two hours ago
    FILETIME old{t.LowPart, t.HighPart};
    // Only the last-write time is changed. The creation and access times are passed as null and
    // left as they are.
    SetFileTime(h, nullptr, nullptr, &old);
    CloseHandle(h);
}

} // namespace

int main()
{
    const std::string root = qxwin::temp_folder("qx_log_plugin_win_test");
    const std::string app = root + "\\app.log", stale = root + "\\stale.log";
    qxwin::write_file(app, std::string(100, 'x'));
    qxwin::write_file(stale, "quiet\r\n");
    make_old(stale);
    // app.log's 100 bytes exceed warnsize=50. stale.log, at two hours old, is past
    // critmodifylag=3600 seconds.
    qxwin::prepare_home(root, "WatchLog '" + app + "' objectname=APP,checkinterval=1,warnsize=50,critgrowth=10,"
                                                   "errormatch=ERROR\r\n" +
                                  "WatchLog '" + stale + "' objectname=STALE,checkinterval=1,critmodifylag=3600\r\n");
    qxwin::Plugin plugin("qx_log.dll");
    CHECK_EQ(plugin.loaded(), 1);
    qxtest::RecordingHost host;
    CHECK_EQ(plugin.init(host), 0);
    CHECK_EQ(host.wait_for_events(4, 20000), 1); // first pass: size warning and stale, each twice
    // The 17 appended bytes ("ERROR disk full" is 15, plus CR LF) bring the file from 100 to 117
    // bytes, which is the growth text expected next.
    qxwin::write_file(app, "ERROR disk full\r\n", "ab");
    const std::string growth = app + ": growth=17B|fsize=117;50;0\n";
    // This polls every 50 ms, up to 400 times, for at most 20 seconds.
    for (int tries = 0; tries < 400 && !has(host.events(), 2, 1, growth); ++tries)
        Sleep(50);
    CHECK_EQ(plugin.close(host), 0);
    const std::vector<qxtest::RecordedEvent> e = host.events();
    CHECK_EQ(has(e, 1, 1, app + ": size=100B|fsize=100;50;0\n"), 1);
    CHECK_EQ(has(e, 2, 1, stale + ": mtime='"), 1);
    // The matched line keeps its CR, since only the LF ends it.
    CHECK_EQ(has(e, 2, 1, "ERROR disk full\r"), 1);
    CHECK_EQ(has(e, 2, 1, growth), 1);
    DeleteFileA(app.c_str());
    DeleteFileA(stale.c_str());
    return report();
}
