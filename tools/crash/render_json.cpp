// One JSON object per crash, on one line, with what the text report shows:
// every frame (the handler's own marked), its function, file, line, column,
// inlined chain, module and offset as logged, and the notes.
#include <string>
#include <string_view>

#include "render.h"
#include "stops.h"

namespace vorn::crash {

namespace {

// Length of the valid UTF-8 sequence at s[i], 0 when there is none.
size_t utf8_length(std::string_view s, size_t i) {
  // Only the lead bytes C2–DF, E0–EF and F0–F4 are taken. The payload bits of the lead are c &
  // (0xff >> (n + 1)), 0x0f for n = 3. The decoded code is then checked against min to reject
  // overlong forms (E0 80 80 decodes to 0, below 0x800). It is also checked against U+10FFFF and
  // against the surrogates D800–DFFF.
  const unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  unsigned min = 0;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2, min = 0x80;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3, min = 0x800;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  unsigned code = c & (0xff >> (n + 1));
  for (size_t k = 1; k < n; ++k) {
    const unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xc0) != 0x80) return 0;
    code = code << 6 | (d & 0x3f);
  }
  if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return n;
}

}  // namespace

std::string json_string(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // Most text needs no escape: it goes over in runs.
    size_t plain = i;
    while (plain < s.size() && s[plain] >= 0x20 && s[plain] < 0x7f && s[plain] != '"' &&
           s[plain] != '\\') {
      ++plain;
    }
    out.append(s.data() + i, plain - i);
    i = plain;
    if (i == s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else if (c >= 0x80) {
      const size_t n = utf8_length(s, i);
      out += n == 0 ? std::string("\\ufffd") : std::string(s.substr(i, n));
      // A multibyte or invalid byte advances here and skips the ++i below.
      i += n == 0 ? 1 : n;
      continue;
    }
    ++i;
  }
  out += '"';
  return out;
}

namespace {

std::string hex(uint64_t v) {
  char buf[24];
  // Being a string, the value keeps all 64 bits even for readers that hold JSON numbers as
  // doubles; 4096 goes out as "0x1000".
  snprintf(buf, sizeof buf, "\"0x%llx\"", static_cast<unsigned long long>(v));
  return buf;
}

// Builds one object; fields in the order they are added.
class object {
 public:
  // value goes in as given, so it must already be JSON text. The first field opens the brace and
  // each later one adds a comma; done closes it, giving "{}" when no field was added.
  object &raw(std::string_view key, const std::string &value) {
    text_ += text_.empty() ? '{' : ',';
    text_ += json_string(key);
    text_ += ':';
    text_ += value;
    return *this;
  }
  object &str(std::string_view key, std::string_view value) { return raw(key, json_string(value)); }
  object &str_or_null(std::string_view key, std::string_view value) {
    return raw(key, value.empty() ? "null" : json_string(value));
  }
  object &num(std::string_view key, long long value) { return raw(key, std::to_string(value)); }
  // Zero and negatives are written as null, so a line or column of 0 reads as unknown.
  object &num_or_null(std::string_view key, long long value) {
    return raw(key, value > 0 ? std::to_string(value) : "null");
  }
  object &boolean(std::string_view key, bool value) { return raw(key, value ? "true" : "false"); }
  std::string done() const { return text_.empty() ? "{}" : text_ + "}"; }

 private:
  std::string text_;
};

template <typename T, typename F>
std::string array(const std::vector<T> &items, F each) {
  std::string out = "[";
  // out.size() > 1 means an item already follows the "[", so commas fall only between items.
  for (const T &item : items) out += (out.size() > 1 ? "," : "") + each(item);
  return out + "]";
}

object &place_fields(object &o, const place &p) {
  return o.str_or_null("file", p.file).num_or_null("line", p.line).num_or_null("column", p.column);
}

std::string source_json(const source_excerpt &s) {
  return object()
      .str("file", s.file)
      .num("focus", s.focus)
      .boolean("newer_than_module", s.newer_than_module)
      .raw("lines", array(s.lines,
                          [](const source_line &l) {
                            return object().num("line", l.number).str("text", l.text).done();
                          }))
      .done();
}

std::string frame_json(const frame_report &f) {
  const logged_frame &l = f.logged;
  object o;
  o.num("index", static_cast<long long>(f.index)).str("logged", l.text);
  o.str_or_null("module", l.module)
      .str_or_null("symbol", l.symbol)
      .boolean("symbol_cut", l.symbol_cut);
  o.str_or_null("offset", offset_text(l)).raw("address", l.has_address ? hex(l.address) : "null");
  o.boolean("handler", f.handler).boolean("trampoline", f.trampoline);
  o.boolean("interrupted", f.interrupted);
  o.str_or_null("module_file", f.module_file);
  o.raw("module_offset", f.placed ? hex(f.module_address) : "null");
  // The chain's first entry is the function at the pc, and the rest are those it was inlined into.
  // An empty chain gives a null function and the place fields of a default place.
  const bool named = !f.chain.empty();
  o.str_or_null("function", named ? f.chain[0].function : "");
  place_fields(o, named ? f.chain[0].at : place{});
  o.boolean("name_from_log", f.name_from_log).boolean("not_crashed_build", f.not_crashed_build);
  std::vector<function_at> outer;
  if (named) outer.assign(f.chain.begin() + 1, f.chain.end());
  o.raw("inlined_into", array(outer, [](const function_at &c) {
          object i;
          i.str_or_null("function", c.function);
          return place_fields(i, c.at).done();
        }));
  o.raw("notes", array(f.notes, [](const std::string &n) { return json_string(n); }));
  o.raw("source", f.source ? source_json(*f.source) : "null");
  return o.done();
}

std::string fault_json(const fault_info &f) {
  object o;
  o.str("text", f.text).str("signal_name", f.signal).str_or_null("access", f.access);
  o.raw("address", f.has_address ? hex(f.address) : "null").str("cause", f.cause);
  return o.raw("instruction", hex(f.instruction)).done();
}

// The fields that both a full crash and a list line carry, told apart by kind.
object summary(const crash &c, size_t ordinal, std::string_view kind) {
  object o;
  o.num("version", k_json_version).str("kind", kind);
  o.num("crash", static_cast<long long>(ordinal)).str("time", c.time).num("pid", c.pid);
  o.num("tid", c.tid).num("signal", c.signal).str("signal_name", signal_name(c.signal));
  o.boolean("stop", requested_stop(c.signal));
  o.boolean("complete", c.complete).boolean("start_missing", c.start_missing);
  o.str("log", c.file).num("line", static_cast<long long>(c.line));
  o.boolean("outer_frames_may_be_missing", c.at_frame_limit());
  o.raw("fault", c.fault ? fault_json(*c.fault) : "null");
  return o;
}

}  // namespace

void render_json(FILE *out, const crash_report &report, size_t ordinal) {
  const crash &c = report.trace;
  object o = summary(c, ordinal, "crash");
  o.raw("before", array(c.before, [](const context_line &l) {
          return object()
              .str("time", l.time)
              .num("tid", l.tid)
              .str("level", l.level)
              .str("message", l.message)
              .done();
        }));
  o.raw("modules", array(c.build_ids, [](const std::pair<std::string, std::string> &m) {
          return object().str("module", m.first).str_or_null("build_id", m.second).done();
        }));
  o.raw("frames", array(report.frames, frame_json));
  o.num("frames_dropped", static_cast<long long>(c.frames_dropped));
  fprintf(out, "%s\n", o.done().c_str());
}

void render_list_json(FILE *out, const crash &c, size_t ordinal) {
  object o = summary(c, ordinal, "listed");
  // The dropped frame lines are counted too, so this is every frame line the trace held, not only
  // those read.
  o.num("frame_count", static_cast<long long>(c.frames.size() + c.frames_dropped));
  fprintf(out, "%s\n", o.done().c_str());
}

}  // namespace vorn::crash
