// The crash path of a service run under a system-call filter: the set a
// service manager recommends for services (its list read from the machine's
// own systemd-analyze), with the process killed for any call outside it,
// and stricter filters that refuse, trap or kill the calls the run can do
// without. Each case is one real host process with a deadline, the filter
// loaded in the child right before it executes the host.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#if VORN_HAVE_SECCOMP
#include <seccomp.h>
#endif

#include "case_name.h"
#include "crash_checks.h"
#include "host_run.h"

using namespace vorn_fatal_test;

namespace {

using vorn_test::PrintTo;

#if VORN_HAVE_SECCOMP

// The output of a command, or nullopt when it could not run or failed.
std::optional<std::string> output_of(const std::string &command) {
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  if (pclose(p) != 0) return std::nullopt;
  return text;
}

// The system calls of a group as systemd-analyze lists the groups: a group
// starts at an unindented "@name", its members are indented, a member may
// be a group; comments start with '#'.
std::set<std::string> expand_group(const std::string &listing, const std::string &group) {
  std::map<std::string, std::vector<std::string>> groups;
  std::string current;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    const size_t from = line.find_first_not_of(" \t");
    if (from == std::string::npos || line[from] == '#') continue;
    const std::string word = line.substr(from, line.find_first_of(" \t", from) - from);
    if (from == 0) {
      current = word[0] == '@' ? word : std::string();
    } else if (!current.empty()) {
      groups[current].push_back(word);
    }
  }
  std::set<std::string> calls, seen{group};
  std::vector<std::string> todo{group};
  while (!todo.empty()) {
    const std::string g = todo.back();
    todo.pop_back();
    for (const std::string &member : groups[g]) {
      if (member[0] != '@') {
        calls.insert(member);
      } else if (seen.insert(member).second) {
        todo.push_back(member);
      }
    }
  }
  return calls;
}

// The service set, or empty with the reason in *why.
std::set<std::string> system_service_calls(std::string *why) {
  const std::optional<std::string> listing = output_of("systemd-analyze syscall-filter 2>/dev/null");
  if (!listing) {
    *why = "systemd-analyze is not installed (Debian's systemd package has it)";
    return {};
  }
  std::set<std::string> calls = expand_group(*listing, "@system-service");
  if (calls.size() < 100) *why = "systemd-analyze lists no usable @system-service set";
  return calls;
}

// A filter: the service set, less the calls left out, with some calls
// given an action of their own; every other call meets the default action.
struct filter_case {
  std::string name;
  bool kill_by_default;  // otherwise: refused with EPERM
  std::vector<std::string> left_out{};
  std::vector<std::string> trapped{};  // SIGSYS instead of the call
  bool mapping_known = true;           // the fault line can tell a mapping
  bool watched_slowly = false;         // also the case of a callback that never returns
};

// What the host does under the filter, and how the run must end.
struct host_case {
  std::string name;
  std::vector<std::string> args;
  int sig;
  bool starts_thread;       // needs clone before the fault
  std::string fault_line;   // the fault line's pattern; empty: none checked
  std::string callback{};   // a line of the host's output the run must show
  std::string needs_trapped{};  // runs only under a filter that traps this call
  bool slow = false;            // waits out a callback's window
};

constexpr const char *k_hex = "0x[0-9a-f]+";

std::vector<host_case> host_cases(bool mapping_known) {
  const std::string absent = mapping_known ? "not mapped" : "mapping unknown";
  const std::string guard = mapping_known ? "protected" : "mapping unknown";
  return {
      {"null_write",
       {"cb:1", "crash:SEGV:main:idle"},
       SIGSEGV,
       false,
       "SIGSEGV writing address 0x0 \\(" + absent + "\\) at instruction " + k_hex,
       "callback 1 logsize"},
      {"guard_page",
       {"cb:1", "workerdeep:1"},
       SIGSEGV,
       true,
       std::string("SIGSEGV writing address ") + k_hex + " \\(" + guard + "\\) at instruction " +
           k_hex,
       "callback 1 logsize"},
      {"requested_stop", {"cb:1", "crash:TERM:main:idle"}, SIGTERM, false, "", "callback 1 logsize"},
      {"fault_in_a_callback", {"cbfault:SEGV", "crash:TERM:main:idle"}, SIGSEGV, false, "",
       "callback 1"},
      {"abort", {"cb:1", "crash:ABRT:main:idle"}, SIGABRT, false, "", "callback 1 logsize"},
      // A callback's trapped call: refused, or answered by the host's own handler.
      {"callback_call_trapped", {"cbgetppid", "cb:1", "crash:SEGV:main:idle"}, SIGSEGV, false, "",
       "callback 1 getppid refused errno 38\ncallback 2 logsize", "getppid"},
      {"host_answers_trapped_calls", {"sysanswer", "cbgetppid", "crash:SEGV:main:idle"}, SIGSEGV,
       false, "", "callback 1 getppid answered", "getppid"},
      // The watchdog's timer, there instead of a thread of its own, ends
      // the callback's window.
      {"hung_callback", {"cbhang", "crash:SEGV:main:idle"}, SIGSEGV, false, "", "callback 1 hang",
       "", true},
  };
}

// The filter as a program of the kernel's, built here with libseccomp and
// loaded in the child with two plain system calls.
struct filter_program {
  std::vector<sock_filter> code;
  std::string error;
};

filter_program build_filter(const filter_case &c, const std::set<std::string> &allowed) {
  filter_program out;
  const uint32_t fallback = c.kill_by_default ? SCMP_ACT_KILL_PROCESS : SCMP_ACT_ERRNO(EPERM);
  std::unique_ptr<void, void (*)(scmp_filter_ctx)> ctx(seccomp_init(fallback), seccomp_release);
  if (!ctx) {
    out.error = "seccomp_init failed";
    return out;
  }
  const std::set<std::string> left_out(c.left_out.begin(), c.left_out.end());
  const std::set<std::string> trapped(c.trapped.begin(), c.trapped.end());
  for (const std::string &name : allowed) {
    if (left_out.count(name) != 0 || trapped.count(name) != 0) continue;
    const int nr = seccomp_syscall_resolve_name(name.c_str());
    if (nr == __NR_SCMP_ERROR || nr < 0) continue;  // not a call of this machine
    if (seccomp_rule_add(ctx.get(), SCMP_ACT_ALLOW, nr, 0) != 0) {
      out.error = "seccomp_rule_add " + name;
      return out;
    }
  }
  for (const std::string &name : trapped) {
    const int nr = seccomp_syscall_resolve_name(name.c_str());
    if (nr < 0 || seccomp_rule_add(ctx.get(), SCMP_ACT_TRAP, nr, 0) != 0) {
      out.error = "seccomp_rule_add (trap) " + name;
      return out;
    }
  }
  FILE *f = tmpfile();
  if (f == nullptr || seccomp_export_bpf(ctx.get(), fileno(f)) != 0) {
    out.error = "seccomp_export_bpf failed";
    if (f != nullptr) fclose(f);
    return out;
  }
  rewind(f);
  sock_filter one;
  while (fread(&one, sizeof one, 1, f) == 1) out.code.push_back(one);
  fclose(f);
  if (out.code.empty()) out.error = "empty filter";
  return out;
}

class Sandboxed : public ::testing::TestWithParam<filter_case> {};

// Under each filter every run completes: the callbacks ran, the trace is
// whole, the process ends by the signal of its last trace (a requested stop
// with status 0), never by SIGSYS, and the fault line says only what the
// calls it may make can tell.
TEST_P(Sandboxed, EveryRunCompletesAndEndsByItsSignal) {
  const filter_case &c = GetParam();
  if (k_asan || k_tsan) GTEST_SKIP() << "a sanitizer's runtime takes the faults and calls of its own";
  std::string why;
  const std::set<std::string> allowed = system_service_calls(&why);
  if (!why.empty()) GTEST_SKIP() << why;
  filter_program program = build_filter(c, allowed);
  ASSERT_TRUE(program.error.empty()) << program.error;
  const bool clone_usable = std::find(c.left_out.begin(), c.left_out.end(), "clone") ==
                                c.left_out.end() &&
                            std::find(c.trapped.begin(), c.trapped.end(), "clone") == c.trapped.end();
  for (const host_case &h : host_cases(c.mapping_known)) {
    if (h.starts_thread && !clone_usable) continue;
    if (h.slow && !c.watched_slowly) continue;
    if (!h.needs_trapped.empty() &&
        std::find(c.trapped.begin(), c.trapped.end(), h.needs_trapped) == c.trapped.end()) {
      continue;
    }
    SCOPED_TRACE(h.name);
    temp_dir dir;
    const std::string log_path = dir / "host.log";
    host_options options{h.args, log_path};
    if (h.slow) options.deadline_ms = k_long_deadline_ms;
    // Only async-signal-safe calls after the fork: the program is ready.
    options.before_exec = [&program]() {
      sock_fprog prog = {static_cast<unsigned short>(program.code.size()), program.code.data()};
      return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
             syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
    };
    const host_result r = run_host(options);
    ASSERT_NE(r.term_signal, SIGSYS) << "a call outside the filter: " << r.describe();
    const std::vector<log_line> log = read_log(log_path);
    const trace_view t = find_trace(log, h.sig);
    expect_clean_end(r, log, h.sig, t);
    EXPECT_NE(r.out.find(h.callback), std::string::npos) << r.describe();
    if (h.fault_line.empty()) continue;
    ASSERT_GE(t.first, 1u);
    EXPECT_TRUE(std::regex_match(log[t.first - 1].message, std::regex("fault: " + h.fault_line)))
        << log[t.first - 1].text;
  }
}

// Threads need clone; without it only the cases with one thread run.
INSTANTIATE_TEST_SUITE_P(
    Filters, Sandboxed,
    ::testing::Values(
        filter_case{"system_service_killing", true, {}, {}, true, true},
        filter_case{"system_service_refusing", false},
        filter_case{"clone_trapped", true, {}, {"clone", "clone3"}},
        filter_case{"clone_killing", true, {"clone", "clone3"}},
        filter_case{"mapping_refused", false, {"msync", "mincore"}, {}, false},
        filter_case{"run_calls_trapped",
                    true,
                    {},
                    {"clone", "clone3", "timer_create", "process_vm_readv", "msync", "mincore",
                     "getppid"},
                    false},
        // No thread and no timer of the run's own: a process-wide alarm
        // bounds the hung callback's window, by either call left.
        filter_case{"only_setitimer_left", false, {"timer_create", "alarm"}, {}, true, true},
        filter_case{"only_alarm_left", false, {"timer_create", "setitimer"}, {}, true, true}),
    [](const ::testing::TestParamInfo<filter_case> &info) { return info.param.name; });

#else

TEST(Sandboxed, EveryRunCompletesAndEndsByItsSignal) {
  GTEST_SKIP() << "built without libseccomp (Debian's libseccomp-dev) to build the filters";
}

#endif

}  // namespace
