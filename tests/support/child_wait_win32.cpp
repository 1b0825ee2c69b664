/*
 * Sleeps forever with Sleep(INFINITE) until the process is terminated from outside.
 */
#include <windows.h>

#include "child_wait.h"

void wait_until_killed()
{
    for (;;)
        Sleep(INFINITE);
}
