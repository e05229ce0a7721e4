/*
 * Checks a parsed JSON value against a JSON Schema document by walking each keyword of a schema
 * object and recording one message per break, each prefixed with a path into the value.
 * schema_errors builds a checker that keeps the whole schema as its root, so a "$ref" can find
 * entries under "#/$defs/", and starts the walk at path "$". Object fields extend the path with
 * ".name" and array elements with "[i]". oneOf runs each option in a fresh checker that shares the
 * root and the unknown-field mode, so an option's errors stay apart until the number of matching
 * options is known. crash_schema parses the schema file once and returns that same object on every
 * later call.
 */
#include "schema_check.h"

#include <math.h>

#include <regex>
#include <set>

#include "child.h"

namespace crash_reader_test {

namespace {

// Annotation keywords that check skips, so "$defs" is reached only through "$ref".
const std::set<std::string> k_notes = {"$schema",     "$id",      "title",
                                       "description", "$comment", "$defs"};

// Maps a kind to its schema type name; any kind not listed falls through to "object".
std::string kind_name(const json &v) {
  switch (v.type) {
    case json::kind::null:
      return "null";
    case json::kind::boolean:
      return "boolean";
    case json::kind::number:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    default:
      return "object";
  }
}

// "integer" is a number with no fractional part, so 3.0 passes and 0.5 fails; every other name
// must equal the value's kind name, and an integer is also a "number".
bool has_type(const json &v, const std::string &type) {
  if (type == "integer") return v.type == json::kind::number && floor(v.number) == v.number;
  return kind_name(v) == type;
}

// Equality for enum and const; values of different kinds never match, so the number 1 differs from
// the string "1".
bool same(const json &a, const json &b) {
  if (a.type != b.type) return false;
  switch (a.type) {
    case json::kind::null:
      return true;
    case json::kind::boolean:
      return a.boolean == b.boolean;
    case json::kind::number:
      return a.number == b.number;
    case json::kind::string:
      return a.string == b.string;
    default:
      return false;  // the schema compares no arrays or objects
  }
}

// Collects errors in the order they are found; root_ is a reference, so the schema must outlive
// the checker.
class checker {
 public:
  checker(const json &root, unknown_fields unknown) : root_(root), unknown_(unknown) {}

  // Keywords that concern another kind of value, such as required on a string, pass without
  // effect, and several keywords in one schema all apply.
  void check(const json &schema, const json &v, const std::string &at) {
    for (const auto &[key, rule] : schema.fields) {
      if (k_notes.count(key) != 0) continue;
      // The ref must begin with "#/$defs/" and its rest must name an entry directly under root's
      // $defs: "#/$defs/frame" looks up root_["$defs"]["frame"], and a null result counts as
      // unknown.
      if (key == "$ref") {
        const std::string prefix = "#/$defs/";
        if (rule.string.rfind(prefix, 0) != 0 ||
            root_["$defs"][rule.string.substr(prefix.size())].is_null()) {
          fail(at, "unknown ref " + rule.string);
          continue;
        }
        check(root_["$defs"][rule.string.substr(prefix.size())], v, at);
      } else if (key == "type") {
        bool any = false;
        // type may be one name or an array of names; matching any one of them is enough.
        if (rule.type == json::kind::array) {
          for (const json &t : rule.items) any = any || has_type(v, t.string);
        } else {
          any = has_type(v, rule.string);
        }
        if (!any) fail(at, "is a " + kind_name(v) + ", not of the type the schema gives");
      } else if (key == "enum") {
        bool any = false;
        for (const json &e : rule.items) any = any || same(e, v);
        if (!any) fail(at, "is none of the values the schema lists");
      } else if (key == "const") {
        if (!same(rule, v)) fail(at, "is not the one value the schema gives");
      } else if (key == "minimum") {
        if (v.type == json::kind::number && v.number < rule.number)
          fail(at, "is below the minimum");
      } else if (key == "pattern") {
        if (v.type == json::kind::string && !std::regex_search(v.string, std::regex(rule.string))) {
          fail(at, "'" + v.string + "' does not match " + rule.string);
        }
      } else if (key == "required") {
        if (v.type != json::kind::object) continue;
        for (const json &name : rule.items) {
          if (v.fields.count(name.string) == 0) fail(at, "has no field " + name.string);
        }
      } else if (key == "properties") {
        // Each field that the schema names is checked against its sub-schema; an unnamed field is
        // an error here only in refused mode, and otherwise only additionalProperties can reject
        // it.
        if (v.type != json::kind::object) continue;
        for (const auto &[name, field] : v.fields) {
          const auto it = rule.fields.find(name);
          if (it != rule.fields.end()) {
            check(it->second, field, at + "." + name);
          } else if (unknown_ == unknown_fields::refused) {
            fail(at, "has a field the schema does not document: " + name);
          }
        }
      } else if (key == "additionalProperties") {
        // Acts only when the value is literally false and compares against the sibling
        // "properties"; in refused mode an unnamed field can therefore be reported both here and
        // above.
        if (v.type != json::kind::object || rule.type != json::kind::boolean || rule.boolean)
          continue;
        for (const auto &[name, field] : v.fields) {
          if (schema["properties"].fields.count(name) == 0)
            fail(at, "has a field the schema does not know: " + name);
        }
      } else if (key == "items") {
        // One schema applies to every element, and each element gets its own index in the path.
        if (v.type != json::kind::array) continue;
        for (size_t i = 0; i < v.items.size(); ++i)
          check(rule, v.items[i], at + "[" + std::to_string(i) + "]");
      } else if (key == "oneOf") {
        // Exactly one option must pass; each option gets its own checker, so a failing option adds
        // nothing to errors unless it is copied in below.
        size_t matching = 0;
        std::vector<std::string> why;
        for (const json &option : rule.items) {
          checker inner(root_, unknown_);
          inner.check(option, v, at);
          if (inner.errors.empty()) ++matching;
          why.insert(why.end(), inner.errors.begin(), inner.errors.end());
        }
        if (matching != 1) {
          fail(at, "matches " + std::to_string(matching) + " of the schema's choices, not one");
          // Reasons are added only when nothing matched; when two or more matched, the options'
          // own errors do not explain the break.
          if (matching == 0) errors.insert(errors.end(), why.begin(), why.end());
        }
      } else {
        // An unknown keyword is an error, not ignored.
        fail(at, "the schema uses a keyword this checker does not know: " + key);
      }
    }
  }

  std::vector<std::string> errors;

 private:
  // For example "$.frames[3] has no field notes".
  void fail(const std::string &at, const std::string &what) { errors.push_back(at + " " + what); }

  const json &root_;
  unknown_fields unknown_;
};

}  // namespace

// The schema serves both as the root for refs and as the schema the walk starts from.
std::vector<std::string> schema_errors(const json &schema, const json &value,
                                       unknown_fields unknown) {
  checker c(schema, unknown);
  c.check(schema, value, "$");
  return c.errors;
}

// A function-local static, so the file named by VORN_CRASH_SCHEMA is read and parsed on the first
// call only.
const json &crash_schema() {
  static const json schema = parse_json(read_file(VORN_CRASH_SCHEMA));
  return schema;
}

}  // namespace crash_reader_test
