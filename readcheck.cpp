// Asks in two ways whether a path may be read: the permission test, judged
// by the real IDs, and a real open, judged by the effective ones. Installed
// set-user-ID the two answers can differ, so both are always given.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char *argv[]) {
  if (argc != 2) {
    puts("usage: <pathname>!");
    return 0;
  }
  if (access(argv[1], R_OK) < 0)
    printf("access error for %s!\n", argv[1]);
  else
    puts("read access ok!");

  // The descriptor is left for the end of the process to release.
  if (open(argv[1], O_RDONLY) < 0)
    printf("open error for %s!\n", argv[1]);
  else
    puts("open for reading ok!");
  return 0;
}
