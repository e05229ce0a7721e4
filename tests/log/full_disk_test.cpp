// A disk that refuses writes: a device that always does reports and never
// hangs, and a file system that fills up loses lines but never tears one, and
// resumes once there is room.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <string>
#include <vector>

#include "log_test_support.h"
#include "vorn_log.h"

using namespace vorn_test;

namespace {

TEST(LogFullDisk, DeviceThatRefusesWritesReportsAndNeverHangs) {
  const child_result r = in_child(std::string("/dev/full"), [] {
    if (vorn_log_init() != 0) return 1;
    // Several buffers' worth, and fewer bytes than a rotation takes.
    for (int i = 0; i < 1000; ++i) vorn_log_write(1, "line %d into nothing", i);
    vorn_log_flush(nullptr);
    return 0;
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("Failed to write the file path(/dev/full), len(0)\n"), std::string::npos)
      << r.err;
}

TEST(LogFullDisk, FullFileSystemLosesLinesButNeverTearsOneAndResumes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a private tmpfs";
  temp_dir dir;
  const std::string mnt = dir.file("small");
  fs::create_directory(mnt);
  const std::string log = mnt + "/x.log";
  const child_result r = in_child(log, [&] {
    if (unshare(CLONE_NEWNS) != 0) return 77;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) return 77;
    // Take most of the room with a filler that can be removed later.
    if (!write_file(mnt + "/filler", std::string(40 * 1024, 'f'))) return 78;
    vorn_log_init();
    for (int i = 0; i < 600; ++i)
      vorn_log_write(1, "before room returns %04d %s", i, std::string(50, 'b').c_str());
    vorn_log_flush(nullptr);
    unlink((mnt + "/filler").c_str());
    for (int i = 0; i < 100; ++i) vorn_log_write(1, "after room returns %04d", i);
    vorn_log_flush(nullptr);
    // The mount vanishes with this process: hand the log over to the parent.
    const std::string text = read_file(log);
    return write_file(mnt + ".copy", text) ? 0 : 79;
  });
  if (r.status == 77) GTEST_SKIP() << "private mount namespaces are not permitted here";
  ASSERT_TRUE(r.exited);
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("Failed to write the file path(" + log + "), len("), std::string::npos)
      << r.err;
  bool whole = false;
  const auto lines = parse_file(mnt + ".copy", &whole);
  EXPECT_TRUE(whole) << "the full disk left half a line in the file";
  // A cut line followed by the next one would still parse: check each message.
  static const std::regex message(
      R"(^(log init success\.|before room returns \d{4} b{50}|after room returns \d{4})$)");
  int after = 0;
  for (const auto &l : lines) {
    EXPECT_TRUE(std::regex_match(l.message, message)) << l.message;
    after += l.message.rfind("after room returns", 0) == 0;
  }
  EXPECT_EQ(after, 100) << "logging resumes once there is room";
}

}  // namespace
