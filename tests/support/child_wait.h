// Blocking a test child until it is killed, on each platform.
#ifndef QX_TEST_CHILD_WAIT_H
#define QX_TEST_CHILD_WAIT_H

[[noreturn]] void wait_until_killed();

#endif
