// The stack walk of the layer's copy in this library. The C library's
// backtrace loads the unwinder with dlopen on its first call: a preloaded
// process would either pay for that at every start (opening and mapping a
// library) or do it in the crash handler, where the allocator or the
// loader's lock may be the very thing that crashed. Here the unwinder is
// linked into the library instead, and this backtrace, which the layer's
// copy binds to (it is local to the library), walks with it directly.
//
// Called from the fatal run: _Unwind_Backtrace reads the unwinding tables of
// the loaded objects through dl_iterate_phdr and allocates nothing. It
// stores each frame as it goes, so a walk given up keeps what it stored.
#include <execinfo.h>
#include <stdint.h>
#include <unwind.h>

namespace {

struct walk {
  void **frames;
  int count;  // -1 until the walk has left backtrace's own frame
  int cap;
  uintptr_t cfa;
};

_Unwind_Reason_Code step(struct _Unwind_Context *context, void *arg) {
  walk &w = *static_cast<walk *>(arg);
  if (w.count != -1) {
    w.frames[w.count] = reinterpret_cast<void *>(_Unwind_GetIP(context));
    // The same place with the same frame again: the walk goes nowhere.
    const uintptr_t cfa = _Unwind_GetCFA(context);
    if (w.count > 0 && w.frames[w.count - 1] == w.frames[w.count] && cfa == w.cfa) {
      return _URC_END_OF_STACK;
    }
    w.cfa = cfa;
  }
  if (++w.count == w.cap) return _URC_END_OF_STACK;
  return _URC_NO_REASON;
}

}  // namespace

// As the C library's: the caller's frame first, at most cap frames, a last
// null return address (the outermost frame's) left out.
extern "C" int backtrace(void **frames, int cap) {
  if (cap <= 0) return 0;
  walk w = {frames, -1, cap, 0};
  _Unwind_Backtrace(step, &w);
  if (w.count > 1 && frames[w.count - 1] == nullptr) --w.count;
  return w.count > 0 ? w.count : 0;
}
