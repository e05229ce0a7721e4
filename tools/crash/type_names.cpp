/*
 * Shortens C++ type names for reading and lays out tabs in source text. short_type_names first
 * rewrites the library's inline namespaces to plain "std::", then hands the text to a shortener,
 * which copies it character by character. The shortener's run and template_use call each other,
 * sharing one read position i_ over s_. Each template argument list is read argument by argument,
 * and each argument is shortened recursively before the defaults of a std template are dropped.
 * expand_tabs is independent of the rest.
 */
#include "type_names.h"

#include <vector>

namespace vorn::crash {

namespace {

// Arguments a standard template has by default: dropped where they close the list.
constexpr std::string_view k_defaults[] = {
    "std::allocator<", "std::less<",           "std::char_traits<",
    "std::hash<",      "std::default_delete<", "std::equal_to<",
};

// Templates over a character type that have a name of their own for char.
constexpr std::string_view k_char_names[] = {
    "string",        "string_view",   "ostream",      "istream",  "iostream",
    "ostringstream", "istringstream", "stringstream", "ofstream", "ifstream",
    "fstream",       "streambuf",     "stringbuf",    "filebuf",
};

// Replaced by "std::" before shortening, so "std::__cxx11::basic_string<char>" is then recognised
// as "std::basic_string<char>".
constexpr std::string_view k_inline_namespaces[] = {"std::__cxx11::", "std::__1::"};

bool is_ident(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool starts_with(std::string_view s, std::string_view head) {
  return s.substr(0, head.size()) == head;
}

class shortener {
 public:
  explicit shortener(std::string_view s) : s_(s) {}

  // Copies until an unmatched stop character (',' or '>' at depth 0 when inside a list).
  std::string run(bool in_list) {
    std::string out;
    // Moved past every character that is neither an identifier character nor ':', so for "const
    // std::vector<" the name handed to template_use is "std::vector" and "const " stays in out.
    size_t name_start = 0;  // where the qualified name just copied begins in out
    int parens = 0;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (in_list && parens == 0 && (c == ',' || c == '>')) break;
      // Matched only as a whole word, so the '<' of "operator<" or "operator<<" is copied as the
      // operator and is not taken for a template list.
      if (starts_with(s_.substr(i_), "operator") && (i_ == 0 || !is_ident(s_[i_ - 1])) &&
          (i_ + 8 == s_.size() || !is_ident(s_[i_ + 8]))) {
        copy_operator(out);
        name_start = out.size();
        continue;
      }
      if (c == '<' && !out.empty() && (is_ident(out.back()) || out.back() == ' ')) {
        const std::string name = out.substr(name_start);
        out.resize(name_start);
        out += template_use(name);
        continue;
      }
      if (c == '(') ++parens;
      if (c == ')') --parens;
      if (!is_ident(c) && c != ':') name_start = out.size() + 1;
      out += c;
      ++i_;
    }
    return out;
  }

 private:
  // "operator" and the symbol after it; a template list may follow after a space.
  void copy_operator(std::string &out) {
    out += "operator";
    i_ += 8;
    if (starts_with(s_.substr(i_), "()") || starts_with(s_.substr(i_), "[]")) {
      out += s_.substr(i_, 2);
      i_ += 2;
      return;
    }
    while (i_ < s_.size() &&
           std::string_view("<>=!+-*/%^&|~,").find(s_[i_]) != std::string_view::npos) {
      out += s_[i_++];
    }
  }

  // name<args...> from s_[i_] == '<', shortened.
  std::string template_use(std::string name) {
    ++i_;  // '<'
    std::vector<std::string> args;
    while (i_ < s_.size()) {
      // run(true) stops at a ',' or '>' outside parentheses, and a nested list inside the argument
      // has already been consumed by its own template_use.
      std::string arg = run(true);
      while (!arg.empty() && arg.front() == ' ') arg.erase(0, 1);
      while (!arg.empty() && arg.back() == ' ') arg.pop_back();
      args.push_back(std::move(arg));
      if (i_ >= s_.size()) break;
      // Consumes the separator; only '>' closes the list, and a ',' goes on to the next argument.
      if (s_[i_++] == '>') break;
    }
    const bool operator_name = name.find("operator") != std::string::npos;
    const bool standard = starts_with(name, "std::") && !operator_name;
    // Trailing arguments are dropped while they begin with a default's prefix, but the first
    // argument is always kept: "std::vector<int, std::allocator<int>>" becomes "std::vector<int>".
    while (standard && args.size() > 1) {
      bool is_default = false;
      for (const std::string_view d : k_defaults)
        is_default = is_default || starts_with(args.back(), d);
      if (!is_default) break;
      args.pop_back();
    }
    if (standard && args.size() == 1 && args[0] == "char" && starts_with(name, "std::basic_")) {
      // 11 is the length of "std::basic_", so "std::basic_string<char>" (its traits and allocator
      // already dropped) becomes "std::string".
      const std::string_view plain = std::string_view(name).substr(11);
      for (const std::string_view n : k_char_names) {
        if (plain == n) return "std::" + std::string(n);
      }
    }
    std::string out = name + "<";
    for (size_t k = 0; k < args.size(); ++k) out += (k > 0 ? ", " : "") + args[k];
    return out + ">";
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::string short_type_names(std::string_view name) {
  std::string plain(name);
  for (const std::string_view ns : k_inline_namespaces) {
    for (size_t at = plain.find(ns); at != std::string::npos; at = plain.find(ns, at)) {
      plain.replace(at, ns.size(), "std::");
    }
  }
  shortener s(plain);
  std::string out = s.run(false);
  return out;
}

std::string expand_tabs(std::string_view text, size_t width) {
  std::string out;
  for (const char c : text) {
    if (c == '\t') {
      // The column is out's length so far: with width 8 and 3 characters already in out, 5 spaces
      // are added, and at 8 characters a full 8.
      out.append(width - out.size() % width, ' ');
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace vorn::crash
