/*
 * Runs crash-case programs as child processes and offers small file and text helpers for the
 * tests. run_child copies each field of child_options into a vorn_test::child_command, runs it
 * under the k_deadline_ms deadline and wraps what finish() returns as a child_result, whose
 * describe() reports with that same deadline.
 */
#include "child.h"

#include <chrono>
#include <sstream>
#include <stdexcept>

#include "child_ending_text.h"

namespace crash_reader_test {

std::string child_result::describe() const {
  return vorn_test::describe(*this, std::chrono::milliseconds(k_deadline_ms));
}

child_result run_child(const child_options &o) {
  vorn_test::child_command command;
  command.argv = o.args;
  command.program = o.program;
  command.env = vorn_test::environment_with(o.env);
  command.cwd = o.cwd;
  command.input_file = o.input_file;
  command.address_space_mb = o.address_space_mb;
  vorn_test::child_process child(command, std::chrono::milliseconds(k_deadline_ms));
  return child_result{child.finish()};
}

void write_file(const std::string &path, const std::string &text) {
  // A failed write becomes an exception, so the test using it stops rather than going on with a
  // missing file.
  if (!vorn_test::write_file(path, text)) throw std::runtime_error("cannot write " + path);
}

std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // std::getline drops each newline, so "a\nb\n" and "a\nb" both give two lines, "a\n\nb" gives
  // three with an empty middle one, and empty text gives none.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace crash_reader_test
