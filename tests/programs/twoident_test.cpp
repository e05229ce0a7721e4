#include "program_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <thread>

namespace vorn_test {
namespace {

using namespace std::chrono_literals;

// There is no system logger here. The program's process gets a mount
// namespace of its own in which a private /dev holds only "log", with the
// test's socket mounted over it: nothing outside the process changes.
bool private_dev_log(const char *socket_path) {
  if (unshare(CLONE_NEWNS) < 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) return false;
  if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") < 0) return false;
  int fd = open("/dev/log", O_WRONLY | O_CREAT, 0666);
  if (fd < 0) return false;
  close(fd);
  return mount(socket_path, "/dev/log", nullptr, MS_BIND, nullptr) == 0;
}

std::string why_no_private_dev_log(const std::string &socket_path) {
  pid_t pid = fork();
  if (pid == 0) _exit(private_dev_log(socket_path.c_str()) ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return "a private mount namespace with its own /dev/log is not permitted here";
}

class log_socket {
 public:
  explicit log_socket(const std::string &path)
      : fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr = address(path);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) abort();
    chmod(path.c_str(), 0666);
  }
  ~log_socket() { close(fd_); }

  static sockaddr_un address(const std::string &path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    return addr;
  }

  // The next datagram, or nothing once the wait is over.
  std::optional<std::string> receive(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    char buf[2048];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, n);
  }

 private:
  int fd_;
};

// Fills the socket's queue, then takes one out, so that exactly one more
// record fits: the next sender after that one blocks until the test reads.
void leave_room_for_one(const std::string &path, log_socket &sock) {
  int filler = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = log_socket::address(path);
  while (sendto(filler, "filler", 6, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&addr),
                sizeof addr) == 6)
    ;
  close(filler);
  ASSERT_EQ(sock.receive(1s), "filler");
}

// Thread id to thread name, for every thread of a process.
std::map<pid_t, std::string> threads_of(pid_t pid) {
  std::map<pid_t, std::string> threads;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR *d = opendir(tasks.c_str());
  if (!d) return threads;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string comm = read_file(tasks + "/" + e->d_name + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    threads[std::stoi(e->d_name)] = comm;
  }
  closedir(d);
  return threads;
}

bool has_thread(pid_t pid, const std::string &name) {
  for (const auto &[tid, comm] : threads_of(pid))
    if (comm == name) return true;
  return false;
}

struct record {
  int priority;
  std::string ident;
  pid_t pid;
  std::string text;
};

// "<pri>Mmm dd hh:mm:ss ident[pid]: text"
std::optional<record> parse(const std::string &datagram) {
  static const std::regex shape(
      R"(<(\d+)>[A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d ([^[]+)\[(\d+)\]: ([^]*))");
  std::smatch m;
  if (!std::regex_match(datagram, m, shape)) return std::nullopt;
  return record{std::stoi(m[1]), m[2], std::stoi(m[3]), m[4]};
}

struct expected_record {
  int priority;
  const char *ident;
  const char *text;
};

// user.info, cron.info, and the last one under the settings of the last opening.
constexpr expected_record expected_records[] = {
    {14, "main", "main start."},
    {78, "sub", "sub proc."},
    {78, "sub", "main end."},
};

TEST(Twoident, ThreeRecordsFromTwoThreads) {
  temp_dir dir;
  std::string path = dir / "log";
  log_socket sock(path);
  if (std::string why = why_no_private_dev_log(path); !why.empty()) GTEST_SKIP() << why;
  leave_room_for_one(path, sock);

  auto started = std::chrono::steady_clock::now();
  child p = spawn(program_path("twoident"),
                  {.args = {"ignored"}, .capture_stdout = false, .before_exec = [&] {
                     return private_dev_log(path.c_str());
                   }});

  // "sub proc." cannot be delivered yet, which keeps the second thread alive.
  auto give_up = std::chrono::steady_clock::now() + 5s;
  while (!has_thread(p.pid(), "sub") && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(has_thread(p.pid(), "sub")) << "the second thread should be named sub";

  std::vector<record> records;
  while (records.size() < std::size(expected_records)) {
    std::optional<std::string> datagram = sock.receive(20s);
    ASSERT_TRUE(datagram) << "only " << records.size() << " records arrived";
    if (*datagram == "filler") continue;
    std::optional<record> r = parse(*datagram);
    ASSERT_TRUE(r) << "not a record: " << *datagram;
    records.push_back(*r);
  }
  // Only a sanity bound: the last record waits out the main thread's sleep.
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 9.0);
  for (size_t i = 0; i < records.size(); i++) {
    SCOPED_TRACE(expected_records[i].text);
    EXPECT_EQ(records[i].priority, expected_records[i].priority);
    EXPECT_EQ(records[i].ident, expected_records[i].ident);
    EXPECT_EQ(records[i].pid, p.pid());
    EXPECT_EQ(records[i].text, expected_records[i].text);
  }

  // The second thread is long gone; the process lives on alone and quiet.
  std::map<pid_t, std::string> threads = threads_of(p.pid());
  EXPECT_EQ(threads[p.pid()], "twoident");
  EXPECT_FALSE(has_thread(p.pid(), "sub"));
  // A sanitizer's run time may keep a thread of its own.
  if (!*VORN_SANITIZE) {
    EXPECT_EQ(threads.size(), 1u);
  }
  EXPECT_EQ(sock.receive(1s), std::nullopt);
  EXPECT_TRUE(p.running());
}

}  // namespace
}  // namespace vorn_test
