#include "demangle.h"

#include <cxxabi.h>
#include <stdlib.h>

#include "demangle_rust.h"

namespace vorn::crash {

namespace {

// Longer names come only from a damaged log; they are shown as they are.
constexpr size_t k_max_mangled = 2048;

}  // namespace

std::string demangle(const std::string &name) {
  if (name.size() < 3 || name.size() > k_max_mangled) return name;
  std::string rust;
  if (demangle_rust(name, rust)) return rust;
  if (name.compare(0, 2, "_Z") != 0) return name;
  int status = 0;
  char *plain = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (plain == nullptr || status != 0) {
    free(plain);
    return name;
  }
  std::string result(plain);
  free(plain);
  return result;
}

}  // namespace vorn::crash
