// Method-call dispatch and reply blocks.
#include "method_reply.h"

#include <cstdlib>
#include <cstring>

#include "counter.h"

namespace qx {

namespace {

// Scans the set in order and returns the first exact, case-sensitive match, so a later entry with
// the same name is never reached.
const Method* find_method(std::span<const Method> methods, const char* name)
{
    for (const Method& m : methods) {
        if (std::strcmp(m.name, name) == 0)
            return &m;
    }
    return nullptr;
}

int send_reply(const std::string& text, QuorixHeader* nh, char** responsedata, uint32_t* responsedatalen)
{
    // An empty text sends no block: responsedata stays null and the length 0, but the header is
    // still marked as a reply.
    if (!text.empty()) {
        // The block is sized to the text alone, with no room for a NUL, and is handed to the host
        // through responsedata.
        auto* block = static_cast<char*>(std::calloc(text.size(), 1));
        if (block == nullptr)
            return kMethodNoMemory;
        std::memcpy(block, text.data(), text.size());
        *responsedata = block;
        *responsedatalen = static_cast<uint32_t>(text.size());
    }
    quorix_header_set_status(nh, kReplyStatus);
    quorix_header_set_flags(nh, 1);
    quorix_header_set_rc(nh, 0);
    return 0;
}

} // namespace

int execute_method(std::span<const Method> methods, char* method, QuorixHeader* nh, char** responsedata,
                   uint32_t* responsedatalen)
{
    // Checked before the outputs are reset, so a null argument returns 1 with nothing written.
    if (method == nullptr || nh == nullptr || responsedata == nullptr || responsedatalen == nullptr)
        return kMethodNullArgument;
    *responsedata = nullptr;
    *responsedatalen = 0;
    char argdata[QUORIX_ARGDATA_SIZE];
    // arglen starts at the buffer's capacity.
    uint32_t arglen = sizeof argdata;
    quorix_header_get_argdata(nh, argdata, &arglen);
    const Method* m = find_method(methods, method);
    // Returns before any handler runs, so the header and the nulled outputs stay as they are.
    if (m == nullptr)
        return kMethodUnknown;
    MethodReply reply = m->handler(m->ctx, argdata);
    // A nonzero rc is returned before has_reply is looked at, so a failing handler never produces
    // a reply block.
    if (reply.rc != 0 || !reply.has_reply)
        return reply.rc;
    return send_reply(reply.text, nh, responsedata, responsedatalen);
}

MethodReply reply_counter(void* ctx, const char*)
{
    // ctx must point at the uint32_t counter.
    return MethodReply{0, true, std::to_string(counter_load(*static_cast<uint32_t*>(ctx)))};
}

int execute_curinterval(uint32_t& curinterval, char* method, QuorixHeader* nh, char** responsedata,
                        uint32_t* responsedatalen)
{
    // The set is built on the stack for each call; its ctx points at the caller's curinterval.
    const Method methods[] = {{"curinterval", reply_counter, &curinterval}};
    return execute_method(methods, method, nh, responsedata, responsedatalen);
}

} // namespace qx
