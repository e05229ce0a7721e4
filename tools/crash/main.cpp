// vorn-crash: finds the crashes in a log of the vorn maintenance layer and
// turns each trace into functions, files and lines.
//
// One error convention through the tool's layers: a step that can fail
// returns false (or a status) with a one-line reason in a `std::string
// &error` argument, and says nothing itself; only this file writes to stderr,
// each message prefixed "vorn-crash: ", and picks the exit status (options.h).
#include <stdio.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "crash_finder.h"
#include "fetch.h"
#include "line_reader.h"
#include "log_files.h"
#include "log_line.h"
#include "modules.h"
#include "options.h"
#include "render.h"
#include "stops.h"
#include "summary.h"
#include "symbolize.h"

using namespace vorn::crash;

namespace {

int usage_error(const std::string &why) {
  fprintf(stderr, "vorn-crash: %s (--help shows the usage)\n", why.c_str());
  return k_usage_error;
}

void say_unreadable(const std::string &why) {
  fprintf(stderr, "vorn-crash: cannot read the log: %s\n", why.c_str());
}

// What was left out for being a requested stop; empty when nothing was.
std::string stops_note(size_t stops) {
  if (stops == 0) return "";
  return std::to_string(stops) + (stops == 1 ? " requested stop" : " requested stops") +
         " left out: --stops shows " + (stops == 1 ? "it" : "them");
}

// The status of a run that showed something: whether it all reached stdout.
int shown_status() { return fflush(stdout) == 0 ? k_shown : k_write_failed; }

// What becomes of each crash as the log is read.
class printer {
 public:
  printer(const options &o, module_cache &modules) : o_(o), modules_(modules) {}

  void take(crash &&c) {
    ++seen_;
    if (o_.has_pid && c.pid != o_.pid) return;
    if (!o_.stops && requested_stop(c.signal)) {
      ++stops_left_;
      return;
    }
    ++shown_;
    if (o_.list) {
      o_.json ? render_list_json(stdout, c, seen_) : render_list_line(stdout, c, seen_);
    } else if (o_.all) {
      show(std::move(c), seen_, 0);
    } else {
      last_ = std::move(c);
      last_ordinal_ = seen_;
    }
  }

  // After the whole log: the last crash, unless every one went out already.
  void finish() {
    if (last_) show(std::move(*last_), last_ordinal_, seen_);
  }

  size_t shown() const { return shown_; }
  size_t stops_left() const { return stops_left_; }

 private:
  void show(crash &&c, size_t ordinal, size_t total) {
    const crash_report report = symbolize(std::move(c), modules_, o_.source);
    if (o_.json) {
      render_json(stdout, report, ordinal);
      return;
    }
    if (shown_ > 1 && o_.all) fputs("\n", stdout);
    render_text(stdout, report, ordinal, total, text_options{o_.full});
  }

  const options &o_;
  module_cache &modules_;
  size_t seen_ = 0;
  size_t shown_ = 0;
  size_t stops_left_ = 0;  // requested stops, left out without --stops
  std::optional<crash> last_;
  size_t last_ordinal_ = 0;
};

// False when the log itself could not be read to its end; a backup that
// cannot be read is skipped with a word.
bool scan(const std::string &log, const log_files &files, crash_finder &finder) {
  bool log_read = true;
  for (const std::string &path : files.paths) {
    std::string error;
    const bool read = read_lines(
        path,
        [&](const file_line &line) {
          // A log copied through a system that ends lines in CR LF reads the same.
          std::string_view text = line.text;
          if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
          log_line parsed;
          if (!line.cut && parse_log_line(text, parsed)) finder.add(path, line.number, parsed);
          return true;
        },
        error);
    if (!read && path == log) {
      say_unreadable(error);
      log_read = false;
    } else if (!read) {
      fprintf(stderr, "vorn-crash: skipped %s\n", error.c_str());
    }
  }
  finder.finish();
  return log_read;
}

// --summary: every crash of every log, grouped.
int summarize(const options &o, module_cache &modules) {
  crash_summary summary;
  bool all_read = true;
  for (const std::string &log : o.logs) {
    log_files files;
    std::string error;
    if (!find_log_files(log, files, error)) {
      say_unreadable(error);
      all_read = false;
      continue;
    }
    for (const std::string &s : files.skipped)
      fprintf(stderr, "vorn-crash: skipped %s\n", s.c_str());
    crash_finder finder([&](crash &&c) {
      if (o.has_pid && c.pid != o.pid) return;
      summary.add(symbolize(std::move(c), modules, false), log);
    });
    all_read = scan(log, files, finder) && all_read;
  }
  if (summary.crashes() == 0 && summary.stops() == 0 && all_read) {
    fprintf(stderr, "vorn-crash: no crash in the %zu log%s given\n", o.logs.size(),
            o.logs.size() == 1 ? "" : "s");
    return k_none_found;
  }
  o.json ? render_summary_json(stdout, summary)
         : render_summary_text(stdout, summary, o.logs.size());
  for (const std::string &n : modules.notes()) {
    fprintf(stderr, "vorn-crash: note: %s\n", n.c_str());
  }
  if (!all_read) return k_unreadable_log;
  return shown_status();
}

}  // namespace

int main(int argc, char **argv) {
  // Servers are asked only where DEBUGINFOD_URLS names them, within one budget of time.
  prepare_fetching();
  options o;
  std::string error;
  if (!parse_options(argc, argv, o, error)) return usage_error(error);
  if (o.help) {
    fputs(usage_text().c_str(), stdout);
    return k_shown;
  }
  if (o.log.empty()) {
    const char *env = getenv("VORN_LOG");
    if (env == nullptr || *env == '\0') return usage_error("no log given and VORN_LOG is not set");
    o.log = env;
    o.logs = {o.log};
  }
  const char *path = getenv("PATH");
  if (o.summary) {
    module_cache modules(
        module_options{o.exe, path != nullptr ? path : "", o.module_paths, o.debuginfod_budget_s});
    return summarize(o, modules);
  }
  log_files files;
  if (!find_log_files(o.log, files, error)) {
    say_unreadable(error);
    return k_unreadable_log;
  }
  for (const std::string &s : files.skipped) fprintf(stderr, "vorn-crash: skipped %s\n", s.c_str());

  module_cache modules(
      module_options{o.exe, path != nullptr ? path : "", o.module_paths, o.debuginfod_budget_s});
  printer out(o, modules);
  crash_finder finder([&out](crash &&c) { out.take(std::move(c)); });
  const bool log_read = scan(o.log, files, finder);
  out.finish();
  if (!o.list && out.shown() > 0) {
    for (const std::string &n : modules.notes()) {
      fprintf(stderr, "vorn-crash: note: %s\n", n.c_str());
    }
  }
  if (!log_read) return k_unreadable_log;
  const std::string stops_left = stops_note(out.stops_left());
  if (out.shown() == 0) {
    const std::string whose = o.has_pid ? " of process " + std::to_string(o.pid) : "";
    const std::string why = stops_left.empty() ? "" : " (" + stops_left + ")";
    fprintf(stderr, "vorn-crash: no crash%s in %s%s\n", whose.c_str(), o.log.c_str(), why.c_str());
    return k_none_found;
  }
  if (!stops_left.empty()) fprintf(stderr, "vorn-crash: note: %s\n", stops_left.c_str());
  return shown_status();
}
