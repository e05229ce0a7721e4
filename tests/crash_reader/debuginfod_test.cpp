// The build fetched by its build-id from a debuginfod server on this
// machine when the program is gone; a server that stays silent costs one
// wait and is asked once, and each build-id is asked for once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <optional>
#include <thread>
#include <vector>

#include "elf_build_id.h"
#include "report_support.h"

using namespace crash_reader_test;

namespace {

// A port no one listens on now, on the loopback address.
int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0;
  close(fd);
  return ok ? ntohs(a.sin_port) : -1;
}

// The status line of one HTTP GET on the loopback address; empty when nothing answers.
std::string http_status(int port, const std::string &path) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string status;
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
    const std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buf[256];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) status.assign(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return status.substr(0, status.find('\r'));
}

std::string in_path(const std::string &name) {
  const char *path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  for (size_t start = 0; start <= dirs.size();) {
    const size_t colon = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, colon - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = colon + 1;
  }
  return "";
}

// Why a test of a real server cannot run here; empty when it can.
std::string why_no_server(const std::string &server) {
  if (server.empty()) return "no debuginfod server program (Debian: apt-get install debuginfod)";
  if (std::string(STRIP_PATH).empty()) return "no strip program was found at configure time";
  return "";
}

// A debuginfod server on the loopback address, serving the files of one folder.
class debuginfod_server {
 public:
  debuginfod_server(const std::string &program, const temp_dir &dir, const std::string &serve)
      : port_(free_port()) {
    vorn_test::child_command command;
    command.argv = {program, "-F", "-p", std::to_string(port_), "-d", dir / "index.sqlite",
                    "-t",    "0",  "-g", "0", "-c", "1", serve};
    command.env = vorn_test::environment_with({});
    if (port_ > 0) running_.emplace(command, std::chrono::seconds(120));
  }
  ~debuginfod_server() { stop(); }

  // Waits up to a minute for the server to serve this file of the build-id.
  bool serving(const std::string &id, const std::string &kind) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (running_ && status_.find(" 200") == std::string::npos &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      status_ = http_status(port_, "/buildid/" + id + "/" + kind);
    }
    return status_.find(" 200") != std::string::npos;
  }
  std::string why_not() const {
    return "the debuginfod server did not serve the build on 127.0.0.1:" + std::to_string(port_) +
           " within a minute (last answer: '" + status_ + "')";
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void stop() {
    if (!running_) return;
    kill(running_->pid(), SIGKILL);
    running_->finish();
    running_.reset();
  }

 private:
  int port_;
  std::optional<vorn_test::child_process> running_;
  std::string status_;
};

// A stripped program crashed and is gone; the server holds its unstripped
// build, found by the build-id the trace logged.
TEST(Debuginfod, GoneProgramFetchedByItsBuildId) {
  const std::string server = in_path("debuginfod");
  if (const std::string why = why_no_server(server); !why.empty()) GTEST_SKIP() << why;
  temp_dir dir;
  const std::string program = crashed_copy(dir, linkage::plain, "run/crash_host");
  child_options strip;
  strip.program = STRIP_PATH;
  strip.args = {STRIP_PATH, program};
  ASSERT_EQ(run_child(strip).exit_code, 0);
  std::filesystem::remove(program);
  const std::string log = dir / "host.log";
  ASSERT_NO_FATAL_FAILURE(add_trace_lines(
      log,
      {.modules = true, .ids = {{program, vorn_test::elf_build_id(crash_host(linkage::plain))}}}));
  std::filesystem::create_directories(dir / "serve");
  std::filesystem::copy_file(crash_host(linkage::plain), dir / "serve/crash_host");
  const std::string id = vorn_test::elf_build_id(crash_host(linkage::plain));
  const std::string cache = dir / "cache";
  const child_result unset = run_tool({"--json", log}, {"DEBUGINFOD_CACHE_PATH=" + cache});
  EXPECT_NE(notes_of(fault_frame(crash_of(unset))).find("not found: " + program),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(cache)) << "nothing fetched without DEBUGINFOD_URLS";

  debuginfod_server served(server, dir, dir / "serve");
  if (!served.serving(id, "executable")) GTEST_SKIP() << served.why_not();

  const std::vector<std::string> env = {"DEBUGINFOD_URLS=" + served.url(),
                                        "DEBUGINFOD_CACHE_PATH=" + cache};
  const json crash = crash_of(run_tool({"--json", log}, env));
  const json &frame = fault_frame(crash);
  expect_resolved(frame);
  EXPECT_EQ(base_name(frame["file"].string), "crash_host.cpp");
  EXPECT_NE(notes_of(frame).find("fetched from debuginfod by its build-id"), std::string::npos)
      << notes_of(frame);
  EXPECT_EQ(frame["module_file"].string.rfind(cache, 0), 0u) << frame["module_file"].string;
  EXPECT_FALSE(frame["not_crashed_build"].boolean);

  // Kept in the client's cache: read again with the server gone.
  served.stop();
  expect_resolved(fault_frame(crash_of(run_tool({"--json", log}, env))));
}

// A stripped program at hand, its debug file on the server: each of its
// frames says where its debug information came from, or why it did not.
TEST(Debuginfod, DebugFileFetchedOrNotIsSaid) {
  const std::string server = in_path("debuginfod");
  if (const std::string why = why_no_server(server); !why.empty()) GTEST_SKIP() << why;
  temp_dir dir;
  const std::string program = crashed_copy(dir, linkage::plain, "run/crash_host");
  std::filesystem::create_directories(dir / "serve");
  std::filesystem::copy_file(program, dir / "serve/crash_host");
  child_options strip;
  strip.program = STRIP_PATH;
  strip.args = {STRIP_PATH, program};
  ASSERT_EQ(run_child(strip).exit_code, 0);
  const std::string id = vorn_test::elf_build_id(program);
  const std::string log = dir / "host.log";

  debuginfod_server served(server, dir, dir / "serve");
  if (!served.serving(id, "debuginfo")) GTEST_SKIP() << served.why_not();
  struct {
    const char *name;
    std::string url;
    const char *note;
  } const cases[] = {
      {"served", served.url(), "debug information fetched from debuginfod by its build-id"},
      {"refused", "http://127.0.0.1:1", "debug information not fetched from debuginfod: "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const json frame = fault_frame(crash_of(run_tool(
        {"--json", log},
        {"DEBUGINFOD_URLS=" + c.url, "DEBUGINFOD_CACHE_PATH=" + dir / ("cache_" + std::string(c.name))})));
    EXPECT_NE(notes_of(frame).find(c.note), std::string::npos) << notes_of(frame);
    EXPECT_EQ(frame["module_file"].string, program);
    if (std::string(c.name) == "served") expect_resolved(frame);
  }
}

}  // namespace

namespace {

// A debuginfod server on 127.0.0.1 that accepts every connection and either
// never answers or answers each request "404 Not Found", keeping the first
// line of each request.
class fake_server {
 public:
  explicit fake_server(bool answers) : answers_(answers) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
        listen(listen_fd_, 16) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~fake_server() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (const auto &c : clients_) close(c.first);
    if (listen_fd_ >= 0) close(listen_fd_);
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  size_t connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      std::vector<pollfd> fds = {{listen_fd_, POLLIN, 0}};
      for (const auto &c : clients_) fds.push_back({c.first, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) accept_one();
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents != 0) read_from(fds[i].fd);
      }
    }
  }
  void accept_one() {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    clients_[fd] = "";
    std::lock_guard<std::mutex> lock(mutex_);
    ++connections_;
  }
  void read_from(int fd) {
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      close(fd);
      clients_.erase(fd);
      return;
    }
    std::string &text = clients_[fd];
    text.append(buf, static_cast<size_t>(n));
    for (size_t end; (end = text.find("\r\n\r\n")) != std::string::npos;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(text.substr(0, text.find("\r\n")));
      }
      text.erase(0, end + 4);
      if (answers_) {
        const std::string answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        if (write(fd, answer.data(), answer.size()) < 0) break;
      }
    }
  }

  bool answers_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::map<int, std::string> clients_;  // the serving thread's alone
  std::mutex mutex_;
  size_t connections_ = 0;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Two crashes of two programs that are gone, each logged with its
// build-id, in a log of their own in dir.
std::string log_of_gone_programs(const temp_dir &dir) {
  std::string text;
  for (const linkage l : {linkage::plain, linkage::rdynamic}) {
    temp_dir run;
    const std::string program = crashed_copy(run, l, "run/crash_host");
    EXPECT_NO_FATAL_FAILURE(add_trace_lines(
        run / "host.log",
        {.modules = true, .ids = {{program, vorn_test::elf_build_id(crash_host(l))}}}));
    text += read_file(run / "host.log");
  }
  const std::string log = dir / "gone.log";
  write_file(log, text);
  return log;
}

// A server that takes the question and never answers holds the reading one
// budget at most, is asked once, and is named in a note with the wait.
TEST(Debuginfod, ASilentServerCostsOneBudgetAndIsAskedOnce) {
  temp_dir dir;
  const std::string log = log_of_gone_programs(dir);
  fake_server silent(false);
  ASSERT_GT(silent.port(), 0);
  const std::vector<std::string> env = {"DEBUGINFOD_URLS=" + silent.url(),
                                        "DEBUGINFOD_CACHE_PATH=" + dir / "cache"};
  constexpr double k_budget_s = 2;
  const child_result tool = run_tool({"--all", "--json", "--debuginfod-budget", "2", log}, env);
  ASSERT_FALSE(tool.timed_out) << tool.describe();
  ASSERT_EQ(tool.exit_code, 0) << tool.describe();
  EXPECT_EQ(json_lines(tool.out).size(), 2u);
  // An upper bound with room for a loaded machine: without a budget each
  // program cost 30 s.
  EXPECT_LT(tool.seconds, k_budget_s + 8) << tool.err;
  EXPECT_EQ(silent.connections(), 1u) << "a server that timed out is not asked again";
  EXPECT_NE(tool.err.find("vorn-crash: note: debuginfod server " + silent.url() +
                          " did not answer within 2."),
            std::string::npos)
      << tool.err;
  EXPECT_NE(tool.err.find("not asked again in this reading"), std::string::npos) << tool.err;
  const json first = json_lines(tool.out).at(1);
  EXPECT_NE(notes_of(fault_frame(first)).find(silent.url() + " did not answer in time"),
            std::string::npos)
      << notes_of(fault_frame(first));

  const child_result none = run_tool({"--all", "--json", "--debuginfod-budget=0", log}, env);
  EXPECT_EQ(none.exit_code, 0) << none.describe();
  EXPECT_EQ(silent.connections(), 1u) << "a budget of 0 asks no server";

  const child_result help = run_tool({"--help"});
  EXPECT_NE(help.out.find("--debuginfod-budget S"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("(default 15;"), std::string::npos) << help.out;
}

// Each build-id is asked once per kind of file in a reading, however many
// crashes and modules name it: the gone programs for themselves, a stripped
// one at hand for its debug file.
TEST(Debuginfod, EachBuildIdAskedOnce) {
  if (std::string(STRIP_PATH).empty())
    GTEST_SKIP() << "no strip program was found at configure time";
  temp_dir dir;
  const std::string gone_log = read_file(log_of_gone_programs(dir));
  const std::string stripped = crashed_copy(dir, linkage::plain, "kept/stripped_host");
  child_options strip;
  strip.program = STRIP_PATH;
  strip.args = {STRIP_PATH, stripped};
  ASSERT_EQ(run_child(strip).exit_code, 0);
  ASSERT_NO_FATAL_FAILURE(add_trace_lines(dir / "host.log", {.modules = true}));
  const std::string log = dir / "all.log";
  write_file(log, gone_log + read_file(dir / "host.log") + gone_log);  // every crash twice

  fake_server refusing(true);
  ASSERT_GT(refusing.port(), 0);
  const std::vector<std::string> env = {"DEBUGINFOD_URLS=" + refusing.url(),
                                        "DEBUGINFOD_CACHE_PATH=" + dir / "cache"};
  const child_result tool = run_tool({"--all", "--json", log}, env);
  ASSERT_EQ(tool.exit_code, 0) << tool.describe();
  ASSERT_GE(json_lines(tool.out).size(), 5u);
  std::map<std::string, int> asked;
  for (const std::string &r : refusing.requests()) ++asked[r];
  for (const auto &[request, n] : asked) EXPECT_EQ(n, 1) << request;
  const auto was_asked = [&](const std::string &id, const std::string &kind) {
    return asked.count("GET /buildid/" + id + "/" + kind + " HTTP/1.1") == 1;
  };
  EXPECT_TRUE(was_asked(vorn_test::elf_build_id(crash_host(linkage::plain)), "executable"))
      << testing::PrintToString(asked);
  EXPECT_TRUE(was_asked(vorn_test::elf_build_id(crash_host(linkage::rdynamic)), "executable"))
      << testing::PrintToString(asked);
  EXPECT_TRUE(was_asked(vorn_test::elf_build_id(stripped), "debuginfo"))
      << testing::PrintToString(asked);
}

}  // namespace
