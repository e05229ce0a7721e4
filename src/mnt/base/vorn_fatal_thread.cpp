// The fatal thread's one word (vorn_fatal_thread.h).
#include "vorn_fatal_thread.h"

namespace vorn::fatal {

constinit fatal_thread_record g_fatal_thread = {{0}};

}  // namespace vorn::fatal
