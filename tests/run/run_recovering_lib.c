/* A library that, like a JIT or a garbage collector, takes SIGSEGV in its
 * constructor and recovers from the faults it causes on purpose. */
#include <setjmp.h>
#include <signal.h>
#include <string.h>

static sigjmp_buf recover_point;

/* siglongjmp out of the handler: async-signal-safe for a synchronous fault
 * raised where the jump point waits. */
static void recover(int sig) {
  (void)sig;
  siglongjmp(recover_point, 1);
}

__attribute__((constructor)) static void take_segv(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = recover;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, NULL);
}

/* 1 when a write through a null pointer was caught and survived. */
int run_recovering_probe(void) {
  int *volatile target = 0;
  if (sigsetjmp(recover_point, 1) != 0) return 1;
  *target = 1;
  return 0;
}
