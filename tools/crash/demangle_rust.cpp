// Rust's two manglings, written from their published grammars: the v0 scheme
// ("_R" and a path in a prefix grammar with back-references) and the legacy
// one (a C++-style nested name whose last part is the hash "h" and 16 hex
// digits, with "$..$" escapes for the characters a C++ name cannot hold).
// Names are shown as a Rust programmer writes them, without the crates'
// disambiguators and the legacy hash.
#include "demangle_rust.h"

#include <stdint.h>

#include <string_view>
#include <vector>

namespace vorn::crash {

namespace {

// Deeper nesting or longer output comes only from a damaged or hostile name.
constexpr int k_max_depth = 64;
// Once the shown name would pass this many bytes, put clears ok_ and the whole demangling fails.
constexpr size_t k_max_output = 4096;

// Character classes by plain ASCII range, not by locale.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

// The basic types, by their letter.
const char *basic_type(char c) {
  switch (c) {
    case 'a': return "i8";
    case 'b': return "bool";
    case 'c': return "char";
    case 'd': return "f64";
    case 'e': return "str";
    case 'f': return "f32";
    case 'h': return "u8";
    case 'i': return "isize";
    case 'j': return "usize";
    case 'l': return "i32";
    case 'm': return "u32";
    case 'n': return "i128";
    case 'o': return "u128";
    case 'p': return "_";
    case 's': return "i16";
    case 't': return "u16";
    case 'u': return "()";
    case 'v': return "...";
    case 'x': return "i64";
    case 'y': return "u64";
    case 'z': return "!";
    default: return nullptr;
  }
}

// Reads a v0 name left to right in one pass and writes its shown form into out_ as it goes. An
// error clears ok_; path, type and constant then return at once and loops stop. symbol reports
// failure without handing out a partly written name.
class v0_printer {
 public:
  // The input after "_R".
  explicit v0_printer(std::string_view in) : in_(in) {}

  bool symbol(std::string &out) {
    while (pos_ < in_.size() && is_digit(in_[pos_])) ++pos_;  // the encoding version
    // The symbol's own path is in value position, so its generic arguments print as "::<...>".
    path(true);
    // An instantiating crate may follow, read and left out (it starts with
    // no disambiguator, so impl_path reads it); a vendor suffix ("." or "$")
    // ends the name.
    if (ok_ && pos_ < in_.size() && in_[pos_] != '.' && in_[pos_] != '$') impl_path();
    // The name must be read up to its end or a vendor suffix; anything else left over is a
    // failure.
    if (!ok_ || (pos_ < in_.size() && in_[pos_] != '.' && in_[pos_] != '$')) return false;
    out = std::move(out_);
    return true;
  }

 private:
  bool fail() {
    ok_ = false;
    return false;
  }
  bool eat(char c) {
    if (pos_ < in_.size() && in_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  char peek() const { return pos_ < in_.size() ? in_[pos_] : '\0'; }
  void put(std::string_view s) {
    if (out_.size() + s.size() > k_max_output) {
      fail();
      return;
    }
    out_ += s;
  }

  // {0-9a-zA-Z} "_": "_" alone is 0, otherwise the digits' value plus 1.
  uint64_t base62() {
    if (eat('_')) return 0;
    uint64_t v = 0;
    while (ok_) {
      const char c = peek();
      uint64_t d = 0;
      if (is_digit(c)) {
        d = static_cast<uint64_t>(c - '0');
      } else if (is_lower(c)) {
        d = static_cast<uint64_t>(c - 'a' + 10);
      } else if (is_upper(c)) {
        d = static_cast<uint64_t>(c - 'A' + 36);
      } else if (c == '_') {
        ++pos_;
        // A terminated value is one more than its digits: "0_" is 1, "a_" is 11, "Z_" is 62.
        return v + 1;
      } else {
        fail();
        break;
      }
      // v * 62 + d must stay within 64 bits, so v may be at most (max - d) / 62 before the
      // multiply.
      if (v > (UINT64_MAX - d) / 62) {
        fail();
        break;
      }
      v = v * 62 + d;
      ++pos_;
    }
    return 0;
  }

  uint64_t decimal() {
    if (!is_digit(peek())) {
      fail();
      return 0;
    }
    // A leading zero is the whole number 0; any digits after it are not read as part of it.
    if (peek() == '0') {
      ++pos_;
      return 0;
    }
    uint64_t v = 0;
    while (is_digit(peek())) {
      if (v > (UINT64_MAX - 9) / 10) {
        fail();
        return 0;
      }
      v = v * 10 + static_cast<uint64_t>(in_[pos_++] - '0');
    }
    return v;
  }

  // With no "s" the disambiguator is 0; "s" and a base-62 value v give v + 1, so "s_" is 1.
  uint64_t disambiguator() { return eat('s') ? base62() + 1 : 0; }

  // ["u"] <decimal> ["_"] <bytes>; a "u" identifier is Punycode, shown as such.
  std::string_view identifier_text(bool &punycode) {
    punycode = eat('u');
    const uint64_t n = decimal();
    // An optional "_" between the length and the bytes is skipped, so text beginning with a digit
    // or "_" still reads right.
    eat('_');
    // A length larger than what remains fails rather than being cut short.
    if (!ok_ || n > in_.size() - pos_) {
      fail();
      return {};
    }
    const std::string_view text = in_.substr(pos_, n);
    pos_ += n;
    return text;
  }

  void identifier() {
    disambiguator();
    bool punycode = false;
    const std::string_view text = identifier_text(punycode);
    if (punycode) {
      put("punycode{");
      put(text);
      put("}");
    } else {
      put(text);
    }
  }

  // Runs f at the back-reference's target and comes back.
  template <class F>
  void backref(F f) {
    // Callers have already consumed the "B", so here - 1 is the "B" itself. Only a target before
    // it is allowed. depth_guard bounds any jumps that repeat through it.
    const size_t here = pos_;
    const uint64_t target = base62();
    if (!ok_ || target >= here - 1) {
      fail();
      return;
    }
    const size_t back = pos_;
    pos_ = static_cast<size_t>(target);
    f();
    // Reading resumes after the back-reference itself, not after whatever the target spanned.
    pos_ = back;
  }

  // Counts nesting of path, type and constant, back-references included. Past k_max_depth the
  // parse fails, and the destructor undoes the count on every return.
  struct depth_guard {
    v0_printer &p;
    explicit depth_guard(v0_printer &printer) : p(printer) {
      if (++p.depth_ > k_max_depth) p.fail();
    }
    ~depth_guard() { --p.depth_; }
  };

  // in_value chooses "::<" over "<" for generic arguments. It passes down through nested, generic
  // and back-referenced paths, and is false for paths inside types and trait names.
  void path(bool in_value) {
    depth_guard guard(*this);
    if (!ok_) return;
    const char tag = peek();
    ++pos_;
    switch (tag) {
      // Crate root: its disambiguator is read and dropped, and only the crate name is shown.
      case 'C':
        disambiguator();
        {
          bool punycode = false;
          put(identifier_text(punycode));
        }
        return;
      // Inherent impl: the impl's own path is skipped and only the type is shown, as "<Foo>".
      case 'M':
        impl_path();
        put("<");
        type();
        put(">");
        return;
      // Trait impl, shown as "<Type as Trait>". "X" carries an impl path that is skipped; "Y" has
      // none.
      case 'X':
      case 'Y':
        if (tag == 'X') impl_path();
        put("<");
        type();
        put(" as ");
        path(false);
        put(">");
        return;
      // Traced: "NvC3foo3bar" gives "foo::bar", and "NCNvC3foo4main0" gives
      // "foo::main::{closure#0}", the inner path printed first.
      case 'N': {
        const char ns = peek();
        ++pos_;
        if (!is_lower(ns) && !is_upper(ns)) {
          fail();
          return;
        }
        path(in_value);
        put("::");
        const uint64_t dis = disambiguator();
        bool punycode = false;
        const std::string_view name = identifier_text(punycode);
        // An upper-case namespace letter is special: "C" shows as closure, "S" as shim, any other
        // as the letter itself. The number is the disambiguator, and a name is added only when one
        // is given.
        if (is_upper(ns)) {
          // A special namespace: closures and shims are numbered, not named.
          put("{");
          put(ns == 'C' ? "closure" : ns == 'S' ? "shim" : std::string_view(&ns, 1));
          if (!name.empty()) {
            put(":");
            put(name);
          }
          put("#" + std::to_string(dis) + "}");
        } else {
          put(name);
        }
        return;
      }
      // Arguments run until "E", comma-separated: "Vec::<u8>" in a value path, "Vec<u8>" inside a
      // type.
      case 'I':
        path(in_value);
        put(in_value ? "::<" : "<");
        for (bool first = true; ok_ && !eat('E'); first = false) {
          if (!first) put(", ");
          generic_arg();
        }
        put(">");
        return;
      case 'B':
        backref([&] { path(in_value); });
        return;
      default:
        fail();
    }
  }

  // [<disambiguator>] <path>: where an impl stands, read and left out, as
  // the type it is for names it.
  void impl_path() {
    disambiguator();
    // The impl path is printed into a swapped-in empty buffer, and that output is then discarded;
    // out_ comes back unchanged.
    std::string shown;
    std::swap(shown, out_);
    path(false);
    std::swap(shown, out_);
  }

  void lifetime() {
    // Every lifetime shows as "'_"; its index is read only to move past it.
    base62();
    put("'_");
  }

  void generic_arg() {
    if (eat('L')) {
      lifetime();
    } else if (eat('K')) {
      constant();
    } else {
      type();
    }
  }

  void type() {
    depth_guard guard(*this);
    if (!ok_) return;
    const char tag = peek();
    // Single-letter basic types are tried first; any other letter goes to the switch.
    if (const char *basic = basic_type(tag)) {
      ++pos_;
      put(basic);
      return;
    }
    ++pos_;
    switch (tag) {
      case 'R':
      case 'Q':
        put(tag == 'R' ? "&" : "&mut ");
        // A lifetime index of 0 shows nothing; any other index shows "'_ ".
        if (eat('L')) {
          const uint64_t l = base62();
          if (l != 0) put("'_ ");
        }
        type();
        return;
      case 'P':
        put("*const ");
        type();
        return;
      case 'O':
        put("*mut ");
        type();
        return;
      case 'A':
        put("[");
        type();
        put("; ");
        constant();
        put("]");
        return;
      case 'S':
        put("[");
        type();
        put("]");
        return;
      case 'T': {
        put("(");
        size_t n = 0;
        for (; ok_ && !eat('E'); ++n) {
          if (n > 0) put(", ");
          type();
        }
        // A one-element tuple keeps its trailing comma, as in "(i32,)", so it differs from a
        // parenthesized type; an empty tuple gives "()".
        if (n == 1) put(",");
        put(")");
        return;
      }
      case 'F':
        fn_sig();
        return;
      case 'D':
        dyn_bounds();
        // The dyn type's lifetime bound is read and not shown.
        if (eat('L')) base62();
        return;
      case 'B':
        backref([&] { type(); });
        return;
      default:
        // Any other tag starts a named type: step back so path reads the tag itself.
        --pos_;
        path(false);
    }
  }

  void fn_sig() {
    // A binder of lifetimes is read and not shown.
    if (eat('G')) base62();
    if (eat('U')) put("unsafe ");
    if (eat('K')) {
      put("extern \"");
      if (eat('C')) {
        put("C");
      } else {
        bool punycode = false;
        std::string abi(identifier_text(punycode));
        for (char &c : abi) {
          // An ABI name is shown with "-" in place of each "_".
          if (c == '_') c = '-';
        }
        put(abi);
      }
      put("\" ");
    }
    put("fn(");
    for (bool first = true; ok_ && !eat('E'); first = false) {
      if (!first) put(", ");
      type();
    }
    put(")");
    // A return type of "u" is (), which is left out; any other return type follows " -> ".
    if (peek() == 'u') {
      ++pos_;  // returns ()
      return;
    }
    put(" -> ");
    type();
  }

  void dyn_bounds() {
    if (eat('G')) base62();
    put("dyn ");
    for (bool first = true; ok_ && !eat('E'); first = false) {
      if (!first) put(" + ");
      path(false);
      bool any = false;
      // Each trait may be followed by "p", a name and a type, shown as associated-type bindings
      // such as "<Item = u8>".
      while (ok_ && eat('p')) {
        put(any ? ", " : "<");
        any = true;
        bool punycode = false;
        put(identifier_text(punycode));
        put(" = ");
        type();
      }
      if (any) put(">");
    }
  }

  void constant() {
    depth_guard guard(*this);
    if (!ok_) return;
    if (eat('p')) {
      put("_");
      return;
    }
    if (eat('B')) {
      backref([&] { constant(); });
      return;
    }
    // The type letter decides the form: "b" prints as a bool, "c" as a char, and any other as a
    // decimal with an optional minus sign.
    const char ty = peek();
    ++pos_;
    const bool negative = eat('n');
    uint64_t v = 0;
    size_t digits = 0;
    while (ok_ && !eat('_')) {
      const char c = peek();
      const int d = is_digit(c) ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      // At most 16 hex digits keeps the value within 64 bits. For example, "j1f_" reads 0x1f and
      // shows "31".
      if (d < 0 || ++digits > 16) {
        fail();
        return;
      }
      v = v << 4 | static_cast<uint64_t>(d);
      ++pos_;
    }
    if (ty == 'b') {
      put(v == 0 ? "false" : "true");
    } else if (ty == 'c') {
      put(v < 0x80 && v >= 0x20 ? "'" + std::string(1, static_cast<char>(v)) + "'"
                                : "'\\u{" + std::to_string(v) + "}'");
    } else {
      put((negative ? "-" : "") + std::to_string(v));
    }
  }

  std::string_view in_;
  size_t pos_ = 0;
  std::string out_;
  bool ok_ = true;
  int depth_ = 0;
};

// "$LT$" and the like: the characters a legacy name escapes, by their code.
struct escape {
  std::string_view code;
  char shown;
};
// Each escape code and the character it stands for.
constexpr escape k_escapes[] = {{"SP", '@'}, {"BP", '*'}, {"RF", '&'}, {"LT", '<'},
                                {"GT", '>'}, {"LP", '('}, {"RP", ')'}, {"C", ','}};

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// One part of a legacy name, its escapes undone; false when one is unknown.
bool legacy_part(std::string_view part, std::string &out) {
  // A part that begins with an escape carries a leading "_", which is dropped here.
  if (part.substr(0, 2) == "_$") part.remove_prefix(1);
  for (size_t i = 0; i < part.size();) {
    // ".." inside a part is a path separator.
    if (part.substr(i, 2) == "..") {
      out += "::";
      i += 2;
      continue;
    }
    if (part[i] != '$') {
      out += part[i++];
      continue;
    }
    const size_t end = part.find('$', i + 1);
    if (end == std::string_view::npos) return false;
    const std::string_view code = part.substr(i + 1, end - i - 1);
    bool known = false;
    // Every entry is compared; the codes are all different, so at most one matches.
    for (const escape &e : k_escapes) {
      if (code == e.code) {
        out += e.shown;
        known = true;
      }
    }
    // "$uXX$" is a character given by two lower-case hex digits, accepted only for printable
    // ASCII; "$u20$" is a space.
    if (!known && code.size() == 3 && code[0] == 'u' && is_hex(code[1]) && is_hex(code[2])) {
      const auto nibble = [](char c) { return is_digit(c) ? c - '0' : c - 'a' + 10; };
      const int value = nibble(code[1]) * 16 + nibble(code[2]);
      if (value >= 0x20 && value < 0x7f) {
        out += static_cast<char>(value);
        known = true;
      }
    }
    if (!known) return false;
    i = end + 1;
  }
  return true;
}

// "_ZN" {<length><part>} "E", its last part "h" and 16 hex digits.
bool demangle_legacy(std::string_view name, std::string &out) {
  std::string_view s = name.substr(3);
  std::vector<std::string_view> parts;
  while (!s.empty() && s[0] != 'E') {
    size_t n = 0;
    size_t digits = 0;
    while (digits < s.size() && is_digit(s[digits])) {
      n = n * 10 + static_cast<size_t>(s[digits] - '0');
      // A length is capped at six digits, which also keeps n from overflowing.
      if (++digits > 6) return false;
    }
    // A zero length, or one longer than what is left, fails.
    if (digits == 0 || n == 0 || n > s.size() - digits) return false;
    parts.push_back(s.substr(digits, n));
    s.remove_prefix(digits + n);
  }
  // At least one part must precede the hash, and the closing "E" must be there.
  if (s.empty() || parts.size() < 2) return false;
  s.remove_prefix(1);
  if (!s.empty() && s[0] != '.') return false;  // a suffix such as ".llvm.123" may follow
  const std::string_view hash = parts.back();
  // Traced: "_ZN3foo3bar17h0123456789abcdefE" has parts foo, bar and the hash, and shows
  // "foo::bar". A C++ "_ZN" name without such a last part fails here.
  if (hash.size() != 17 || hash[0] != 'h') return false;
  for (const char c : hash.substr(1)) {
    if (!is_hex(c)) return false;
  }
  std::string shown;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i > 0) shown += "::";
    if (!legacy_part(parts[i], shown)) return false;
  }
  out = std::move(shown);
  return true;
}

}  // namespace

// Only "_R" and "_ZN" names are tried; anything else, or any failure, returns false with out
// untouched. demangle then passes "_Z" names to the C++ demangler.
bool demangle_rust(std::string_view name, std::string &out) {
  if (name.substr(0, 2) == "_R") return v0_printer(name.substr(2)).symbol(out);
  if (name.substr(0, 3) == "_ZN") return demangle_legacy(name, out);
  return false;
}

}  // namespace vorn::crash
