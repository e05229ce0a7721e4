// Enough of a JSON Schema validator to hold vorn-crash's output to the
// schema in the tree: type, enum, const, properties, required,
// additionalProperties, items, minimum, pattern, oneOf and "#/$defs/" refs.
// A keyword it does not know is an error, so the schema cannot lean on a
// rule that is never checked.
#ifndef VORN_TEST_CRASH_READER_SCHEMA_CHECK_H
#define VORN_TEST_CRASH_READER_SCHEMA_CHECK_H

#include <string>
#include <vector>

#include "json.h"

namespace crash_reader_test {

// How fields the schema does not name are taken: as the schema says (a
// reader of tomorrow's output), or refused wherever the schema lists an
// object's properties (the tool's own output: it writes only what the
// schema documents).
enum class unknown_fields { as_schema_says, refused };

// What in value breaks schema (the whole document, for its refs); empty when nothing does.
std::vector<std::string> schema_errors(const json &schema, const json &value,
                                       unknown_fields unknown = unknown_fields::as_schema_says);

// The schema of vorn-crash's JSON, read once from the tree.
const json &crash_schema();

}  // namespace crash_reader_test

#endif  // VORN_TEST_CRASH_READER_SCHEMA_CHECK_H
