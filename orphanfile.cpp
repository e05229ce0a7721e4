// Removes the name of a file it still holds open, then keeps it open for a
// while: the contents outlive the name until the descriptor goes.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int main(int, char *[]) {
  if (open("tempfile", O_RDWR) < 0) {
    puts("open error!");
    return 0;
  }
  // The descriptor is closed by the end of the process, on every path.
  if (unlink("tempfile") < 0) {
    puts("unlink error!");
    return 0;
  }
  puts("file unlinked");
  sleep(15);
  puts("done");
  return 0;
}
