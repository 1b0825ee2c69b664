/*
 * Checks qx::EventObject: a manual-reset event stays signalled through repeated waits until
 * reset() clears it, an auto-reset event is consumed by the first wait that sees it, and a set()
 * from another pthread ends a wait already pending.
 */
#include <gtest/gtest.h>

#include "event_object.h"
#include "quorix/quorix_portable.h"

namespace {

TEST(EventObject, ManualResetStaysSetUntilReset)
{
    qx::EventObject ev(true);
    ASSERT_TRUE(ev.valid());
    EXPECT_FALSE(ev.wait_ms(0));
    ev.set();
    EXPECT_TRUE(ev.wait_ms(0));
    EXPECT_TRUE(ev.wait_ms(1000));
    ev.reset();
    EXPECT_FALSE(ev.wait_ms(1));
}

TEST(EventObject, AutoResetIsConsumedByOneWait)
{
    qx::EventObject ev(false);
    ev.set();
    EXPECT_TRUE(ev.wait_ms(1000));
    EXPECT_FALSE(ev.wait_ms(1));
}

TEST(EventObject, SetFromAnotherThreadEndsAWait)
{
    qx::EventObject ev(false);
    pthread_t t;
    ASSERT_EQ(pthread_create(
                  &t, nullptr, [](void* p) -> void* { static_cast<qx::EventObject*>(p)->set(); return nullptr; }, &ev),
              0);
    EXPECT_TRUE(ev.wait_ms(60000));
    pthread_join(t, nullptr);
}

} // namespace
