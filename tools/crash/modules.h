// The file behind each module a trace names, opened once through libdwfl.
// The program's frames (its module is the one whose name is no shared
// library's, without ".so") are read from --exe when it is given, whatever
// path the log names. Any other module is looked for in each --module-path
// folder (under it as a root, then by its base name), then where the log
// names it; a bare program name (started through PATH) in PATH, a relative
// one from the current folder. Where the trace logged the module's
// build-id, the first file found with that build-id wins. Each module sits
// at its link address, so an address in it is an offset as the trace logs it.
#pragma once

#include <elfutils/libdwfl.h>
#include <stdint.h>
#include <time.h>

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace vorn::crash {

struct module_options {
  std::string exe;                        // --exe: the program's file, or empty
  std::string search_path;                // where a bare program name is looked for: PATH
  std::vector<std::string> module_paths;  // --module-path, in the order given
};

// The GNU build-id note of an ELF file in lower-case hex; empty when it has none.
std::string read_build_id(const std::string &path);

class module {
 public:
  module(std::string logged, std::string path, std::string problem);
  module(const module &) = delete;
  module &operator=(const module &) = delete;
  ~module();

  const std::string &logged() const { return logged_; }
  const std::string &path() const { return path_; }        // the file read; empty if none
  const std::string &problem() const { return problem_; }  // why there is none
  time_t mtime() const { return mtime_; }
  Dwfl_Module *dwfl_module() const { return mod_; }
  bool has_debug_info() const { return has_debug_info_; }
  bool has_symbol_table() const { return has_symbol_table_; }
  const std::string &build_id() const { return build_id_; }  // hex; empty when none
  bool fixed_address() const { return fixed_address_; }      // a program built without PIE

  // The address of a symbol by the name backtrace_symbols gave it.
  bool symbol_address(const std::string &name, uint64_t &address);
  // True when address lies in a loaded, executable part of the file.
  bool in_code(uint64_t address) const;
  // The bytes of the loaded image at address, as the file holds them.
  bool read(uint64_t address, void *out, size_t n) const;

 private:
  void open_file();

  std::string logged_;
  std::string path_;
  std::string problem_;
  time_t mtime_ = 0;
  Dwfl *dwfl_ = nullptr;
  Dwfl_Module *mod_ = nullptr;
  bool has_debug_info_ = false;
  bool has_symbol_table_ = false;
  std::string build_id_;
  bool fixed_address_ = false;
  bool names_read_ = false;
  std::unordered_map<std::string, uint64_t> names_;
};

class module_cache {
 public:
  explicit module_cache(module_options options);
  // The module as logged, with the build-id the trace logged for it (hex,
  // empty for none) or nullptr when it logged none.
  module &get(const std::string &logged, const std::string *build_id);
  // One line for each option that found no file for any frame.
  std::vector<std::string> unused_options() const;

 private:
  std::string locate(const std::string &logged, const std::string *build_id, std::string &problem);

  module_options options_;
  bool exe_used_ = false;
  std::vector<bool> module_path_used_;
  std::map<std::string, std::unique_ptr<module>> modules_;
};

}  // namespace vorn::crash
