// The sink (vorn_log_sink.h). The log's named steps are the sink's own
// functions, each calling the next directly: write_file copies a line in,
// update_file rotates, and backup_file moves the file to its backup name.
// The exported _write_file, _update_file and _backup_file at the end are
// thin calls of them, under the normal policy's rules; the other policies
// take the same steps with their own waits.
//
// A fatal signal may interrupt any step on its own thread; each step is
// therefore ordered so that the record always tells what the file is owed:
// a line is counted in io_used only once it is whole in the buffer, each
// write adds its bytes to io_done as soon as it returns, a rotation records
// the step it is about to take, and a file is marked closed before its
// descriptor goes.
#include "vorn_log_sink.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "vorn_deadline.h"
#include "vorn_fatal_bounds.h"
#include "vorn_log.h"
#include "vorn_log_cancel.h"
#include "vorn_log_file.h"
#include "vorn_log_line_format.h"
#include "vorn_log_text.h"

namespace vorn::log {

// Zero-filled at load: empty path, a closed file, all counts 0, a free lock.
constinit ovrn_logger g_log{};

// The named fields keep their order; what the log adds comes after them.
static_assert(offsetof(ovrn_logger, mutex) == 0);
static_assert(offsetof(ovrn_logger, mutex) < offsetof(ovrn_logger, file_path) &&
              offsetof(ovrn_logger, file_path) < offsetof(ovrn_logger, file_handle) &&
              offsetof(ovrn_logger, file_handle) < offsetof(ovrn_logger, io_buf) &&
              offsetof(ovrn_logger, io_buf) < offsetof(ovrn_logger, io_cap) &&
              offsetof(ovrn_logger, io_cap) < offsetof(ovrn_logger, max_file_size) &&
              offsetof(ovrn_logger, max_file_size) < offsetof(ovrn_logger, max_bak_num) &&
              offsetof(ovrn_logger, max_bak_num) < offsetof(ovrn_logger, cur_file_size) &&
              offsetof(ovrn_logger, cur_file_size) < offsetof(ovrn_logger, cur_bak_num) &&
              offsetof(ovrn_logger, cur_bak_num) < offsetof(ovrn_logger, io_used));
static_assert(sizeof(size_t) == 8, "the counts are unsigned 64-bit");

namespace {

using fatal::bound;

// A holder not writing out that has not stopped after a line's copy is
// stuck; one writing out gets longer to finish the write it is in.
constexpr long k_writer_stop_wait_ms = fatal::ms_of(bound::writer_stop_wait);
constexpr long k_holder_stop_wait_ms = fatal::ms_of(bound::holder_stop_wait);
constexpr long k_writer_stop_poll_ms = fatal::ms_of(bound::writer_stop_poll);
constexpr long k_lock_wait_ms = fatal::ms_of(bound::log_lock_wait);
constexpr long k_write_wait_ms = fatal::ms_of(bound::write_wait);

void fence() {
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// ---------------------------------------------------------------------------
// The lock, as each policy takes it.

// Called with the lock held on the normal path: once a fatal run goes on
// without it, this thread stops here for good, so that the buffer stays as
// it is for the run to read. The process ends soon.
void stop_for_fatal_run() {
  if (!g_log.run_waits.load(std::memory_order_acquire)) return;
  g_log.writer_parked.store(true, std::memory_order_release);
  for (;;) pause();
}

// A bounded wait: after one ran out, the next ones only try, so that a run
// meets a stuck holder's wait once.
bool take_within(pid_t self) {
  const bool taken = g_log.lock_stuck ? g_log.mutex.try_lock(self)
                                      : g_log.mutex.lock_within(self, k_lock_wait_ms);
  if (!taken) g_log.lock_stuck = true;
  return taken;
}

// The fatal run keeps off what a stuck holder has from now on, and asks a
// writer on the normal path to stop at its next step.
hold go_lockless() {
  g_log.run.lockless = true;
  g_log.run_waits.store(true, std::memory_order_release);
  return hold::lockless;
}

// When this thread holds the lock already (the lock's word says so in every
// window), the step a signal interrupted is abandoned and the record is read
// as that step left it.
hold take(policy p) {
  const pid_t self = current_tid();
  switch (traits(p).lock) {
    case lock_rule::until_ending:
      return g_log.mutex.lock_unless(self, g_log.ending) ? hold::taken : hold::refused;
    case lock_rule::kept_for_good:
      return g_log.mutex.held_by(self) ? hold::kept : hold::refused;
    case lock_rule::bounded:
      if (g_log.mutex.held_by(self)) return hold::kept;
      if (g_log.run.lockless) return hold::lockless;
      return take_within(self) ? hold::taken : go_lockless();
  }
  return hold::refused;
}

void give_back(hold h) {
  if (h == hold::taken) g_log.mutex.unlock();
}

// Cancellation goes off at the first cancellation point (a write, an open,
// a close) the normal path reaches with the lock held, and comes back once
// the lock is given back (vorn_log_cancel.h): a line only copied into the
// buffer costs the test of a thread-local flag.
constinit thread_local cancel_state t_lock_cancel{};

void cancel_off_under_lock(policy p) {
  if (traits(p).lock != lock_rule::until_ending || t_lock_cancel.applies) return;
  t_lock_cancel = cancel_off(true);
}

// Never on the fatal path: the calls are not async-signal-safe, and the
// lock is not given back there anyway.
void cancel_back_after_lock(policy p) {
  if (p == policy::fatal || !t_lock_cancel.applies) return;
  const cancel_state s = t_lock_cancel;
  t_lock_cancel = cancel_state{};
  cancel_back(s);
}

// One step's hold of the lock, given back at its end.
class step_lock {
 public:
  explicit step_lock(policy p) : policy_(p), hold_(take(p)) {}
  ~step_lock() {
    give_back(hold_);
    cancel_back_after_lock(policy_);
  }
  step_lock(const step_lock &) = delete;
  step_lock &operator=(const step_lock &) = delete;
  hold held() const { return hold_; }

 private:
  policy policy_;
  hold hold_;
};

// ---------------------------------------------------------------------------
// A log that is a stream: a terminal, a pipe or a socket. Each line goes out
// as it is written, for a developer watching or a journal stamping it, and
// the count never reaches a rotation: a stream has no size and no name to
// move. Decided once, when the log is opened.

// The names of the process's own standard streams. Under a service manager
// standard error is a socket, which cannot be opened by its name: the log is
// then the descriptor itself, copied.
struct standard_name {
  const char *path;
  int fd;
};
constexpr standard_name k_standard_names[] = {
    {"/dev/stderr", STDERR_FILENO},     {"/dev/fd/2", STDERR_FILENO},
    {"/proc/self/fd/2", STDERR_FILENO}, {"/dev/stdout", STDOUT_FILENO},
    {"/dev/fd/1", STDOUT_FILENO},       {"/proc/self/fd/1", STDOUT_FILENO},
};

// The standard stream the log's path names, or -1.
int standard_fd_named() {
  for (const standard_name &n : k_standard_names) {
    if (strcmp(g_log.file_path, n.path) == 0) return n.fd;
  }
  return -1;
}

// fstat(2) and ioctl(2) are system calls: safe in a signal handler.
bool is_stream(const struct stat &st, int fd) {
  struct termios t;
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) ||
         (S_ISCHR(st.st_mode) && ioctl(fd, TCGETS, &t) == 0);
}

bool is_journal(const struct stat &st) {
  const journal_stream &j = g_log.journal;
  return j.named && S_ISSOCK(st.st_mode) && st.st_dev == j.dev && st.st_ino == j.ino;
}

// What the log's descriptor is, as the stream's two flags say it.
void decide_stream(log_file &f) {
  struct stat st;
  if (fstat(f.fd, &st) != 0) return;
  f.stream = is_stream(st, f.fd);
  f.journal = is_journal(st);
}

// The journal's priorities, by the level a line names ("<6>" for INFO); a
// level it does not know is a notice.
struct level_priority {
  const char *level;
  char digit;
};
constexpr level_priority k_level_priorities[] = {
    {line_format::k_level_debug, '7'}, {line_format::k_level_info, '6'},
    {line_format::k_level_warn, '4'},  {line_format::k_level_error, '3'},
    {line_format::k_level_exception, '2'},
};
constexpr char k_unknown_priority = '5';
constexpr size_t k_priority_len = 3;  // "<N>"

// The priority of a line of ours: its level stands before the first "]: ".
char priority_of(const char *line, size_t len) {
  const size_t tail = sizeof line_format::k_level_tail - 1;
  for (size_t i = 0; i + tail <= len; ++i) {
    if (memcmp(line + i, line_format::k_level_tail, tail) != 0) continue;
    size_t from = i;
    while (from > 0 && line[from - 1] != '[') --from;
    for (const level_priority &l : k_level_priorities) {
      if (strlen(l.level) == i - from && memcmp(line + from, l.level, i - from) == 0) {
        return l.digit;
      }
    }
    return k_unknown_priority;
  }
  return k_unknown_priority;
}

// ---------------------------------------------------------------------------
// Waits and descriptors.

// The fatal run's writes share one deadline, set by its first write; the
// other policies wait for a pipe as long as it takes, as a blocking write does.
write_wait wait_of(policy p) {
  if (!traits(p).deadline) return k_wait_forever;
  run_output &run = g_log.run;
  if (!run.deadline_set) {
    run.deadline = deadline_after_ms(CLOCK_MONOTONIC, k_write_wait_ms);
    run.deadline_set = true;
  }
  return write_wait{true, run.deadline};
}

// A fatal run's open found the descriptor table full: the reserve is given
// up so that the next open gets its slot. True if there was one.
bool free_spare_descriptor() {
  if (errno != EMFILE && errno != ENFILE) return false;
  if (!g_log.spare_open) return false;
  g_log.spare_open = false;
  ::close(g_log.spare_fd);
  return true;
}

bool is_chunked(int fd) {
  struct stat st;
  return fstat(fd, &st) != 0 || !S_ISREG(st.st_mode);
}

// A copy of one of the process's descriptors, not inherited by programs the
// host executes; -1 if there is none.
int copy_of(int fd) {
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0 && free_spare_descriptor()) copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  return copy;
}

// Opens the log at its path for appending, creating it. The normal open is
// a reading and appending one, so that a FIFO never blocks it; a fatal run's
// neither opens nor writes blocking, and opens for reading only when nobody
// reads the FIFO yet. Not inherited by programs the host executes.
int open_path(policy p) {
  cancel_off_under_lock(p);
  const int named = standard_fd_named();
  if (named >= 0) return copy_of(named);
  constexpr int k_flags = O_APPEND | O_CREAT | O_CLOEXEC;
  if (!traits(p).nonblocking) return open(g_log.file_path, O_RDWR | k_flags, 0666);
  int fd = open(g_log.file_path, O_WRONLY | O_NONBLOCK | k_flags, 0666);
  if (fd < 0 && errno == ENXIO) fd = open(g_log.file_path, O_RDWR | O_NONBLOCK | k_flags, 0666);
  if (fd < 0 && free_spare_descriptor()) return open_path(p);
  return fd;
}

// Where a crash lands when the log cannot be opened by its path (its folder
// was moved away, or nothing is left to open it with): a copy of standard
// error, its flags left as the host's. -1 if there is none.
int copy_of_stderr() {
  return copy_of(STDERR_FILENO);
}

// A copy of a standard stream shares its flags with the host's: they are
// left alone, as for any copy of standard error.
log_file file_on(int fd, bool fatal_ready) {
  log_file f{fd, true, is_chunked(fd), fatal_ready || standard_fd_named() >= 0, false, false};
  decide_stream(f);
  return f;
}

// A pipe that the normal path opened blocking must not hold a fatal run for
// ever: the run's writes to it stop at its deadline.
void make_ready(policy p, log_file &f) {
  if (!traits(p).nonblocking || !f.open || f.fatal_ready) return;
  if (f.chunked) {
    const int flags = fcntl(f.fd, F_GETFL);
    if (flags >= 0) fcntl(f.fd, F_SETFL, flags | O_NONBLOCK);
  }
  f.fatal_ready = true;
}

// ---------------------------------------------------------------------------
// Writing out.

// Writes the rest of a line that a refused write cut short; returns whether
// the file is whole again. Each piece is moved down and counted before the
// next write: a signal in between finds only what the file is still owed.
bool pay_cut_rest(int fd, const write_wait &wait) {
  while (g_log.cut_len > 0) {
    size_t n = 0;
    write_progress(fd, g_log.cut_rest, g_log.cut_len, &n, wait);
    if (n == 0) return false;
    memmove(g_log.cut_rest, g_log.cut_rest + n, g_log.cut_len - n);
    g_log.cut_len -= n;
    fence();
  }
  return true;
}

// Keeps the rest of the line that a write stopped in, so that the file never
// holds half a line followed by another.
void keep_cut_rest(const char *buf, size_t done, size_t used) {
  if (done == 0 || buf[done - 1] == '\n') return;  // the lost lines are whole ones
  const char *rest = buf + done;
  const char *nl = static_cast<const char *>(memchr(rest, '\n', used - done));
  const size_t len = nl != nullptr ? static_cast<size_t>(nl - rest) + 1 : used - done;
  memcpy(g_log.cut_rest, rest, len);
  g_log.cut_len = len;
}

// Marks a write of the write-out to a regular file before it is made. A
// pipe cannot say what it took, and a write there is never re-counted: a
// signal between its write and its count may then cost those lines, never
// write them twice.
void mark_write(const log_file &f) {
  if (f.chunked) return;
  const off_t end = lseek(f.fd, 0, SEEK_END);  // O_APPEND: where the write lands
  if (end < 0) return;
  g_log.out_mark = write_mark{0, end, g_log.io_done};
  fence();
  g_log.out_mark.fd = f.fd;
}

// A write-out that a signal interrupted on this thread, after its write and
// before it counted the bytes, would write them again: the file's end now,
// against the mark, says how many it took. Another process appending to the
// same file in between makes the count too high, and those lines are then
// taken as written.
void settle_marked_write(const log_file &f) {
  const write_mark mark = g_log.out_mark;
  g_log.out_mark.fd = 0;
  if (mark.fd == 0 || mark.fd != f.fd) return;
  const off_t end = lseek(f.fd, 0, SEEK_END);
  if (end <= mark.end) return;
  const size_t reached = mark.done + static_cast<size_t>(end - mark.end);
  const size_t upto = reached < g_log.io_used ? reached : g_log.io_used;
  if (upto > g_log.io_done) g_log.io_done = upto;
}

// Writes the lines the file is owed, io_buf[io_done, io_used), in whole
// lines, and empties the buffer. A refusal is reported, the line it cut is
// kept to be finished before any other byte, and the lines after it are
// lost. A writer on the normal path says it is writing out, and stops
// between two writes once a fatal run goes on without the lock.
void write_out(policy p) {
  log_file &f = g_log.file_handle;
  const size_t used = g_log.io_used;
  const size_t start = g_log.io_done;
  if (f.open) settle_marked_write(f);
  if (f.open && g_log.io_done < used) {
    cancel_off_under_lock(p);
    const write_wait wait = wait_of(p);
    const bool stops = traits(p).stops_for_run;
    if (stops) g_log.writing_out.store(true, std::memory_order_release);
    bool whole = pay_cut_rest(f.fd, wait);
    while (whole && g_log.io_done < used) {
      if (stops) stop_for_fatal_run();
      mark_write(f);
      whole = write_progress(f.fd, g_log.io_buf,
                             chunk_end(g_log.io_buf, f.chunked, g_log.io_done, used),
                             &g_log.io_done, wait);
      g_log.out_mark.fd = 0;
    }
    if (stops) g_log.writing_out.store(false, std::memory_order_release);
    if (!whole) {
      report_short_write(g_log.file_path, g_log.io_done - start);
      keep_cut_rest(g_log.io_buf, g_log.io_done, used);
    }
  }
  // Emptied in this order: a signal in between finds nothing owed.
  g_log.io_used = 0;
  fence();
  g_log.io_done = 0;
}

// Copies a whole line into the buffer, writing out first when it would not
// fit: the buffer never holds part of a line. Counted once whole.
void buffer_line(policy p, const char *line, size_t len) {
  if (g_log.io_used + len > g_log.io_cap) write_out(p);
  text::put_text(g_log.io_buf + g_log.io_used, line, len);
  fence();
  g_log.io_used += len;
  g_log.cur_file_size += len;
}

// A line for the journal's stream, its priority in front; any other file
// takes the line as it is.
void buffer_line_marked(policy p, const char *line, size_t len) {
  if (!g_log.file_handle.journal) {
    buffer_line(p, line, len);
    return;
  }
  char marked[k_priority_len + k_line_cap];
  marked[0] = '<';
  marked[1] = priority_of(line, len);
  marked[2] = '>';
  text::put_text(marked + k_priority_len, line, len);
  buffer_line(p, marked, k_priority_len + len);
}

// A stream gets each line at once, and never a rotation.
void write_out_stream(policy p) {
  if (!g_log.file_handle.stream) return;
  write_out(p);
  g_log.cur_file_size = 0;
}

bool open_file(policy p) {
  log_file &f = g_log.file_handle;
  if (!f.open) {
    const int fd = open_path(p);
    if (fd < 0) return false;  // the line is dropped; the next one tries again
    f = file_on(fd, traits(p).nonblocking);
  }
  make_ready(p, f);
  return true;
}

// Marked closed before the descriptor goes: a signal in between finds a
// closed file (and leaks one descriptor as the process ends).
void close_file(policy p) {
  log_file &f = g_log.file_handle;
  write_out(p);
  if (!f.open) return;
  cancel_off_under_lock(p);
  f.open = false;
  fence();
  ::close(f.fd);  // a failed close still releases the descriptor; nothing to retry
}

// ---------------------------------------------------------------------------
// Rotation.

void set_stage(rotation stage) {
  fence();
  g_log.rot_stage = stage;
  fence();
}

// The backup step: the closed log moves to the name of the rotation's number.
void backup_file() {
  move_to_backup(g_log.file_path, g_log.cur_bak_num, g_log.max_bak_num);
}

// Takes the rotation's steps from the one it recorded last: a fatal run that
// interrupted a rotation finishes it instead of starting another onto the
// same backup name. Renaming once more is harmless: a log already moved is
// no longer there to move.
void finish_rotation(policy p) {
  if (g_log.rot_stage == rotation::none) return;
  if (g_log.rot_stage == rotation::closing) {
    close_file(p);
    set_stage(rotation::moving);
  }
  if (g_log.rot_stage == rotation::moving) {
    backup_file();
    set_stage(rotation::moved);
  }
  g_log.cur_bak_num = g_log.rot_bak_num + 1;
  g_log.cur_file_size = 0;
  g_log.rotate_due = false;
  set_stage(rotation::none);
}

// A process's first rotation continues after the newest backup that earlier
// processes left, rather than at 0: a service restarting on the same log
// would otherwise write over the history just before each restart. Looked
// for at the first rotation and not at start-up, so that a process that
// never rotates pays nothing. A fatal run's scan ends at the run's deadline.
// A signal in the middle of the scan finds it not done, and scans again.
void number_first_backup(policy p) {
  if (g_log.bak_num_found) return;
  g_log.cur_bak_num = next_backup_number(g_log.file_path, g_log.max_bak_num, wait_of(p));
  fence();
  g_log.bak_num_found = true;
}

// The rotation step: closes the file (writing the buffer out), moves it to
// its backup name and counts the new file from 0. The next line opens it.
void update_file(policy p) {
  number_first_backup(p);
  g_log.rot_bak_num = g_log.cur_bak_num;
  set_stage(rotation::closing);
  finish_rotation(p);
}

// ---------------------------------------------------------------------------
// A fatal run without the lock: its own descriptor and buffer.

void pause_ms(long ms) {
  const struct timespec pause = fatal::timespec_of_ms(ms);
  nanosleep(&pause, nullptr);  // async-signal-safe
}

// Whether the holder of the lock has stopped for good: it stopped for the
// run, or, not writing out, it reached no stop within a line's copy (it is
// stuck where it is). A writer that is writing out is given a bounded time
// to finish the write it is in and stop.
bool holder_stopped() {
  for (long waited_ms = 0;; waited_ms += k_writer_stop_poll_ms) {
    if (g_log.writer_parked.load(std::memory_order_acquire)) return true;
    const bool writing = g_log.writing_out.load(std::memory_order_acquire);
    if (waited_ms >= (writing ? k_writer_stop_wait_ms : k_holder_stop_wait_ms)) return !writing;
    pause_ms(k_writer_stop_poll_ms);
  }
}

// The holder's lines, once: once it has stopped for good, the run writes the
// whole lines it had not written yet, reading and changing nothing of the
// record. A writer that does not stop in time (its pipe is not drained)
// keeps its lines: the file gets none of them twice.
void write_holders_lines(const log_file &own) {
  run_output &run = g_log.run;
  if (run.holder_done) return;
  run.holder_done = true;
  if (!holder_stopped()) return;
  const size_t from = g_log.io_done;
  const size_t used = g_log.io_used;
  if (from >= used) return;
  write_lines(g_log.file_path, own.fd, g_log.io_buf + from, used - from, own.chunked,
              wait_of(policy::fatal));
}

// The run's own descriptor: the holder's lines go first, then the run's. No
// rotation: that is the holder's to finish.
bool run_open() {
  run_output &run = g_log.run;
  if (run.file.open) return true;
  int fd = open_path(policy::fatal);
  const bool by_path = fd >= 0;
  if (!by_path) fd = copy_of_stderr();
  if (fd < 0) return false;
  run.file = file_on(fd, true);
  if (!by_path) run.file.fatal_ready = true;
  write_holders_lines(run.file);
  return true;
}

void run_write(const char *buf, size_t len) {
  if (run_open()) {
    write_lines(g_log.file_path, g_log.run.file.fd, buf, len, g_log.run.file.chunked,
                wait_of(policy::fatal));
  }
}

void run_write_out() {
  run_output &run = g_log.run;
  if (run.used > 0) run_write(run.buf, run.used);
  run.used = 0;
}

// The holder's lines are written once (run_open) even when the run writes
// nothing more; the record's file stays the holder's.
void run_close() {
  run_output &run = g_log.run;
  if (!run.holder_done) run_open();
  if (!run.file.open) return;
  run.file.open = false;
  fence();
  ::close(run.file.fd);
}

// ---------------------------------------------------------------------------
// Lines straight to the file: the exiting thread's, and a fatal run's.

// Any line the buffer still holds goes first; a line the file refuses part
// of is finished before anything else reaches it.
void write_through(policy p, const char *line, size_t len) {
  finish_rotation(p);
  if (g_log.rotate_due) update_file(p);
  if (!open_file(p)) return;
  write_out(p);
  size_t done = 0;
  if (!write_progress(g_log.file_handle.fd, line, len, &done, wait_of(p))) {
    report_short_write(g_log.file_path, done);
    if (done > 0) {
      text::put_text(g_log.cut_rest, line + done, len - done);
      g_log.cut_len = len - done;
    }
  }
  g_log.cur_file_size += done;
  if (g_log.cur_file_size > g_log.max_file_size) update_file(p);
}

// A block starts on the file as it is at the path now: the descriptor held
// may name a file moved away since. The new one is opened before the old one
// goes, so that a FIFO keeps a reader, and the old one's lines go first. A
// fatal run that cannot open the path writes on the old descriptor, else on
// a copy of standard error.
void reopen(policy p) {
  log_file &f = g_log.file_handle;
  int fd = open_path(p);
  make_ready(p, f);
  write_out(p);
  const bool falls_back = traits(p).may_go_lockless;
  if (fd < 0 && falls_back && f.open) return;
  if (f.open) {
    f.open = false;
    fence();
    ::close(f.fd);
  }
  bool fatal_ready = traits(p).nonblocking;
  if (fd < 0 && falls_back) {
    fd = copy_of_stderr();
    fatal_ready = true;
  }
  if (fd < 0) return;
  f = file_on(fd, fatal_ready);
  pay_cut_rest(fd, wait_of(p));
}

hold &block_hold_of(policy p) {
  return p == policy::fatal ? g_log.run.block_hold : g_log.block_hold;
}

bool lockless(hold h) {
  return h == hold::lockless;
}

// Puts what the block holds so far in the file, by whichever descriptor
// the block writes with.
void write_out_block(policy p) {
  if (lockless(block_hold_of(p))) {
    run_write_out();
    return;
  }
  write_out(p);
}

// The common line on the normal path, in one piece: the lock free at once,
// a file open that is no stream (a stream takes each line at once, the
// journal's with its priority), no fatal run waiting, room in the buffer
// and no rotation due before or after it. False, with nothing changed, for
// any other line, which then takes the steps one by one.
bool buffer_common_line(const char *line, size_t len) {
  if (!g_log.mutex.try_lock(current_tid())) return false;
  const bool common = !g_log.rotate_due && g_log.file_handle.open && !g_log.file_handle.stream &&
                      !g_log.run_waits.load(std::memory_order_acquire) &&
                      g_log.io_used + len <= g_log.io_cap &&
                      g_log.cur_file_size + len <= g_log.max_file_size;
  if (common) {
    text::put_text(g_log.io_buf + g_log.io_used, line, len);
    fence();
    g_log.io_used += len;
    g_log.cur_file_size += len;
  }
  g_log.mutex.unlock();
  return common;
}

// Any other line, step by step; kept out of write_file so that the common
// line does not pay for saving the registers these steps need.
[[gnu::noinline]] void write_steps(policy p, const char *line, size_t len) {
  const step_lock lock(p);
  const hold h = lock.held();
  if (h == hold::refused) return;  // the process ends under this thread
  if (lockless(h)) {
    run_write(line, len);
    return;
  }
  if (!traits(p).buffered) {
    write_through(p, line, len);
    return;
  }
  if (traits(p).stops_for_run) stop_for_fatal_run();
  // A trace is never split by a rotation; the one it made due comes now.
  if (g_log.rotate_due) update_file(p);
  if (!g_log.file_handle.open && !open_file(p)) return;
  buffer_line_marked(p, line, len);
  write_out_stream(p);
  if (g_log.cur_file_size > g_log.max_file_size) update_file(p);
}

}  // namespace

namespace sink {

void write_file(policy p, const char *line, size_t len) {
  if (p == policy::normal && buffer_common_line(line, len)) return;
  write_steps(p, line, len);
}

void close(policy p) {
  const step_lock lock(p);
  const hold h = lock.held();
  if (h == hold::refused) return;
  if (lockless(h)) {
    run_close();
    return;
  }
  finish_rotation(p);
  make_ready(p, g_log.file_handle);
  close_file(p);
}

bool block_begin(policy p, const char *lines, size_t len) {
  const hold h = take(p);
  if (h == hold::refused) return false;
  block_hold_of(p) = h;
  if (lockless(h)) {
    run_open();
    g_log.run.used = 0;
  } else {
    finish_rotation(p);
    if (g_log.rotate_due) update_file(p);
    reopen(p);
  }
  if (len > 0) block_append(p, lines, len);
  write_out_block(p);  // the opening lines are in the file before anything else is tried
  return true;
}

void block_append(policy p, const char *line, size_t len) {
  if (lockless(block_hold_of(p))) {
    run_output &run = g_log.run;
    if (run.used + len > k_io_cap) run_write_out();
    text::put_text(run.buf + run.used, line, len);
    fence();
    run.used += len;  // counted once whole: a fault while copying leaves it out
    return;
  }
  if (!g_log.file_handle.open) return;  // nowhere to write: the block is lost
  buffer_line_marked(p, line, len);
}

void block_end(policy p) {
  hold &h = block_hold_of(p);
  write_out_block(p);
  if (lockless(h)) {
    run_close();
  } else {
    g_log.rotate_due = g_log.cur_file_size > g_log.max_file_size;
    close_file(p);  // the trace's last step closes the log
  }
  // A crash's trace is the log's last word: the lock stays with the run.
  if (p != policy::fatal || !g_log.run.last_word) give_back(h);
  h = hold::refused;
  cancel_back_after_lock(p);
}

void enter_fatal() {
  g_log.run = run_output{};
}

void last_word(bool ends_process) {
  g_log.run.last_word = ends_process;
}

// exit_group stops the other threads wherever they are: a write it cut
// short would leave half a line in the file. The lock is kept for good,
// taken or not: nothing else is written from now on but this thread's own
// lines. The same care as on the fatal path applies: exit may be a fatal
// run's own last step.
void release_at_exit() {
  const policy p = entry_policy();
  hold h = hold::kept;
  if (p == policy::fatal) {
    h = take(p);
  } else if (!g_log.mutex.held_by(current_tid())) {
    h = take_within(current_tid()) ? hold::taken : hold::without;
  }
  if (lockless(h)) {
    run_close();
  } else {
    make_ready(p, g_log.file_handle);
    close_file(p);
  }
  g_log.ending.store(true, std::memory_order_release);
}

void note_journal_stream() {
  journal_stream &j = g_log.journal;
  j.named = false;
  const char *named = getenv("JOURNAL_STREAM");
  if (named == nullptr) return;
  char *end = nullptr;
  const unsigned long long dev = strtoull(named, &end, 10);
  if (end == named || *end != ':') return;
  const char *ino_text = end + 1;
  const unsigned long long ino = strtoull(ino_text, &end, 10);
  if (end == ino_text || *end != '\0') return;
  j = journal_stream{true, static_cast<dev_t>(dev), static_cast<ino_t>(ino)};
}

void reserve_descriptor() {
  if (g_log.spare_open) return;
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  g_log.spare_fd = fd;
  g_log.spare_open = true;
}

// The hold is per fork, per thread: two threads may fork at once.
constinit thread_local bool t_fork_locked = false;

void before_fork() {
  t_fork_locked = g_log.mutex.lock_unless(current_tid(), g_log.ending);
  if (t_fork_locked) write_out(policy::normal);
}

void after_fork_in_parent() {
  if (t_fork_locked) g_log.mutex.unlock();
  cancel_back_after_lock(policy::normal);
}

void after_fork_in_child() {
  g_log.mutex.reset();
  // A new process: its first rotation looks for the newest backup again.
  g_log.bak_num_found = false;
  // A fatal run of the parent's is not the child's: its writers go on.
  g_log.run_waits.store(false, std::memory_order_relaxed);
  g_log.writer_parked.store(false, std::memory_order_relaxed);
  g_log.writing_out.store(false, std::memory_order_relaxed);
  cancel_back_after_lock(policy::normal);
}

}  // namespace sink

}  // namespace vorn::log

using vorn::log::policy;

extern "C" {

// The exported steps, each one call of the sink's own.

void _write_file(const char *msg, size_t len) {
  vorn::log::sink::write_file(vorn::log::entry_policy(), msg, len);
}

// The normal policy's rotation, with the lock held and the file open.
void _update_file(void) {
  vorn::log::update_file(policy::normal);
}

void _backup_file(void) {
  vorn::log::backup_file();
}

}  // extern "C"
