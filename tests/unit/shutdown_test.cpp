#include <gtest/gtest.h>

#include "quorix/quorix_portable.h"
#include "shutdown.h"

namespace {

void* request(void*)
{
    qxhost::request_shutdown();
    return nullptr;
}

// The request made from within the program (the service manager's stop)
// ends the wait, whether it comes from another thread or before the wait.
TEST(Shutdown, RequestFromAnotherThreadEndsTheWait)
{
    qxhost::prepare_shutdown();
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, request, nullptr), 0);
    qxhost::wait_for_shutdown();
    pthread_join(thread, nullptr);
}

TEST(Shutdown, RequestBeforeTheWaitStaysPending)
{
    qxhost::prepare_shutdown();
    qxhost::request_shutdown();
    qxhost::wait_for_shutdown();
}

bool ready_called = false;

void ready()
{
    ready_called = true;
    qxhost::request_shutdown();
}

// The function given to on_shutdown_wait runs when the wait begins, that is
// once the program has started.
TEST(Shutdown, ReadyCallbackRunsWhenTheWaitBegins)
{
    qxhost::prepare_shutdown();
    qxhost::on_shutdown_wait(ready);
    qxhost::wait_for_shutdown();
    qxhost::on_shutdown_wait(nullptr);
    EXPECT_TRUE(ready_called);
}

} // namespace

// At a console every console event stops the program; under the service
// manager none does (a user's log-off reaches services too): only the
// manager's stop and shutdown, which come through request_shutdown.
TEST(Shutdown, ConsoleEventsStopAConsoleProgramOnly)
{
    using qxhost::ConsoleEvent;
    struct Case {
        ConsoleEvent event;
        unsigned long system_value; // CTRL_*_EVENT
    };
    const Case cases[] = {{ConsoleEvent::Interrupt, 0}, {ConsoleEvent::Break, 1}, {ConsoleEvent::Close, 2},
                          {ConsoleEvent::Logoff, 5},    {ConsoleEvent::Shutdown, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.system_value);
        EXPECT_EQ(static_cast<unsigned long>(c.event), c.system_value);
        EXPECT_TRUE(qxhost::console_event_stops(c.event, false));
        EXPECT_FALSE(qxhost::console_event_stops(c.event, true));
    }
    // A value no release knows yet, as the handler may receive it.
    EXPECT_TRUE(qxhost::console_event_stops(static_cast<ConsoleEvent>(7), false));
    EXPECT_FALSE(qxhost::console_event_stops(static_cast<ConsoleEvent>(7), true));
}
