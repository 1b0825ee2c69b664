// Message texts on Windows: the message files an event source registers
// under the event log's registry key, their messages in English (United
// States) with the record's insertion strings; accounts from the account
// database.
#include "quorix/quorix_portable.h" // windows.h, before winreg.h

#include <winreg.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "eventlog_message.h"
#include "eventlog_message_text.h"
#include "qx_eventlog.h"
#include "win32_file.h"

namespace qxevl {

namespace {

constexpr const char* kEventlogKey = "SYSTEM\\CurrentControlSet\\Services\\Eventlog";
constexpr WORD kEnglishUS = 1033;

// The expanded message file list of the record's source, in UTF-8 (read
// and expanded through the wide calls: the files may lie in folders named
// in any script), or false (logged) when the source has none.  The list and
// its expansion hold at most 255 characters.
bool message_files(ModuleInfo* mi, const MessageRequest& req, std::string& files)
{
    char key[256];
    std::snprintf(key, sizeof key, "%s\\%s\\%s", kEventlogKey, req.sourcelog, req.source);
    HKEY hk = nullptr;
    if (LONG rc = RegOpenKeyA(HKEY_LOCAL_MACHINE, key, &hk); rc != ERROR_SUCCESS) {
        vector_log_entry(mi, "RegOpenKey('%s'): rc=%d\n", key, static_cast<int>(rc));
        return false;
    }
    wchar_t value[257] = {};
    DWORD size = sizeof value - sizeof value[0];
    const LONG rc =
        RegQueryValueExW(hk, L"EventMessageFile", nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(hk);
    if (rc != ERROR_SUCCESS) {
        vector_log_entry(mi, "RegQueryValueEx('%s\\EventMessageFile'): rc=%d\n", key, static_cast<int>(rc));
        return false;
    }
    wchar_t expanded[256];
    const DWORD n = ExpandEnvironmentStringsW(value, expanded, 256);
    if (n == 0 || n > 256) {
        vector_log_entry(mi, "ExpandEnvironmentStrings('%s'): rc=%d\n", qx::win32::utf8(value).c_str(),
                         static_cast<int>(GetLastError()));
        files.clear();
        return true;
    }
    files = qx::win32::utf8(expanded);
    return true;
}

// The text of the message id in English (United States) in the message
// table of module: 0 and the text; the system's code when the file has no
// such table; ERROR_MR_MID_NOT_FOUND when the table has no such message.
DWORD message_text(HMODULE module, uint32_t id, std::string& text)
{
    HRSRC resource = FindResourceExW(module, reinterpret_cast<LPCWSTR>(RT_MESSAGETABLE), MAKEINTRESOURCEW(1),
                                     kEnglishUS);
    HGLOBAL loaded = resource != nullptr ? LoadResource(module, resource) : nullptr;
    const void* table = loaded != nullptr ? LockResource(loaded) : nullptr;
    if (table == nullptr)
        return GetLastError() != 0 ? GetLastError() : ERROR_RESOURCE_DATA_NOT_FOUND;
    bool utf16 = false;
    if (!message_from_table(table, SizeofResource(module, resource), id, text, &utf16))
        return ERROR_MR_MID_NOT_FOUND;
    if (!utf16)
        text = qx::win32::ansi_to_utf8(text);
    return 0;
}

// The message of the record from one file: its length, 0 when the file
// gives none.  The file is loaded as data only: none of its code runs.  Its
// message is filled in here, not by the system's formatter, so that a
// typed reference (%1!d!) never reads an insertion string as a number.
int format_from(ModuleInfo* mi, const char* path, const MessageRequest& req, char* out, size_t room)
{
    HMODULE module = LoadLibraryExW(qx::win32::utf16(path).c_str(), nullptr,
                                    LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (module == nullptr) {
        vector_log_entry(mi, "LoadLibraryEx('%s'): rc=%d\n", path, static_cast<int>(GetLastError()));
        return 0;
    }
    std::string message;
    const DWORD error = message_text(module, req.eventid, message);
    FreeLibrary(module);
    if (error != 0) {
        if (error != ERROR_MR_MID_NOT_FOUND)
            vector_log_entry(mi, "FormatMessage(%s): rc=%d eventid=%lu\n", path, static_cast<int>(error),
                             static_cast<unsigned long>(req.eventid & 0xFFFF));
        return 0;
    }
    const size_t length = expand_message(message, req.inserts, req.ninserts, out, room);
    if (length >= room) {
        // Too long for the text: no message, as the system's formatter fails.
        vector_log_entry(mi, "FormatMessage(%s): rc=%d eventid=%lu\n", path,
                         static_cast<int>(ERROR_INSUFFICIENT_BUFFER), static_cast<unsigned long>(req.eventid & 0xFFFF));
        out[0] = '\0';
        return 0;
    }
    return static_cast<int>(length);
}

class MessageFiles final : public MessageSource {
public:
    int format(ModuleInfo* mi, const MessageRequest& req, char* out, size_t room) override
    {
        std::string files;
        if (!message_files(mi, req, files))
            return kNoMessageSource;
        char* save = nullptr;
        for (char* path = strtok_r(files.data(), ";", &save); path != nullptr; path = strtok_r(nullptr, ";", &save)) {
            if (int n = format_from(mi, path, req, out, room); n > 0)
                return n;
        }
        return 0;
    }

    int account_name(const void* sid, uint32_t sidlength, char* name, size_t size) override
    {
        // Revision, sub-authority count and authority, then the count's
        // 32-bit sub-authorities: all inside the record before it is used.
        constexpr uint32_t kSidHead = 8;
        const auto* bytes = static_cast<const unsigned char*>(sid);
        PSID psid = const_cast<void*>(sid);
        if (sidlength < kSidHead || kSidHead + 4u * bytes[1] > sidlength || !IsValidSid(psid))
            return ERROR_INVALID_SID;
        char account[256], domain[256];
        DWORD accountlen = sizeof account, domainlen = sizeof domain;
        SID_NAME_USE use;
        if (!LookupAccountSidA(nullptr, psid, account, &accountlen, domain, &domainlen, &use))
            return static_cast<int>(GetLastError());
        std::strncpy(name, account, size);
        name[size - 1] = '\0';
        return 0;
    }
};

} // namespace

MessageSource& platform_message_source()
{
    static MessageFiles source;
    return source;
}

} // namespace qxevl
