/*
 * Parses one JSON text into a json tree by recursive descent. document calls value, which picks
 * object, array, string, a literal or number from the first byte, and each of these moves the
 * shared position at_ past what it read. take and value skip whitespace before each token. Any
 * error throws std::runtime_error giving the byte offset where reading stopped.
 */
#include "json.h"

#include <stdlib.h>

#include <stdexcept>

namespace crash_reader_test {

namespace {

class reader {
 public:
  explicit reader(const std::string &text) : s_(text) {}

  // Only whitespace may follow the value; for "1 2", number reads 1, space moves at_ to 2, and the
  // check fails with "at byte 2".
  json document() {
    json v = value();
    space();
    if (at_ != s_.size()) fail("text after the value");
    return v;
  }

 private:
  [[noreturn]] void fail(const std::string &what) const {
    throw std::runtime_error("JSON: " + what + " at byte " + std::to_string(at_));
  }

  void space() {
    while (at_ < s_.size() &&
           (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\t' || s_[at_] == '\r')) {
      ++at_;
    }
  }

  bool take(char c) {
    space();
    if (at_ < s_.size() && s_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  void expect(char c) {
    if (!take(c)) fail(std::string("expected '") + c + "'");
  }

  // Compares the literal at at_ without skipping space, because value has already called space; on
  // no match at_ is left where it was.
  bool word(const char *w) {
    const std::string text(w);
    if (s_.compare(at_, text.size(), text) != 0) return false;
    at_ += text.size();
    return true;
  }

  // Anything that is not a brace, bracket, quote or literal goes to number, which fails with "not
  // a value" when strtod reads nothing.
  json value() {
    space();
    if (at_ >= s_.size()) fail("unexpected end");
    json v;
    const char c = s_[at_];
    if (c == '{') return object();
    if (c == '[') return array();
    if (c == '"') {
      v.type = json::kind::string;
      v.string = string();
    } else if (word("true")) {
      v.type = json::kind::boolean;
      v.boolean = true;
    } else if (word("false")) {
      v.type = json::kind::boolean;
    } else if (word("null")) {
      v.type = json::kind::null;
    } else {
      v.type = json::kind::number;
      v.number = number();
    }
    return v;
  }

  json object() {
    json v;
    v.type = json::kind::object;
    expect('{');
    if (take('}')) return v;
    do {
      space();
      const std::string key = string();
      expect(':');
      // emplace returns false for a key already present, so a repeated key is an error and does
      // not overwrite the first value.
      if (!v.fields.emplace(key, value()).second) fail("duplicate key " + key);
    } while (take(','));
    expect('}');
    return v;
  }

  json array() {
    json v;
    v.type = json::kind::array;
    expect('[');
    if (take(']')) return v;
    do {
      v.items.push_back(value());
    } while (take(','));
    expect(']');
    return v;
  }

  // strtod reads from at_ and stops at the first byte it cannot use; the distance it read is how
  // far at_ moves.
  double number() {
    const char *start = s_.c_str() + at_;
    char *end = nullptr;
    const double d = strtod(start, &end);
    if (end == start) fail("not a value");
    at_ += static_cast<size_t>(end - start);
    return d;
  }

  // Encodes a code point of at most 0xFFFF, the most four hex digits can give, as one to three
  // UTF-8 bytes; 0xE9 is below 0x800, so it becomes 0xC3 0xA9.
  void utf8(unsigned code, std::string &out) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xc0 | code >> 6);
      out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
      out += static_cast<char>(0xe0 | code >> 12);
      out += static_cast<char>(0x80 | (code >> 6 & 0x3f));
      out += static_cast<char>(0x80 | (code & 0x3f));
    }
  }

  std::string string() {
    if (at_ >= s_.size() || s_[at_] != '"') fail("expected a string");
    ++at_;
    std::string out;
    for (;;) {
      if (at_ >= s_.size()) fail("unterminated string");
      const char c = s_[at_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) fail("control byte in a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= s_.size()) fail("unterminated escape");
      const char e = s_[at_++];
      // The two strings line up by index: an escape letter's position in simple picks its byte in
      // meant, so the letter n gives a newline.
      const std::string simple = "\"\\/bfnrt";
      const std::string meant = "\"\\/\b\f\n\r\t";
      if (simple.find(e) != std::string::npos) {
        out += meant[simple.find(e)];
      } else if (e == 'u' && at_ + 4 <= s_.size()) {
        utf8(static_cast<unsigned>(std::stoul(s_.substr(at_, 4), nullptr, 16)), out);
        at_ += 4;
      } else {
        fail("bad escape");
      }
    }
  }

  const std::string &s_;
  size_t at_ = 0;
};

}  // namespace

// A shared static null stands in for a missing key, and a non-object has no fields, so chained
// lookups return null instead of throwing.
const json &json::operator[](const std::string &key) const {
  static const json none;
  const auto it = fields.find(key);
  return it == fields.end() ? none : it->second;
}

json parse_json(const std::string &text) {
  return reader(text).document();
}

}  // namespace crash_reader_test
