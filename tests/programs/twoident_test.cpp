#include "program_run.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <thread>

namespace vorn_test {
namespace {

using namespace std::chrono_literals;

bool write_text(const char *path, const char *text) {
  int fd = open(path, O_WRONLY);
  if (fd < 0) return false;
  bool whole = write(fd, text, strlen(text)) == static_cast<ssize_t>(strlen(text));
  close(fd);
  return whole;
}

// A user namespace in which the caller keeps its own user and group, and
// may mount.
bool own_user_namespace() {
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) < 0) return false;
  char uid_map[64], gid_map[64];
  snprintf(uid_map, sizeof uid_map, "%u %u 1", uid, uid);
  snprintf(gid_map, sizeof gid_map, "%u %u 1", gid, gid);
  return write_text("/proc/self/setgroups", "deny") && write_text("/proc/self/gid_map", gid_map) &&
         write_text("/proc/self/uid_map", uid_map);
}

// There is no system logger here. The program's process gets a mount
// namespace of its own, in which a private /dev holds only "log", with the
// test's socket mounted over it: nothing outside the process changes. Without
// root a user namespace of its own grants the mounts, where the machine
// allows those.
bool private_dev_log(const char *socket_path) {
  if (unshare(CLONE_NEWNS) < 0 && !own_user_namespace()) return false;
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
  return "needs root, or user namespaces that an ordinary user may create, to give the program "
         "a /dev/log of its own";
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

// Fills the socket's queue to the brim, so that the next sender waits until
// the test reads. How many datagrams a queue holds is a setting of the
// machine, and a sender's own buffer may run full first: senders are added
// until a fresh one cannot send at all.
void fill_queue(const std::string &path) {
  sockaddr_un addr = log_socket::address(path);
  for (int senders = 0; senders < 1000; senders++) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int sent = 0;
    while (sendto(fd, "filler", 6, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&addr),
                  sizeof addr) == 6)
      sent++;
    int error = errno;
    close(fd);
    if (sent == 0) {
      ASSERT_EQ(error, EAGAIN) << strerror(error);
      return;
    }
  }
  FAIL() << "the queue never filled";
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

// Whether a thread sits in the system call that sends a record.
bool sending(pid_t pid, pid_t tid) {
  std::string call =
      read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
  return call.rfind(std::to_string(SYS_sendto) + " ", 0) == 0;
}

// The first thread of that name found waiting to send a record, or 0 when
// none is within the time given.
pid_t wait_for_sender(pid_t pid, const std::string &name, std::chrono::milliseconds limit) {
  auto give_up = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < give_up) {
    for (const auto &[tid, comm] : threads_of(pid))
      if (comm == name && sending(pid, tid)) return tid;
    std::this_thread::sleep_for(1ms);
  }
  return 0;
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

double seconds_between(std::chrono::steady_clock::time_point from,
                       std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The test holds each record back until it has looked at the threads: with
// the queue full, a thread that logs waits in its send until the test reads.
TEST(Twoident, ThreeRecordsFromTwoThreads) {
  temp_dir dir{"vorn-programs", folder_access::others_may_search};
  std::string path = dir / "log";
  log_socket sock(path);
  if (std::string why = why_no_private_dev_log(path); !why.empty()) GTEST_SKIP() << why;
  fill_queue(path);
  ASSERT_FALSE(HasFatalFailure());

  child_process p = spawn(program_path("twoident"),
                          {.args = {"ignored"}, .capture_stdout = false, .before_exec = [&] {
                             return private_dev_log(path.c_str());
                           }});

  // "main start." waits; the second thread must not exist yet.
  ASSERT_EQ(wait_for_sender(p.pid(), "twoident", 5s), p.pid())
      << "the main thread should wait to send \"main start.\"";
  EXPECT_FALSE(has_thread(p.pid(), "sub"));
  // A sanitizer's run time may keep a thread of its own.
  if (!*VORN_SANITIZE) {
    EXPECT_EQ(threads_of(p.pid()).size(), 1u) << "a thread was started before \"main start.\"";
  }

  // Room for one: "main start." goes in, and the second thread, named sub,
  // waits in turn with "sub proc.".
  auto let_in = std::chrono::steady_clock::now();
  ASSERT_EQ(sock.receive(1s), "filler");
  pid_t sub = wait_for_sender(p.pid(), "sub", 5s);
  auto sub_seen = std::chrono::steady_clock::now();
  ASSERT_NE(sub, 0) << "no thread named sub waits to send \"sub proc.\"";
  EXPECT_NE(sub, p.pid());

  std::vector<record> records;
  std::chrono::steady_clock::time_point last_arrived;
  while (records.size() < std::size(expected_records)) {
    std::optional<std::string> datagram = sock.receive(20s);
    ASSERT_TRUE(datagram) << "only " << records.size() << " records arrived";
    if (*datagram == "filler") continue;
    std::optional<record> r = parse(*datagram);
    ASSERT_TRUE(r) << "not a record: " << *datagram;
    records.push_back(*r);
    last_arrived = std::chrono::steady_clock::now();
  }
  for (size_t i = 0; i < records.size(); i++) {
    SCOPED_TRACE(expected_records[i].text);
    EXPECT_EQ(records[i].priority, expected_records[i].priority);
    EXPECT_EQ(records[i].ident, expected_records[i].ident);
    EXPECT_EQ(records[i].pid, p.pid());
    EXPECT_EQ(records[i].text, expected_records[i].text);
  }
  // The 10 s wait began after "main start." was let in, and by the time the
  // second thread was seen; a little is allowed above for a busy machine.
  EXPECT_GE(seconds_between(let_in, last_arrived), 9.95);
  EXPECT_LE(seconds_between(sub_seen, last_arrived), 11.5);

  // The second thread is long gone; the process lives on alone and quiet.
  std::map<pid_t, std::string> threads = threads_of(p.pid());
  EXPECT_EQ(threads[p.pid()], "twoident");
  EXPECT_FALSE(has_thread(p.pid(), "sub"));
  if (!*VORN_SANITIZE) {
    EXPECT_EQ(threads.size(), 1u);
  }
  EXPECT_EQ(sock.receive(1s), std::nullopt);
  EXPECT_TRUE(p.running());
  EXPECT_EQ(p.err_so_far(), "");
}

}  // namespace
}  // namespace vorn_test
