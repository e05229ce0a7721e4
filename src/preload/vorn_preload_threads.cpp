// Every thread the program starts gets an alternate signal stack before its
// start routine runs, as a thread of a host gets one when it first logs: a
// stack overflow on any thread then still ends in a trace. A runtime that
// sets up its own for the thread keeps its own.
//
// A thread must cost what it costs without the library, in memory and in
// mappings: a program that starts thousands of threads, or runs under
// `ulimit -v`, must not fail earlier. So
// - the alternate stack is carved from the top of the thread's own stack,
//   in its first frame: no mapping of its own, no address space, and the
//   overflow that runs down the stack never reaches it. A thread whose
//   stack is too small to spare it gets the layer's mapped one instead.
// - the new thread never calls the allocator: its first free() or malloc()
//   would give it a malloc arena of its own (64 MiB of address space, and
//   more mappings) that it would not have made itself. The record that
//   carries the start routine over is taken from and given back to a list
//   that the creating threads fill, under a lock the new thread takes only
//   to give its record back.
#include <alloca.h>
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/auxv.h>

#include <atomic>

#include "vorn_thread_stack.h"
#include "vorn_preload.h"

namespace {

using create_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

// The alternate stack carved from a thread's stack: as the layer's own, at
// least the kernel's minimum for a signal frame plus the handler's room.
constexpr size_t k_carved_stack = 32 * 1024;
constexpr size_t k_handler_room = 16 * 1024;
// Carved only from a stack at least this many times as large: the program
// keeps nearly all of the depth it asked for.
constexpr size_t k_carve_ratio = 16;
static_assert(k_carved_stack > k_handler_room);

struct start_call {
  void *(*routine)(void *);
  void *arg;
  size_t carve;  // bytes of the thread's stack to carve; 0: the mapped one
  start_call *next;
};

struct thread_state {
  std::atomic<create_fn> real_create{nullptr};
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  start_call *spare = nullptr;  // records given back, under lock
};

constinit thread_state g_threads;

// The C library's pthread_create, looked up at the first thread: a program
// that starts none pays nothing. Two first threads at once look it up twice,
// to the same answer.
create_fn real_create() {
  create_fn fn = g_threads.real_create.load(std::memory_order_acquire);
  if (fn != nullptr) return fn;
  fn = reinterpret_cast<create_fn>(dlsym(RTLD_NEXT, "pthread_create"));
  g_threads.real_create.store(fn, std::memory_order_release);
  return fn;
}

// A record for a new thread, in the creating thread: from the list, or from
// the allocator, which the creating thread may call as it would anyway
// (the C library allocates the new thread's TLS there).
start_call *take_record() {
  pthread_mutex_lock(&g_threads.lock);
  start_call *call = g_threads.spare;
  if (call != nullptr) g_threads.spare = call->next;
  pthread_mutex_unlock(&g_threads.lock);
  return call != nullptr ? call : static_cast<start_call *>(malloc(sizeof(start_call)));
}

void give_back(start_call *call) {
  pthread_mutex_lock(&g_threads.lock);
  call->next = g_threads.spare;
  g_threads.spare = call;
  pthread_mutex_unlock(&g_threads.lock);
}

// The stack the new thread will run on: the attributes' size, or the
// default the C library gives a thread created without one.
size_t new_stack_size(const pthread_attr_t *attr) {
  size_t size = 0;
  pthread_attr_t defaults;
  if (attr != nullptr) {
    void *own = nullptr;
    // A stack the program gave: its own memory, not carved from.
    if (pthread_attr_getstack(attr, &own, &size) == 0 && own != nullptr) return 0;
    pthread_attr_getstacksize(attr, &size);
    return size;
  }
  if (pthread_getattr_default_np(&defaults) != 0) return 0;
  pthread_attr_getstacksize(&defaults, &size);
  pthread_attr_destroy(&defaults);
  return size;
}

size_t carve_size(const pthread_attr_t *attr) {
  const size_t kernel_min = static_cast<size_t>(getauxval(AT_MINSIGSTKSZ));
  const size_t wanted = kernel_min + k_handler_room > k_carved_stack ? kernel_min + k_handler_room
                                                                      : k_carved_stack;
  return new_stack_size(attr) >= wanted * k_carve_ratio ? wanted : 0;
}

// Runs the routine with the carved stack in place; the stack is switched
// off before this frame, which holds it, is left.
void *run_on_carved(const start_call &call, void *stack) {
  stack_t ss = {};
  ss.ss_sp = stack;
  ss.ss_size = call.carve;
  stack_t now;
  const bool set = sigaltstack(nullptr, &now) == 0 && (now.ss_flags & SS_DISABLE) != 0 &&
                   sigaltstack(&ss, nullptr) == 0;
  vorn::t_stack_checked = true;  // the layer gives this thread no other
  void *const result = call.routine(call.arg);
  // Unless the routine put a stack of its own in its place.
  if (set && sigaltstack(nullptr, &now) == 0 && now.ss_sp == stack) {
    stack_t off = {};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
  }
  return result;
}

void *start_with_stack(void *raw) {
  start_call *record = static_cast<start_call *>(raw);
  const start_call call = *record;
  give_back(record);
  if (call.carve == 0) {
    vorn::ensure_thread_stack();  // given back when the thread ends
    return call.routine(call.arg);
  }
  return run_on_carved(call, alloca(call.carve));
}

}  // namespace

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                              void *(*routine)(void *), void *arg) {
  const create_fn create = real_create();
  if (create == nullptr) return EAGAIN;
  if (!vorn::preload::watching()) return create(thread, attr, routine, arg);
  start_call *call = take_record();
  // Without room for the call the thread starts all the same, without a stack of ours.
  if (call == nullptr) return create(thread, attr, routine, arg);
  *call = {routine, arg, carve_size(attr), nullptr};
  const int ret = create(thread, attr, start_with_stack, call);
  if (ret != 0) give_back(call);
  return ret;
}
