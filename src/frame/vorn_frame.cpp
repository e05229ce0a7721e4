// Frame entry: the one call through which a host brings the maintenance
// layer up. Loading this library runs nothing; only the call does.
#include "vorn_frame.h"

#include "vorn_mnt.h"

extern "C" int vorn_frame_main(void) {
  const int ret = vorn_mnt_init();
  if (ret != 0) return ret;
  return 0;
}
