// vorn-run's command line: its own options, then the program and its
// arguments, which are the program's own whatever they look like.
#ifndef VORN_RUN_OPTIONS_H
#define VORN_RUN_OPTIONS_H

#include <string>
#include <vector>

namespace vorn::run {

struct options {
  std::string log;  // --log PATH; empty: a fresh file in a fresh folder
  bool help = false;
  std::vector<std::string> command;  // PROGRAM and its arguments
};

extern const char k_usage[];

// False with a message in error when the line cannot be read.
bool parse_options(int argc, char **argv, options &out, std::string &error);

}  // namespace vorn::run

#endif  // VORN_RUN_OPTIONS_H
