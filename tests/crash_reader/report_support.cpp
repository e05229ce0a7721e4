/*
 * Shared helpers for the crash-reader tests: they locate the host builds and their sources, run a
 * host with its log path and actions, and run vorn-crash while checking every JSON line it prints
 * against the schema. Data flows from run_host, which writes the log. strip_fault_and_module_lines
 * or add_trace_lines then rewrite that log in place to match an older or newer library. run_tool
 * reads the result, and crash_of or only_crash parse it. fault_frame, frame_named and expect_at
 * pick frames out of that JSON. crashed_copy chains copy, run and strip in that order.
 */
#include "report_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "elf_build_id.h"
#include "schema_check.h"

namespace crash_reader_test {

// plain, and any value not listed, falls to the default build; each path is a compile-time
// definition.
std::string crash_host(linkage l) {
  switch (l) {
    case linkage::rdynamic:
      return CRASH_HOST_RDYNAMIC_PATH;
    case linkage::fixed_address:
      return CRASH_HOST_FIXED_PATH;
    case linkage::rebuilt:
      return CRASH_HOST_REBUILT_PATH;
    case linkage::rebuilt_rdynamic:
      return CRASH_HOST_REBUILT_RDYNAMIC_PATH;
    default:
      return CRASH_HOST_PATH;
  }
}

std::string crash_host_source() {
  return CRASH_HOST_SOURCE;
}

std::string crash_host_rebuilt_source() {
  return CRASH_HOST_REBUILT_SOURCE;
}

// Returns a 1-based number; the marker must end the line, so "// crash-line: null" does not match
// a line ending "// crash-line: nullx".
int crash_line(const std::string &source, const std::string &name) {
  const std::vector<std::string> lines = split_lines(read_file(source));
  const std::string marker = "// crash-line: " + name;
  for (size_t i = 0; i < lines.size(); ++i) {
    const size_t at = lines[i].find(marker);
    if (at != std::string::npos && at + marker.size() == lines[i].size())
      return static_cast<int>(i + 1);
  }
  // ADD_FAILURE does not stop the test, so callers go on with -1.
  ADD_FAILURE() << "no line marked '" << marker << "' in " << source;
  return -1;
}

// argv[0] defaults to the program path, then each action follows as its own argument; VORN_LOG is
// appended after the caller's environment.
child_result run_host(const host_call &call) {
  child_options o;
  o.program = call.program.empty() ? crash_host(call.link) : call.program;
  o.args.push_back(call.argv0.empty() ? o.program : call.argv0);
  o.args.insert(o.args.end(), call.actions.begin(), call.actions.end());
  o.env = call.env;
  o.env.push_back("VORN_LOG=" + call.log);
  o.cwd = call.cwd;
  return run_child(o);
}

// Only an action whose part after the colon is main or worker decides, and the first such one
// wins: "log:180" is skipped, "null:main" gives SIGSEGV, and any other verb also gives SIGSEGV.
int fault_signal(const std::vector<std::string> &actions) {
  for (const std::string &action : actions) {
    const size_t colon = action.find(':');
    if (colon == std::string::npos) continue;
    const std::string verb = action.substr(0, colon);
    const std::string thread = action.substr(colon + 1);
    if (thread != "main" && thread != "worker") continue;
    if (verb == "abort") return SIGABRT;
    if (verb == "divzero") return SIGFPE;
    if (verb == "trap") return SIGILL;
    return SIGSEGV;  // null, overflow, inline
  }
  return 0;
}

bool ended_as_planned(const child_result &host, const std::vector<std::string> &actions) {
  const int sig = fault_signal(actions);
  // A timeout fails either way; with no fault in the actions, only exit status 0 passes.
  if (host.timed_out) return false;
  return sig != 0 ? host.term_signal == sig : host.exit_code == 0;
}

// Rewrites the file in place; every kept line is written back with a newline, so a last line
// without one gains it.
void strip_fault_and_module_lines(const std::string &log) {
  std::string text;
  for (const std::string &line : split_lines(read_file(log))) {
    if (line.find("[EXCEPTION]: fault: ") != std::string::npos ||
        line.find("[EXCEPTION]: module: ") != std::string::npos) {
      continue;
    }
    text += line + "\n";
  }
  write_file(log, text);
}

child_result run_tool(const std::vector<std::string> &args, const std::vector<std::string> &env,
                      const std::string &cwd) {
  child_options o;
  o.program = VORN_CRASH_PATH;
  o.args.push_back(o.program);
  o.args.insert(o.args.end(), args.begin(), args.end());
  // No server is asked unless a test names one.
  o.env = {"DEBUGINFOD_URLS"};
  o.env.insert(o.env.end(), env.begin(), env.end());
  o.cwd = cwd;
  child_result r = run_child(o);
  // Every object the tool writes is held to the schema in the tree.
  if (std::find(args.begin(), args.end(), "--json") != args.end()) {
    for (const std::string &line : split_lines(r.out)) {
      try {
        // ...and writes no field it does not document.
        const std::vector<std::string> errors =
            schema_errors(crash_schema(), parse_json(line), unknown_fields::refused);
        if (!errors.empty())
          ADD_FAILURE() << "not as the schema says: " << join(errors) << "\n" << line;
      } catch (const std::exception &e) {
        ADD_FAILURE() << e.what() << "\n" << line;
      }
    }
  }
  return r;
}

std::vector<json> json_lines(const std::string &out) {
  std::vector<json> values;
  for (const std::string &line : split_lines(out)) values.push_back(parse_json(line));
  return values;
}

// Keeps log order, so the first entry is the frame nearest the fault.
std::vector<const json *> frames_past_handler(const json &crash) {
  std::vector<const json *> past;
  for (const json &f : crash["frames"].items) {
    if (!f["handler"].boolean) past.push_back(&f);
  }
  return past;
}

const json &fault_frame(const json &crash) {
  const std::vector<const json *> past = frames_past_handler(crash);
  // Throws rather than failing softly, which ends the test with the exception.
  if (past.empty()) throw std::runtime_error("no frame past the handler's");
  return *past.front();
}

const json &frame_named(const json &crash, const std::string &symbol) {
  for (const json &f : crash["frames"].items) {
    if (f["symbol"].string == symbol) return f;
  }
  throw std::runtime_error("no frame logged as " + symbol);
}

// Same as only_crash except the error message carries describe() instead of only the tool's
// output.
json crash_of(const child_result &tool) {
  EXPECT_EQ(tool.exit_code, 0) << tool.describe();
  const std::vector<json> crashes = json_lines(tool.out);
  if (crashes.size() != 1) throw std::runtime_error("expected one crash:\n" + tool.describe());
  return crashes[0];
}

void expect_resolved(const json &frame) {
  EXPECT_EQ(frame["function"].string, "write_null()") << notes_of(frame);
  EXPECT_EQ(frame["line"].integer(), crash_line(crash_host_source(), "null")) << notes_of(frame);
}

void set_mtime(const std::string &path, time_t when) {
  // Access and modification times both set to whole seconds.
  const struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// "a/b/c" gives "c"; a path with no slash comes back whole.
std::string base_name(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string join(const std::vector<std::string> &notes) {
  std::string all;
  // {"a","b"} gives "a; b".
  for (const std::string &n : notes) all += (all.empty() ? "" : "; ") + n;
  return all;
}

std::string notes_of(const json &frame) {
  std::vector<std::string> notes;
  for (const json &n : frame["notes"].items) notes.push_back(n.string);
  return join(notes);
}

bool ends_with(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

namespace {

// The line's prefix "YYYY-MM-DD hh:mm:ss [pid:P][tid:T][EXCEPTION]: ".
std::string prefix_of(const std::string &line) {
  // Keeps everything through "]: ", so added lines carry the same timestamp, pid and tid.
  return line.substr(0, line.find("]: ") + 3);
}

// The module of a frame line's message, as the frame line spells it.
std::string module_of(const std::string &message) {
  // Text before the first '('; a message with none gives "", which add_trace_lines skips.
  const size_t open = message.find('(');
  return open == std::string::npos ? "" : message.substr(0, open);
}

}  // namespace

void add_trace_lines(const std::string &log, const trace_lines &add) {
  std::vector<std::string> lines = split_lines(read_file(log));
  size_t opening = lines.size();
  size_t closing = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].size() < k_marker_11.size() ||
        lines[i].compare(lines[i].size() - k_marker_11.size(), k_marker_11.size(), k_marker_11) !=
            0)
      continue;
    // A marker arriving when no pair is open, or when one is already closed, opens a new pair.
    // With markers at 3, 9, 15 and 20 the result is 15 and 20. With 3, 9 and 15 the pair stays
    // open and the assertion fails.
    if (opening == lines.size() || closing != lines.size()) {
      opening = i;
      closing = lines.size();
    } else {
      closing = i;
    }
  }
  // A failed ASSERT returns from this void function before the log is rewritten.
  ASSERT_LT(closing, lines.size()) << "no whole trace in " << log;
  const std::string prefix = prefix_of(lines[opening]);
  std::vector<std::string> module_lines;
  std::vector<std::string> seen;
  for (size_t i = opening + 1; i < closing; ++i) {
    const std::string module = module_of(lines[i].substr(prefix.size()));
    // Each module is listed once, in the order its frames first appear.
    if (module.empty() || std::find(seen.begin(), seen.end(), module) != seen.end()) continue;
    seen.push_back(module);
    const auto given = add.ids.find(module);
    module_lines.push_back(
        prefix + "module: " + module + " build-id " +
        (given != add.ids.end() ? given->second : vorn_test::elf_build_id(module)));
  }
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    // The fault line goes directly before the opening marker, and the module lines directly after
    // the closing one.
    if (i == opening && !add.fault.empty()) text += prefix + add.fault + "\n";
    text += lines[i] + "\n";
    if (i == closing && add.modules) {
      for (const std::string &m : module_lines) text += m + "\n";
    }
  }
  write_file(log, text);
}

std::string crashed_copy(const temp_dir &dir, linkage l, const std::string &name) {
  // Parent directories are created so name may hold a subpath; copy_file throws if the copy
  // already exists, so each name is used once per dir.
  std::filesystem::create_directories(std::filesystem::path(dir / name).parent_path());
  const std::string program = dir / name;
  std::filesystem::copy_file(crash_host(l), program);
  // Runs the copy, so the trace names the copy's path; the log is always dir/host.log.
  const child_result host =
      run_host({.log = dir / "host.log", .actions = {"null:main"}, .program = program});
  EXPECT_TRUE(ended_as_planned(host, {"null:main"})) << host.describe();
  strip_fault_and_module_lines(dir / "host.log");
  return program;
}

json only_crash(const child_result &tool) {
  EXPECT_EQ(tool.exit_code, 0) << tool.describe();
  const std::vector<json> crashes = json_lines(tool.out);
  if (crashes.size() != 1) throw std::runtime_error("expected one crash:\n" + tool.out);
  return crashes[0];
}

void expect_null_write_found(const json &crash) {
  const json &frame = fault_frame(crash);
  EXPECT_EQ(frame["function"].string, "write_null()");
  EXPECT_EQ(frame["line"].integer(), crash_line(crash_host_source(), "null"));
}

bool names(const std::string &got, const std::string &want) {
  if (got == want) return true;
  // "write_null" matches "write_null()" or "write_null(int)", but a wanted name ending in ')' must
  // match exactly.
  return !want.empty() && want.back() != ')' && got.rfind(want + "(", 0) == 0;
}

void expect_at(const json &frame, const std::string &function, int line) {
  EXPECT_PRED2(names, frame["function"].string, function) << frame["logged"].string;
  // Only base names are compared, so an absolute or relative source path both pass.
  EXPECT_EQ(base_name(frame["file"].string), base_name(crash_host_source()))
      << frame["logged"].string;
  EXPECT_EQ(frame["line"].integer(), line) << frame["logged"].string << " " << notes_of(frame);
}

}  // namespace crash_reader_test
