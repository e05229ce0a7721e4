// The command line of vorn-crash.
#pragma once

#include <string>
#include <vector>

namespace vorn::crash {

extern const char k_usage[];

struct options {
  std::string log;                // empty: $VORN_LOG
  std::vector<std::string> logs;  // --summary: every log given, log the first
  bool summary = false;
  bool list = false;
  bool all = false;
  bool full = false;
  bool json = false;
  bool source = true;
  bool help = false;
  bool has_pid = false;
  long pid = 0;
  std::string exe;
  std::vector<std::string> module_paths;
};

// False, with a one-line reason in error, for a command line that is not understood.
bool parse_options(int argc, char **argv, options &out, std::string &error);

}  // namespace vorn::crash
