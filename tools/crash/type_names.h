// C++ names as a person reads them on a terminal: the standard library's
// long spellings shortened, and source text with its tabs laid out.
#ifndef VORN_CRASH_TYPE_NAMES_H
#define VORN_CRASH_TYPE_NAMES_H

#include <stddef.h>

#include <string>
#include <string_view>

namespace vorn::crash {

// The common spellings of the standard library shortened: "std::string" for
// basic_string<char, char_traits<char>, allocator<char>>, the default
// allocators, comparators, hashes, deleters and character traits dropped,
// the library's inline namespaces (__cxx11) left out. For reading only: the
// result need not be a name the compiler would take.
std::string short_type_names(std::string_view name);

// Tabs replaced by spaces up to the next stop, every width columns, as an editor shows them.
std::string expand_tabs(std::string_view text, size_t width = 8);

}  // namespace vorn::crash

#endif  // VORN_CRASH_TYPE_NAMES_H
