// Child processes of vorn-run: the program, which gets the signals sent to
// vorn-run passed on while it runs, and the crash reader, run to its end.
#ifndef VORN_RUN_SPAWN_H
#define VORN_RUN_SPAWN_H

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace vorn::run {

// A process that died by a signal.
struct signal_death {
  pid_t pid;
  int signal;
  std::string name;  // its command name; empty when it could not be read
};

struct ending {
  pid_t pid = -1;
  bool started = false;
  int start_errno = 0;  // why it could not be started
  bool signaled = false;
  int code = 0;  // the exit status, or the signal that ended it
  // Processes of the run whose parent ended before them, and which died by a
  // signal while the program ran: vorn-run is their parent by then.
  std::vector<signal_death> orphan_deaths{};
};

// Keeps where vorn-run's arguments lie, which a helper process of its own
// overwrites in its copy to carry its own name (see spawn.cpp).
void keep_own_arguments(int argc, char **argv);

// The signals passed on to the program, as a terminal's Ctrl-C, a
// supervisor's SIGTERM or a shell's timer would reach it if vorn-run were
// not in between: every signal a process can catch, but for SIGCHLD
// (vorn-run's own), the terminal's job control stops (vorn-run stops with
// the program's group as it would alone) and the C library's own two.
sigset_t passed_signals();

// Runs command (argv[0] looked up as execvp does) with these variables set
// over the environment, keeping standard input, output and error, and
// waits for it. A signal of passed_signals() sent to vorn-run goes on to the
// program, except one that the terminal sent to the whole foreground group,
// which the program received already when it shares vorn-run's group.
// While it runs, vorn-run takes in the processes of the run left without a
// parent, as init would, and notes which of them die by a signal.
ending run_program(const std::vector<std::string> &command,
                   const std::vector<std::pair<std::string, std::string>> &set_env);

// Runs a tool with standard input from /dev/null and waits for it. With
// out, its standard output is collected there and its standard error
// dropped (the caller reads its status); without, both go to vorn-run's
// standard error.
ending run_tool(const std::vector<std::string> &command, std::string *out);

}  // namespace vorn::run

#endif  // VORN_RUN_SPAWN_H
