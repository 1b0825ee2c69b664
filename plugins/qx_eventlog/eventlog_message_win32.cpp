// Message texts on Windows: the message files an event source registers
// under the event log's registry key, formatted in English (United States)
// with the record's insertion strings; accounts from the account database.
#include "quorix/quorix_portable.h" // windows.h, before winreg.h

#include <winreg.h>

#include <cstdio>
#include <cstring>

#include "eventlog_message.h"
#include "qx_eventlog.h"

namespace qxevl {

namespace {

constexpr const char* kEventlogKey = "SYSTEM\\CurrentControlSet\\Services\\Eventlog";
constexpr DWORD kEnglishUS = 1033;
constexpr DWORD kNoSuchMessage = 317; // ERROR_MR_MID_NOT_FOUND
constexpr int kMostReferences = 99;   // %1 to %99

// The formatter's arguments: the record's strings, and for each reference
// the record does not satisfy the reference itself, so it stays as written.
class InsertArguments {
public:
    InsertArguments(const char* const* inserts, int n)
    {
        for (int i = 0; i < kMostReferences; ++i)
            args_[i] = reinterpret_cast<DWORD_PTR>(i < n ? inserts[i] : placeholder(i));
    }
    va_list* get() { return reinterpret_cast<va_list*>(args_); }

private:
    static const char* placeholder(int i)
    {
        static char texts[kMostReferences][4];
        static const bool made = [] {
            for (int k = 0; k < kMostReferences; ++k)
                std::snprintf(texts[k], sizeof texts[k], "%%%d", k + 1);
            return true;
        }();
        (void)made;
        return texts[i];
    }
    DWORD_PTR args_[kMostReferences];
};

// The expanded message file list of the record's source into files, or
// false (logged) when the source has none.
bool message_files(ModuleInfo* mi, const MessageRequest& req, char (&files)[256])
{
    char key[256];
    std::snprintf(key, sizeof key, "%s\\%s\\%s", kEventlogKey, req.sourcelog, req.source);
    HKEY hk = nullptr;
    if (LONG rc = RegOpenKeyA(HKEY_LOCAL_MACHINE, key, &hk); rc != ERROR_SUCCESS) {
        vector_log_entry(mi, "RegOpenKey('%s'): rc=%d\n", key, static_cast<int>(rc));
        return false;
    }
    char value[257] = {};
    DWORD size = sizeof value - 1;
    const LONG rc = RegQueryValueExA(hk, "EventMessageFile", nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(hk);
    if (rc != ERROR_SUCCESS) {
        vector_log_entry(mi, "RegQueryValueEx('%s\\EventMessageFile'): rc=%d\n", key, static_cast<int>(rc));
        return false;
    }
    const DWORD n = ExpandEnvironmentStringsA(value, files, sizeof files);
    if (n == 0 || n > sizeof files) {
        vector_log_entry(mi, "ExpandEnvironmentStrings('%s'): rc=%d\n", value, static_cast<int>(GetLastError()));
        files[0] = '\0';
    }
    return true;
}

// The message of the record from one file: its length, 0 when the file
// gives none.
int format_from(ModuleInfo* mi, const char* path, const MessageRequest& req, InsertArguments& args, char* out,
                size_t room)
{
    HMODULE module = LoadLibraryExA(path, nullptr, 0);
    if (module == nullptr) {
        vector_log_entry(mi, "LoadLibraryEx('%s'): rc=%d\n", path, static_cast<int>(GetLastError()));
        return 0;
    }
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, module, req.eventid,
                                   kEnglishUS, out, static_cast<DWORD>(room), args.get());
    if (const DWORD error = n == 0 ? GetLastError() : 0; n == 0 && error != kNoSuchMessage)
        vector_log_entry(mi, "FormatMessage(%s): rc=%d eventid=%lu\n", path, static_cast<int>(error),
                         static_cast<unsigned long>(req.eventid & 0xFFFF));
    FreeLibrary(module);
    return static_cast<int>(n);
}

class MessageFiles final : public MessageSource {
public:
    int format(ModuleInfo* mi, const MessageRequest& req, char* out, size_t room) override
    {
        char files[256];
        if (!message_files(mi, req, files))
            return kNoMessageSource;
        InsertArguments args(req.inserts, req.ninserts);
        char* save = nullptr;
        for (char* path = strtok_r(files, ";", &save); path != nullptr; path = strtok_r(nullptr, ";", &save)) {
            if (int n = format_from(mi, path, req, args, out, room); n > 0)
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
