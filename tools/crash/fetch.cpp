#include "fetch.h"

#include <dlfcn.h>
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
// The client library is loaded only when a server is named, as libdwfl
// does: linked in, it and the network libraries it pulls in would slow the
// start of every reading.
struct client_library {
  void *handle = nullptr;
  decltype(&debuginfod_begin) begin = nullptr;
  decltype(&debuginfod_end) end = nullptr;
  decltype(&debuginfod_find_executable) find_executable = nullptr;
  decltype(&debuginfod_set_progressfn) set_progressfn = nullptr;
  decltype(&debuginfod_set_user_data) set_user_data = nullptr;
  decltype(&debuginfod_get_user_data) get_user_data = nullptr;
};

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
  if (load(g_library.begin, "debuginfod_begin") && load(g_library.end, "debuginfod_end") &&
      load(g_library.find_executable, "debuginfod_find_executable") &&
      load(g_library.set_progressfn, "debuginfod_set_progressfn") &&
      load(g_library.set_user_data, "debuginfod_set_user_data") &&
      load(g_library.get_user_data, "debuginfod_get_user_data")) {
    return true;
  }
  dlclose(g_library.handle);
  g_library = client_library{};
  return false;
}

// The moment the fetch under way gives up, checked as the transfer progresses.
int within_window(debuginfod_client *client, long, long) {
  const time_t *deadline = static_cast<const time_t *>(g_library.get_user_data(client));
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
  if (!load_library()) {
    why_off_ = std::string("not fetched: ") + DEBUGINFOD_SONAME + " cannot be loaded";
    return;
  }
  debuginfod_client *client = g_library.begin();
  if (client == nullptr) return;
  g_library.set_progressfn(client, within_window);
  client_ = client;
  enabled_ = true;
#else
  if (urls_set()) why_off_ = "not fetched: vorn-crash was built without libdebuginfod";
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
#if VORN_CRASH_DEBUGINFOD
  if (build_id.empty() || build_id.size() % 2 != 0) return "";
  std::vector<unsigned char> id(build_id.size() / 2);
  for (size_t i = 0; i < id.size(); ++i) {
    id[i] = static_cast<unsigned char>(strtoul(build_id.substr(2 * i, 2).c_str(), nullptr, 16));
  }
  debuginfod_client *client = static_cast<debuginfod_client *>(client_);
  time_t deadline = time(nullptr) + k_fetch_window_s;
  g_library.set_user_data(client, &deadline);
  char *path = nullptr;
  const int fd = g_library.find_executable(client, id.data(), static_cast<int>(id.size()), &path);
  g_library.set_user_data(client, nullptr);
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
  return "";
#endif
}

}  // namespace vorn::crash
