/*
 * These tests cover emit_result, which turns one check result into zero, one or two events
 * according to an Emission pattern, comparing the state with the last one. An EventTarget either
 * adds events to an EventChain (carrier 1) or sends each one straight to the agent (carrier 0).
 * RecordingHost records sent events and log lines so the tests can read them back. An event that
 * cannot be built is logged and skipped, and emit_result then returns false.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emission.h"
#include "recording_host.h"

namespace {

struct EmissionCase {
    qx::Emission pattern;
    uint32_t state;
    uint32_t laststate;
    std::vector<uint32_t> flags_sent;
};

TEST(Emission, PatternsTable)
{
    using E = qx::Emission;
    // SampleAndChange always sends flag 0 and adds flag 1 when the state differs from the last.
    // SampleOnly sends only flag 0. ChangeOnly sends flag 1 only on a change. NonNormalOnly sends
    // flag 1 whenever the state is nonzero. Occurrence sends the flags argument, 7.
    const EmissionCase cases[] = {
        {E::SampleAndChange, 0, 0, {0}},    {E::SampleAndChange, 1, 0, {0, 1}},
        {E::SampleAndChange, 1, 1, {0}},    {E::SampleAndChange, 0, 1, {0, 1}},
        {E::SampleOnly, 0, 2, {0}},         {E::ChangeOnly, 0, 0, {}},
        {E::ChangeOnly, 2, 0, {1}},         {E::ChangeOnly, 2, 2, {}},
        {E::NonNormalOnly, 0, 1, {}},       {E::NonNormalOnly, 1, 1, {1}},
        {E::Occurrence, 2, 2, {7}},
    };
    for (const EmissionCase& c : cases) {
        qxtest::RecordingHost host;
        EventData* ev = nullptr;
        eventdata_new(&ev);
        EventChain* chain = nullptr;
        vector_eventchain_open(host.info(), &chain);
        // The result holds state, object, text and text length; 4 is the length of "text".
        qx::emit_result(qx::EventTarget::into_chain(ev, chain), c.pattern, {c.state, "OBJ", "text", 4}, c.laststate,
                        7);
        vector_eventchain_close(&chain);
        std::vector<uint32_t> flags;
        for (const qxtest::RecordedEvent& e : host.events()) {
            flags.push_back(e.flags);
            EXPECT_EQ(e.state, c.state);
            EXPECT_EQ(e.object, "OBJ");
            EXPECT_EQ(e.text, "text");
            EXPECT_EQ(e.carrier, 1);
        }
        EXPECT_EQ(flags, c.flags_sent) << static_cast<int>(c.pattern) << " " << c.state << "/" << c.laststate;
        eventdata_free(&ev);
    }
}

TEST(Emission, SingleEventsGoStraightToTheAgent)
{
    qxtest::RecordingHost host;
    EventData* ev = nullptr;
    eventdata_new(&ev);
    // A null object yields an event with no object.
    qx::emit_result(qx::EventTarget::singly(ev, host.info()), qx::Emission::NonNormalOnly, {2, nullptr, "x\n", 2}, 0);
    std::vector<qxtest::RecordedEvent> events = host.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].carrier, 0);
    EXPECT_FALSE(events[0].object.has_value());
    eventdata_free(&ev);
}

TEST(Emission, AnEventThatCannotBeBuiltIsLoggedNeverSentBlank)
{
    const std::string long_object(QUORIX_EVENT_MAX_OBJECT, 'o'); // one byte more than the record carries
    for (const bool chained : {true, false}) {
        qxtest::RecordingHost host;
        EventData* ev = nullptr;
        eventdata_new(&ev);
        EventChain* chain = nullptr;
        if (chained)
            vector_eventchain_open(host.info(), &chain);
        const qx::EventTarget target = chained ? qx::EventTarget::into_chain(ev, chain, host.info())
                                               : qx::EventTarget::singly(ev, host.info());
        // The refused object's event is logged with the object cut to 64 characters, its size in
        // bytes, the text length and the rc. The next result is still sent.
        EXPECT_FALSE(qx::emit_result(target, qx::Emission::SampleAndChange, {2, long_object.c_str(), "down", 4}, 0));
        EXPECT_TRUE(qx::emit_result(target, qx::Emission::SampleAndChange, {2, "ok", "down", 4}, 0));
        if (chained)
            vector_eventchain_close(&chain);
        const std::vector<qxtest::RecordedEvent> events = host.events();
        // State 2 against last state 0 is a change, so SampleAndChange sends two events, with
        // flags 0 and 1.
        ASSERT_EQ(events.size(), 2u) << chained; // only the event that could be built, twice
        EXPECT_EQ(events[0].object, "ok");
        EXPECT_EQ(events[0].state, 2u);
        EXPECT_TRUE(host.has_log("An event (state 2) of object '" + std::string(64, 'o') + "...' (1024 bytes) with a "
                                 "text of 4 bytes cannot be built (rc=7); it is not sent\n"))
            << chained;
        eventdata_free(&ev);
    }
}

TEST(Emission, AChainWithoutItsOwnLogUsesThePluginsLog)
{
    qxtest::RecordingHost host;
    // The plugin log set here receives the log of a chain target created without an info. It is
    // reset at the end so that later tests do not log into this host.
    qx::set_default_log(host.info());
    EventData* ev = nullptr;
    eventdata_new(&ev);
    EventChain* chain = nullptr;
    vector_eventchain_open(host.info(), &chain);
    const std::string long_object(QUORIX_EVENT_MAX_OBJECT + 10, 'p');
    EXPECT_FALSE(qx::emit_result(qx::EventTarget::into_chain(ev, chain), qx::Emission::ChangeOnly,
                                 {2, long_object.c_str(), "x", 1}, 0));
    vector_eventchain_close(&chain);
    // The event that could not be built is dropped, and its single log line reaches the default
    // log.
    EXPECT_TRUE(host.events().empty());
    EXPECT_EQ(host.logs().size(), 1u);
    qx::set_default_log(nullptr);
    eventdata_free(&ev);
}

} // namespace
