/* A program that knows nothing of the layer, for vorn-run and the preload
 * library to be tried on. Apart from vorn-host, which links the layer: this
 * one is plain C, built at -O0, static and sanitized. One mode per run:
 *   fault       prints its pid, then writes through a null pointer
 *   exit N      copies standard input to standard output, then exits with N
 *   wait        prints "ready", then waits for a signal
 *   state       prints the action of each signal the layer takes, and what
 *               each descriptor beyond the standard three names
 *   own-handler installs its own SIGSEGV handler, then faults
 *   count-int   prints "ready", then "INT n" at each SIGINT, and at SIGTERM
 *               "count n" before it exits with status 0
 *   first-open  prints the descriptor its first open is given
 *   thread-overflow  runs a thread that recurses until its stack overflows
 *   thread-stack     prints whether a new thread starts with an alternate
 *               signal stack
 *   segv-own-default installs a SIGSEGV handler that puts the default back
 *               and returns, so the fault comes again and ends the process
 *               (as a runtime's handler does with a fault it does not own)
 *   segv-reset-hand  the same with a one-shot handler (SA_RESETHAND): the
 *               kernel puts the default back, not the program
 *   asks        prints, for one fault each, what each call of the C library
 *               that returns a signal's action says it was
 *   threads N [MiB]  starts N threads that wait, prints its address space
 *               and its count of mappings, then allocates and fills MiB
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const int fatal_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,
                                    SIGBUS, SIGFPE, SIGSEGV, SIGPIPE, SIGTERM};

static void write_null(void) {
  int *volatile target = NULL;
  *target = 1; /* crash-line: null-write */
}

static void own_handler(int sig) {
  static const char text[] = "own handler\n";
  (void)sig;
  /* write and _exit: async-signal-safe */
  if (write(STDOUT_FILENO, text, sizeof text - 1) < 0) _exit(41);
  _exit(42);
}

/* Puts the default action back; the fault comes again on return. signal()
 * is async-signal-safe (it is sigaction). */
static void default_again(int sig) {
  signal(sig, SIG_DFL);
}

/* Never reached: the recursion ends in the overflow. Read through volatile,
 * so the compiler sees an end it cannot rule out. */
static volatile int recursion_end = -1;

/* Each frame keeps a page of its own, so no tail call folds the recursion. */
static int recurse(int depth) {
  volatile char page[4096];
  page[0] = (char)depth;
  if (depth == recursion_end) return 0;
  return recurse(depth + 1) + page[0]; /* crash-line: overflow */
}

static void *overflow_thread(void *arg) {
  (void)arg;
  return (void *)(long)recurse(0);
}

/* Returns: the kernel has put the default back (SA_RESETHAND). */
static void just_return(int sig) {
  (void)sig;
}

static void *has_alt_stack(void *arg) {
  stack_t now;
  (void)arg;
  return (void *)(long)(sigaltstack(NULL, &now) == 0 && (now.ss_flags & SS_DISABLE) == 0);
}

static volatile sig_atomic_t int_count = 0;

/* Both handlers: write with a fixed-size text, _exit; async-signal-safe. */
static void put_count(const char *word, int n) {
  char text[32];
  size_t len = 0;
  while (word[len] != '\0') {
    text[len] = word[len];
    ++len;
  }
  text[len++] = (char)('0' + n % 10);
  text[len++] = '\n';
  if (write(STDOUT_FILENO, text, len) < 0) _exit(43);
}

static void count_int(int sig) {
  (void)sig;
  int_count = int_count + 1;
  put_count("INT ", int_count);
}

static void report_count(int sig) {
  (void)sig;
  put_count("count ", int_count);
  _exit(0);
}

static void print_descriptors(void) {
  DIR *d = opendir("/proc/self/fd");
  struct dirent *e;
  if (d == NULL) {
    puts("no /proc/self/fd");
    return;
  }
  while ((e = readdir(d)) != NULL) {
    char link[300], target[4096];
    ssize_t n;
    if (e->d_name[0] == '.' || atoi(e->d_name) <= 2 || atoi(e->d_name) == dirfd(d)) continue;
    snprintf(link, sizeof link, "/proc/self/fd/%s", e->d_name);
    n = readlink(link, target, sizeof target - 1);
    target[n > 0 ? n : 0] = '\0';
    printf("descriptor %s %s\n", e->d_name, target);
  }
  closedir(d);
}

/* Dropped from the headers by POSIX 2008, still in the C library. */
extern sighandler_t bsd_signal(int, sighandler_t);

/* sigset is marked deprecated, and is what is asked about here. */
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

/* Each call that returns the action it replaced, asked about a fault of
 * its own, setting the default back. */
static void print_asks(void) {
  struct sigaction sa, was;
  sighandler_t old;
  memset(&sa, 0, sizeof sa);
  memset(&was, 0, sizeof was);
  sa.sa_handler = SIG_DFL;
  sigaction(SIGTRAP, &sa, &was);
  printf("sigaction %s\n", was.sa_handler == SIG_DFL ? "default" : "other");
  old = signal(SIGABRT, SIG_DFL);
  printf("signal %s\n", old == SIG_DFL ? "default" : "other");
  old = bsd_signal(SIGILL, SIG_DFL);
  printf("bsd_signal %s\n", old == SIG_DFL ? "default" : "other");
  old = sysv_signal(SIGSEGV, SIG_DFL);
  printf("sysv_signal %s\n", old == SIG_DFL ? "default" : "other");
  old = sigset(SIGBUS, SIG_DFL);
  printf("sigset %s\n", old == SIG_DFL ? "default" : "other");
  old = ssignal(SIGFPE, SIG_DFL);
  printf("ssignal %s\n", old == SIG_DFL ? "default" : "other");
}

static int threads_release[2];

static void *wait_release(void *arg) {
  char c;
  (void)arg;
  return (void *)(long)read(threads_release[0], &c, 1);
}

/* The address space (VmSize, kB) and the count of mappings. */
static void print_memory(void) {
  char line[256];
  long maps = 0;
  FILE *f = fopen("/proc/self/status", "r");
  while (f != NULL && fgets(line, sizeof line, f) != NULL) {
    if (strncmp(line, "VmSize:", 7) == 0) printf("vm %ld\n", atol(line + 7));
  }
  if (f != NULL) fclose(f);
  f = fopen("/proc/self/maps", "r");
  while (f != NULL && fgets(line, sizeof line, f) != NULL) {
    if (strchr(line, '\n') != NULL) ++maps;
  }
  if (f != NULL) fclose(f);
  printf("maps %ld\n", maps);
}

static int run_threads(int n, long mib) {
  pthread_t *ts = calloc((size_t)n, sizeof *ts);
  int i, started = 0;
  if (ts == NULL || pipe(threads_release) != 0) return 4;
  for (i = 0; i < n; ++i) {
    if (pthread_create(&ts[i], NULL, wait_release, NULL) != 0) break;
    ++started;
  }
  printf("started %d\n", started);
  print_memory();
  if (mib > 0) {
    char *big = malloc((size_t)mib << 20);
    if (big != NULL) memset(big, 1, (size_t)mib << 20);
    printf("allocated %s\n", big != NULL ? "yes" : "no");
    free(big);
  }
  close(threads_release[1]);
  for (i = 0; i < started; ++i) pthread_join(ts[i], NULL);
  free(ts);
  return 0;
}

static void print_state(void) {
  size_t i;
  for (i = 0; i < sizeof fatal_signals / sizeof fatal_signals[0]; ++i) {
    struct sigaction sa;
    const char *what = "unknown";
    if (sigaction(fatal_signals[i], NULL, &sa) == 0) {
      what = sa.sa_handler == SIG_DFL   ? "default"
             : sa.sa_handler == SIG_IGN ? "ignored"
                                        : "handler";
    }
    printf("%d %s\n", fatal_signals[i], what);
  }
  print_descriptors();
}

int main(int argc, char **argv) {
  const char *mode = argc > 1 ? argv[1] : "";
  if (strcmp(mode, "fault") == 0) {
    printf("faulting in %d\n", (int)getpid());
    fflush(stdout);
    write_null();
  } else if (strcmp(mode, "exit") == 0 && argc > 2) {
    int c;
    while ((c = getchar()) != EOF) putchar(c);
    return atoi(argv[2]);
  } else if (strcmp(mode, "wait") == 0) {
    /* write, not stdio: a handler that ends the process through exit would
     * write out again a stdio buffer that the signal caught mid-flush */
    static const char ready[] = "ready\n";
    if (write(STDOUT_FILENO, ready, sizeof ready - 1) < 0) return 3;
    for (;;) pause();
  } else if (strcmp(mode, "state") == 0) {
    print_state();
    return 0;
  } else if (strcmp(mode, "asks") == 0) {
    print_asks();
    return 0;
  } else if (strcmp(mode, "threads") == 0 && argc > 2) {
    return run_threads(atoi(argv[2]), argc > 3 ? atol(argv[3]) : 0);
  } else if (strcmp(mode, "count-int") == 0) {
    static const char ready[] = "ready\n";
    signal(SIGINT, count_int);
    signal(SIGTERM, report_count);
    if (write(STDOUT_FILENO, ready, sizeof ready - 1) < 0) return 3;
    for (;;) pause();
  } else if (strcmp(mode, "first-open") == 0) {
    printf("first open %d\n", open("/dev/null", O_RDONLY));
    return 0;
  } else if (strcmp(mode, "thread-overflow") == 0) {
    pthread_t t;
    if (pthread_create(&t, NULL, overflow_thread, NULL) != 0) return 4;
    pthread_join(t, NULL);
    return 5;
  } else if (strcmp(mode, "thread-stack") == 0) {
    pthread_t t;
    void *has = NULL;
    if (pthread_create(&t, NULL, has_alt_stack, NULL) != 0) return 4;
    pthread_join(t, &has);
    printf("alternate stack: %s\n", has != NULL ? "yes" : "no");
    return 0;
  } else if (strcmp(mode, "segv-reset-hand") == 0) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = just_return;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, NULL);
    write_null();
  } else if (strcmp(mode, "segv-own-default") == 0) {
    signal(SIGSEGV, default_again);
    write_null();
  } else if (strcmp(mode, "own-handler") == 0) {
    signal(SIGSEGV, own_handler);
    write_null();
  }
  fprintf(stderr, "usage: %s fault | exit N | wait | state | own-handler | count-int | first-open |"
          " thread-overflow | thread-stack | segv-own-default | segv-reset-hand | asks |"
          " threads N [MiB]\n", argv[0]);
  return 2;
}
