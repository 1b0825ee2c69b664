// Message texts on Linux: a journal entry carries its own message, handed
// over as the record's first insertion string; accounts are the user
// database's names of uids.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "eventlog_message.h"

namespace qxevl {

namespace {

class JournalMessages final : public MessageSource {
public:
    int format(ModuleInfo*, const MessageRequest& req, char* out, size_t room) override
    {
        // An entry without a message is like a source without message files.
        if (req.ninserts < 1 || room == 0)
            return kNoMessageSource;
        const size_t n = strnlen(req.inserts[0], room - 1);
        std::memcpy(out, req.inserts[0], n);
        out[n] = '\0';
        return static_cast<int>(n);
    }

    int account_name(const void* sid, uint32_t sidlength, char* name, size_t size) override
    {
        if (sidlength != sizeof(uint32_t) || size == 0)
            return EINVAL;
        uint32_t uid = 0;
        std::memcpy(&uid, sid, sizeof uid);
        const long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> scratch(hint > 0 ? static_cast<size_t>(hint) : 16384);
        passwd pw{};
        passwd* found = nullptr;
        int rc = 0;
        while ((rc = getpwuid_r(uid, &pw, scratch.data(), scratch.size(), &found)) == ERANGE)
            scratch.resize(scratch.size() * 2);
        if (rc != 0)
            return rc;
        if (found == nullptr)
            return ENOENT;
        std::strncpy(name, pw.pw_name, size);
        name[size - 1] = '\0';
        return 0;
    }
};

} // namespace

MessageSource& platform_message_source()
{
    static JournalMessages source;
    return source;
}

} // namespace qxevl
