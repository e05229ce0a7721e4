#include "symbolize.h"

#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "demangle.h"
#include "log_line.h"
#include "vorn_log_line_format.h"

namespace vorn::crash {

namespace {

constexpr int k_source_context = 1;
// Every module is mapped at a whole page, so its load address is a multiple of it.
constexpr uint64_t k_page = 4096;

bool is_handler_name(const std::string &name) {
  for (const char *h : vorn::line_format::k_handler_frames) {
    if (name == h) return true;
  }
  return false;
}

// Names the frame's innermost function when nothing has yet; true if it did.
bool set_name(frame_report &f, const std::string &name) {
  if (name.empty() || (!f.chain.empty() && !f.chain[0].function.empty())) return false;
  if (f.chain.empty()) f.chain.push_back(function_at{});
  f.chain[0].function = name;
  return true;
}

class frame_placer {
 public:
  frame_placer(const crash &trace, module_cache &modules) : trace_(trace), modules_(modules) {}

  std::vector<frame_report> run(bool with_source);

 private:
  module *module_of(const frame_report &f);
  void place_by_text(frame_report &f);
  void place_by_neighbours(std::vector<frame_report> &frames);
  bool is_trampoline(const frame_report &f, const frame_report *before);
  void mark_handler(std::vector<frame_report> &frames);
  void check_builds(const std::vector<frame_report> &frames);
  void name(frame_report &f);
  void note(frame_report &f);
  void show_source(std::vector<frame_report> &frames);

  const crash &trace_;
  const time_t crashed_ = log_time_seconds(trace_.time);
  module_cache &modules_;
  // The modules of this crash, kept whatever the cache lets go meanwhile.
  std::map<std::string, std::shared_ptr<module>> pinned_;
  // Modules whose file is not the crashed build, with why; and those whose
  // logged build-id the file has.
  std::map<const module *, std::string> other_build_;
  std::map<const module *, bool> same_build_;
};

module *frame_placer::module_of(const frame_report &f) {
  const frame_form form = f.logged.form;
  if (form != frame_form::symbol && form != frame_form::offset && form != frame_form::module_only) {
    return nullptr;
  }
  if (f.logged.module.empty() || f.logged.module.find("...") != std::string::npos) return nullptr;
  std::shared_ptr<module> &m = pinned_[f.logged.module];
  if (m == nullptr) m = modules_.get(f.logged.module, trace_.build_id(f.logged.module));
  return m.get();
}

void frame_placer::place_by_text(frame_report &f) {
  const logged_frame &l = f.logged;
  module *m = module_of(f);
  if (m == nullptr) return;
  if (l.form == frame_form::module_only) {
    // Loaded at its link address: the run-time address is the file's own,
    // kept whether the file is at hand or not.
    f.placed = l.has_address;
    f.module_address = l.address;
  }
  if (m->path().empty()) return;
  f.module_file = m->path();
  uint64_t base = 0;
  switch (l.form) {
    case frame_form::offset:
      f.placed = l.offset >= 0;
      break;
    case frame_form::module_only:
      return;
    case frame_form::symbol:
      f.placed = !l.symbol_cut && m->symbol_address(l.symbol, base);
      break;
    default:
      return;
  }
  if (f.placed) f.module_address = base + static_cast<uint64_t>(l.offset);
}

void frame_placer::check_builds(const std::vector<frame_report> &frames) {
  std::map<const module *, std::map<uint64_t, const frame_report *>> loads;
  for (const frame_report &f : frames) {
    module *m = module_of(f);
    if (m == nullptr || m->path().empty() || other_build_.count(m) != 0) continue;
    const std::string *logged = trace_.build_id(f.logged.module);
    if (logged != nullptr) {
      if (*logged == m->build_id()) {
        if (!logged->empty()) same_build_[m] = true;
      } else {
        other_build_[m] = "not the crashed build: the trace logged build-id " +
                          (logged->empty() ? std::string("none") : *logged) + ", " + m->path() +
                          " has " + (m->build_id().empty() ? "none" : m->build_id());
      }
      if (!logged->empty()) continue;
    }
    // No build-id to go by: the logged symbols must sit where the trace put them.
    if (!f.placed || !f.logged.has_address || f.logged.form == frame_form::module_only) continue;
    const uint64_t load = f.logged.address - f.module_address;
    const bool whole_page = m->fixed_address() ? load == 0 : load % k_page == 0;
    if (f.logged.form == frame_form::symbol && !whole_page) {
      other_build_[m] = "not the crashed build: " + demangle(f.logged.symbol) +
                        offset_text(f.logged) + " is not where the trace had it";
      continue;
    }
    auto &seen = loads[m];
    seen.emplace(load, &f);
    if (seen.size() > 1) {
      other_build_[m] = "not the crashed build: its frames " + seen.begin()->second->logged.text +
                        " and " + f.logged.text + " do not fit one load address";
    }
  }
}

// A module's frames share one load address: run-time address minus the
// offset in the file. It places a frame the text alone does not.
void frame_placer::place_by_neighbours(std::vector<frame_report> &frames) {
  std::map<std::string, std::map<uint64_t, int>> votes;
  for (const frame_report &f : frames) {
    if (f.placed && f.logged.has_address) {
      ++votes[f.logged.module][f.logged.address - f.module_address];
    }
  }
  for (frame_report &f : frames) {
    if (f.placed || f.module_file.empty() || !f.logged.has_address) continue;
    const auto it = votes.find(f.logged.module);
    if (it == votes.end()) continue;
    const auto best =
        std::max_element(it->second.begin(), it->second.end(),
                         [](const auto &a, const auto &b) { return a.second < b.second; });
    f.placed = true;
    f.module_address = f.logged.address - best->first;
  }
}

bool frame_placer::is_trampoline(const frame_report &f, const frame_report *before) {
  module *m = module_of(f);
  if (m != nullptr && f.placed) {
    const std::optional<bool> is =
        m->code_is(f.module_address, vorn::line_format::k_restorer_code,
                   sizeof vorn::line_format::k_restorer_code);
    if (is) return *is;
  }
  // The file is not at hand: the handler's caller is the trampoline.
  return before != nullptr && before->logged.symbol == "vorn_exception_proc";
}

// Everything up to the first trampoline is the handler's; without one, the
// leading frames of the trace function and the handler are.
void frame_placer::mark_handler(std::vector<frame_report> &frames) {
  for (size_t i = 0; i < frames.size(); ++i) {
    frames[i].trampoline = is_trampoline(frames[i], i > 0 ? &frames[i - 1] : nullptr);
    if (i > 0 && frames[i - 1].trampoline) frames[i].interrupted = true;
  }
  size_t first = 0;
  while (first < frames.size() && !frames[first].trampoline) ++first;
  if (first < frames.size()) {
    for (size_t i = 0; i <= first; ++i) frames[i].handler = true;
    return;
  }
  for (frame_report &f : frames) {
    if (!is_handler_name(f.logged.symbol)) return;
    f.handler = true;
  }
}

void frame_placer::name(frame_report &f) {
  module *m = module_of(f);
  if (m != nullptr && f.placed && m->dwfl_module() != nullptr) {
    // A return address points past its call; the interrupted instruction is where it stands.
    const bool exact = f.trampoline || f.interrupted || f.module_address == 0;
    const uint64_t pc = exact ? f.module_address : f.module_address - 1;
    // Deep recursion repeats one frame a hundred times, and a folder of
    // logs one crash a thousand times: each place is looked up once.
    f.chain = m->functions(pc);
    if (f.chain.empty() || f.chain[0].function.empty()) set_name(f, m->symbol(pc));
  }
  if (f.trampoline) set_name(f, "signal trampoline");
  if (!f.logged.symbol_cut && set_name(f, demangle(f.logged.symbol))) f.name_from_log = true;
}

void frame_placer::note(frame_report &f) {
  const logged_frame &l = f.logged;
  if (l.form == frame_form::unreadable) f.notes.push_back("not a frame line: shown as logged");
  if (l.form == frame_form::address_only) f.notes.push_back("no module holds this address");
  if (l.symbol_cut) {
    f.notes.push_back(f.placed ? "symbol cut in the log: placed by the other frames of its module"
                               : "symbol cut in the log: it cannot be looked up by name");
  }
  module *m = module_of(f);
  if (m == nullptr) {
    if (!l.module.empty() && l.module.find("...") != std::string::npos) {
      f.notes.push_back("module name cut in the log");
    }
    return;
  }
  if (m->path().empty()) {
    f.notes.push_back(m->problem());
    return;
  }
  if (m->fetched()) f.notes.push_back("fetched from debuginfod by its build-id");
  if (!m->debug_fetch_note().empty()) f.notes.push_back(m->debug_fetch_note());
  const auto other = other_build_.find(m);
  if (other != other_build_.end()) {
    f.not_crashed_build = true;
    f.notes.push_back(other->second);
  }
  const time_t crashed = crashed_;
  // The log's time has whole seconds: the crash happened within the second after it.
  // A file with the logged build-id is the crashed build whenever it was copied.
  if (other == other_build_.end() && same_build_.count(m) == 0 && crashed >= 0 &&
      m->mtime() > crashed + 1) {
    f.notes.push_back("may not match: changed after the crash");
  }
  if (!m->has_symbol_table()) {
    f.notes.push_back(m->exports_functions()
                          ? "stripped: exported names only, no debug information"
                          : "stripped: no symbol table and no debug information");
  } else if (!m->has_debug_info()) {
    f.notes.push_back("no debug information: no file or line");
  } else if (!m->split_problem().empty()) {
    f.notes.push_back(m->split_problem());
  }
  uint64_t ignored = 0;
  if (l.form == frame_form::symbol && !l.symbol_cut && !m->symbol_address(l.symbol, ignored)) {
    f.notes.push_back("may not match: the module has no symbol " + l.symbol);
  } else if (f.placed && !m->in_code(f.module_address)) {
    f.notes.push_back("may not match: the offset is outside the module's code");
  }
}

// The faulting line: the first frame past the handler whose source is at hand.
void frame_placer::show_source(std::vector<frame_report> &frames) {
  for (frame_report &f : frames) {
    if (f.handler || f.chain.empty()) continue;
    const place &at = f.chain[0].at;
    const source_excerpt *excerpt =
        at.file.empty() ? nullptr : modules_.excerpts.get(at.file, at.line, k_source_context);
    if (excerpt == nullptr) continue;
    module *m = module_of(f);
    f.source = *excerpt;
    f.source->newer_than_module =
        m != nullptr && !m->path().empty() && excerpt->file_mtime > m->mtime();
    return;
  }
}

std::vector<frame_report> frame_placer::run(bool with_source) {
  std::vector<frame_report> frames;
  for (const std::string &text : trace_.frames) {
    frame_report f;
    f.index = frames.size();
    f.logged = parse_frame(text);
    place_by_text(f);
    frames.push_back(std::move(f));
  }
  check_builds(frames);
  place_by_neighbours(frames);
  mark_handler(frames);
  for (frame_report &f : frames) {
    name(f);
    note(f);
  }
  if (with_source) show_source(frames);
  return frames;
}

}  // namespace

crash_report symbolize(crash trace, module_cache &modules, bool with_source) {
  crash_report report;
  report.frames = frame_placer(trace, modules).run(with_source);
  report.trace = std::move(trace);
  return report;
}

}  // namespace vorn::crash
