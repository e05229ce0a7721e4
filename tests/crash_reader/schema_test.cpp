// The schema of vorn-crash's JSON holds what the tool writes, and the
// checker that holds it finds each kind of break: a crash of the host read
// back, then broken one way at a time.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "report_support.h"
#include "schema_check.h"

using namespace crash_reader_test;

namespace {

struct break_case {
  const char *name;
  std::function<void(json &)> apply;
};

json text(const std::string &s) {
  json v;
  v.type = json::kind::string;
  v.string = s;
  return v;
}

TEST(Schema, HoldsTheToolsObjectsAndCatchesEachBreak) {
  temp_dir dir;
  const std::string log = dir / "host.log";
  ASSERT_TRUE(ended_as_planned(run_host({.log = log, .actions = {"log:2", "inline:worker"}}),
                               {"log:2", "inline:worker"}));
  const json crash = crash_of(run_tool({"--json", log}));
  const std::vector<json> listed = json_lines(run_tool({"--list", "--json", log}).out);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(crash["version"].integer(), 1);
  EXPECT_EQ(crash["kind"].string, "crash");
  EXPECT_EQ(listed[0]["kind"].string, "listed");
  EXPECT_EQ(join(schema_errors(crash_schema(), crash)), "");
  EXPECT_EQ(join(schema_errors(crash_schema(), listed[0])), "");
  ASSERT_GT(crash["frames"].size(), 3u);
  ASSERT_GT(crash["before"].size(), 0u);

  const break_case breaks[] = {
      {"a field missing", [](json &c) { c.fields.erase("pid"); }},
      {"a field unknown", [](json &c) { c.fields["extra"] = text("x"); }},
      {"another version", [](json &c) { c.fields["version"].number = 2; }},
      {"another kind", [](json &c) { c.fields["kind"] = text("listed"); }},
      {"a number as text", [](json &c) { c.fields["tid"] = text("7"); }},
      {"a fraction for a count", [](json &c) { c.fields["frames_dropped"].number = 0.5; }},
      {"a frame without notes", [](json &c) { c.fields["frames"].items[3].fields.erase("notes"); }},
      {"an address not in hex",
       [](json &c) { c.fields["frames"].items[3].fields["address"] = text("12345"); }},
      {"a context line with a field more",
       [](json &c) { c.fields["before"].items[0].fields["pid"] = text("1"); }},
      {"a null where text must be", [](json &c) { c.fields["time"] = json{}; }},
      {"a line 0", [](json &c) { c.fields["line"].number = 0; }},
  };
  for (const break_case &b : breaks) {
    json broken = crash;
    b.apply(broken);
    EXPECT_NE(join(schema_errors(crash_schema(), broken, unknown_fields::refused)), "") << b.name;
  }
}

// The schema as scripts use it: a field added later (which keeps version 1)
// is let through at every level, so that a validator of today's schema
// takes tomorrow's output; what the schema does say is still held.
TEST(Schema, LetsFieldsAddedLaterThrough) {
  temp_dir dir;
  const std::string log = dir / "host.log";
  ASSERT_TRUE(ended_as_planned(run_host({.log = log, .actions = {"log:2", "null:main"}}),
                               {"log:2", "null:main"}));
  const json crash = crash_of(run_tool({"--json", log}));
  ASSERT_GT(crash["frames"].size(), 3u);
  ASSERT_GT(crash["before"].size(), 0u);
  std::vector<json> objects = {crash, json_lines(run_tool({"--list", "--json", log}).out).at(0),
                               json_lines(run_tool({"--summary", "--json", log}).out).at(0)};
  objects[0].fields["frames"].items[3].fields["added_later"] = text("x");
  objects[0].fields["before"].items[0].fields["added_later"] = text("x");
  for (json &o : objects) {
    o.fields["added_later"] = text("x");
    EXPECT_EQ(join(schema_errors(crash_schema(), o)), "") << o["kind"].string;
    EXPECT_NE(join(schema_errors(crash_schema(), o, unknown_fields::refused)), "")
        << o["kind"].string;
    o.fields.erase("version");
    EXPECT_NE(join(schema_errors(crash_schema(), o)), "") << o["kind"].string;
  }
}

TEST(Schema, CheckerRefusesAKeywordItDoesNotKnow) {
  const json schema = parse_json(R"({"type": "object", "maxProperties": 1})");
  EXPECT_NE(join(schema_errors(schema, parse_json("{}"))), "");
}

}  // namespace
