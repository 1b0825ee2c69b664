/*
 * Sleeps forever in pause, looping whenever a handled signal wakes it.
 */
#include <unistd.h>

#include "child_wait.h"

void wait_until_killed()
{
    for (;;)
        pause();
}
