// Files fetched by build-id from the debuginfod servers DEBUGINFOD_URLS
// names, through libdw's client library: a program or library that is not
// at hand here, and the debug file of one that is stripped. The client keeps
// what it fetched in its cache ($DEBUGINFOD_CACHE_PATH, else
// ~/.cache/debuginfod_client), so a second reading asks no server. Without
// DEBUGINFOD_URLS nothing is fetched.
//
// A reading waits for the servers one budget of time in all (--debuginfod-budget,
// k_default_budget_s): the servers are asked one at a time, each build-id
// of each kind once, a server that did not answer in time not again, and
// without the client's retries unless DEBUGINFOD_RETRY_LIMIT asks for them.
#ifndef VORN_CRASH_FETCH_H
#define VORN_CRASH_FETCH_H

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vorn::crash {

constexpr int k_default_budget_s = 15;

// Takes the servers out of the environment, so that libdwfl's own lookups
// ask none: every question goes through a fetcher and its budget. Called
// once, before anything is read.
void prepare_fetching();

class fetcher {
 public:
  explicit fetcher(int budget_s = k_default_budget_s);
  fetcher(const fetcher &) = delete;
  fetcher &operator=(const fetcher &) = delete;
  ~fetcher();

  // A server is named and the client library is at hand.
  bool enabled() const { return enabled_; }
  // The program or library with this build-id (hex), in the client's
  // cache; empty, with the reason, when none came (no reason when no
  // server is named).
  std::string executable(const std::string &build_id, std::string &problem);
  // The separate debug file of the module with this build-id; empty when none came.
  std::string debuginfo(const std::string &build_id);
  // For the frames of that module: its debug file fetched, or why not;
  // empty when it was never asked for.
  std::string debuginfo_note(const std::string &build_id) const;
  // What the reading should be told: servers that did not answer in time,
  // the budget running out.
  const std::vector<std::string> &notes() const { return notes_; }

 private:
  enum class kind { executable, debuginfo };
  struct answer {
    std::string path;
    std::string problem;
  };
  answer ask(kind k, const std::string &build_id);
  answer ask_server(kind k, const std::string &server, const std::vector<unsigned char> &id);

  bool enabled_ = false;
  std::string why_off_;  // a server is named but cannot be asked
  void *client_ = nullptr;
  std::chrono::steady_clock::duration budget_;
  std::chrono::steady_clock::duration spent_{};
  std::vector<std::string> servers_;
  std::set<std::string> silent_;  // did not answer in time: not asked again
  std::map<std::pair<kind, std::string>, answer> answers_;
  std::vector<std::string> notes_;
  bool budget_noted_ = false;
};

}  // namespace vorn::crash

#endif  // VORN_CRASH_FETCH_H
