#include "fetch.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#if VORN_CRASH_DEBUGINFOD
#include <elfutils/debuginfod.h>
#endif

namespace vorn::crash {

namespace {

void set_default(const char *name, int seconds) {
  const char *set = getenv(name);
  if (set == nullptr || *set == '\0') setenv(name, std::to_string(seconds).c_str(), 1);
}

bool urls_set() {
  const char *urls = getenv("DEBUGINFOD_URLS");
  return urls != nullptr && urls[strspn(urls, " ")] != '\0';
}

#if VORN_CRASH_DEBUGINFOD
// The moment the fetch under way gives up, checked as the transfer progresses.
int within_window(debuginfod_client *client, long, long) {
  const time_t *deadline = static_cast<const time_t *>(debuginfod_get_user_data(client));
  return deadline != nullptr && time(nullptr) > *deadline ? 1 : 0;
}
#endif

}  // namespace

bool prepare_fetching() {
  set_default("DEBUGINFOD_TIMEOUT", k_fetch_stall_s);
  set_default("DEBUGINFOD_MAXTIME", k_fetch_window_s);
  return urls_set();
}

fetcher::fetcher() {
#if VORN_CRASH_DEBUGINFOD
  if (!urls_set()) return;
  debuginfod_client *client = debuginfod_begin();
  if (client == nullptr) return;
  debuginfod_set_progressfn(client, within_window);
  client_ = client;
  enabled_ = true;
#endif
}

fetcher::~fetcher() {
#if VORN_CRASH_DEBUGINFOD
  if (client_ != nullptr) debuginfod_end(static_cast<debuginfod_client *>(client_));
#endif
}

std::string fetcher::executable(const std::string &build_id, std::string &problem) {
#if VORN_CRASH_DEBUGINFOD
  if (client_ == nullptr || build_id.empty() || build_id.size() % 2 != 0) return "";
  std::vector<unsigned char> id(build_id.size() / 2);
  for (size_t i = 0; i < id.size(); ++i) {
    id[i] = static_cast<unsigned char>(strtoul(build_id.substr(2 * i, 2).c_str(), nullptr, 16));
  }
  debuginfod_client *client = static_cast<debuginfod_client *>(client_);
  time_t deadline = time(nullptr) + k_fetch_window_s;
  debuginfod_set_user_data(client, &deadline);
  char *path = nullptr;
  const int fd = debuginfod_find_executable(client, id.data(), static_cast<int>(id.size()), &path);
  debuginfod_set_user_data(client, nullptr);
  if (fd < 0) {
    problem = "not fetched from debuginfod: " + std::string(strerror(-fd));
    free(path);
    return "";
  }
  close(fd);
  std::string found = path != nullptr ? path : "";
  free(path);
  return found;
#else
  (void)build_id;
  problem = "not fetched: vorn-crash was built without libdebuginfod";
  return "";
#endif
}

}  // namespace vorn::crash
