// Reports the access mode of one of the descriptors this process inherited.
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

namespace {

// Reads a number as atoi does (leading white space, optional sign, digits up
// to the first other character, 0 when there are none) but stays defined
// beyond the range of int: such a text saturates at INT_MIN or INT_MAX, which
// can never name an open descriptor, so it is reported as a failure instead
// of wrapping round onto a small descriptor that may well be open.
int descriptor_of(const char *text) {
  long n = strtol(text, nullptr, 10);
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return static_cast<int>(n);
}

}  // namespace

int main(int argc, char *argv[]) {
  if (argc != 2) {
    puts("usage: a.out <descriptor#>!");
    return 0;
  }
  int fd = descriptor_of(argv[1]);
  int val = fcntl(fd, F_GETFL, 0);
  if (val < 0) {
    printf("fcntl error for %d!\n", fd);
    return 0;
  }
  switch (val & O_ACCMODE) {
    case O_RDONLY:
      puts("read only!");
      break;
    case O_WRONLY:
      puts("write only!");
      break;
    case O_RDWR:
      puts("read write!");
      break;
    default:
      puts("unknown access mode!");
      break;
  }
  return 0;
}
