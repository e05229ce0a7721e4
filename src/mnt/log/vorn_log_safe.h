// Handler-safe twins of the log's write and close, for the fatal-signal path,
// and the trace block that both paths write a stack trace with.
//
// A fatal signal can interrupt any code: a log write holding the logger's
// lock, the allocator holding its own lock, the time conversion holding the
// time-zone lock, a write blocked on a full pipe. These twins therefore
// allocate nothing, take no time-zone lock, never wait on a lock that the
// calling thread already holds, and wait on another thread's lock, or on a
// pipe, only for a bounded time. They write the same bytes as the normal
// path, straight to the file with write(2).
#ifndef VORN_LOG_SAFE_H
#define VORN_LOG_SAFE_H

#include <stddef.h>
#include <sys/types.h>

namespace vorn::log_safe {

// From now on the lines that thread `tid` writes, and the closes it makes,
// take the handler-safe way: it is running the fatal path.
void enter_fatal(pid_t tid);

// Twin of vorn_log_flush: writes out the lines the stream still buffers and
// lets the stream go without fclose (which would free it), then closes the
// descriptor that earlier twin writes opened.
void flush();

// Twin of vorn_log_write(level, "%s", msg) for a message of total_len bytes
// (as vsnprintf counts it; msg holds them when they fit a line): one line
// with the usual prefix, the accept rule of the normal path and its
// diagnostic, counted toward rotation like any other line.
void write(unsigned level, const char *msg, long total_len);

// Appends one finished line with write(2), counted and rotated as usual;
// under the lock, or on the fatal path.
void write_through(const char *line, size_t len);

// The normal close's part for the descriptor the twins opened; under the lock.
void close_descriptor();

// Registered with atexit: lets the stream go before exit writes it out
// without the logger's lock, and sends later lines straight to the file.
void at_process_end();

// A stack trace as one block: from block_begin to block_end the logger's
// lock is held, so no other line stands between the block's lines and no
// rotation splits them (a rotation the block makes due happens before the
// next line). The opening line is in the file when block_begin returns;
// the rest is gathered in the stream's buffer and written in few writes.
// The block ends by closing the log. On the fatal path every step is the
// handler-safe one; elsewhere the stream is closed the normal way first,
// and false means there is no block: the process ends under this thread.
// A lead line (lead_len > 0) comes right before the opening line, in the block.
bool block_begin(unsigned level, const char *text, size_t len, const char *lead = nullptr,
                 size_t lead_len = 0);
// The longest text a line of the block can hold, for a caller that cuts.
size_t block_text_cap(unsigned level);
void block_line(unsigned level, const char *text, size_t len);
void block_end(unsigned level, const char *text, size_t len);
// Ends the block with the lines given so far: block_end without a line of its own.
void block_finish();

// Keeps one descriptor in reserve (of /dev/null) for the fatal path, which
// gives it up when the process has no other left to open the log with.
void reserve_descriptor();

}  // namespace vorn::log_safe

#endif  // VORN_LOG_SAFE_H
