// Creates "foo" and "bar" with the same requested mode under two creation
// masks, so the files show what the mask takes away.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

namespace {

constexpr mode_t rw_all = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
constexpr mode_t rw_group_other = S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;

}  // namespace

int main(int, char *[]) {
  // The descriptors are left for the end of the process to close.
  umask(0);
  if (creat("foo", rw_all) < 0) puts("create error for foo!");

  umask(rw_group_other);
  if (creat("bar", rw_all) < 0) puts("create error for bar!");
  return 0;
}
