// One tree of long and non-ASCII paths, the configuration that watches it
// with qx_dir and qx_log, and what both plug-ins must report on it: the
// same on every platform.  The thresholds are set so that the state alone
// tells the exact count or size, since the texts of paths this long are cut
// to 255 characters.  Portable: the Windows tier uses it too.
#ifndef QX_TEST_PATH_TABLE_H
#define QX_TEST_PATH_TABLE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "recording_host.h"

namespace qxtest::paths {

// A 401-character folder: any path under it passes MAX_PATH.
inline std::string long_parent()
{
    return "l" + std::string(199, 'a');
}

inline std::string long_folder()
{
    return long_parent() + "/" + std::string(200, 'b');
}

// A folder under MAX_PATH whose files' paths are over it (with a root of 15
// to 60 characters).
inline std::string deep_folder()
{
    return std::string(200, 'm');
}

inline std::string deep_file(int i)
{
    return deep_folder() + "/" + std::string(40, 'f') + "_" + std::to_string(i) + ".txt";
}

struct Entry {
    std::string path; // relative, '/' between names, UTF-8; parents listed first
    std::optional<std::string> content; // none: a folder
};

inline std::vector<Entry> tree()
{
    std::vector<Entry> t = {
        {long_parent(), std::nullopt},
        {long_folder(), std::nullopt},
        {long_folder() + "/app.log", std::string(100, 'x')},
        {long_folder() + "/two.txt", "ab"},
        {long_folder() + "/.hidden", "h"},
        {long_folder() + "/sub", std::nullopt},
        {long_folder() + "/sub/inner.txt", "i"},
        {deep_folder(), std::nullopt},
        {"unicode", std::nullopt},
        {"unicode/a b c", "abc"},
        {"unicode/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt", "nihongo!!"},    // 日本語.txt
        {"unicode/\xD1\x82\xD0\xB5\xD1\x81\xD1\x82.log", "test\r\n."},       // тест.log
        {"unicode/\xC3\xBC.log", "u"},                                       // ü.log
        {"unicode/plain.txt", "plain"},
        {"\xC3\xBCn\xC3\xAF c\xC3\xB6" "d\xC3\xA9", std::nullopt},           // ünï cödé
        {"\xC3\xBCn\xC3\xAF c\xC3\xB6" "d\xC3\xA9/\xC3\xBC.log", "12345678"},
    };
    for (int i = 0; i < 5; ++i)
        t.push_back({deep_file(i), std::string(33, 'd')});
    return t;
}

struct DirCase {
    std::string path;
    uint32_t entries; // names beginning with "." and the contents of folders not counted
};

struct LogCase {
    std::string path;
    uint64_t size;
};

inline std::vector<DirCase> dir_cases()
{
    return {{long_folder(), 3}, {deep_folder(), 5}, {"unicode", 5}, {"\xC3\xBCn\xC3\xAF c\xC3\xB6" "d\xC3\xA9", 1}};
}

inline std::vector<LogCase> log_cases()
{
    return {{long_folder() + "/app.log", 100},
            {deep_file(3), 33},
            {"unicode/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt", 9},
            {"unicode/\xD1\x82\xD0\xB5\xD1\x81\xD1\x82.log", 7},
            {"\xC3\xBCn\xC3\xAF c\xC3\xB6" "d\xC3\xA9/\xC3\xBC.log", 8}};
}

// An object name: prefix and number.
inline std::string object_name(const char* prefix, size_t i)
{
    std::string name(prefix);
    name.append(std::to_string(i));
    return name;
}

// The relative path with the platform's separator.
inline std::string native(const std::string& rel, char sep)
{
    std::string out = rel;
    for (char& c : out)
        c = c == '/' ? sep : c;
    return out;
}

// The object names: D<i> for directory case i (state 1 iff exactly its
// count: warnentries=N, critentries=N+1; a missing folder is state 2);
// LA<i> and LB<i> for log case i (LA: state 1 iff exactly its size or
// missing, LB: state 2 iff at least its size, never when missing).
inline std::string passive_conf(const std::string& root, char sep)
{
    std::string conf;
    const std::vector<DirCase> dirs = dir_cases();
    for (size_t i = 0; i < dirs.size(); ++i)
        conf += "WatchDir '" + root + sep + native(dirs[i].path, sep) + "' objectname=" + object_name("D", i) +
                ",checkinterval=1,warnentries=" + std::to_string(dirs[i].entries) +
                ",critentries=" + std::to_string(dirs[i].entries + 1) + "\r\n";
    const std::vector<LogCase> logs = log_cases();
    for (size_t i = 0; i < logs.size(); ++i) {
        const std::string path = root + sep + native(logs[i].path, sep);
        conf += "WatchLog '" + path + "' objectname=" + object_name("LA", i) + ",checkinterval=1,warnsize=" +
                std::to_string(logs[i].size) + ",critsize=" + std::to_string(logs[i].size + 1) + "\r\n";
        conf += "WatchLog '" + path + "' objectname=" + object_name("LB", i) + ",checkinterval=1,critsize=" +
                std::to_string(logs[i].size) + "\r\n";
    }
    return conf;
}

// The state of the first event of object, or -1.
inline int state_of(const std::vector<RecordedEvent>& events, const std::string& object)
{
    for (const RecordedEvent& e : events) {
        if (e.object && *e.object == object)
            return static_cast<int>(e.state);
    }
    return -1;
}

// Every object of the configuration with its expected state.
inline std::vector<std::pair<std::string, int>> expected_states()
{
    std::vector<std::pair<std::string, int>> out;
    for (size_t i = 0; i < dir_cases().size(); ++i)
        out.emplace_back(object_name("D", i), 1);
    for (size_t i = 0; i < log_cases().size(); ++i) {
        out.emplace_back(object_name("LA", i), 1);
        out.emplace_back(object_name("LB", i), 2);
    }
    return out;
}

// Waits (bounded by about timeout_ms, real time) until every object has an
// event.
inline bool wait_for_objects(RecordingHost& host, const std::vector<std::string>& objects, int timeout_ms)
{
    for (int waited = 0; waited <= timeout_ms; waited += 50) {
        const std::vector<RecordedEvent> events = host.events();
        bool all = true;
        for (const std::string& o : objects)
            all = all && state_of(events, o) >= 0;
        if (all)
            return true;
        host.wait_for_events(events.size() + 1, 50);
    }
    return false;
}

} // namespace qxtest::paths

#endif
