// A requested stop told from a fault. The handler writes the same trace for
// both, but a stop (SIGTERM from a service manager, Ctrl-C, a worker told to
// go) is no crash: a reader looking for the fault wants it out of the way.
#ifndef VORN_CRASH_STOPS_H
#define VORN_CRASH_STOPS_H

namespace vorn::crash {

// True for a signal the handler takes as a request to stop: it came from
// outside the failing code, and the process ended with status 0.
bool requested_stop(int signal);

}  // namespace vorn::crash

#endif  // VORN_CRASH_STOPS_H
