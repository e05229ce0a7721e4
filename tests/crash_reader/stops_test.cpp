// A requested stop told from a fault: the handler writes the same trace for
// both, but the last fault is what a reader comes for. By default a stop is
// left out (and said to be), --stops brings it back marked "stop", --summary
// keeps the stops' groups apart, and the JSON says which is which.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "report_support.h"
#include "stops.h"

using namespace crash_reader_test;

namespace {

// The test's own copy: the signals the handler takes, and which of them ask
// the process to stop rather than report a fault of its code.
struct signal_kind {
  int signal;
  bool stop;
};
constexpr signal_kind k_handled[] = {
    {SIGHUP, true},   {SIGINT, true},   {SIGQUIT, true}, {SIGILL, false},
    {SIGTRAP, false}, {SIGABRT, false}, {SIGBUS, false}, {SIGFPE, false},
    {SIGSEGV, false}, {SIGPIPE, true},  {SIGTERM, true},
};

TEST(Stops, EachHandledSignalIsAStopOrAFault) {
  for (const signal_kind &k : k_handled) {
    EXPECT_EQ(vorn::crash::requested_stop(k.signal), k.stop) << sigabbrev_np(k.signal);
  }
  for (const int other : {SIGUSR1, SIGALRM, 0, 99}) {
    EXPECT_FALSE(vorn::crash::requested_stop(other)) << other << " is no signal the handler takes";
  }
}

void run_into(const std::string &log, const std::vector<std::string> &actions) {
  for (const std::string &action : actions) {
    const child_result host = run_host({.log = log, .actions = {action}});
    ASSERT_TRUE(ended_as_planned(host, {action})) << action << ": " << host.describe();
  }
}

std::string name_of(int signal) { return std::string("SIG") + sigabbrev_np(signal); }

std::string stop(int signal) { return "stop:" + std::to_string(signal); }

// What the tool shows of one log, with and without --stops.
struct shown_case {
  const char *name;
  std::vector<std::string> actions;  // one host each, in this order
  int last_fault;                    // the signal shown by default; 0: none
  int last;                          // the signal of the last trace
  size_t stops;                      // how many of them are stops
};

class StopsShown : public ::testing::TestWithParam<shown_case> {};

TEST_P(StopsShown, LastFaultByDefaultLastTraceWithStops) {
  const shown_case &c = GetParam();
  temp_dir dir;
  const std::string log = dir / "x.log";
  run_into(log, c.actions);
  const size_t total = c.actions.size();

  const child_result plain = run_tool({log});
  const std::string left_out = std::to_string(c.stops) +
                               (c.stops == 1 ? " requested stop" : " requested stops") +
                               " left out: --stops shows " + (c.stops == 1 ? "it" : "them");
  if (c.last_fault == 0) {
    EXPECT_EQ(plain.exit_code, 1) << plain.describe();
    EXPECT_EQ(plain.err, "vorn-crash: no crash in " + log + " (" + left_out + ")\n");
  } else {
    ASSERT_EQ(plain.exit_code, 0) << plain.describe();
    EXPECT_EQ(plain.out.rfind(name_of(c.last_fault) + " (signal ", 0), 0u)
        << plain.out;
    EXPECT_EQ(plain.out.find("stop"), std::string::npos) << plain.out;
    if (c.stops > 0) {
      EXPECT_NE(plain.err.find("vorn-crash: note: " + left_out + "\n"), std::string::npos)
          << plain.err;
    } else {
      EXPECT_EQ(plain.err.find("requested stop"), std::string::npos) << plain.err;
    }
  }

  const child_result with_stops = run_tool({"--stops", log});
  ASSERT_EQ(with_stops.exit_code, 0) << with_stops.describe();
  EXPECT_EQ(with_stops.out.rfind(name_of(c.last) + " (signal ", 0), 0u)
      << with_stops.out;
  const bool last_is_stop = vorn::crash::requested_stop(c.last);
  const std::string which = (last_is_stop ? "  stop " : "  crash ") + std::to_string(total) +
                            " of " + std::to_string(total) + ", logged in ";
  EXPECT_NE(with_stops.out.find(which), std::string::npos) << with_stops.out;
  EXPECT_EQ(with_stops.out.find("  stop: the process was asked to end") != std::string::npos,
            last_is_stop)
      << with_stops.out;

  // Every trace in the JSON, each saying whether it is a stop.
  const std::vector<json> all = json_lines(run_tool({"--all", "--stops", "--json", log}).out);
  ASSERT_EQ(all.size(), total);
  size_t stops = 0;
  for (const json &j : all) {
    EXPECT_EQ(j["version"].integer(), 1);
    const bool is_stop = j["stop"].boolean;
    EXPECT_EQ(is_stop, vorn::crash::requested_stop(static_cast<int>(j["signal"].integer())));
    stops += is_stop ? 1 : 0;
  }
  EXPECT_EQ(stops, c.stops);
  const std::vector<json> faults = json_lines(run_tool({"--all", "--json", log}).out);
  EXPECT_EQ(faults.size(), total - c.stops);
  for (const json &j : faults) EXPECT_FALSE(j["stop"].boolean);

  // --list marks a stop, and leaves it out without --stops.
  const std::vector<std::string> listed = split_lines(run_tool({"--list", "--stops", log}).out);
  ASSERT_EQ(listed.size(), total);
  for (size_t i = 0; i < total; ++i) {
    EXPECT_EQ(listed[i].find("  stop") != std::string::npos, all[i]["stop"].boolean) << listed[i];
  }
  EXPECT_EQ(split_lines(run_tool({"--list", log}).out).size(), total - c.stops);
}

INSTANTIATE_TEST_SUITE_P(
    Logs, StopsShown,
    ::testing::Values(
        // A pre-fork daemon: the real fault, then its workers told to go.
        shown_case{"FaultThenWorkersStopped",
                   {"null:main", stop(SIGTERM), stop(SIGTERM)}, SIGSEGV, SIGTERM, 2},
        shown_case{"StopBetweenFaults", {"abort:main", stop(SIGINT), "divzero:main"}, SIGFPE,
                   SIGFPE, 1},
        shown_case{"OnlyStops", {stop(SIGHUP), stop(SIGQUIT), stop(SIGPIPE)}, 0, SIGPIPE, 3},
        shown_case{"NoStops", {"null:main"}, SIGSEGV, SIGSEGV, 0}),
    [](const ::testing::TestParamInfo<shown_case> &info) { return info.param.name; });

// The summary counts the faults alone, and shows the stops' groups after
// theirs, under a heading of their own.
TEST(Stops, SummaryKeepsStopsApart) {
  temp_dir dir;
  const std::string log = dir / "x.log";
  run_into(log, {stop(SIGTERM), "null:main", stop(SIGTERM), stop(SIGTERM), stop(SIGINT)});

  const child_result text = run_tool({"--summary", log});
  ASSERT_EQ(text.exit_code, 0) << text.describe();
  const std::vector<std::string> lines = split_lines(text.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0],
            "1 crash in 1 group, from 1 log; apart from them 4 requested stops in 2 groups");
  const size_t fault_row = text.out.find("SIGSEGV ");
  const size_t stops_heading = text.out.find("\nRequested stops (the process was asked to end");
  const size_t term_row = text.out.find("SIGTERM ");
  ASSERT_NE(fault_row, std::string::npos) << text.out;
  ASSERT_NE(stops_heading, std::string::npos) << text.out;
  ASSERT_NE(term_row, std::string::npos) << text.out;
  EXPECT_LT(fault_row, stops_heading) << text.out;
  EXPECT_LT(stops_heading, term_row) << text.out;

  const std::vector<json> groups = json_lines(run_tool({"--summary", "--json", log}).out);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0]["signal"].integer(), SIGSEGV);
  EXPECT_FALSE(groups[0]["stop"].boolean);
  EXPECT_EQ(groups[1]["signal"].integer(), SIGTERM);
  EXPECT_EQ(groups[1]["count"].integer(), 3);
  EXPECT_TRUE(groups[1]["stop"].boolean);
  EXPECT_EQ(groups[2]["signal"].integer(), SIGINT);
  EXPECT_TRUE(groups[2]["stop"].boolean);

  const std::string stops_only = dir / "stops.log";
  run_into(stops_only, {stop(SIGTERM)});
  const child_result only = run_tool({"--summary", stops_only});
  EXPECT_EQ(only.exit_code, 0) << only.describe();
  EXPECT_EQ(split_lines(only.out)[0],
            "0 crashes in 0 groups, from 1 log; apart from them 1 requested stop in 1 group");
}

}  // namespace
