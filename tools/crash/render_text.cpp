// The report a person reads: the crash, what was logged just before it, and
// the frames innermost first, each with its function, file and line.
#include <limits.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "render.h"
#include "stops.h"
#include "type_names.h"

namespace vorn::crash {

namespace {

void escape(std::string &out, unsigned char u) {
  char esc[8];
  snprintf(esc, sizeof esc, "\\x%02x", u);
  out += esc;
}

// The length of the well-formed UTF-8 sequence at s[i], 0 when there is none.
size_t utf8_length(std::string_view s, size_t i) {
  const unsigned char u = static_cast<unsigned char>(s[i]);
  const size_t n = u >= 0xf0 && u <= 0xf4 ? 4 : u >= 0xe0 ? 3 : u >= 0xc2 && u <= 0xdf ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 0;
  }
  const unsigned char second = static_cast<unsigned char>(s[i + 1]);
  // Overlong forms, surrogates and code points past U+10FFFF are not well formed.
  if ((u == 0xe0 && second < 0xa0) || (u == 0xed && second > 0x9f) ||
      (u == 0xf0 && second < 0x90) || (u == 0xf4 && second > 0x8f)) {
    return 0;
  }
  return n;
}

// Text from the log, with control characters shown rather than sent to the
// terminal: C0 and DEL, the C1 controls (U+0080 to U+009F, which a terminal
// takes as escape sequences, 0x9b as CSI), and bytes that are no UTF-8, as
// \xNN each. Well-formed UTF-8 passes whole.
std::string shown(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char u = static_cast<unsigned char>(s[i]);
    if (u < 0x80) {
      if (u < 0x20 || u == 0x7f) {
        escape(out, u);
      } else {
        out += s[i];
      }
      ++i;
      continue;
    }
    const size_t n = utf8_length(s, i);
    const bool c1 = n == 2 && u == 0xc2 && static_cast<unsigned char>(s[i + 1]) < 0xa0;
    if (n == 0 || c1) {
      const size_t bytes = n == 0 ? 1 : n;
      for (size_t k = 0; k < bytes; ++k) escape(out, static_cast<unsigned char>(s[i + k]));
      i += bytes;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

// The current folder with its slash, asked once: the tool never changes it.
const std::string &current_folder() {
  static const std::string here = [] {
    char cwd[PATH_MAX];
    return getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) + "/" : std::string();
  }();
  return here;
}

// A path below the current folder is shown relative to it.
std::string shown_path(const std::string &path) {
  const std::string &here = current_folder();
  if (!here.empty() && path.compare(0, here.size(), here) == 0 && path.size() > here.size()) {
    return shown(path.substr(here.size()));
  }
  return shown(path);
}

std::string place_text(const place &p) {
  if (p.file.empty()) return "";
  std::string s = shown_path(p.file);
  if (p.line > 0) s += ":" + std::to_string(p.line);
  if (p.line > 0 && p.column > 0) s += ":" + std::to_string(p.column);
  return s;
}

// A function's name, the standard library's spellings shortened unless the full ones are asked for.
std::string name_text(const std::string &name, bool full) {
  return shown(full ? name : short_type_names(name));
}

std::string function_text(const frame_report &f, bool full) {
  if (f.chain.empty() || f.chain[0].function.empty()) return "??";
  return name_text(f.chain[0].function, full);
}

// The frame as logged, without the run-time address that means nothing now;
// a module loaded at its link address keeps it, as there it is the file's
// own and the one thing to look the frame up by.
std::string logged_text(const logged_frame &l) {
  if (l.form == frame_form::address_only || l.form == frame_form::unreadable ||
      l.form == frame_form::module_only) {
    return shown(l.text);
  }
  const size_t bracket = l.text.rfind(" [");
  return shown(bracket == std::string::npos ? l.text : l.text.substr(0, bracket));
}

std::string thread_text(const crash &c) {
  return "thread " + std::to_string(c.tid) + (c.tid == c.pid ? " (its first thread)" : "");
}

void header(FILE *out, const crash &c, size_t ordinal, size_t total) {
  fprintf(out, "%s (signal %d) in process %ld, %s, at %s\n", signal_name(c.signal).c_str(),
          c.signal, c.pid, thread_text(c).c_str(), shown(c.time).c_str());
  const bool stop = requested_stop(c.signal);
  std::string which = (stop ? "stop " : "crash ") + std::to_string(ordinal);
  if (total > 0) which += " of " + std::to_string(total);
  if (stop) fprintf(out, "  stop: the process was asked to end; this is no fault\n");
  if (c.fault) fprintf(out, "  fault: %s\n", shown(c.fault->text).c_str());
  fprintf(out, "  %s, logged in %s at line %zu\n", which.c_str(), shown_path(c.file).c_str(),
          c.line);
  if (c.start_missing) {
    fprintf(out, "  incomplete: the trace's start is not in the log (the log begins inside it)\n");
  } else if (!c.complete) {
    fprintf(out,
            "  incomplete: the trace has no closing marker (the process ended while writing it)\n");
  }
  if (c.at_frame_limit()) {
    fprintf(out,
            "  outer frames may be missing: the trace holds the handler's limit of %zu frames\n",
            k_trace_limit);
  }
}

void context(FILE *out, const crash &c) {
  if (c.before.empty()) return;
  fprintf(out, "\nLast lines logged before it, by this thread and its process:\n");
  for (const context_line &l : c.before) {
    fprintf(out, "  %s [tid:%ld][%s]: %s\n", shown(l.time).c_str(), l.tid, shown(l.level).c_str(),
            shown(l.message).c_str());
  }
}

void excerpt(FILE *out, const source_excerpt &s) {
  for (const source_line &l : s.lines) {
    fprintf(out, "    %s %5d | %s\n", l.number == s.focus ? ">" : " ", l.number,
            shown(expand_tabs(l.text)).c_str());
  }
  if (s.newer_than_module) {
    fprintf(out, "      ! source may not match: changed after the module was built\n");
  }
}

void frame(FILE *out, const frame_report &f, bool full) {
  std::string first = "  #" + std::to_string(f.index) + "  " + function_text(f, full);
  if (!f.chain.empty() && !f.chain[0].at.file.empty()) first += " at " + place_text(f.chain[0].at);
  fprintf(out, "%s\n", first.c_str());
  for (size_t i = 1; i < f.chain.size(); ++i) {
    std::string line = "      inlined into " + name_text(f.chain[i].function, full);
    if (!f.chain[i].at.file.empty()) line += " at " + place_text(f.chain[i].at);
    fprintf(out, "%s\n", line.c_str());
  }
  std::string where = "      " + logged_text(f.logged);
  if (f.interrupted) where += "  (the interrupted instruction)";
  if (f.name_from_log) where += "  (named by the log alone)";
  fprintf(out, "%s\n", where.c_str());
  for (const std::string &n : f.notes) fprintf(out, "      ! %s\n", shown(n).c_str());
  if (f.source) excerpt(out, *f.source);
}

// A function's name without its trailing parameter list, if it has one.
std::string without_parameters(const std::string &name) {
  if (name.empty() || name.back() != ')') return name;
  int depth = 0;
  for (size_t i = name.size(); i-- > 0;) {
    depth += name[i] == ')' ? 1 : name[i] == '(' ? -1 : 0;
    if (depth == 0) return i == 0 ? name : name.substr(0, i);
  }
  return name;
}

std::string short_name(const frame_report &f) {
  if (!f.chain.empty() && !f.chain[0].function.empty()) {
    return shown(short_type_names(without_parameters(f.chain[0].function)));
  }
  return logged_text(f.logged);
}

// The handler's frames in one line.
size_t folded_handler(FILE *out, const std::vector<frame_report> &frames) {
  size_t n = 0;
  std::string names;
  while (n < frames.size() && frames[n].handler) {
    names += (n > 0 ? ", " : "") + short_name(frames[n]);
    ++n;
  }
  if (n == 0) return 0;
  fprintf(out, "  #0-#%zu  the signal handler's own: %s (--full shows them)\n", n - 1,
          names.c_str());
  return n;
}

// Frames after i that repeat it exactly, as deep recursion gives.
size_t repeats(const std::vector<frame_report> &frames, size_t i) {
  size_t n = 0;
  while (i + n + 1 < frames.size() && frames[i + n + 1].logged.text == frames[i].logged.text &&
         !frames[i + n + 1].source) {
    ++n;
  }
  return n;
}

void frames(FILE *out, const crash &c, const std::vector<frame_report> &all, bool full) {
  if (all.empty()) {
    fprintf(out, "\nNo frames logged: the trace could not be taken.\n");
    return;
  }
  fprintf(out, "\nFrames, innermost first:\n");
  size_t i = full ? 0 : folded_handler(out, all);
  while (i < all.size()) {
    frame(out, all[i], full);
    const size_t same = full ? 0 : repeats(all, i);
    if (same > 0) {
      fprintf(out, "  #%zu-#%zu  the same as #%zu, %zu more time%s\n", i + 1, i + same, i, same,
              same == 1 ? "" : "s");
    }
    i += same + 1;
  }
  if (c.frames_dropped > 0) {
    fprintf(out, "  ... %zu more frame lines, more than a trace holds, not read\n",
            c.frames_dropped);
  }
}

}  // namespace

void render_text(FILE *out, const crash_report &report, size_t ordinal, size_t total,
                 const text_options &options) {
  header(out, report.trace, ordinal, total);
  context(out, report.trace);
  frames(out, report.trace, report.frames, options.full);
}

void render_list_line(FILE *out, const crash &c, size_t ordinal) {
  fprintf(out, "%zu  %s  pid %ld  tid %ld  signal %d %s%s%s\n", ordinal, shown(c.time).c_str(),
          c.pid, c.tid, c.signal, signal_name(c.signal).c_str(),
          requested_stop(c.signal) ? "  stop" : "", c.complete ? "" : "  incomplete");
}

}  // namespace vorn::crash
