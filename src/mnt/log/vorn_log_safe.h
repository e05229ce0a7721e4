// Handler-safe twins of the log's write and close, for the fatal-signal path.
//
// A fatal signal can interrupt any code: a log write holding the logger's
// lock, the allocator holding its own lock, the time conversion holding the
// time-zone lock. These twins therefore allocate nothing, take no stdio or
// time-zone lock, never wait on a lock that the calling thread already holds
// and wait on another thread's lock only for a bounded time. They write the
// same bytes as the normal path, straight to the file with write(2).
#ifndef VORN_LOG_SAFE_H
#define VORN_LOG_SAFE_H

#include <stddef.h>

namespace vorn::log_safe {

// Twin of vorn_log_flush: writes out the lines the stream still buffers and
// lets the stream go without fclose (which would free it), then closes the
// descriptor that earlier twin writes opened.
void flush();

// Twin of vorn_log_write(level, "%s", msg): one line with the usual prefix,
// the accept rule of the normal path and its diagnostic, counted toward
// rotation like any other line. The file is opened on the first line.
void write(unsigned level, const char *msg, size_t len);

}  // namespace vorn::log_safe

#endif  // VORN_LOG_SAFE_H
