// C++ names as a person reads them.
#pragma once

#include <string>

namespace vorn::crash {

// The demangled form of a mangled name; any other name as it is.
std::string demangle(const std::string &name);

}  // namespace vorn::crash
