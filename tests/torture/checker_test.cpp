// The checker against logs made by hand: a log that keeps every promise
// passes, and each broken promise is named, so a soak that reports nothing
// has looked.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "checker.h"
#include "child_process.h"

namespace torture {
namespace {

// The host's tid equals its pid, so every made-up line below carries pid 100, whichever thread it
// names.
constexpr long host = 100, worker = 101;

// Builds one line in the log's grammar; messages read "wN K x" for thread N's K-th line, which
// lets the checker match them against the shared record's counts.
std::string line(long tid, const std::string &level, const std::string &message) {
  return "2026-12-17 10:00:00 [pid:" + std::to_string(host) + "][tid:" + std::to_string(tid) + "][" + level +
         "]: " + message;
}

// Both markers of a trace carry the signal's number and sit at EXCEPTION level on the worker,
// which is the crashing thread.
std::string marker(int sig) { return line(worker, "EXCEPTION", "################# trace_info_" + std::to_string(sig) + " ##################"); }

// A worker that faulted (SIGSEGV) after two lines of each thread; one quick callback.
struct fixture {
  // Two lines per thread, interleaved, then a marker, one frame, the closing marker and a module
  // line; this agrees with the record's count of two lines per thread.
  std::vector<std::string> lines{line(host, "INFO", "w0 0 x"),   line(worker, "INFO", "w1 0 x"),
                                 line(host, "INFO", "w0 1 x"),   line(worker, "INFO", "w1 1 x"),
                                 marker(11),                     line(worker, "EXCEPTION", "host(f+0x1) [0x1]"),
                                 marker(11),                     line(worker, "EXCEPTION", "module: host build-id none")};
  // When false, the last line is written without its newline, leaving the file unterminated.
  bool newline_at_end = true;
  // Heap-held so its address stays fixed; the observation only gets a raw pointer to it in run().
  std::unique_ptr<shared_state> sh = std::make_unique<shared_state>();
  plan p;
  observation o;

  // The plan describes a SIGSEGV fault on a thread with one quick callback that ran once.
  // before_signal equals lines, so no line counts as logged after the snapshot.
  fixture() {
    p.threads = 1;
    p.crash_slot = 1;
    p.signal = SIGSEGV;
    p.from = source::fault;
    p.on_a_thread = true;
    p.callbacks = 1;
    p.kinds[0] = callback_kind::quick;
    sh->host_pid = host;
    for (int t = 0; t < 2; ++t) {
      sh->lines[t] = 2;
      sh->before_signal[t] = 2;
    }
    sh->snapshot_taken = 1;
    sh->callback_runs[0] = 1;
    sh->callback_order[0] = 1;
    sh->callback_ns[0] = 1;
    // A raw status of 11 reads as WIFSIGNALED with WTERMSIG 11 and no core bit.
    o.ends[host].status = SIGSEGV;  // as waitpid gives a death by that signal
    o.signal_given = true;
    o.bound_s = 5;
  }

  // Pointers and the folder are set only here, so changes a case makes after construction are what
  // the checker sees.
  std::vector<std::string> run() {
    vorn_test::temp_dir dir("vorn-torture-check");
    std::filesystem::create_directory(dir / "log");
    std::ofstream out(dir / "log/t.log", std::ios::binary);
    for (std::size_t i = 0; i < lines.size(); ++i) out << lines[i] << (i + 1 < lines.size() || newline_at_end ? "\n" : "");
    out.close();
    o.p = &p;
    o.sh = sh.get();
    o.dir = dir.path();
    return check(o);
  }
};

struct broken_case {
  const char *name;
  std::function<void(fixture &)> change;
  const char *named;  // a piece of the report it must give
};

const broken_case cases[] = {
    {"other_thread_after_trace", [](fixture &f) { f.lines.push_back(line(host, "INFO", "w0 2 x")); }, "follows the trace"},
    {"file_without_newline", [](fixture &f) { f.newline_at_end = false; }, "does not end in a newline"},
    {"torn_line", [](fixture &f) { f.lines.insert(f.lines.begin() + 1, "2026-12-17 10:00:00 [pid:100][ti"); },
     "is not a whole line"},
    {"line_twice", [](fixture &f) { f.lines.insert(f.lines.begin() + 1, line(host, "INFO", "w0 0 x")); }, "appears 2 times"},
    {"line_lost", [](fixture &f) { f.lines.erase(f.lines.begin() + 3); }, "\"w1 1\" of pid 100 is in no file"},
    {"wrong_signal", [](fixture &f) { f.lines[4] = f.lines[6] = marker(15); }, "for a signal it did not get"},
    {"unclosed_marker", [](fixture &f) { f.lines.erase(f.lines.begin() + 6); }, "has no closing one"},
    {"no_trace", [](fixture &f) { f.lines.resize(4); }, "no trace_info marker pair"},
    {"callback_skipped", [](fixture &f) { f.sh->callback_runs[0] = 0; }, "callback 0 of 1 did not run"},
    {"callback_twice", [](fixture &f) { f.sh->callback_runs[0] = 2; }, "callback 0 ran 2 times"},
    {"clean_exit_after_fault", [](fixture &f) { f.o.ends[host].status = 0; }, "not as killed by SIGSEGV"},
    {"still_running", [](fixture &f) { f.o.ends[host].killed = true; }, "did not end within 5 s"},
    {"callback_fault_lost", [](fixture &f) {
       // The callback now faults too, and the markers still name SIGSEGV. Ending by SIGABRT must
       // then be reported against the first signal.
       f.p.kinds[0] = callback_kind::faulting;
       f.lines[4] = f.lines[6] = marker(11);
       f.o.ends[host].status = SIGABRT;
     },
     "not as killed by SIGSEGV"},
};

TEST(TortureChecker, KeptPromisesPass) {
  fixture f;
  EXPECT_EQ(f.run(), std::vector<std::string>{});
}

class BrokenPromise : public ::testing::TestWithParam<broken_case> {};

// The reports are joined into one string and searched for a substring, since one change may bring
// several reports.
TEST_P(BrokenPromise, IsNamed) {
  fixture f;
  GetParam().change(f);
  const std::vector<std::string> broken = f.run();
  std::string all;
  for (const std::string &b : broken) all += b + "\n";
  EXPECT_NE(all.find(GetParam().named), std::string::npos) << all;
}

// Each instance is named after its case, so a failure names the promise it broke.
INSTANTIATE_TEST_SUITE_P(Each, BrokenPromise, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace torture
