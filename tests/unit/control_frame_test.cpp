// The agent's control protocol, the passive.conf section that decides
// whether a module restarts on reload, and the status document.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_figures.h"
#include "control_frame.h"
#include "running_agent.h"

namespace {

using namespace quorixd;

// Views a string's bytes as the unsigned buffer read_control_frame takes. The pointer is valid
// only while the string lives and is unchanged.
const unsigned char* bytes(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

TEST(ControlFrame, ReadsWhatItWritesAndWaitsForTheRest)
{
    const std::string frame = control_frame(ControlKind::Call, call_payload({"qx_dir", "curinterval", ""}));
    // Every strict prefix of a valid frame, including zero bytes, must read as Incomplete rather
    // than Malformed, so a reader can wait for the rest.
    for (size_t n = 0; n < frame.size(); ++n)
        EXPECT_EQ(read_control_frame(bytes(frame), n, kMaxRequestPayload).state, FrameState::Incomplete) << n;
    // A second frame follows the first to show that the reader stops at the first frame's end.
    // f.size equals frame.size(), which is the number of bytes the caller consumes.
    const std::string two = frame + control_frame(ControlKind::Status, "");
    const ControlFrame f = read_control_frame(bytes(two), two.size(), kMaxRequestPayload);
    ASSERT_EQ(f.state, FrameState::Complete);
    EXPECT_EQ(f.kind, ControlKind::Call);
    EXPECT_EQ(f.size, frame.size());
    CallRequest call;
    std::string why;
    // A call payload built from module, method and an empty argument parses back into the same
    // three fields.
    ASSERT_TRUE(parse_call(f.payload, call, why)) << why;
    EXPECT_EQ(call.module, "qx_dir");
    EXPECT_EQ(call.method, "curinterval");
    EXPECT_EQ(call.argument, "");
}

TEST(ControlFrame, RefusesWhatCannotBeAFrame)
{
    struct Case {
        const char* name;
        std::string bytes;
        const char* why;
    };
    const std::string huge_length("\x01\x01\x00\x00\x00\x00\x20\x01", 8); // 8193 bytes
    const Case cases[] = {
        {"another version", std::string("\x02\x01\x00\x00", 4), "protocol version 2, not 1"},
        {"unknown kind", std::string("\x01\x07", 2), "unknown request kind 7"},
        {"reserved bytes", std::string("\x01\x03\x00\x01", 4), "reserved header bytes are not zero"},
        {"payload too long", huge_length, "a payload of 8193 bytes, more than 8192"},
        {"length at 4 GiB", std::string("\x01\x01\x00\x00\xff\xff\xff\xff", 8), "a payload of 4294967295 bytes"},
    };
    for (const Case& c : cases) {
        // A header alone is enough to refuse a frame: the version, kind, reserved bytes and
        // declared length are judged before any payload bytes arrive.
        const ControlFrame f = read_control_frame(bytes(c.bytes), c.bytes.size(), kMaxRequestPayload);
        EXPECT_EQ(f.state, FrameState::Malformed) << c.name;
        // The expected reason is matched as a substring, so the full message may carry more text.
        EXPECT_NE(f.why.find(c.why), std::string::npos) << c.name << ": " << f.why;
    }
}

TEST(ControlFrame, ReadsOnlyWholeCalls)
{
    struct Case {
        std::string payload;
        bool ok;
    };
    // A payload is module, NUL, method, NUL, argument. The module and method must be non-empty,
    // the second NUL is required, and the argument may hold no NUL. A 31-byte method and a
    // 127-byte argument pass, while 32 and 128 are refused. The empty payload is refused.
    const Case cases[] = {
        {std::string("m\0x\0arg", 7), true},
        {std::string("m\0x\0", 4), true},
        {std::string("m\0x", 3), false},           // no end of the method
        {std::string("\0x\0", 3), false},          // no module
        {std::string("m\0\0", 3), false},          // no method
        {std::string("m\0x\0a\0b", 7), false},     // a NUL in the argument
        {"m" + std::string(1, '\0') + std::string(32, 'x') + std::string(1, '\0'), false},
        {"m" + std::string(1, '\0') + std::string(31, 'x') + std::string(1, '\0') + std::string(127, 'a'), true},
        {"m" + std::string(1, '\0') + "x" + std::string(1, '\0') + std::string(128, 'a'), false},
        {"", false},
    };
    for (const Case& c : cases) {
        CallRequest call;
        std::string why;
        EXPECT_EQ(parse_call(c.payload, call, why), c.ok) << c.payload.size() << " " << why;
        // A refusal must fill why, and a success must leave it empty.
        EXPECT_EQ(why.empty(), c.ok) << why;
    }
}

TEST(ControlFrame, CarriesTheOutcomeOfAReply)
{
    uint32_t outcome = 0;
    std::string_view body;
    const std::string payload = reply_payload(kControlNoModule, "no module");
    ASSERT_TRUE(parse_reply(payload, outcome, body));
    EXPECT_EQ(outcome, kControlNoModule);
    EXPECT_EQ(body, "no module");
    // Three bytes cannot hold the 32-bit outcome, so the reply is refused.
    EXPECT_FALSE(parse_reply(std::string("\0\0\0", 3), outcome, body));
}

TEST(ModuleSection, TakesTheLinesOfTheModulesKeywords)
{
    // Lines may start with blanks or a tab and end in CRLF, and they are returned byte for byte.
    // WatchDirectory is not taken as WatchDir, so the keyword must match whole.
    const std::string conf = "WatchDir '/tmp' checkinterval=1\n"
                             "WatchLog '/var/log/syslog' checkinterval=1\n"
                             "  WatchDir\t'/var' checkinterval=2\r\n"
                             "WatchDirectory '/x'\n"
                             "WatchCounter 'a'\nWatchService 'b'\n";
    // A module is named by its bare name, a .so path or a .dll path. qx_windows takes both its
    // keywords, WatchCounter and WatchService. qx_netcomm has no keyword lines here, so its
    // section is empty.
    EXPECT_EQ(module_section("qx_dir", conf), "WatchDir '/tmp' checkinterval=1\n  WatchDir\t'/var' checkinterval=2\r\n");
    EXPECT_EQ(module_section("/usr/lib/quorix/qx_log.so", conf), "WatchLog '/var/log/syslog' checkinterval=1\n");
    EXPECT_EQ(module_section("C:\\Quorix\\qx_windows.dll", conf), "WatchCounter 'a'\nWatchService 'b'\n");
    EXPECT_EQ(module_section("qx_netcomm", conf), "");
    // A module whose keywords are not known restarts on any change.
    EXPECT_EQ(module_section("/opt/other/qx_mine.so", conf), conf);
}

TEST(ForwardingChanged, OnlyTheSinkAndTheCertificatesMakeANewConnection)
{
    // Only sinkhost, certificate, key and ca are set. Changing queue_bound and timeout_ms must not
    // call for a new connection.
    const ForwardConfig base{"sink:5011", "client.pem", "client.key", "ca.pem"};
    ForwardConfig c = base;
    EXPECT_FALSE(forwarding_changed(base, c));
    c.queue_bound = 5;
    c.timeout_ms = 1;
    EXPECT_FALSE(forwarding_changed(base, c));
    // Each of the four string fields is changed alone through a pointer to member, which proves
    // that each one by itself forces a new connection.
    for (std::string ForwardConfig::*field :
         {&ForwardConfig::sinkhost, &ForwardConfig::certificate, &ForwardConfig::key, &ForwardConfig::ca}) {
        c = base;
        c.*field += "2";
        EXPECT_TRUE(forwarding_changed(base, c));
    }
}

TEST(AgentFigures, StatusShowsEachModuleAndKeepsCountersAcrossARestart)
{
    AgentFigures figures;
    auto dir = figures.module("qx_dir");
    dir->state.store(ModuleState::Running);
    dir->events_total.fetch_add(3);
    // A pass that has begun and not ended shows in_pass true and last_pass_seconds null. passes
    // counts only finished passes: it is 0 here and 1 after pass_ended.
    dir->pass_began();
    // A module that failed to load is still listed, with its error, and counts as configured: 1
    // running of 2 configured.
    figures.module_failed("qx_nosuch", "unknown module");
    std::string json = status_json(figures.snapshot());
    EXPECT_NE(json.find(R"({"name":"qx_dir","state":"running","events_sent":3,"passes":0,"last_pass_start":")"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find(R"("last_pass_seconds":null,"in_pass":true})"), std::string::npos) << json;
    EXPECT_NE(json.find(R"({"name":"qx_nosuch","state":"failed","error":"unknown module","events_sent":0)"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find(R"("modules_running":1,"modules_configured":2)"), std::string::npos) << json;
    // The forwarder is null until set_sink names a sink.
    EXPECT_NE(json.find(R"("forwarder":null})"), std::string::npos) << json;

    dir->pass_ended();
    dir->state.store(ModuleState::Stopped); // a reload restarts it
    // Asking again for an existing name returns the same shared entry, so events_total stays 3
    // across the restart.
    EXPECT_EQ(figures.module("qx_dir"), dir);
    EXPECT_EQ(dir->events_total.load(), 3u);
    // keep_only drops every module not named, so qx_nosuch vanishes from the status.
    figures.keep_only({"qx_dir"});
    figures.set_sink("sink:5011");
    figures.forwarder().dropped_total.fetch_add(2);
    json = status_json(figures.snapshot());
    EXPECT_EQ(json.find("qx_nosuch"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("passes":1,)"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("in_pass":false)"), std::string::npos) << json;
    // Once the sink is set, the forwarder object appears with zeroed counters except the 2 dropped
    // events.
    EXPECT_NE(json.find(R"("forwarder":{"sink":"sink:5011","connected":false,"queue_events":0,"acknowledged":0,)"
                        R"("resent":0,"dropped":2}})"),
              std::string::npos)
        << json;
}

TEST(AgentFigures, TimesAreUtc)
{
    // The argument is milliseconds since the epoch, and the text keeps three fractional digits
    // with a Z suffix.
    EXPECT_EQ(iso_time(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(iso_time(1797166451123), "2026-12-13T12:54:11.123Z");
}

} // namespace
