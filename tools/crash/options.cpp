#include "options.h"

#include <errno.h>
#include <stdlib.h>

#include <string_view>

namespace vorn::crash {

const char k_usage[] =
    "usage: vorn-crash [--list | --all] [--pid P] [--full] [--exe PATH] [--module-path DIR]...\n"
    "                  [--no-source] [--json] [LOG]\n"
    "       vorn-crash --summary [--pid P] [--json] [--exe PATH] [--module-path DIR]... LOG...\n"
    "Finds the crashes in a log written by the vorn maintenance layer (LOG, default $VORN_LOG,\n"
    "and its backups LOG.bak0 to LOG.bak199) and shows the last one: the signal, the lines\n"
    "logged just before it, and each frame's function, file and line.\n"
    "  --list       one line per crash: time, pid, tid, signal\n"
    "  --all        every crash, oldest first\n"
    "  --summary    the crashes of every LOG given, grouped by signal and first frames of the\n"
    "               host: one row per group, most frequent first\n"
    "  --pid P      only the crashes of process P\n"
    "  --full       also the signal handler's own frames, and repeated frames one by one\n"
    "  --exe PATH   the program's file, for its frames whatever path the log names\n"
    "  --module-path DIR\n"
    "               look for the modules in DIR first, under it as a root, then by base name;\n"
    "               may be given more than once\n"
    "  --no-source  leave out the source line of the fault\n"
    "  --json       one JSON object per crash, one per line\n"
    "Exit status: 0 a crash was shown, 1 the log holds none, 2 usage error or unreadable log.\n";

namespace {

bool parse_pid(std::string_view text, long &pid) {
  const std::string s(text);
  char *end = nullptr;
  errno = 0;
  pid = strtol(s.c_str(), &end, 10);
  return !s.empty() && *end == '\0' && errno == 0 && pid > 0;
}

// "--name VALUE" or "--name=VALUE"; true when arg is that option.
bool valued(std::string_view arg, std::string_view name, int argc, char **argv, int &i,
            std::string &value, std::string &error) {
  if (arg == name) {
    if (i + 1 >= argc) {
      error = std::string(name) + " needs a value";
      return true;
    }
    value = argv[++i];
    return true;
  }
  if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=') {
    value = std::string(arg.substr(name.size() + 1));
    return true;
  }
  return false;
}

bool flag(std::string_view arg, options &o) {
  const struct {
    std::string_view name;
    bool options::*field;
    bool value;
  } flags[] = {
      {"--list", &options::list, true},       {"--all", &options::all, true},
      {"--summary", &options::summary, true}, {"--full", &options::full, true},
      {"--json", &options::json, true},       {"--no-source", &options::source, false},
      {"--help", &options::help, true},       {"-h", &options::help, true},
  };
  for (const auto &f : flags) {
    if (arg == f.name) {
      o.*f.field = f.value;
      return true;
    }
  }
  return false;
}

}  // namespace

bool parse_options(int argc, char **argv, options &out, std::string &error) {
  bool only_operands = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::string value;
    if (only_operands || arg.empty() || arg[0] != '-' || arg == "-") {
      out.logs.emplace_back(arg);
    } else if (arg == "--") {
      only_operands = true;
    } else if (flag(arg, out)) {
      continue;
    } else if (valued(arg, "--pid", argc, argv, i, value, error)) {
      if (!error.empty()) return false;
      if (!parse_pid(value, out.pid)) {
        error = "--pid needs a process id, not '" + value + "'";
        return false;
      }
      out.has_pid = true;
    } else if (valued(arg, "--exe", argc, argv, i, value, error)) {
      if (!error.empty()) return false;
      if (value.empty()) {
        error = "--exe needs a file";
        return false;
      }
      out.exe = value;
    } else if (valued(arg, "--module-path", argc, argv, i, value, error)) {
      if (!error.empty()) return false;
      if (value.empty()) {
        error = "--module-path needs a folder";
        return false;
      }
      out.module_paths.push_back(value);
    } else {
      error = "unknown option " + std::string(arg);
      return false;
    }
  }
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
  if (!out.logs.empty()) out.log = out.logs[0];
  return true;
}

}  // namespace vorn::crash
