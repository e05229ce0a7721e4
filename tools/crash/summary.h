// Many crashes, from many logs, grouped by what crashed: one row per group.
//
// A crash's signature is its signal and the first k_signature_frames frames
// of the host's own code past the signal handler's: frames in the system's
// libraries (/lib, /usr/lib) before the first of the host's are left out,
// since an abort or a fault in memcpy looks alike from whatever code it came
// from. Each frame counts by its function where anything names it, which
// holds across builds, addresses and machines; by its module's base name
// and offset otherwise, which holds across machines for one build. A few
// frames rather than one tell apart the callers of a shared helper; more
// would split one fault reached by different paths.
#ifndef VORN_CRASH_SUMMARY_H
#define VORN_CRASH_SUMMARY_H

#include <stdio.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "symbolize.h"

namespace vorn::crash {

constexpr size_t k_signature_frames = 3;

struct crash_group {
  std::string signature;
  int signal = 0;
  size_t count = 0;
  std::string first_time;
  std::string last_time;
  std::set<std::string> logs;
  std::set<long> pids;
  std::string top_frame;  // the first of the signature's frames, with its file and line
  size_t incomplete = 0;  // crashes whose trace was cut short: no closing marker
  bool stop = false;      // the signal is a requested stop: the group is shown apart
};

// The signature's frames of a crash, each as the signature counts it.
std::vector<std::string> signature_frames(const crash_report &report);

class crash_summary {
 public:
  void add(const crash_report &report, const std::string &log);
  // The faults' groups, then the stops'; each by count, most first, then by
  // the last time, latest first.
  std::vector<crash_group> groups() const;
  // The faults, and apart from them the requested stops.
  size_t crashes() const { return crashes_; }
  size_t stops() const { return stops_; }

 private:
  std::map<std::string, crash_group> groups_;
  size_t crashes_ = 0;
  size_t stops_ = 0;
};

void render_summary_text(FILE *out, const crash_summary &summary, size_t logs);
void render_summary_json(FILE *out, const crash_summary &summary);

}  // namespace vorn::crash

#endif  // VORN_CRASH_SUMMARY_H
