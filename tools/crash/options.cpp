/*
 * Turns vorn-crash's command line into an options value, and builds its usage text, from one table
 * of rows. Each row holds a flag, its value name, its help and a setter. parse_options walks the
 * arguments and takes operands as logs. For each option it finds the row with find_row, takes the
 * value inline or from the next argument, and hands it to the row's setter. It checks the
 * combinations that cannot go together only after every argument is set. usage_text walks the same
 * table, leaving out rows without help, and lines each help up at one column.
 */
#include "options.h"

#include <errno.h>
#include <stdlib.h>

#include <string_view>

namespace vorn::crash {

namespace {

// strtol leaves end at the first byte it did not read, so *end == '\0' rejects trailing text such
// as "12x". errno catches overflow, and pid > 0 rejects 0 and negatives. An empty s would pass the
// end check, hence the empty test. On failure pid still holds whatever strtol gave.
bool parse_pid(const std::string &s, long &pid) {
  char *end = nullptr;
  errno = 0;
  pid = strtol(s.c_str(), &end, 10);
  return !s.empty() && *end == '\0' && errno == 0 && pid > 0;
}

// The help of --debuginfod-budget spells out 15 in its text, so a change to k_default_budget_s
// stops the build until that text is changed to match.
static_assert(k_default_budget_s == 15, "the usage text names the default budget");

// What an option does to the options; false, with a reason, for a value it cannot take.
using setter = bool (*)(options &o, const std::string &value, std::string &error);

// One row per option: a new option is one more row. The help is the text of
// the usage after the flag, "\n" between its lines; an option without help is
// left out of the usage.
struct option_row {
  std::string_view flag;
  std::string_view value_name;  // empty: the option takes no value
  std::string_view help;
  setter set;
};

// The order of the rows is the order of the usage text, and find_row takes the first row that
// matches. Setters written as "return o.list = true" return true through the assignment.
constexpr option_row k_options[] = {
    {"--list", "", "one line per crash: time, pid, tid, signal",
     [](options &o, const std::string &, std::string &) { return o.list = true; }},
    {"--all", "", "every crash, oldest first",
     [](options &o, const std::string &, std::string &) { return o.all = true; }},
    {"--stops", "",
     "also the requested stops (SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM), left out\n"
     "otherwise; the last trace is then shown whichever it is",
     [](options &o, const std::string &, std::string &) { return o.stops = true; }},
    {"--summary", "",
     "the crashes of every LOG given, grouped by signal and first frames of the\n"
     "host: one row per group, most frequent first",
     [](options &o, const std::string &, std::string &) { return o.summary = true; }},
    {"--pid", "P", "only the crashes of process P",
     [](options &o, const std::string &value, std::string &error) {
       // has_pid is set only once the value parsed, so a rejected --pid leaves it false.
       if (!parse_pid(value, o.pid)) {
         error = "--pid needs a process id, not '" + value + "'";
         return false;
       }
       return o.has_pid = true;
     }},
    {"--full", "", "also the signal handler's own frames, and repeated frames one by one",
     [](options &o, const std::string &, std::string &) { return o.full = true; }},
    {"--exe", "PATH", "the program's file, for its frames whatever path the log names",
     [](options &o, const std::string &value, std::string &error) {
       if (value.empty()) {
         error = "--exe needs a file";
         return false;
       }
       o.exe = value;
       return true;
     }},
    {"--module-path", "DIR",
     "look for the modules in DIR first, under it as a root, then by base name;\n"
     "may be given more than once",
     [](options &o, const std::string &value, std::string &error) {
       if (value.empty()) {
         error = "--module-path needs a folder";
         return false;
       }
       o.module_paths.push_back(value);
       return true;
     }},
    {"--debuginfod-budget", "S",
     "wait at most S seconds in all for the debuginfod servers of DEBUGINFOD_URLS\n"
     "(default 15; 0 asks none); a server that does not answer in time is not\n"
     "asked again, and the client retries only as DEBUGINFOD_RETRY_LIMIT says",
     [](options &o, const std::string &value, std::string &error) {
       char *end = nullptr;
       errno = 0;
       const long s = strtol(value.c_str(), &end, 10);
       // The same checks as parse_pid, but 0 is allowed (no server is asked) and 3600 is the top.
       // That bound also keeps the cast to int in range.
       if (value.empty() || *end != '\0' || errno != 0 || s < 0 || s > 3600) {
         error = "--debuginfod-budget needs seconds from 0 to 3600, not '" + value + "'";
         return false;
       }
       o.debuginfod_budget_s = static_cast<int>(s);
       return true;
     }},
    {"--no-source", "", "leave out the source line of the fault",
     [](options &o, const std::string &, std::string &) {
       o.source = false;
       return true;
     }},
    {"--json", "", "one JSON object per crash, one per line",
     [](options &o, const std::string &, std::string &) { return o.json = true; }},
    {"--help", "", "", [](options &o, const std::string &, std::string &) { return o.help = true; }},
    {"-h", "", "", [](options &o, const std::string &, std::string &) { return o.help = true; }},
};

constexpr char k_synopsis[] =
    "usage: vorn-crash [--list | --all] [--stops] [--pid P] [--full] [--exe PATH]\n"
    "                  [--module-path DIR]... [--debuginfod-budget S] [--no-source] [--json] [LOG]\n"
    "       vorn-crash --summary [--pid P] [--json] [--exe PATH] [--module-path DIR]...\n"
    "                  [--debuginfod-budget S] LOG...\n"
    "Finds the crashes in a log written by the vorn maintenance layer (LOG, default $VORN_LOG,\n"
    "and its backups LOG.bak0 to LOG.bak199) and shows the last one: the signal, the lines\n"
    "logged just before it, and each frame's function, file and line. A requested stop\n"
    "(the process was asked to end) is no crash: it is left out unless --stops is given,\n"
    "and --summary shows the stops apart.\n";

constexpr char k_exit_statuses[] =
    "Exit status: 0 a crash was shown, 1 the log holds none, 2 usage error or unreadable log.\n";

// The help starts in this column; a longer flag has its help on the lines below.
constexpr size_t k_help_column = 15;

// The row whose flag arg is, as "--name", "--name VALUE" (the value taken
// from the next argument) or "--name=VALUE"; null for an unknown option.
const option_row *find_row(std::string_view arg, std::string_view &inline_value,
                           bool &has_inline_value) {
  // An exact match is tried before the "=" form, and "--name=VALUE" matches only rows that take a
  // value. So "--pid=42" finds the --pid row with inline value "42", while "--list=x" finds no row
  // and is an unknown option.
  for (const option_row &row : k_options) {
    if (arg == row.flag) {
      has_inline_value = false;
      return &row;
    }
    if (!row.value_name.empty() && arg.size() > row.flag.size() &&
        arg.substr(0, row.flag.size()) == row.flag && arg[row.flag.size()] == '=') {
      inline_value = arg.substr(row.flag.size() + 1);
      has_inline_value = true;
      return &row;
    }
  }
  return nullptr;
}

}  // namespace

std::string usage_text() {
  std::string text = k_synopsis;
  for (const option_row &row : k_options) {
    if (row.help.empty()) continue;
    std::string head = "  " + std::string(row.flag);
    if (!row.value_name.empty()) head += " " + std::string(row.value_name);
    text += head;
    // The +1 keeps at least one space between head and help. "  --pid P" is 9 characters and is
    // padded with 6 spaces to column 15. "  --module-path DIR" is 19, so its help starts on the
    // next line; any head of 15 or more moves down this way.
    if (head.size() + 1 > k_help_column) {
      text += "\n" + std::string(k_help_column, ' ');
    } else {
      text += std::string(k_help_column - head.size(), ' ');
    }
    // Each newline in the help is followed by the column's indent, so continuation lines sit under
    // the first.
    for (char c : row.help) {
      text += c;
      if (c == '\n') text += std::string(k_help_column, ' ');
    }
    text += "\n";
  }
  return text + k_exit_statuses;
}

bool parse_options(int argc, char **argv, options &out, std::string &error) {
  bool only_operands = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Logs are the arguments not starting with "-", a lone "-", an empty argument, and everything
    // after "--", kept in the order given.
    if (only_operands || arg.empty() || arg[0] != '-' || arg == "-") {
      out.logs.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      only_operands = true;
      continue;
    }
    std::string_view inline_value;
    bool has_inline_value = false;
    const option_row *row = find_row(arg, inline_value, has_inline_value);
    if (row == nullptr) {
      error = "unknown option " + std::string(arg);
      return false;
    }
    std::string value;
    if (has_inline_value) {
      value = std::string(inline_value);
    } else if (!row->value_name.empty()) {
      if (i + 1 >= argc) {
        error = std::string(row->flag) + " needs a value";
        return false;
      }
      // The next argument is taken whatever it looks like, so "--exe --json" sets exe to "--json".
      value = argv[++i];
    }
    // The setter fills error itself, and parsing stops at the first value rejected.
    if (!row->set(out, value, error)) return false;
  }
  // Combinations are checked after the loop, so the order the flags were given in does not matter.
  if (out.list && out.all) {
    error = "--list and --all do not go together";
    return false;
  }
  if (out.summary && (out.list || out.all)) {
    error = std::string("--summary and ") + (out.list ? "--list" : "--all") + " do not go together";
    return false;
  }
  if (!out.summary && out.logs.size() > 1) {
    error = "one log at a time: " + out.logs[0] + " and " + out.logs[1] + " (--summary reads many)";
    return false;
  }
  // log stays empty when no log is given.
  if (!out.logs.empty()) out.log = out.logs[0];
  return true;
}

}  // namespace vorn::crash
