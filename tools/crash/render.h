// A crash as a person reads it, and as a script reads it (one JSON object
// per crash, on one line).
#ifndef VORN_CRASH_RENDER_H
#define VORN_CRASH_RENDER_H

#include <stdio.h>

#include <string>
#include <string_view>

#include "crash_finder.h"
#include "symbolize.h"

namespace vorn::crash {

// The version of the JSON every object carries, as vorn-crash.schema.json
// documents it: one more whenever a field goes, is renamed, or changes its
// type or meaning; a field added keeps it.
constexpr int k_json_version = 1;

struct text_options {
  bool full = false;  // the handler's own frames and repeated frames shown one by one
};

// ordinal counts the crashes of the log from 1; total is 0 when not known.
void render_text(FILE *out, const crash_report &report, size_t ordinal, size_t total,
                 const text_options &options);
void render_list_line(FILE *out, const crash &c, size_t ordinal);

// A JSON string of the text; bytes that are not UTF-8 become U+FFFD.
std::string json_string(std::string_view s);

void render_json(FILE *out, const crash_report &report, size_t ordinal);
void render_list_json(FILE *out, const crash &c, size_t ordinal);

}  // namespace vorn::crash

#endif  // VORN_CRASH_RENDER_H
