/*
 * Asks debuginfod servers for programs and debug files by build-id, spending at most one time
 * budget per fetcher. prepare_fetching must run first: it moves DEBUGINFOD_URLS out of the
 * environment into a static string, which the fetcher constructor splits into servers before it
 * loads the client library and begins one client. ask answers each (kind, build-id) from its cache
 * or tries the servers in order, skipping any that went silent and stopping once the budget is
 * spent. ask_server puts one server and the remaining seconds back into the environment for a
 * single question, and a progress callback cuts the transfer at the deadline.
 */
#include "fetch.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#if VORN_CRASH_DEBUGINFOD
#include <elfutils/debuginfod.h>
#endif

namespace vorn::crash {

namespace {

using clock = std::chrono::steady_clock;

// Read once by prepare_fetching, then set again by ask_server for the length of each question.
constexpr char k_urls[] = "DEBUGINFOD_URLS";

// DEBUGINFOD_URLS as the reading was started with; the environment no
// longer has it (prepare_fetching).
std::string &named_servers() {
  // Empty until prepare_fetching runs, so a fetcher built before that call sees no server.
  static std::string urls;
  return urls;
}

// Only a single space separates servers, and empty pieces are dropped: "a  b" pushes "a", then
// skips the empty piece at 2, then pushes "b".
std::vector<std::string> servers_of(const std::string &urls) {
  std::vector<std::string> servers;
  size_t at = 0;
  while (at < urls.size()) {
    const size_t end = std::min(urls.find(' ', at), urls.size());
    if (end > at) servers.push_back(urls.substr(at, end - at));
    at = end + 1;
  }
  return servers;
}

void set_number(const char *name, long value) {
  setenv(name, std::to_string(value).c_str(), 1);
}

// "2.0 s": a wait as the notes give it.
std::string seconds_text(clock::duration d) {
  char buf[32];
  // For example, 1500 ms prints "1.5 s".
  snprintf(buf, sizeof buf, "%.1f s", std::chrono::duration<double>(d).count());
  return buf;
}

#if VORN_CRASH_DEBUGINFOD
// The client library is loaded only when a server is named, as libdwfl
// does: linked in, it and the network libraries it pulls in would slow the
// start of every reading.
struct client_library {
  void *handle = nullptr;
  decltype(&debuginfod_begin) begin = nullptr;
  decltype(&debuginfod_end) end = nullptr;
  decltype(&debuginfod_find_executable) find_executable = nullptr;
  decltype(&debuginfod_find_debuginfo) find_debuginfo = nullptr;
  decltype(&debuginfod_set_progressfn) set_progressfn = nullptr;
  decltype(&debuginfod_set_user_data) set_user_data = nullptr;
  decltype(&debuginfod_get_user_data) get_user_data = nullptr;
};

// Shared by every fetcher in the process; once loaded, the handle stays open after fetchers are
// destroyed.
client_library g_library;

template <typename F>
bool load(F &f, const char *name) {
  f = reinterpret_cast<F>(dlsym(g_library.handle, name));
  return f != nullptr;
}

bool load_library() {
  if (g_library.handle != nullptr) return true;
  g_library.handle = dlopen(DEBUGINFOD_SONAME, RTLD_LAZY | RTLD_LOCAL);
  if (g_library.handle == nullptr) return false;
  // All seven symbols are needed. If any is missing, the library is closed and the struct is
  // reset, so a later call tries dlopen again.
  if (load(g_library.begin, "debuginfod_begin") && load(g_library.end, "debuginfod_end") &&
      load(g_library.find_executable, "debuginfod_find_executable") &&
      load(g_library.find_debuginfo, "debuginfod_find_debuginfo") &&
      load(g_library.set_progressfn, "debuginfod_set_progressfn") &&
      load(g_library.set_user_data, "debuginfod_set_user_data") &&
      load(g_library.get_user_data, "debuginfod_get_user_data")) {
    return true;
  }
  dlclose(g_library.handle);
  g_library = client_library{};
  return false;
}

// The end of what is left of the budget, checked as the transfer goes on:
// the client calls this while it waits, answer or not.
int within_budget(debuginfod_client *client, long, long) {
  // ask_server points the user data at its deadline only during a question; otherwise it is null
  // and the transfer goes on. A nonzero return ends the transfer.
  const clock::time_point *deadline = static_cast<const clock::time_point *>(g_library.get_user_data(client));
  return deadline != nullptr && clock::now() >= *deadline ? 1 : 0;
}
#endif

}  // namespace

void prepare_fetching() {
  const char *urls = getenv(k_urls);
  // The value is copied into the static string before unsetenv, because the getenv pointer is not
  // kept past that call.
  named_servers() = urls != nullptr ? urls : "";
  unsetenv(k_urls);
  // One try per question: a retry would wait the whole stall again.
  const char *retries = getenv("DEBUGINFOD_RETRY_LIMIT");
  // A value the user set is kept, even a nonzero one; an empty value counts as unset.
  if (retries == nullptr || *retries == '\0') set_number("DEBUGINFOD_RETRY_LIMIT", 0);
}

fetcher::fetcher(int budget_s)
    : budget_(std::chrono::seconds(budget_s)), servers_(servers_of(named_servers())) {
#if VORN_CRASH_DEBUGINFOD
  // With no server, why_off_ stays empty, so executable reports no reason.
  if (servers_.empty()) return;
  if (budget_s <= 0) {
    why_off_ = "not fetched: --debuginfod-budget 0 asks no server";
    return;
  }
  if (!load_library()) {
    why_off_ = std::string("not fetched: ") + DEBUGINFOD_SONAME + " cannot be loaded";
    return;
  }
  debuginfod_client *client = g_library.begin();
  // If begin fails, the fetcher stays off and gives no reason.
  if (client == nullptr) return;
  g_library.set_progressfn(client, within_budget);
  client_ = client;
  enabled_ = true;
#else
  if (!servers_.empty()) why_off_ = "not fetched: vorn-crash was built without libdebuginfod";
#endif
}

fetcher::~fetcher() {
#if VORN_CRASH_DEBUGINFOD
  if (client_ != nullptr) g_library.end(static_cast<debuginfod_client *>(client_));
#endif
}

std::string fetcher::executable(const std::string &build_id, std::string &problem) {
  if (!enabled_) {
    problem = why_off_;
    return "";
  }
  const answer a = ask(kind::executable, build_id);
  // The answer replaces problem on every call; a found file and a malformed build-id both leave it
  // empty.
  problem = a.problem;
  return a.path;
}

std::string fetcher::debuginfo(const std::string &build_id) {
  if (!enabled_) return "";
  return ask(kind::debuginfo, build_id).path;
}

std::string fetcher::debuginfo_note(const std::string &build_id) const {
  // Nothing is recorded for a disabled fetcher or a malformed build-id, so these give "".
  const auto known = answers_.find({kind::debuginfo, build_id});
  if (known == answers_.end()) return "";
  const answer &a = known->second;
  return a.path.empty() ? "debug information " + a.problem
                        : "debug information fetched from debuginfod by its build-id";
}

fetcher::answer fetcher::ask(kind k, const std::string &build_id) {
  // An empty or odd-length id is neither cached nor asked.
  if (build_id.empty() || build_id.size() % 2 != 0) return {};
  const auto known = answers_.find({k, build_id});
  // Failures are cached as well, so each kind of each build-id reaches the servers at most once
  // per fetcher.
  if (known != answers_.end()) return known->second;
  std::vector<unsigned char> id(build_id.size() / 2);
  for (size_t i = 0; i < id.size(); ++i) {
    // Each pair of hex digits becomes one byte: "a1b2" gives {0xa1, 0xb2}.
    id[i] = static_cast<unsigned char>(strtoul(build_id.substr(2 * i, 2).c_str(), nullptr, 16));
  }
  answer a{"", "not fetched from debuginfod: no server has it"};
  for (const std::string &server : servers_) {
    // A silent server costs no time. Its reason stands unless a later server gives an answer.
    if (silent_.count(server) != 0) {
      a.problem = "not fetched from debuginfod: " + server + " did not answer in time";
      continue;
    }
    // The check runs only before a question, and spent_ adds up the whole waits, so spent_ can end
    // up past budget_.
    if (spent_ >= budget_) {
      if (!budget_noted_) {
        notes_.push_back("the debuginfod budget of " + seconds_text(budget_) +
                         " is spent: no server asked for the rest of this reading "
                         "(--debuginfod-budget)");
        budget_noted_ = true;
      }
      a.problem = "not fetched from debuginfod: its time budget is spent";
      break;
    }
    // Each server's answer replaces the last one, so a failure reports the reason from the last
    // server tried.
    a = ask_server(k, server, id);
    if (!a.path.empty()) break;
  }
  answers_[{k, build_id}] = a;
  return a;
}

fetcher::answer fetcher::ask_server(kind k, const std::string &server,
                                    const std::vector<unsigned char> &id) {
#if VORN_CRASH_DEBUGINFOD
  // The client reads its servers and waits from the environment at each
  // question: one server, and no longer than what is left.
  const clock::duration left = budget_ - spent_;
  const long left_s = std::max<long>(
      1, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(left).count()));
  setenv(k_urls, server.c_str(), 1);
  set_number("DEBUGINFOD_TIMEOUT", left_s);
  set_number("DEBUGINFOD_MAXTIME", left_s);
  debuginfod_client *client = static_cast<debuginfod_client *>(client_);
  const clock::time_point start = clock::now();
  clock::time_point deadline = start + left;
  // The deadline is a local variable, so it is cleared before the function returns and the
  // callback never reads it afterwards.
  g_library.set_user_data(client, &deadline);
  char *path = nullptr;
  const int size = static_cast<int>(id.size());
  const int fd = k == kind::executable
                     ? g_library.find_executable(client, id.data(), size, &path)
                     : g_library.find_debuginfo(client, id.data(), size, &path);
  g_library.set_user_data(client, nullptr);
  unsetenv(k_urls);
  const clock::duration waited = clock::now() - start;
  // Time is charged whether or not the question succeeds.
  spent_ += waited;
  answer a;
  if (fd >= 0) {
    // Only the path in the cache is kept. The descriptor is closed, and the path is freed after it
    // is copied.
    close(fd);
    a.path = path != nullptr ? path : "";
    free(path);
    return a;
  }
  free(path);
  // A timeout shows either as the clock being past the deadline, meaning the callback ended the
  // transfer, or as the client's timeout codes.
  if (clock::now() >= deadline || fd == -ETIMEDOUT || fd == -ETIME) {
    silent_.insert(server);
    notes_.push_back("debuginfod server " + server + " did not answer within " +
                     seconds_text(waited) + ": not asked again in this reading");
    a.problem = "not fetched from debuginfod: " + server + " did not answer in time";
    return a;
  }
  // The client returns a negative errno, so -ENOENT reads "No such file or directory".
  a.problem = "not fetched from debuginfod: " + std::string(strerror(-fd));
  return a;
#else
  (void)k;
  (void)server;
  (void)id;
  // Never reached, because ask is only called on an enabled fetcher.
  return {};
#endif
}

}  // namespace vorn::crash
