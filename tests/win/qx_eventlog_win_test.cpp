// The event log plug-in's message lookup on Windows; runs under Wine.  A
// message-table DLL built from eventlog_messages.mc is registered as the
// message file of a test source, and scripted records walk through
// process_eventlog_records with the real registry, library loading,
// message formatting and account lookup.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quorix/quorix_portable.h" // windows.h, before winreg.h

#include <winreg.h>

#include "eventlog_fixture.h"
#include "qx_eventlog.h"
#include "win_check.h"

namespace {

const char* const kLog = "QxTestLog";
// Each event source is a subkey of this log's key, and its message files are named by the
// EventMessageFile value.
const std::string kSourcesKey = std::string("SYSTEM\\CurrentControlSet\\Services\\Eventlog\\") + kLog;

// These are filled by the two callbacks below: the host's log lines, and the text of each event
// emitted.
std::vector<std::string> logs;
std::vector<std::string> texts;

void on_log(ModuleInfo*, const char* line)
{
    logs.emplace_back(line);
}

int on_event(ModuleInfo*, const EventData* event)
{
    EventView v;
    // The text is copied by its length. Events that eventdata_get refuses are not recorded.
    if (eventdata_get(event, &v) == 0)
        texts.emplace_back(v.text, v.textlen);
    return 0;
}

// With files null, the key is created without an EventMessageFile value, for the source that has
// no message files.
void register_source(const char* source, const char* files)
{
    HKEY key = nullptr;
    RegCreateKeyA(HKEY_LOCAL_MACHINE, (kSourcesKey + "\\" + source).c_str(), &key);
    if (files != nullptr)
        RegSetValueExA(key, "EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(files),
                       static_cast<DWORD>(std::strlen(files) + 1));
    RegCloseKey(key);
}

// This is a prefix match, so the checks can ignore the variable end of a line, such as an rc
// value.
bool logged(const std::string& start)
{
    for (const std::string& line : logs) {
        if (line.compare(0, start.size(), start) == 0)
            return true;
    }
    return false;
}

// A source whose message file lies in a folder named in several scripts.
std::wstring register_source_in_unicode_folder(const char* source, const std::string& program_dir)
{
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    const std::wstring folder = std::wstring(tmp) + L"qx_msg_\x00FC\x65E5";
    CreateDirectoryW(folder.c_str(), nullptr);
    const std::wstring file = folder + L"\\qx_evtmsg.dll";
    const std::wstring from(program_dir.begin(), program_dir.end());
    CopyFileW((from + L"\\qx_evtmsg.dll").c_str(), file.c_str(), FALSE);
    HKEY key = nullptr;
    RegCreateKeyA(HKEY_LOCAL_MACHINE, (kSourcesKey + "\\" + source).c_str(), &key);
    // The byte size is (characters + 1) × 2, so it includes the wide terminator.
    RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                   static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return file;
}

std::string directory_of_program()
{
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string dir(path, n);
    // The result is the path up to its last separator of either kind, without the separator.
    return dir.substr(0, dir.find_last_of("\\/"));
}

} // namespace

int main()
{
    // The file list names a missing file first, and both through an
    // environment reference.
    SetEnvironmentVariableA("QX_MSGDIR", directory_of_program().c_str());
    // The lookup must skip the missing first file and use the second. Both entries depend on
    // QX_MSGDIR being expanded from the environment.
    register_source("QxTestSource", "%QX_MSGDIR%\\qx_missing.dll;%QX_MSGDIR%\\qx_evtmsg.dll");
    register_source("QxNoFile", nullptr);
    const std::wstring unicode_file = register_source_in_unicode_folder("QxUnicodeSource", directory_of_program());

    // The second and third slots hold the log and event callbacks above.
    ModuleVector vector{nullptr, on_log, on_event, nullptr, nullptr};
    ModuleInfo info{nullptr, nullptr, &vector, nullptr};
    // The plug-in code reaches the callbacks through module_data, so this must be set before
    // processing and cleared at the end.
    module_data.moduleinfo = &info;
    qxtest::ScriptedLogs scripted;
    // From here on, records come from the scripted logs and not from the system's event log.
    qxevl::set_record_reader(&scripted);
    scripted.add_log(kLog);
    auto write = [&](uint32_t id, const char* source, std::vector<std::string> inserts) {
        // Every scripted record is of the warning type.
        scripted.write(kLog, qxtest::RecordFields{id, EVENTLOG_WARNING_TYPE, source, std::move(inserts)});
    };
    // The event texts show only the low 16 bits of the ID: 0x40001B7C appears as 7036, 0x1B80 as
    // 7040, and 0x1BBC as 7100.
    write(0x40001B7C, "QxTestSource", {"Spooler", "running"});
    write(0x40000001, "QxTestSource", {});                    // no such message: 317, not logged
    write(0x40001B80, "QxTestSource", {"Spooler", "auto"});   // %3 not in the record
    write(0x40001B7C, "QxUnregistered", {"x", "y"});          // no key: no event
    write(0x40001B7C, "QxNoFile", {"x", "y"});                // no message files: no event
    write(0x40001B7C, "QxTestSource", {std::string(600, 'x'), "y"}); // too long for the text
    write(0x40001BBC, "QxTestSource", {"7", "abc"});          // typed inserts given strings, %3 missing
    write(0x40001B7C, "QxUnicodeSource", {"Spooler", "paused"}); // its file in a folder named ü日

    WEventLog wel{};
    char name[] = "QxTestLog";
    wel.sourcelog = name;
    wel.loghandle = scripted.open(kLog);
    wel.lastevent = 1;
    wel.webuffer = static_cast<char*>(std::malloc(WEL_BUFFER_SIZE));
    // Both ignore trees stay empty, so no record is filtered out by ID or source.
    avltree_new(&wel.ignoreidtree, [](const void*, const void*) { return 1; }, nullptr);
    avltree_new(&wel.ignoresrctree, [](const void*, const void*) { return 1; }, nullptr);
    eventdata_new(&wel.qxevent);
    CHECK_EQ(process_eventlog_records(&wel), 0);

    // The eight records yield six texts, because the unregistered source and the source without
    // files produce none.
    CHECK_EQ(texts.size(), 6u);
    const std::vector<std::string> expected = {
        "EventID=7036 The Spooler service entered the running state.|||",
        "EventID=1 ",
        "EventID=7040 The start type of Spooler changed from auto to %3.|||",
        "EventID=7036 ",
        "EventID=7100 num=7 wide=abc missing=%3!d! ptr=7 hex=abc pct=100% end|",
        "EventID=7036 The Spooler service entered the paused state.|||",
    };
    // The loop is bounded by both sizes, so a short result is never indexed past its end.
    // Mismatches are printed before the check.
    for (size_t i = 0; i < expected.size() && i < texts.size(); ++i) {
        if (texts[i] != expected[i])
            std::printf("event %zu: \"%s\"\n", i, texts[i].c_str());
        CHECK_EQ(texts[i] == expected[i], 1);
    }
    CHECK_EQ(wel.lastevent, 9u);
    CHECK_EQ(logged("LoadLibraryEx('" + directory_of_program() + "\\qx_missing.dll'): rc="), 1);
    CHECK_EQ(logged("RegOpenKey('" + kSourcesKey + "\\QxUnregistered'): rc=2\n"), 1);
    CHECK_EQ(logged("RegQueryValueEx('" + kSourcesKey + "\\QxNoFile\\EventMessageFile'): rc=2\n"), 1);
    // The 600-character insert is logged with its rc and event ID, and its event keeps only the
    // ID.
    CHECK_EQ(logged("FormatMessage(" + directory_of_program() + "\\qx_evtmsg.dll): rc=122 eventid=7036\n"), 1);
    // The unknown message must leave no log line.
    CHECK_EQ(logged("FormatMessage(" + directory_of_program() + "\\qx_evtmsg.dll): rc=317"), 0);

    // The account of the well-known local system identifier, S-1-5-18.
    std::string record = qxtest::make_record(1, qxtest::RecordFields{});
    const unsigned char system_sid[] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
    EVENTLOGRECORD head;
    std::memcpy(&head, record.data(), sizeof head);
    // The SID is placed where the data area began, the bytes are inserted there, and the record's
    // Length grows by the SID's 12 bytes.
    head.UserSidOffset = head.DataOffset;
    head.UserSidLength = sizeof system_sid;
    record.insert(head.DataOffset, reinterpret_cast<const char*>(system_sid), sizeof system_sid);
    head.Length = static_cast<uint32_t>(record.size());
    // The edited header is copied back over the record's first bytes, which still hold the old
    // values.
    std::memcpy(record.data(), &head, sizeof head);
    // The buffer is pre-filled so the check proves that the account name was written.
    char account[64] = "junk";
    CHECK_EQ(event_get_username(reinterpret_cast<EVENTLOGRECORD*>(record.data()), account, sizeof account), 0);
    CHECK_EQ(std::strcmp(account, "SYSTEM"), 0);
    head.UserSidLength = 9; // claims sub-authorities the record does not hold
    std::memcpy(record.data(), &head, sizeof head);
    CHECK_EQ(event_get_username(reinterpret_cast<EVENTLOGRECORD*>(record.data()), account, sizeof account),
             ERROR_INVALID_SID);
    // On failure the buffer is emptied, not left holding "SYSTEM" from the previous call.
    CHECK_EQ(account[0], '\0');

    avltree_free(&wel.ignoreidtree);
    avltree_free(&wel.ignoresrctree);
    eventdata_free(&wel.qxevent);
    std::free(wel.webuffer);
    // Restoring the reader and clearing moduleinfo keeps later code from using the scripted logs
    // or this stack's callbacks.
    qxevl::set_record_reader(nullptr);
    module_data.moduleinfo = nullptr;
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, (kSourcesKey + "\\QxTestSource").c_str());
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, (kSourcesKey + "\\QxNoFile").c_str());
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, (kSourcesKey + "\\QxUnicodeSource").c_str());
    DeleteFileW(unicode_file.c_str());
    // The folder can only be removed after its one file has been deleted.
    RemoveDirectoryW(unicode_file.substr(0, unicode_file.find_last_of(L'\\')).c_str());
    // The log's key goes last, because RegDeleteKeyA does not delete a key that still has subkeys.
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, kSourcesKey.c_str());
    return report();
}
