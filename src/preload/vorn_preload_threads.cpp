// Every thread the program starts gets the layer's alternate signal stack
// before its start routine runs, as a thread of a host gets one when it
// first logs: a stack overflow on any thread then still ends in a trace.
// A runtime that sets up its own for the thread keeps its own.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>

#include <atomic>

#include "vorn_thread_stack.h"
#include "vorn_preload.h"

namespace {

using create_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

constinit std::atomic<create_fn> g_real_create{nullptr};

// The C library's pthread_create, looked up at the first thread: a program
// that starts none pays nothing. Two first threads at once look it up twice,
// to the same answer.
create_fn real_create() {
  create_fn fn = g_real_create.load(std::memory_order_acquire);
  if (fn != nullptr) return fn;
  fn = reinterpret_cast<create_fn>(dlsym(RTLD_NEXT, "pthread_create"));
  g_real_create.store(fn, std::memory_order_release);
  return fn;
}

struct start_call {
  void *(*routine)(void *);
  void *arg;
};

void *start_with_stack(void *raw) {
  const start_call call = *static_cast<start_call *>(raw);
  free(raw);
  vorn::ensure_thread_stack();  // given back when the thread ends
  return call.routine(call.arg);
}

}  // namespace

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                              void *(*routine)(void *), void *arg) {
  const create_fn create = real_create();
  if (create == nullptr) return EAGAIN;
  if (!vorn::preload::watching()) return create(thread, attr, routine, arg);
  auto *call = static_cast<start_call *>(malloc(sizeof(start_call)));
  // Without room for the call the thread starts all the same, without a stack of ours.
  if (call == nullptr) return create(thread, attr, routine, arg);
  *call = {routine, arg};
  const int ret = create(thread, attr, start_with_stack, call);
  if (ret != 0) free(call);
  return ret;
}
