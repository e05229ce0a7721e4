/*
 * Groups symbolized crash reports by a signature, which is the signal's name followed by the keys
 * of the first host frames. It counts faults and requested stops apart, and prints the groups
 * either as an aligned text table or as one JSON object per line. crash_summary::add builds each
 * crash's signature and fills in a group the first time that signature is seen. groups() orders
 * the groups, and both renderers read only that ordered list.
 */
#include "summary.h"

#include <algorithm>

#include "render.h"
#include "stops.h"
#include "type_names.h"

namespace vorn::crash {

namespace {

constexpr const char *k_system_dirs[] = {"/lib/", "/lib64/", "/usr/lib/", "/usr/lib64/"};

bool in_system_library(const frame_report &f) {
  const std::string &module = f.logged.module;
  for (const char *dir : k_system_dirs) {
    // rfind with position 0 is a prefix test: "/usr/lib/libc.so.6" matches, but
    // "/usr/local/lib/x.so" does not.
    if (module.rfind(dir, 0) == 0) return true;
  }
  return false;
}

std::string base_name(const std::string &path) {
  const size_t slash = path.rfind('/');
  // "/usr/lib/libc.so.6" gives "libc.so.6"; a path with no slash is returned whole.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The frame as the signature counts it: its function, else module and offset.
std::string frame_key(const frame_report &f) {
  // A named function wins over any module and offset, so the same code keys alike across builds.
  if (!f.chain.empty() && !f.chain[0].function.empty()) return f.chain[0].function;
  if (f.logged.module.empty()) return f.logged.text;
  const std::string module = base_name(f.logged.module);
  // A placed frame keys as base name and hex offset in the file, for example "app+0x1a2b".
  if (f.placed) {
    char offset[32];
    snprintf(offset, sizeof offset, "+0x%llx", static_cast<unsigned long long>(f.module_address));
    return module + offset;
  }
  if (f.logged.form == frame_form::symbol) {
    return module + "(" + f.logged.symbol + offset_text(f.logged) + ")";
  }
  return module + offset_text(f.logged);
}

// The host's frames past the handler's: system libraries before the first of them left out.
std::vector<const frame_report *> host_frames(const crash_report &report) {
  std::vector<const frame_report *> frames;
  for (const frame_report &f : report.frames) {
    // Handler frames are always skipped, but system frames only until the first host frame is
    // kept; system frames below it stay in.
    if (f.handler || (frames.empty() && in_system_library(f))) continue;
    frames.push_back(&f);
  }
  // A crash wholly inside the system's libraries is signed by those.
  if (frames.empty()) {
    for (const frame_report &f : report.frames) {
      if (!f.handler) frames.push_back(&f);
    }
  }
  return frames;
}

std::string top_frame_text(const frame_report &f) {
  std::string text = frame_key(f);
  // File and line go into the table's top frame only; the signature uses frame_key alone.
  if (!f.chain.empty() && !f.chain[0].at.file.empty()) {
    text += " at " + base_name(f.chain[0].at.file);
    if (f.chain[0].at.line > 0) text += ":" + std::to_string(f.chain[0].at.line);
  }
  return text;
}

std::string joined(const std::set<std::string> &items) {
  std::string out;
  for (const std::string &s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// Process ids shown at each end of a group's list; a group of 100000
// crashes would otherwise print them all on one line.
constexpr size_t k_pids_shown = 3;

// All of a few process ids; the count and the lowest and highest few of many.
std::string pids_text(const std::set<long> &pids) {
  std::string out;
  if (pids.size() > 2 * k_pids_shown) out = std::to_string(pids.size()) + " processes: ";
  size_t i = 0;
  for (const long p : pids) {
    // With 10 pids, indexes 0 to 2 and 7 to 9 are shown, and index 3 adds the gap: "10 processes:
    // a, b, c, ..., h, i, j".
    const bool shown = pids.size() <= 2 * k_pids_shown || i < k_pids_shown ||
                       i >= pids.size() - k_pids_shown;
    if (shown) out += std::to_string(p) + (i + 1 < pids.size() ? ", " : "");
    if (i == k_pids_shown && !shown) out += "..., ";
    ++i;
  }
  return out;
}

}  // namespace

std::vector<std::string> signature_frames(const crash_report &report) {
  std::vector<std::string> keys;
  for (const frame_report *f : host_frames(report)) {
    // At most k_signature_frames keys are taken.
    if (keys.size() == k_signature_frames) break;
    keys.push_back(frame_key(*f));
  }
  return keys;
}

void crash_summary::add(const crash_report &report, const std::string &log) {
  const crash &c = report.trace;
  // Each crash counts once, either as a stop or as a fault.
  ++(requested_stop(c.signal) ? stops_ : crashes_);
  std::string signature = signal_name(c.signal);
  for (const std::string &key : signature_frames(report)) signature += " | " + key;
  // operator[] makes an empty group with count 0 for a new signature, which the check below relies
  // on.
  crash_group &g = groups_[signature];
  if (g.count == 0) {
    g.signature = signature;
    g.signal = c.signal;
    g.stop = requested_stop(c.signal);
    g.first_time = c.time;
    g.last_time = c.time;
    const std::vector<const frame_report *> frames = host_frames(report);
    g.top_frame = frames.empty() ? "no frames logged" : top_frame_text(*frames.front());
  }
  ++g.count;
  if (!c.complete) ++g.incomplete;
  // Times are compared as strings, so their order is the order of their text.
  g.first_time = std::min(g.first_time, c.time);
  g.last_time = std::max(g.last_time, c.time);
  // Sets keep each log and each pid once, however many crashes repeat them.
  g.logs.insert(log);
  g.pids.insert(c.pid);
}

std::vector<crash_group> crash_summary::groups() const {
  std::vector<crash_group> out;
  for (const auto &[signature, g] : groups_) out.push_back(g);
  std::stable_sort(out.begin(), out.end(), [](const crash_group &a, const crash_group &b) {
    // This puts faults before stops: a goes first exactly when b is a stop and a is not.
    if (a.stop != b.stop) return b.stop;
    // stable_sort keeps the map's signature order for groups that tie on both count and last time.
    return a.count != b.count ? a.count > b.count : a.last_time > b.last_time;
  });
  return out;
}

void render_summary_text(FILE *out, const crash_summary &summary, size_t logs) {
  const std::vector<crash_group> groups = summary.groups();
  const size_t stop_groups = static_cast<size_t>(
      std::count_if(groups.begin(), groups.end(), [](const crash_group &g) { return g.stop; }));
  const size_t fault_groups = groups.size() - stop_groups;
  fprintf(out, "%zu crash%s in %zu group%s, from %zu log%s", summary.crashes(),
          summary.crashes() == 1 ? "" : "es", fault_groups, fault_groups == 1 ? "" : "s", logs,
          logs == 1 ? "" : "s");
  if (summary.stops() > 0) {
    fprintf(out, "; apart from them %zu requested stop%s in %zu group%s", summary.stops(),
            summary.stops() == 1 ? "" : "s", stop_groups, stop_groups == 1 ? "" : "s");
  }
  fputs("\n", out);
  const char *const heading = "\n%7s  %-19s  %-19s  %-8s  %s\n";
  // Groups come with faults first, so the stops' heading below prints once, just before the first
  // stop group.
  if (fault_groups > 0) fprintf(out, heading, "COUNT", "FIRST", "LAST", "SIGNAL", "TOP FRAME");
  bool stops_headed = false;
  for (const crash_group &g : groups) {
    if (g.stop && !stops_headed) {
      fprintf(out, "\nRequested stops (the process was asked to end; no fault):");
      fprintf(out, heading, "COUNT", "FIRST", "LAST", "SIGNAL", "TOP FRAME");
      stops_headed = true;
    }
    // These column widths match the heading format.
    fprintf(out, "%7zu  %-19s  %-19s  %-8s  %s\n", g.count, g.first_time.c_str(),
            g.last_time.c_str(), signal_name(g.signal).c_str(),
            short_type_names(g.top_frame).c_str());
    fprintf(out, "         signature: %s\n", short_type_names(g.signature).c_str());
    fprintf(out, "         logs: %s\n", joined(g.logs).c_str());
    fprintf(out, "         pids: %s\n", pids_text(g.pids).c_str());
    if (g.incomplete > 0) {
      fprintf(out,
              "         incomplete: %zu of them cut short (the process ended while writing "
              "the trace, or the log begins inside it)\n",
              g.incomplete);
    }
  }
}

void render_summary_json(FILE *out, const crash_summary &summary) {
  for (const crash_group &g : summary.groups()) {
    std::string logs;
    // Logs are quoted as JSON strings; pids are written below as bare numbers.
    for (const std::string &l : g.logs) logs += (logs.empty() ? "" : ",") + json_string(l);
    std::string pids;
    for (const long p : g.pids) pids += (pids.empty() ? "" : ",") + std::to_string(p);
    // Each group is written as one object on its own line.
    fprintf(out,
            "{\"version\":%d,\"kind\":\"group\",\"signature\":%s,\"signal\":%d,"
            "\"signal_name\":%s,\"count\":%zu,\"first_time\":%s,\"last_time\":%s,"
            "\"logs\":[%s],\"pids\":[%s],\"top_frame\":%s,\"incomplete\":%zu,\"stop\":%s}\n",
            k_json_version, json_string(g.signature).c_str(), g.signal,
            json_string(signal_name(g.signal)).c_str(), g.count, json_string(g.first_time).c_str(),
            json_string(g.last_time).c_str(), logs.c_str(), pids.c_str(),
            json_string(g.top_frame).c_str(), g.incomplete, g.stop ? "true" : "false");
  }
}

}  // namespace vorn::crash
