// Maintenance start-up: the log first, so that the handler's start-up line
// reaches it; then the handler; then the log's close as a clean-up callback,
// so that a fatal signal writes out the log before the trace begins.
#include "vorn_mnt.h"

#include "vorn_exception.h"
#include "vorn_log.h"

extern "C" int vorn_mnt_init(void) {
  int ret = vorn_log_init();
  if (ret != 0) return ret;
  ret = vorn_exception_init();
  if (ret != 0) return ret;
  vorn_exception_handle_add(vorn_log_flush, vorn_log_get());
  return 0;
}
