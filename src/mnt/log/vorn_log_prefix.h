// The prefix of a line, "<date time> [pid:..][tid:..][LEVEL]: ", built
// without stdio. The normal path converts local time; a fatal run cannot
// (localtime_r takes the time-zone lock) and adds the offset from UTC that
// the last normal line saw.
#ifndef VORN_LOG_PREFIX_H
#define VORN_LOG_PREFIX_H

#include <stddef.h>

#include "vorn_log_policy.h"

namespace vorn::log {

// Copies the prefix of a line built now into line (k_line_cap bytes);
// returns its length, 0 on failure. A level outside the table is a
// caller's mistake: it is named, never read past the table.
size_t build_prefix(policy p, char *line, unsigned level);

// In the child of fork: its ids are not the parent's.
void forget_ids();

}  // namespace vorn::log

#endif  // VORN_LOG_PREFIX_H
