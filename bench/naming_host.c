/* A host whose crash names 90 frames of a static function from its symbol
 * table, for the naming benchmark. Built beside a table of many local
 * symbols (naming_symbols.S) of a chosen size; stripped, it has none. */
#include <stdio.h>
#include <time.h>

#include "vorn_frame.h"

#if defined(__has_attribute) && __has_attribute(noipa)
#define HOST_KEEP_WHOLE __attribute__((noipa))
#else
#define HOST_KEEP_WHOLE __attribute__((noinline))
#endif

HOST_KEEP_WHOLE static int deep(int n)
{
    volatile int here = n;
    if (n == 0) {
        *(volatile int *)0 = here;
        return 0;
    }
    const int below = deep(n - 1);
    __asm__ volatile("" ::: "memory"); /* keeps the call from becoming a jump */
    return below + here;
}

int main(void)
{
    if (vorn_frame_main() != 0) return 1;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    printf("stamp %ld\n", (long)now.tv_sec * 1000000000L + now.tv_nsec);
    fflush(stdout);
    return deep(90);
}
