// A plug-in method called as the agent calls it.
#ifndef QX_TEST_METHOD_CALL_H
#define QX_TEST_METHOD_CALL_H

#include <cstdint>
#include <cstdlib>
#include <string>

#include "quorix/quorix.h"

namespace qxtest {

using ExecuteMethod = int(char*, QuorixHeader*, char**, uint32_t*);

struct MethodResult {
    int rc;
    std::string reply;
};

// Passes a writable copy of method and a zeroed header, copies len bytes of the reply, then
// releases it with free, so the plug-in must allocate the reply with malloc.
inline MethodResult call_method(ExecuteMethod* execute, const std::string& method)
{
    QuorixHeader h{};
    std::string name = method;
    char* reply = nullptr;
    uint32_t len = 0;
    MethodResult r{execute(name.data(), &h, &reply, &len), ""};
    if (reply != nullptr)
        r.reply.assign(reply, len);
    std::free(reply);
    return r;
}

} // namespace qxtest

#endif
