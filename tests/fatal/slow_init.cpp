// A library whose constructor takes its time, as a slow plugin's does: it
// runs inside dlopen, which holds the loader's lock all the while. It tells
// the host (vorn-host, which exports the flag) that it has started.
#include <unistd.h>

#include <atomic>

extern "C" std::atomic<int> host_constructor_started;

__attribute__((constructor)) static void slow_init() {
  host_constructor_started.store(1);
  sleep(8);
}
