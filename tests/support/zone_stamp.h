// The "YYYY-MM-DD hh:mm:ss" a line stamped at t carries in time zone tz,
// computed with the C library under that zone; the caller's zone is put back.
#ifndef VORN_TEST_SUPPORT_ZONE_STAMP_H
#define VORN_TEST_SUPPORT_ZONE_STAMP_H

#include <stdlib.h>
#include <time.h>

#include <string>

namespace vorn_test {

// Time zones a stamp is checked in: one east of UTC by a half hour, one west
// whose summer time is not in force in December, one south whose summer time
// is. POSIX rules, so no zone files are needed.
inline constexpr const char *k_test_zones[] = {"IST-5:30", "EST5EDT,M3.2.0,M11.1.0",
                                               "NZST-12NZDT,M9.5.0,M4.1.0/3"};

// "IST", "EST5EDT"... without the rule: a readable test name.
inline std::string zone_name(const std::string &tz) {
  return tz.substr(0, tz.find_first_of("-0123456789,"));
}

inline std::string stamp_in_zone(time_t t, const char *tz) {
  const char *saved = getenv("TZ");
  const std::string old = saved != nullptr ? saved : "";
  setenv("TZ", tz, 1);
  tzset();
  struct tm tm;
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", localtime_r(&t, &tm));
  if (saved != nullptr) {
    setenv("TZ", old.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  return text;
}

}  // namespace vorn_test

#endif  // VORN_TEST_SUPPORT_ZONE_STAMP_H
