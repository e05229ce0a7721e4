// The demo's stand-in for a system logger: binds a datagram socket, starts a
// command, and prints each record that arrives on the socket, with the
// seconds since the command started, until COUNT records are in. Then it
// ends the command, which is expected to run until killed.
//
// usage: demo_syslog_catch SOCKET COUNT COMMAND [ARG...]
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

double seconds_since(const timespec &start) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
}

int bound_socket(const char *path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof addr.sun_path) return -1;
  strcpy(addr.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) return -1;
  chmod(path, 0666);
  return fd;
}

// Waits for the next record while the command runs; false once it has ended
// (and been reaped) or nothing came for a minute.
bool next_record(int fd, pid_t command, bool *ended, char *buf, size_t size, ssize_t *len) {
  for (int waited_ms = 0; waited_ms < 60000; waited_ms += 100) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      *len = recv(fd, buf, size, 0);
      return *len >= 0;
    }
    if (waitpid(command, nullptr, WNOHANG) == command) {
      *ended = true;
      fprintf(stderr, "demo_syslog_catch: the command ended\n");
      return false;
    }
  }
  fprintf(stderr, "demo_syslog_catch: no record for a minute\n");
  return false;
}

}  // namespace

int main(int argc, char *argv[]) {
  if (argc < 4) {
    fprintf(stderr, "usage: demo_syslog_catch SOCKET COUNT COMMAND [ARG...]\n");
    return 2;
  }
  int fd = bound_socket(argv[1]);
  if (fd < 0) {
    perror(argv[1]);
    return 1;
  }
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  fflush(stdout);
  pid_t command = fork();
  if (command == 0) {
    execvp(argv[3], argv + 3);
    perror(argv[3]);
    _exit(127);
  }

  int status = 0;
  bool ended = false;
  for (int n = atoi(argv[2]); n > 0; n--) {
    char buf[2048];
    ssize_t len;
    if (!next_record(fd, command, &ended, buf, sizeof buf, &len)) {
      status = 1;
      break;
    }
    printf("%6.1f s  %.*s\n", seconds_since(start), static_cast<int>(len), buf);
    fflush(stdout);
  }
  if (!ended) {
    kill(command, SIGTERM);
    waitpid(command, nullptr, 0);
  }
  unlink(argv[1]);
  return status;
}
