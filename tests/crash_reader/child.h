// Runs one program as a child process with a deadline, and hands back its
// output and how it ended. One process per crash case.
#ifndef VORN_TEST_CRASH_READER_CHILD_H
#define VORN_TEST_CRASH_READER_CHILD_H

#include <string>
#include <vector>

#include "child_process.h"
#include "text_file.h"

namespace crash_reader_test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool k_sanitized = true;
constexpr int k_deadline_ms = 60000;
#else
constexpr bool k_sanitized = false;
constexpr int k_deadline_ms = 20000;
#endif

struct child_options {
  std::string program;            // the file executed
  std::vector<std::string> args;  // argv[0] first
  std::vector<std::string> env;   // "NAME=value" set over the test's own; "NAME" alone unsets
  std::string cwd;                // empty: the test's own
  long address_space_mb = 0;      // a memory ceiling; 0: none
  std::string input_file;         // standard input; empty: /dev/null
};

struct child_result : vorn_test::child_ending {
  std::string describe() const;
};

child_result run_child(const child_options &options);

// A fresh folder, removed with all it holds.
class temp_dir : public vorn_test::temp_dir {
 public:
  temp_dir() : vorn_test::temp_dir("vorn-crash-reader") {}
};

using vorn_test::read_file;
// The shared writer, failing the test by an exception where it cannot write.
void write_file(const std::string &path, const std::string &text);
std::vector<std::string> split_lines(const std::string &text);

}  // namespace crash_reader_test

#endif  // VORN_TEST_CRASH_READER_CHILD_H
