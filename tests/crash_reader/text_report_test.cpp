// The text a person reads: the handler folded into one line, the fault's
// function, file and line and the source line itself, tabs expanded, names
// shortened to their usual spelling, and a word where outer frames may be
// missing.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "frame_shape.h"
#include "report_support.h"
#include "type_names.h"

using namespace crash_reader_test;
using namespace vorn::crash;

namespace {

// The text a person reads: the handler folded into one line, the fault's
// function, file and line, and the source line itself.
TEST(TextReport, ShowsTheFaultingSourceLine) {
  // Each test gets its own temporary directory, so the host log path never collides with another
  // test's.
  temp_dir dir;
  const std::string log = dir / "host.log";
  const child_result host =
      run_host({.log = log, .actions = {"log:3", "null:worker"}, .link = linkage::rdynamic});
  // Nothing below means anything unless the host really died of SIGSEGV; describe() explains any
  // other ending.
  ASSERT_EQ(host.term_signal, SIGSEGV) << host.describe();
  const child_result tool = run_tool({log});
  ASSERT_EQ(tool.exit_code, 0) << tool.describe();
  // crash_line finds the source line tagged "crash-line: null". The report must cite exactly that
  // number.
  const int line = crash_line(crash_host_source(), "null");
  const std::string &out = tool.out;
  EXPECT_NE(out.find("SIGSEGV (signal 11) in process "), std::string::npos) << out;
  EXPECT_NE(out.find("the signal handler's own: "), std::string::npos) << out;
  // When the handler is folded into one line, its trace function must not also appear as an
  // indented frame of its own.
  EXPECT_EQ(out.find("  vorn_exception_trace at "), std::string::npos) << "handler not folded\n"
                                                                       << out;
  EXPECT_NE(out.find("write_null() at "), std::string::npos) << out;
  EXPECT_NE(out.find("crash_host.cpp:" + std::to_string(line)), std::string::npos) << out;
  EXPECT_NE(out.find("> " + std::to_string(line).insert(0, 5 - std::to_string(line).size(), ' ') +
                     " |   *target = 1;  // crash-line: null"),
            std::string::npos)
      << out;
  // The log lines written just before the crash are shown with their position, here the third of
  // three.
  EXPECT_NE(out.find("line 3 of 3"), std::string::npos) << "the last lines before the crash\n"
                                                        << out;

  // --full unfolds the handler, so its frame line returns. --no-source drops the source text, so
  // the marker comment must not appear.
  const child_result full = run_tool({"--full", "--no-source", log});
  EXPECT_NE(full.out.find("  vorn_exception_trace at "), std::string::npos) << full.out;
  EXPECT_EQ(full.out.find("// crash-line: null"), std::string::npos) << full.out;
}

TEST(TextReport, LambdaNamedByItsFunctionAndStandardNamesShortened) {
  temp_dir dir;
  const std::string log = dir / "host.log";
  // The same log path is reused by the lambda run below. ended_as_planned checks the host stopped
  // the way its actions said.
  ASSERT_TRUE(ended_as_planned(run_host({.log = log, .actions = {"map:main"}}), {"map:main"}));
  const std::string shortened = "lookup(std::map<std::string, int> const&, std::string const&) at ";
  const child_result text = run_tool({log});
  EXPECT_NE(text.out.find("  " + shortened), std::string::npos) << text.out;
  const child_result full = run_tool({"--full", log});
  // --full shows the demangled names unshortened, so the short spelling must be absent and the
  // long std::map spelling present.
  EXPECT_EQ(full.out.find(shortened), std::string::npos) << full.out;
  EXPECT_NE(
      full.out.find("lookup(std::map<std::__cxx11::basic_string<char, std::char_traits<char>, "
                    "std::allocator<char> >, int, std::less<"),
      std::string::npos)
      << full.out;

  ASSERT_TRUE(
      ended_as_planned(run_host({.log = log, .actions = {"lambda:worker"}}), {"lambda:worker"}));
  const child_result lambda = run_tool({log});
  // A lambda frame is named through the function that holds it, then {lambda}, then its call
  // operator.
  EXPECT_NE(lambda.out.find("  run_lambda()::{lambda}::operator() at "), std::string::npos)
      << lambda.out;
}

// The rebuilt host's source is indented with tabs.
TEST(TextReport, SourceTabsExpanded) {
  temp_dir dir;
  const std::string log = dir / "host.log";
  ASSERT_TRUE(ended_as_planned(
      run_host({.log = log, .actions = {"null:main"}, .link = linkage::rebuilt}), {"null:main"}));
  const int line = crash_line(crash_host_rebuilt_source(), "null");
  // The rebuilt source sits three lines lower than the plain source. This confirms the rebuilt
  // file, not the plain one, was located.
  ASSERT_EQ(line, crash_line(crash_host_source(), "null") + 3);
  const std::string source = split_lines(read_file(crash_host_rebuilt_source()))[line - 1];
  // rfind with position 0 is a starts-with test: the crash line must begin with a single tab.
  ASSERT_EQ(source.rfind("\t*target = 1;", 0), 0u) << source;
  const child_result text = run_tool({log});
  char focus[32];
  // ">   %3d | " gives the same layout as the five-column field checked above for numbers of up to
  // three digits.
  snprintf(focus, sizeof focus, ">   %3d | ", line);
  // The leading tab from column 0 becomes 8 spaces, followed by the rest of the line without its
  // tab.
  EXPECT_NE(text.out.find(focus + std::string(8, ' ') + source.substr(1) + "\n"), std::string::npos)
      << text.out;
  // The tab must be expanded, not printed as an escaped byte.
  EXPECT_EQ(text.out.find("\\x09"), std::string::npos) << text.out;
}

// The expected outputs make these points. Default template arguments (allocator, less,
// char_traits, default_delete, hash, equal_to) are dropped. std::__cxx11 is removed. The char
// basic_string becomes std::string and the char basic_ostream becomes std::ostream. "> >" closes
// as ">>". Non-default arguments stay. Operator names containing < or > are not read as brackets.
// An unbalanced name gets its missing ">" appended.
TEST(TypeNames, StandardSpellingsShortened) {
  const std::string str =
      "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >";
  const struct {
    std::string full;
    const char *shown;
  } cases[] = {
      {"std::map<" + str + ", int, std::less<" + str + " >, std::allocator<std::pair<" + str +
           " const, int> > >::at(" + str + " const&)",
       "std::map<std::string, int>::at(std::string const&)"},
      {"lookup(std::map<" + str + ", int, std::less<" + str + " >, std::allocator<std::pair<" +
           str + " const, int> > > const&, " + str + " const&)",
       "lookup(std::map<std::string, int> const&, std::string const&)"},
      {"std::vector<int, std::allocator<int> >::_M_realloc_insert<int const&>(__gnu_cxx::"
       "__normal_iterator<int*, std::vector<int, std::allocator<int> > >, int const&)",
       "std::vector<int>::_M_realloc_insert<int const&>(__gnu_cxx::__normal_iterator<int*, "
       "std::vector<int>>, int const&)"},
      {"std::unique_ptr<app::job, std::default_delete<app::job> >::reset(app::job*)",
       "std::unique_ptr<app::job>::reset(app::job*)"},
      {"std::unordered_map<int, long, std::hash<int>, std::equal_to<int>, "
       "std::allocator<std::pair<int const, long> > >::operator[](int const&)",
       "std::unordered_map<int, long>::operator[](int const&)"},
      {"std::operator<< <std::char_traits<char> >(std::basic_ostream<char, "
       "std::char_traits<char> >&, char const*)",
       "std::operator<< <std::char_traits<char>>(std::ostream&, char const*)"},
      {"std::function<void (int, std::vector<int, std::allocator<int> >)>::operator()(int) const",
       "std::function<void (int, std::vector<int>)>::operator()(int) const"},
      {"std::__cxx11::list<int, std::allocator<int> >::clear()", "std::list<int>::clear()"},
      {"std::basic_string<wchar_t, std::char_traits<wchar_t>, std::allocator<wchar_t> >::size() "
       "const",
       "std::basic_string<wchar_t>::size() const"},
      // Not the defaults: kept.
      {"std::vector<int, app::arena<int> >::push_back(int&&)",
       "std::vector<int, app::arena<int>>::push_back(int&&)"},
      {"std::map<int, int, app::cmp, std::allocator<std::pair<int const, int> > >::find(int "
       "const&)",
       "std::map<int, int, app::cmp>::find(int const&)"},
      {"app::pool<std::allocator<int> >::take()", "app::pool<std::allocator<int>>::take()"},
      // No templates to shorten.
      {"app::operator<(app::a const&, app::a const&)",
       "app::operator<(app::a const&, app::a const&)"},
      {"app::it::operator->() const", "app::it::operator->() const"},
      {"app::x::operator>>=(int)", "app::x::operator>>=(int)"},
      {"main::{lambda()#1}::operator()() const", "main::{lambda()#1}::operator()() const"},
      {"(anonymous namespace)::host_fault", "(anonymous namespace)::host_fault"},
      {"broken<int, (x", "broken<int, (x>"},
  };
  for (const auto &c : cases) EXPECT_EQ(short_type_names(c.full), c.shown) << c.full;
}

// Tabs pad to the next multiple of 8 columns. In "ab\tc" the tab starts at column 2 and adds 6
// spaces. In "abcdefgh\ti" it starts at column 8 and adds a full 8.
TEST(SourceText, TabsExpandedToTheNextStop) {
  const struct {
    const char *text;
    const char *shown;
  } cases[] = {
      {"\tx", "        x"},
      {"ab\tc", "ab      c"},
      {"abcdefgh\ti", "abcdefgh        i"},
      {"\t\tx", "                x"},
      {"a\t\tb", "a               b"},
      {"no tab", "no tab"},
  };
  for (const auto &c : cases) EXPECT_EQ(expand_tabs(c.text), c.shown) << c.text;
}

TEST(FrameLimit, TextSaysOuterFramesMayBeMissing) {
  temp_dir dir;
  const std::string log = dir / "host.log";
  ASSERT_TRUE(
      ended_as_planned(run_host({.log = log, .actions = {"overflow:main"}}), {"overflow:main"}));
  // The overflow action recurses deep enough that the trace fills the handler's 100-frame limit,
  // so the report warns that outer frames may be missing.
  EXPECT_NE(run_tool({log}).out.find("  outer frames may be missing: the trace holds the "
                                     "handler's limit of 100 frames"),
            std::string::npos);
  // A plain null write stays far below the limit, so the warning must be absent.
  ASSERT_TRUE(ended_as_planned(run_host({.log = log, .actions = {"null:main"}}), {"null:main"}));
  EXPECT_EQ(run_tool({log}).out.find("outer frames may be missing"), std::string::npos);
}

}  // namespace
