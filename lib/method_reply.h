// The method-call convention every plug-in shares: exact, case-sensitive
// method names; a reply text allocated to its exact length without a NUL,
// owned and freed by the host; header status 0x2000000, flags 1, rc 0.
#ifndef QX_METHOD_REPLY_H
#define QX_METHOD_REPLY_H

#include <cstdint>
#include <span>
#include <string>

#include "quorix/quorix.h"

namespace qx {

constexpr int kMethodNullArgument = 1;
constexpr int kMethodNoMemory = 2;
constexpr int kMethodUnknown = 6;
constexpr uint32_t kReplyStatus = 0x2000000;

struct MethodReply {
    int rc = 0;            // returned to the host as it is
    bool has_reply = true; // false: no reply block and the header untouched
    std::string text;
};

struct Method {
    const char* name;
    MethodReply (*handler)(void* ctx, const char* argdata);
    void* ctx;
};

// Runs the method named method: 1 for a null argument, 6 for an unknown
// name (no reply, header untouched), else the handler's outcome.
int execute_method(std::span<const Method> methods, char* method, QuorixHeader* nh, char** responsedata,
                   uint32_t* responsedatalen);

// A handler replying with the unsigned 32-bit counter at ctx ("%lu").
MethodReply reply_counter(void* ctx, const char* argdata);

// The method set of the plug-ins that answer "curinterval" only.
int execute_curinterval(uint32_t& curinterval, char* method, QuorixHeader* nh, char** responsedata,
                        uint32_t* responsedatalen);

} // namespace qx

#endif
