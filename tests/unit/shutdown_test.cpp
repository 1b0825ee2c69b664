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
