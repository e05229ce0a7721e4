/* A plugin built without a build-id, twice from this one source: each build
 * has its own name for the static function at the same address, so the
 * names of one build read from the other's file are wrong ones. */
#ifndef PLUGIN_VICTIM
#error "PLUGIN_VICTIM names the static function"
#endif

#if defined(__has_attribute) && __has_attribute(noipa)
#define PLUGIN_KEEP_WHOLE __attribute__((noipa))
#else
#define PLUGIN_KEEP_WHOLE __attribute__((noinline))
#endif

PLUGIN_KEEP_WHOLE static void PLUGIN_VICTIM(int value)
{
    *(volatile int *)0 = value;
    __asm__ volatile("" ::: "memory"); /* keeps this frame in the trace */
}

void plugin_fault(int value)
{
    PLUGIN_VICTIM(value);
    __asm__ volatile("" ::: "memory");
}
