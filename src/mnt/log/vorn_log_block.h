// A stack trace's lines as one block of the log, for the fatal-signal
// handler: each line gets the usual prefix, and from begin to finish no
// other line stands between them (vorn_log_sink.h). The handler says the
// policy itself: fatal on its run, entry_policy() for a trace a host asked for.
#ifndef VORN_LOG_BLOCK_H
#define VORN_LOG_BLOCK_H

#include <stddef.h>
#include <sys/types.h>

#include "vorn_log_policy.h"

namespace vorn::log::block {

// The opening line is in the file when begin returns; a lead line
// (lead_len > 0) comes right before it, in the block. False: there is no
// block, the process ends under this thread.
bool begin(policy p, unsigned level, const char *text, size_t len, const char *lead = nullptr,
           size_t lead_len = 0);
// The longest text a line of the block can hold, for a caller that cuts.
size_t text_cap(policy p, unsigned level);
void line(policy p, unsigned level, const char *text, size_t len);
// Ends the block with the lines given so far and closes the log.
void finish(policy p);

// A fatal run starts on the fatal thread (vorn_fatal_thread.h), whose
// calls from now on take the fatal policy: the run's output starts afresh.
void enter_fatal();

// The fatal run's next block ends the process (a crash's trace): its end
// keeps the logger's lock for good, so that no other thread's line follows
// its closing lines; false gives it back as any block does.
void last_word(bool ends_process);

// "<prefix><text>\n" as the fatal run writes it, in line (cap bytes), for
// a caller that writes it itself; its length, 0 when it does not fit. The
// prefix is made by arithmetic alone.
size_t fatal_line(char *line, size_t cap, unsigned level, const char *text, size_t len);

// The log's path, for such a caller's own open.
const char *path();

}  // namespace vorn::log::block

#endif  // VORN_LOG_BLOCK_H
