// Files fetched by build-id from the debuginfod servers DEBUGINFOD_URLS
// names, through libdw's client library: a program or library that is not
// at hand here (its debug files then come through libdwfl's own lookup,
// which asks the same servers). The client keeps what it fetched in its
// cache ($DEBUGINFOD_CACHE_PATH, else ~/.cache/debuginfod_client), so a
// second reading asks no server. Without DEBUGINFOD_URLS nothing is fetched.
#ifndef VORN_CRASH_FETCH_H
#define VORN_CRASH_FETCH_H

#include <string>

namespace vorn::crash {

// A server that does not answer holds no report for long: each transfer
// gives up after k_fetch_stall_s without progress, each fetch after
// k_fetch_window_s in all, unless DEBUGINFOD_TIMEOUT and DEBUGINFOD_MAXTIME say otherwise.
constexpr int k_fetch_stall_s = 10;
constexpr int k_fetch_window_s = 30;

// Sets the bounds above for every debuginfod client of the process,
// libdwfl's included; true when DEBUGINFOD_URLS names a server.
bool prepare_fetching();

class fetcher {
 public:
  fetcher();
  fetcher(const fetcher &) = delete;
  fetcher &operator=(const fetcher &) = delete;
  ~fetcher();

  // A server is named and the client library is at hand.
  bool enabled() const { return enabled_; }
  // The program or library with this build-id (hex), in the client's
  // cache; empty, with the reason, when none came (no reason when no
  // server is named).
  std::string executable(const std::string &build_id, std::string &problem);

 private:
  bool enabled_ = false;
  std::string why_off_;  // a server is named but cannot be asked
  void *client_ = nullptr;
};

}  // namespace vorn::crash

#endif  // VORN_CRASH_FETCH_H
