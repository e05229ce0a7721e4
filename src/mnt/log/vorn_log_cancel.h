// Deferred thread cancellation and the logger's lock.
//
// The layer is built without exceptions, so a cancellation that acts inside
// the log (at the write(2) of a full buffer, the open of a rotation) unwinds
// past every frame without running a destructor: the lock would stay held
// for ever and the buffered lines die with the process. So cancellation is
// off while the normal path holds the lock; the write finishes, the lock is
// given back, and a cancellation that came meanwhile acts at the thread's
// next cancellation point. The log call is one itself, at its end (as a
// write to a stream is): a worker that only logs can be cancelled. A C++
// host that logs from a destructor with a cancellation pending ends the
// process there, as it would at any write(2).
//
// Only the normal path: the fatal run and the exiting thread never give the
// lock back anyway, and a fatal run calls nothing here (the calls below are
// not on the async-signal-safe list).
#ifndef VORN_LOG_CANCEL_H
#define VORN_LOG_CANCEL_H

#include <pthread.h>

namespace vorn::log {

// The thread's cancellation state before cancel_off; restored by cancel_back.
struct cancel_state {
  bool applies = false;
  int old = PTHREAD_CANCEL_ENABLE;
};

inline cancel_state cancel_off(bool applies) {
  cancel_state s;
  s.applies = applies && pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &s.old) == 0;
  return s;
}

// After the lock is given back: the state as the thread had it.
inline void cancel_back(const cancel_state &s) {
  if (s.applies) pthread_setcancelstate(s.old, nullptr);
}

}  // namespace vorn::log

#endif  // VORN_LOG_CANCEL_H
