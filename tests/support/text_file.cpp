/*
 * Reads, writes and sizes whole files, with standard streams and stat.
 */
#include "text_file.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace vorn_test {

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool write_file(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // flush returns the stream, whose state also carries a failure to open or write, so the result
  // covers both.
  return static_cast<bool>(out.flush());
}

long file_size(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

}  // namespace vorn_test
