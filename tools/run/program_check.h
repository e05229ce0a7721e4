// Whether the dynamic loader will load the preload library into a program:
// it will not into a static program (no loader runs), nor into one that
// runs with raised privileges (set-user-ID, set-group-ID or file
// capabilities: the loader then ignores LD_PRELOAD), nor into one built for
// another machine or word size. Checked from the file alone, before it runs.
#ifndef VORN_RUN_PROGRAM_CHECK_H
#define VORN_RUN_PROGRAM_CHECK_H

#include <string>

namespace vorn::run {

struct program_check {
  std::string path;       // the file that will run; empty: not found
  bool runnable = false;  // found, a regular file, executable by us
  std::string problem;    // why it cannot be run, when it cannot
  std::string untraced;   // why the layer cannot load into it; empty: it can
  // Why it runs without the layer: its runtime reports its own crashes and
  // would lose its report, or refuse to start, with the layer in front of it
  // (the address sanitizer, Go). Empty: it runs with the layer.
  std::string own_reporter;
  // Why the program's own crash is not vorn-run's to report although the
  // layer is in it: a tool that runs another program under its own eyes
  // (valgrind), whose program the layer leaves alone. Empty: it is.
  std::string reports_itself;
};

// PROGRAM as execvp finds it: a name with a slash as it is, any other
// through PATH (a missing PATH means "/bin:/usr/bin", as the C library has it).
program_check check_program(const std::string &program, const std::string &path_var);

}  // namespace vorn::run

#endif  // VORN_RUN_PROGRAM_CHECK_H
