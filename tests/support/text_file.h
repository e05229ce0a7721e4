// Whole files read and written in one call, for tests that set up a file
// or look at what a run left behind.
#ifndef VORN_TEST_SUPPORT_TEXT_FILE_H
#define VORN_TEST_SUPPORT_TEXT_FILE_H

#include <string>

namespace vorn_test {

// The file's bytes; empty when it cannot be opened, which the caller's
// expectation on the content then reports.
std::string read_file(const std::string &path);

// Replaces the file with `bytes`, created with the process's umask.
// Returns false when it cannot be written.
bool write_file(const std::string &path, const std::string &bytes);

// The file's size in bytes; -1 when it is not there.
long file_size(const std::string &path);

}  // namespace vorn_test

#endif
