#include <gtest/gtest.h>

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
    qx::emit_result(qx::EventTarget::singly(ev, host.info()), qx::Emission::NonNormalOnly, {2, nullptr, "x\n", 2}, 0);
    std::vector<qxtest::RecordedEvent> events = host.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].carrier, 0);
    EXPECT_FALSE(events[0].object.has_value());
    eventdata_free(&ev);
}

} // namespace
