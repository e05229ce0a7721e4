// The sink: everything that reaches the log file. It owns the buffer the
// lines wait in, the descriptor, the write-out's progress, the rest of a
// line a refused write cut short, the rotation's steps and the byte count,
// and takes the logger's lock for each call as the caller's policy says.
//
// It is made of system calls and arithmetic only, so that a fatal run can
// use it whatever the signal interrupted: no allocator, no stdio, no lock
// it may already hold, no wait without an end under the fatal policy.
// Lines come finished (prefix, message, newline); the sink never looks
// inside one.
#ifndef VORN_LOG_SINK_H
#define VORN_LOG_SINK_H

#include <stddef.h>
#include <sys/types.h>

#include "vorn_log_policy.h"

namespace vorn::log::sink {

// Appends one finished line (_write_file): copied into the buffer under the
// normal policy (written when the buffer fills, at a rotation, at a close
// and at exit), written at once under the others. Counted toward rotation,
// which the sink takes itself once the count passes the limit.
void write_file(policy p, const char *line, size_t len);

// Writes the buffered lines out and closes the file (vorn_log_flush).
void close(policy p);

// A trace as one block: from block_begin to block_end the lock is held, so
// no other line stands between the block's lines and no rotation splits
// them (one the block makes due happens before the next line). The block
// starts on the file at the path, opened afresh, with its opening lines
// (len bytes of whole lines, perhaps none), which are in the file when
// block_begin returns, before anything else is tried; block_end writes the
// rest and closes the file. False from block_begin: there is no block, the
// process ends under this thread.
bool block_begin(policy p, const char *lines, size_t len);
void block_append(policy p, const char *line, size_t len);
void block_end(policy p);

// A fatal run starts on the fatal thread, whose calls enter with the fatal
// policy: its output starts afresh, in a child forked during a run of its
// parent's too.
void enter_fatal();
void last_word(bool ends_process);

// Registered with atexit: writes the buffered lines out and keeps the lock
// for good, so that exit_group cannot cut a line in half; the exiting
// thread writes its later lines straight to the file.
void release_at_exit();

// Keeps one descriptor in reserve (of /dev/null) for a fatal run, which
// gives it up when the process has no other left to open the log with.
void reserve_descriptor();

// Reads JOURNAL_STREAM, so that a log on the journal's stream gives each
// line the priority the journal reads. Called at start-up, never on the fatal path.
void note_journal_stream();

// fork copies the buffer and the lock into the child: the lines are written
// out first and the lock held across, so the child starts with an empty
// buffer and a free lock.
void before_fork();
void after_fork_in_parent();
void after_fork_in_child();

}  // namespace vorn::log::sink

#endif  // VORN_LOG_SINK_H
