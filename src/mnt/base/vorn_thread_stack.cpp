// The per-thread alternate signal stacks (vorn_thread_stack.h). Runs on the
// normal path only: a thread's first line or registration, and its end.
#include "vorn_thread_stack.h"

#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

namespace vorn {

constinit thread_local bool t_stack_checked = false;

namespace {

// What a handler needs on the stack the signal arrives on: the kernel's
// signal frame (the register state, larger with each vector extension) and
// the few hundred bytes the handler uses before it moves to the run stack.
// Pages never touched cost no memory, only address space.
constexpr size_t k_thread_stack_size = 32 * 1024;
// Room for the handler's own frames beyond the kernel's signal frame.
constexpr size_t k_handler_room = 16 * 1024;

// The key whose destructor gives the stack back when its thread ends. Made
// once; a pthread_once_t needs no guarded static.
constinit pthread_once_t g_key_once = PTHREAD_ONCE_INIT;
constinit pthread_key_t g_key = 0;
constinit std::atomic<bool> g_key_made{false};

size_t page_size() {
  return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

size_t round_up(size_t n, size_t to) {
  return (n + to - 1) / to * to;
}

// The stack's size: at least the kernel's own minimum for a signal frame on
// this machine plus the handler's room.
size_t stack_size() {
  const size_t kernel_min = static_cast<size_t>(getauxval(AT_MINSIGSTKSZ));
  const size_t wanted = kernel_min + k_handler_room;
  return round_up(wanted > k_thread_stack_size ? wanted : k_thread_stack_size, page_size());
}

// The mapping starts with the guard page; the stack is the rest.
void give_back(void *mapping) {
  if (mapping == nullptr) return;
  char *const stack = static_cast<char *>(mapping) + page_size();
  const size_t size = stack_size();
  stack_t cur;
  if (sigaltstack(nullptr, &cur) == 0 && cur.ss_sp == stack && (cur.ss_flags & SS_DISABLE) == 0) {
    stack_t off = {};
    off.ss_flags = SS_DISABLE;
    // Refused while a handler runs on it: then it stays mapped, as it must.
    if (sigaltstack(&off, nullptr) != 0) return;
  }
  munmap(mapping, page_size() + size);
}

void make_key() {
  g_key_made.store(pthread_key_create(&g_key, give_back) == 0);
}

}  // namespace

void give_thread_stack() {
  t_stack_checked = true;
  stack_t cur;
  if (sigaltstack(nullptr, &cur) != 0 || (cur.ss_flags & SS_DISABLE) == 0) return;
  pthread_once(&g_key_once, make_key);
  // Without the key the stack could not be given back: a thread pool that
  // starts threads without end would leak one per thread.
  if (!g_key_made.load()) return;
  const size_t guard = page_size();
  const size_t size = stack_size();
  void *const mapping = mmap(nullptr, guard + size, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return;
  stack_t ss = {};
  ss.ss_sp = static_cast<char *>(mapping) + guard;
  ss.ss_size = size;
  if (mprotect(mapping, guard, PROT_NONE) != 0 || sigaltstack(&ss, nullptr) != 0 ||
      pthread_setspecific(g_key, mapping) != 0) {
    stack_t off = {};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);  // the thread had none before this call
    munmap(mapping, guard + size);
  }
}

}  // namespace vorn
