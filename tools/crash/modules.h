// The file behind each module a trace names, opened once through libdwfl.
// The program's frames (its module is the one whose name is no shared
// library's, without ".so") are read from --exe when it is given, whatever
// path the log names. Any other module is looked for in each --module-path
// folder (under it as a root, then by its base name), then where the log
// names it; a bare program name (started through PATH) in PATH, a relative
// one from the current folder. Separate debug files are looked for in each
// --module-path folder (DIR/.build-id/xx/yyyy.debug, and by debuglink) before
// libdwfl's own places. Where the trace logged the module's
// build-id, the first file found with that build-id wins; where none has
// it, the file is fetched by that build-id from the debuginfod servers
// DEBUGINFOD_URLS names, if any, else the first file found is read and said
// not to be the crashed build. Each module sits
// at its link address, so an address in it is an offset as the trace logs it.
//
// A folder of logs names the same few modules crash after crash, or a new
// path each time: modules and what their debug information said at each
// address are kept across crashes, the k_max_modules used last open (each
// holds a file open and its debug information in memory), and at most
// k_max_places addresses per module.
#ifndef VORN_CRASH_MODULES_H
#define VORN_CRASH_MODULES_H

#include <elfutils/libdwfl.h>
#include <stdint.h>
#include <time.h>

#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "debug_info.h"
#include "fetch.h"
#include "source_lines.h"

namespace vorn::crash {

constexpr size_t k_max_modules = 32;
constexpr size_t k_max_places = 4096;

struct module_options {
  std::string exe;                        // --exe: the program's file, or empty
  std::string search_path;                // where a bare program name is looked for: PATH
  std::vector<std::string> module_paths;  // --module-path, in the order given
  int debuginfod_budget_s = k_default_budget_s;  // --debuginfod-budget
};

// The GNU build-id note of an ELF file in lower-case hex; empty when it has none.
std::string read_build_id(const std::string &path);

class module {
 public:
  module(std::string logged, std::string path, std::string problem, bool fetched = false);
  module(const module &) = delete;
  module &operator=(const module &) = delete;
  ~module();

  const std::string &logged() const { return logged_; }
  const std::string &path() const { return path_; }        // the file read; empty if none
  const std::string &problem() const { return problem_; }  // why there is none
  bool fetched() const { return fetched_; }                // from a debuginfod server, by build-id
  time_t mtime() const { return mtime_; }
  Dwfl_Module *dwfl_module() const { return mod_; }
  bool has_debug_info() const { return has_debug_info_; }
  bool has_symbol_table() const { return has_symbol_table_; }
  // Without a symbol table: its dynamic one names exported functions.
  bool exports_functions() const { return exports_functions_; }
  // Why split debug information is not read, or empty (see split_units_missing).
  const std::string &split_problem() const { return split_problem_; }
  // The separate debug file read; empty when there is none.
  const std::string &debug_file() const { return debug_file_; }
  // Whether its debug file came from debuginfod, or why not; empty when none was asked for.
  const std::string &debug_fetch_note() const { return debug_fetch_note_; }
  void set_debug_fetch_note(std::string note) { debug_fetch_note_ = std::move(note); }
  const std::string &build_id() const { return build_id_; }  // hex; empty when none
  bool fixed_address() const { return fixed_address_; }      // a program built without PIE

  // The address of a symbol by the name backtrace_symbols gave it.
  bool symbol_address(const std::string &name, uint64_t &address);
  // True when address lies in a loaded, executable part of the file.
  bool in_code(uint64_t address) const;
  // The bytes of the loaded image at address, as the file holds them.
  bool read(uint64_t address, void *out, size_t n) const;

  // What the debug information and the symbol table say at pc, each looked up once.
  const std::vector<function_at> &functions(uint64_t pc);
  const std::string &symbol(uint64_t pc);
  // Whether the file holds this code at address, read once; nullopt when it cannot be read.
  std::optional<bool> code_is(uint64_t address, const unsigned char *code, size_t n);

 private:
  void open_file();

  std::string logged_;
  std::string path_;
  std::string problem_;
  bool fetched_ = false;
  time_t mtime_ = 0;
  Dwfl *dwfl_ = nullptr;
  Dwfl_Module *mod_ = nullptr;
  bool has_debug_info_ = false;
  bool has_symbol_table_ = false;
  bool exports_functions_ = false;
  std::string split_problem_;
  std::string debug_file_;
  std::string debug_fetch_note_;
  std::string build_id_;
  bool fixed_address_ = false;
  bool names_read_ = false;
  std::unordered_map<std::string, uint64_t> names_;
  struct place_info {
    std::optional<std::vector<function_at>> functions;
    std::optional<std::string> symbol;
    std::optional<std::optional<bool>> code_matches;
  };
  place_info &at(uint64_t pc);
  std::unordered_map<uint64_t, place_info> places_;
};

class module_cache {
 public:
  explicit module_cache(module_options options);
  ~module_cache();
  module_cache(const module_cache &) = delete;
  module_cache &operator=(const module_cache &) = delete;
  // The module as logged, with the build-id the trace logged for it (hex,
  // empty for none) or nullptr when it logged none. The caller keeps it
  // while it needs it: the cache may let it go meanwhile.
  std::shared_ptr<module> get(const std::string &logged, const std::string *build_id);
  // One line for each option that found no file for any frame.
  std::vector<std::string> unused_options() const;
  // What the reading should be told at its end: the options above, and what
  // the debuginfod servers did.
  std::vector<std::string> notes() const;

  // The source lines shown, read once across crashes like the modules.
  excerpt_cache excerpts;

 private:
  std::string locate(const std::string &logged, const std::string *build_id, std::string &problem,
                     bool &fetched);

  void note_debug_file_folder(const module &m);

  module_options options_;
  std::string debuginfo_path_;  // where libdwfl looks for debug files; empty: its own places
  fetcher fetch_;
  bool exe_used_ = false;
  std::vector<bool> module_path_used_;
  struct entry {
    std::shared_ptr<module> kept;
    std::list<std::string>::iterator age;
  };
  std::unordered_map<std::string, entry> modules_;
  std::list<std::string> by_age_;  // the one used last first
};

}  // namespace vorn::crash

#endif  // VORN_CRASH_MODULES_H
