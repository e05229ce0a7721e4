// vorn-run: runs a program that was never built against the maintenance
// layer with the layer preloaded into it and into every process it starts,
// then shows the report of each crash its log holds.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "crash_list.h"
#include "options.h"
#include "program_check.h"
#include "spawn.h"

using namespace vorn::run;

namespace {

// vorn-run's own failures, kept apart from the program's statuses the way
// env(1) and the shell do it.
constexpr int k_own_failure = 125;
constexpr int k_cannot_run = 126;
constexpr int k_not_found = 127;
// A signal death, as a shell reports it.
constexpr int k_signal_base = 128;
// The address sanitizer's option that lets it start behind a preload.
constexpr char k_asan_link_order_off[] = "verify_asan_link_order=0";
// VORN_LOG holds at most this many bytes (the layer refuses a longer path).
constexpr size_t k_log_path_max = 255;

int own_failure(const std::string &why) {
  fprintf(stderr, "vorn-run: %s\n", why.c_str());
  return k_own_failure;
}

std::string own_folder() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string exe(buf, static_cast<size_t>(n));
  return exe.substr(0, exe.rfind('/'));
}

// Where the library sits relative to vorn-run: the installed tree's hop
// from bin to its library folder first, then the build tree's bin/../lib.
std::string find_preload(const std::string &folder, std::string &looked) {
  for (const char *hop : {VORN_RUN_BIN_TO_LIB, "../lib"}) {
    const std::string candidate = folder + "/" + hop + "/libvornpreload.so";
    looked += (looked.empty() ? "" : ", ") + candidate;
    char real[PATH_MAX];
    if (realpath(candidate.c_str(), real) != nullptr) return real;
  }
  return "";
}

std::string absolute(const std::string &path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

// A fresh folder for a fresh log, named at once: the program may run long.
bool fresh_log(std::string &log, std::string &error) {
  const char *tmp = getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vorn-run.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    error = "cannot make a folder for the log (" + pattern + "): " + strerror(errno);
    return false;
  }
  log = pattern + "/vorn.log";
  fprintf(stderr, "vorn-run: the log is %s\n", log.c_str());
  return true;
}

// A fresh log that nothing was written to goes, with its folder: a run
// without a crash leaves nothing behind.
void drop_if_empty(const std::string &log) {
  struct stat st;
  if (stat(log.c_str(), &st) != 0 || st.st_size != 0) return;
  if (unlink(log.c_str()) != 0) return;
  rmdir(log.substr(0, log.rfind('/')).c_str());
}

// The layer drops every line of a log it cannot open, without a word: say
// it here instead, before anything runs.
bool check_log(const std::string &log, std::string &error) {
  if (log.size() > k_log_path_max) {
    error = "the log's path is longer than " + std::to_string(k_log_path_max) +
            " bytes, which the layer refuses: " + log;
    return false;
  }
  const int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = "cannot write the log " + log + ": " + strerror(errno);
    return false;
  }
  close(fd);
  return true;
}

// vorn-crash's statuses for --list: crashes listed, or none in the log.
constexpr int k_reader_listed = 0;
constexpr int k_reader_found_none = 1;

std::vector<listed_crash> list_crashes(const std::string &reader, const std::string &log) {
  if (!log_holds_trace(log)) return {};
  std::string text;
  const ending e = run_tool({reader, "--list", "--json", "--", log}, &text);
  if (!e.started || e.signaled || (e.code != k_reader_listed && e.code != k_reader_found_none)) {
    fprintf(stderr, "vorn-run: %s could not read the log; `vorn-crash --list %s` tells why\n",
            reader.c_str(), log.c_str());
    return {};
  }
  return parse_crash_list(text);
}

// The report of each process that crashed, in the order of their crashes.
void show_reports(const std::string &reader, const std::string &log,
                  const std::vector<listed_crash> &added) {
  fprintf(stderr, "\nvorn-run: the log %s holds %zu crash%s of this run:\n\n", log.c_str(),
          added.size(), added.size() == 1 ? "" : "es");
  std::vector<pid_t> shown;
  for (const listed_crash &c : added) {
    bool seen = false;
    for (pid_t p : shown) seen = seen || p == c.pid;
    if (seen) continue;
    if (!shown.empty()) fputs("\n", stderr);
    shown.push_back(c.pid);
    fflush(stderr);
    run_tool({reader, "--all", "--pid", std::to_string(c.pid), "--", log}, nullptr);
  }
}

// Why a process that died by a signal left no trace, for the signals that
// end a process unasked: a fault, a limit, a kill nobody could catch. A
// request to stop (SIGTERM, SIGINT and the like) is no crash and is not
// remarked on, as a shell would not remark on it either.
struct death_cause {
  int signal;
  const char *cause;
};

constexpr const char k_fault_cause[] =
    "likely a handler of its own or of its runtime took the fault and gave it back, or the "
    "process could not write the log";
constexpr death_cause k_death_causes[] = {
    {SIGSEGV, k_fault_cause},
    {SIGBUS, k_fault_cause},
    {SIGILL, k_fault_cause},
    {SIGFPE, k_fault_cause},
    {SIGTRAP, k_fault_cause},
    {SIGABRT, k_fault_cause},
    {SIGSYS, "likely a system call its seccomp filter forbids"},
    {SIGKILL, "likely kill -9, or the kernel's out-of-memory killer (see dmesg)"},
    {SIGXCPU, "its CPU time limit (ulimit -t) ran out"},
    {SIGXFSZ, "it went past its file size limit (ulimit -f)"},
};

const char *death_cause_of(int signal) {
  for (const death_cause &d : k_death_causes) {
    if (d.signal == signal) return d.cause;
  }
  return nullptr;
}

// One line for a process that died unasked by a signal and left no trace
// in the log; why_untraced says why, when vorn-run knew before the run.
void say_untraced_death(pid_t pid, int signal, const std::string &who,
                        const std::vector<listed_crash> &added, const std::string &why_untraced) {
  for (const listed_crash &c : added) {
    if (c.pid == pid) return;
  }
  const char *cause = death_cause_of(signal);
  if (cause == nullptr) return;
  const char *abbrev = sigabbrev_np(signal);
  fprintf(stderr, "vorn-run: process %d (%s) died by SIG%s and left no trace: %s\n",
          static_cast<int>(pid), who.c_str(), abbrev != nullptr ? abbrev : "?",
          why_untraced.empty() || signal == SIGKILL ? cause : why_untraced.c_str());
}

// The program, and each process of the run that vorn-run took in as an
// orphan, that died unasked without a trace.
void say_untraced_deaths(const ending &e, const std::string &program,
                         const std::vector<listed_crash> &added, const std::string &why_untraced) {
  for (const signal_death &d : e.orphan_deaths) {
    say_untraced_death(d.pid, d.signal, d.name.empty() ? "a process of the run" : d.name, added,
                       "");
  }
  if (e.signaled) say_untraced_death(e.pid, e.code, program, added, why_untraced);
}

// The signal the program died by, or 0 when it exited; a crash of the
// program itself that the log shows and that it survived to exit 0 (the
// layer ends a process so) counts as the signal death it was.
int death_signal(const ending &e, const std::vector<listed_crash> &added) {
  if (e.signaled) return e.code;
  if (e.code != 0) return 0;
  int signal = 0;
  for (const listed_crash &c : added) {
    if (c.pid == e.pid) signal = c.signal;
  }
  return signal;
}

// vorn-run ends as the program did: by the same signal when it died by one,
// so that its caller sees what it would see without vorn-run (a shell's
// loop stops at Ctrl-C only when its child died by SIGINT; a parent reads a
// signal death, not 128 + N). Without a core of its own: the program's is
// the one that matters.
[[noreturn]] void end_as(const ending &e, const std::vector<listed_crash> &added) {
  fflush(stdout);
  fflush(stderr);
  const int sig = death_signal(e, added);
  if (sig == 0) exit(e.code);
  prctl(PR_SET_DUMPABLE, 0);
  const rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigaction(sig, &dfl, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  sigprocmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  // A signal that cannot end vorn-run (its caller set it to be ignored in
  // a way raise cannot undo): the shell's number for it.
  _exit(k_signal_base + sig);
}

}  // namespace

int main(int argc, char **argv) {
  keep_own_arguments(argc, argv);
  options o;
  std::string error;
  if (!parse_options(argc, argv, o, error)) {
    fprintf(stderr, "vorn-run: %s (--help shows the usage)\n", error.c_str());
    return k_own_failure;
  }
  if (o.help) {
    fputs(k_usage, stdout);
    return 0;
  }

  const std::string folder = own_folder();
  std::string looked;
  const std::string preload = find_preload(folder, looked);
  if (preload.empty())
    return own_failure("cannot find libvornpreload.so (looked at " + looked + ")");
  // LD_PRELOAD splits its list at blanks and colons.
  if (preload.find_first_of(" :") != std::string::npos) {
    return own_failure(
        "the preload library's path holds a blank or a colon, which LD_PRELOAD "
        "cannot carry: " +
        preload);
  }

  const std::string &program = o.command[0];
  const char *path_var = getenv("PATH");
  const program_check check =
      check_program(program, path_var != nullptr ? path_var : "/bin:/usr/bin");
  if (!check.runnable) {
    fprintf(stderr, "vorn-run: %s: %s\n", program.c_str(), check.problem.c_str());
    return check.path.empty() ? k_not_found : k_cannot_run;
  }
  if (!check.untraced.empty()) {
    fprintf(stderr,
            "vorn-run: a crash of %s cannot be traced: %s. It runs all the same, and the "
            "programs it starts are traced.\n",
            check.path.c_str(), check.untraced.c_str());
  }
  if (!check.reports_itself.empty()) {
    fprintf(stderr, "vorn-run: %s %s\n", program.c_str(), check.reports_itself.c_str());
  }
  if (!check.own_reporter.empty()) {
    fprintf(stderr, "vorn-run: %s %s\n", program.c_str(), check.own_reporter.c_str());
    const ending e = run_program(o.command, {});
    if (!e.started) {
      fprintf(stderr, "vorn-run: %s: %s\n", program.c_str(), strerror(e.start_errno));
      return e.start_errno == ENOENT ? k_not_found : k_cannot_run;
    }
    say_untraced_deaths(e, program, {}, "it ran without the layer");
    end_as(e, {});
  }

  std::string log;
  if (o.log.empty()) {
    if (!fresh_log(log, error)) return own_failure(error);
  } else {
    log = absolute(o.log);
  }
  if (!check_log(log, error)) return own_failure(error);

  const std::string reader = folder + "/vorn-crash";
  const bool have_reader = access(reader.c_str(), X_OK) == 0;
  // A given log, or its backups, may hold crashes of earlier runs already.
  const std::vector<listed_crash> before =
      have_reader && !o.log.empty() ? list_crashes(reader, log) : std::vector<listed_crash>{};

  const char *old_preload = getenv("LD_PRELOAD");
  const std::string preload_list = old_preload != nullptr && *old_preload != '\0'
                                       ? std::string(old_preload) + ":" + preload
                                       : preload;
  // An address-sanitized program below the top finds the library ahead of
  // its runtime, which it refuses by default: told not to check, it starts
  // and reports its own faults (its runtime's handlers stand, and the
  // library takes only faults left at the default). A setting of the
  // caller's own comes later in the list, and wins.
  const char *old_asan = getenv("ASAN_OPTIONS");
  const std::string asan_options =
      std::string(k_asan_link_order_off) +
      (old_asan != nullptr && *old_asan != '\0' ? std::string(":") + old_asan : "");
  const ending e = run_program(o.command, {{"VORN_LOG", log},
                                           {"LD_PRELOAD", preload_list},
                                           {"ASAN_OPTIONS", asan_options}});
  if (!e.started) {
    fprintf(stderr, "vorn-run: %s: %s\n", program.c_str(), strerror(e.start_errno));
    return e.start_errno == ENOENT ? k_not_found : k_cannot_run;
  }

  if (o.log.empty()) drop_if_empty(log);
  if (!have_reader) {
    fprintf(stderr, "vorn-run: no vorn-crash beside vorn-run (%s): any crash stays unread in %s\n",
            reader.c_str(), log.c_str());
    end_as(e, {});
  }
  const std::vector<listed_crash> added = added_crashes(before, list_crashes(reader, log));
  if (!added.empty()) show_reports(reader, log, added);
  if (check.reports_itself.empty()) {
    say_untraced_deaths(e, program, added,
                        check.untraced.empty() ? "" : "the layer could not load into it");
  } else {
    say_untraced_deaths(ending{.orphan_deaths = e.orphan_deaths}, program, added, "");
  }
  end_as(e, added);
}
