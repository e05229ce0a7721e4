// Enough of a JSON reader to read vorn-crash's output back: objects,
// arrays, strings (with \u escapes), numbers, true, false and null.
#ifndef VORN_TEST_CRASH_READER_JSON_H
#define VORN_TEST_CRASH_READER_JSON_H

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace crash_reader_test {

struct json {
  enum class kind { null, boolean, number, string, array, object };
  kind type = kind::null;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<json> items;
  std::map<std::string, json> fields;

  bool is_null() const { return type == kind::null; }
  // A field of an object; a null value when there is none.
  const json &operator[](const std::string &key) const;
  const json &operator[](size_t i) const { return items.at(i); }
  size_t size() const { return type == kind::array ? items.size() : fields.size(); }
  long integer() const { return static_cast<long>(number); }
};

// Throws std::runtime_error, with where, on text that is not one JSON value.
json parse_json(const std::string &text);

}  // namespace crash_reader_test

#endif  // VORN_TEST_CRASH_READER_JSON_H
