/*
 * Checks `qx::execute_method`, which looks a method name up in a table of name, handler and
 * argument entries and runs the matching handler. The `call` helper writes the method and argument
 * into a header and seeds the status, reply pointer and length with marker values. It then records
 * what `execute_method` left in each and frees any reply with `free`. An unknown name gives 6 and
 * a null pointer argument gives 1. A handler's own code is passed through, and only a successful
 * handler with a reply fills the reply and the header.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "method_reply.h"

namespace {

// The value `reply_counter` answers with, reached through its table entry's argument pointer; the
// tests set it before each call.
uint32_t counter = 0;

// Succeeds with its second field false: the test below expects no reply and an untouched header
// status.
qx::MethodReply no_reply(void*, const char*)
{
    return {0, false, {}};
}

// Builds its reply from the argument text, which the test sees unchanged, backslashes included.
qx::MethodReply echo(void*, const char* arg)
{
    return {0, true, std::string("arg=") + arg};
}

// A non-zero code with a reply text: the test expects code 5 and a null reply, so the text is
// dropped.
qx::MethodReply refuse(void*, const char*)
{
    return {5, true, "ignored"};
}

const qx::Method kMethods[] = {
    {"curinterval", qx::reply_counter, &counter},
    {"reloadconfig", no_reply, nullptr},
    {"echo", echo, nullptr},
    {"refuse", refuse, nullptr},
};

// What one `call` observed: the return code, the reply copied out before it is freed, the length,
// whether the reply pointer came back null, and the header.
struct Call {
    int rc;
    std::string reply;
    uint32_t length;
    bool reply_null;
    QuorixHeader header;
};

Call call(const char* method, const char* arg = "")
{
    Call c{};
    quorix_header_set_argdata(&c.header, method, arg);
    c.header.status = 7; // to see whether the reply touched it
    std::string name(method);
    // The reply starts as a non-null marker and the length as 99, so the checks can tell whether
    // `execute_method` overwrote each.
    char* reply = reinterpret_cast<char*>(1);
    uint32_t length = 99;
    // `name` is a writable copy because `execute_method` takes the method name through a non-const
    // pointer.
    c.rc = qx::execute_method(kMethods, name.data(), &c.header, &reply, &length);
    c.reply_null = reply == nullptr;
    c.length = length;
    if (reply != nullptr) {
        // The reply is not read as a zero-terminated string; exactly `length` bytes are copied, so
        // the checks also prove the length is exact.
        c.reply.assign(reply, length);
        std::free(reply);
    }
    return c;
}

TEST(MethodReply, CurintervalRepliesWithExactLengthAndHeader)
{
    counter = 0;
    Call c = call("curinterval");
    EXPECT_EQ(c.rc, 0);
    EXPECT_EQ(c.reply, "0");
    EXPECT_EQ(c.length, 1u);
    // A reply sets the header's status to 0x2000000, its flags to 1 and its rc to 0.
    EXPECT_EQ(c.header.status, 0x2000000u);
    EXPECT_EQ(c.header.flags, 1u);
    EXPECT_EQ(c.header.rc, 0u);
    counter = 12;
    c = call("curinterval");
    EXPECT_EQ(c.reply, "12");
    EXPECT_EQ(c.length, 2u);
    // The largest `uint32_t` comes back in all ten digits.
    counter = 4294967295u;
    EXPECT_EQ(call("curinterval").reply, "4294967295");
}

TEST(MethodReply, UnknownNamesAndCaseGiveSixWithNoReply)
{
    // Lookup is exact and case-sensitive: another case, a trailing space, the empty name and a
    // name not in the table all give 6, a null reply, length 0 and the marker status 7 left in
    // place.
    for (const char* name : {"CurInterval", "curinterval ", "", "modstatus"}) {
        Call c = call(name);
        EXPECT_EQ(c.rc, 6) << name;
        EXPECT_TRUE(c.reply_null) << name;
        EXPECT_EQ(c.length, 0u) << name;
        EXPECT_EQ(c.header.status, 7u) << name;
    }
}

TEST(MethodReply, HandlersChooseTheirOutcome)
{
    // A handler that declines to reply still returns 0, and the header keeps its marker status.
    Call c = call("reloadconfig");
    EXPECT_EQ(c.rc, 0);
    EXPECT_TRUE(c.reply_null);
    EXPECT_EQ(c.header.status, 7u); // header untouched
    c = call("echo", "\\Memory\\Available MBytes");
    EXPECT_EQ(c.reply, "arg=\\Memory\\Available MBytes");
    c = call("refuse");
    EXPECT_EQ(c.rc, 5);
    EXPECT_TRUE(c.reply_null);
}

TEST(MethodReply, NullArgumentsGiveOne)
{
    QuorixHeader h{};
    char name[] = "curinterval";
    char* reply = nullptr;
    uint32_t len = 0;
    // Each of the four pointer arguments being null on its own makes `execute_method` return 1.
    EXPECT_EQ(qx::execute_method(kMethods, nullptr, &h, &reply, &len), 1);
    EXPECT_EQ(qx::execute_method(kMethods, name, nullptr, &reply, &len), 1);
    EXPECT_EQ(qx::execute_method(kMethods, name, &h, nullptr, &len), 1);
    EXPECT_EQ(qx::execute_method(kMethods, name, &h, &reply, nullptr), 1);
}

} // namespace
