// Uses the system log from two threads. Identity and facility belong to the
// whole process, so each record carries those of the opening that ran last.
#include <pthread.h>
#include <sys/prctl.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Constants that live as long as the process: the system log may keep the
// identity pointer instead of a copy.
constexpr const char main_ident[] = "main";
constexpr const char sub_ident[] = "sub";

void *thread_proc(void *) {
  prctl(PR_SET_NAME, sub_ident);
  openlog(sub_ident, LOG_PID, LOG_CRON);
  syslog(LOG_INFO, "sub proc.");
  return nullptr;
}

}  // namespace

int main(int, char *[]) {
  openlog(main_ident, LOG_PID, LOG_USER);
  syslog(LOG_INFO, "main start.");

  // A failed creation leaves the handle unfilled, so only a thread that was
  // created is detached; the main thread carries on alone, and its last
  // record then still carries its own identity.
  pthread_t pid;
  if (pthread_create(&pid, nullptr, thread_proc, nullptr) == 0) pthread_detach(pid);

  sleep(10);
  syslog(LOG_INFO, "main end.");
  for (;;) sleep(5);
}
