// Rust's symbol names, v0 ("_R...") and legacy ("_ZN...17h<hash>E"), as a
// Rust programmer writes them: crate disambiguators and the legacy hash left out.
#ifndef VORN_CRASH_DEMANGLE_RUST_H
#define VORN_CRASH_DEMANGLE_RUST_H

#include <string>
#include <string_view>

namespace vorn::crash {

// False, out untouched, for a name that is no Rust symbol of either form.
bool demangle_rust(std::string_view name, std::string &out);

}  // namespace vorn::crash

#endif  // VORN_CRASH_DEMANGLE_RUST_H
