// C++ and Rust names as a person reads them.
#ifndef VORN_CRASH_DEMANGLE_H
#define VORN_CRASH_DEMANGLE_H

#include <string>

namespace vorn::crash {

// The demangled form of a mangled name; any other name as it is.
std::string demangle(const std::string &name);

}  // namespace vorn::crash

#endif  // VORN_CRASH_DEMANGLE_H
