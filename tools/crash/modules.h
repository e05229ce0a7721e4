// The file behind each module a trace names, opened once through libdwfl.
// A module is found by the path it was logged with; a program logged by a
// bare name (started through PATH) or a relative one is found through
// --exe, then PATH or the current folder. Each module sits at its link
// address, so an address in it is an offset as the trace logs it.
#pragma once

#include <elfutils/libdwfl.h>
#include <stdint.h>
#include <time.h>

#include <map>
#include <memory>
#include <string>
#include <unordered_map>

namespace vorn::crash {

struct module_options {
  std::string exe;          // --exe: the program's file, or empty
  std::string search_path;  // where a bare program name is looked for: PATH
};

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
  bool names_read_ = false;
  std::unordered_map<std::string, uint64_t> names_;
};

class module_cache {
 public:
  explicit module_cache(module_options options) : options_(std::move(options)) {}
  module &get(const std::string &logged);

 private:
  std::string locate(const std::string &logged, std::string &problem) const;

  module_options options_;
  std::map<std::string, std::unique_ptr<module>> modules_;
};

}  // namespace vorn::crash
