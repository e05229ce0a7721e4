/*
 * Reads vorn-run's own options from the front of the command line and puts everything after them
 * in command. Each option is a row in k_rows whose member pointers name the options field it sets,
 * so a single loop handles both flags and valued options. Reading stops at "--" or at the first
 * word that is not an option; that word and all words after it belong to the program.
 */
#include "options.h"

#include <string_view>

namespace vorn::run {

const char k_usage[] =
    "usage: vorn-run [--log PATH] [--] PROGRAM [ARGS...]\n"
    "Runs PROGRAM with the vorn maintenance layer preloaded into it and into every process it\n"
    "starts, waits for it, and shows on standard error the report of each crash that the log\n"
    "then holds. Standard input, output and the exit status are the program's; a crash makes\n"
    "the status 128 + the signal, as a shell reports a signal death.\n"
    "  -l, --log PATH  the log to write (appended to); default: a fresh file in a fresh\n"
    "                  temporary folder, named on standard error\n"
    "  -h, --help      this text\n"
    "Options end at PROGRAM or at \"--\".\n"
    "Exit status: the program's; 125 vorn-run itself failed, 126 PROGRAM cannot be run,\n"
    "127 PROGRAM is not found.\n";

namespace {

// Each option with the field it sets: a valued option its text (from the
// next word or "=VALUE"), a flag its bool.
struct option_row {
  std::string_view long_name;
  std::string_view short_name;
  // Exactly one of text and flag is set in each row, and the loop tells the two kinds of option
  // apart by which one is null.
  std::string options::*text;
  bool options::*flag;
};

constexpr option_row k_rows[] = {
    {"--log", "-l", &options::log, nullptr},
    {"--help", "-h", nullptr, &options::help},
};

}  // namespace

bool parse_options(int argc, char **argv, options &out, std::string &error) {
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    // A lone "-" or any word without a leading dash is PROGRAM, so its own arguments, such as
    // "-x", are never read as options.
    if (arg.empty() || arg[0] != '-' || arg == "-") break;  // PROGRAM
    const option_row *found = nullptr;
    std::string value;
    bool has_value = false;
    for (const option_row &row : k_rows) {
      if (arg == row.long_name || arg == row.short_name) {
        found = &row;
      } else if (row.text != nullptr && arg.size() > row.long_name.size() &&
                 arg.substr(0, row.long_name.size()) == row.long_name &&
                 arg[row.long_name.size()] == '=') {
        found = &row;
        value = std::string(arg.substr(row.long_name.size() + 1));
        has_value = true;
      }
      if (found != nullptr) break;
    }
    if (found == nullptr) {
      error = "unknown option " + std::string(arg);
      return false;
    }
    if (found->flag != nullptr) {
      out.*found->flag = true;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= argc) {
        error = std::string(found->long_name) + " needs a value";
        return false;
      }
      // The next word is taken as the value even if it begins with a dash, so "--log -h" logs to a
      // file named "-h".
      value = argv[++i];
    }
    // Both "--log=" and "--log ''" are refused.
    if (value.empty()) {
      error = std::string(found->long_name) + " needs a value";
      return false;
    }
    out.*found->text = value;
  }
  for (; i < argc; ++i) out.command.emplace_back(argv[i]);
  // With --help, a missing program is accepted, because main prints the usage before it reads
  // command.
  if (out.command.empty() && !out.help) {
    error = "no program to run";
    return false;
  }
  return true;
}

}  // namespace vorn::run
