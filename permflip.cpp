// Turns set-group-ID on and group-execute off on "foo", and gives "bar" the
// fixed mode 0644.
#include <stdio.h>
#include <sys/stat.h>

int main(int, char *[]) {
  struct stat statbuf;
  if (stat("foo", &statbuf) < 0) {
    puts("stat error for foo!");
  } else if (chmod("foo", (statbuf.st_mode & ~S_IXGRP) | S_ISGID) < 0) {
    puts("chmod error for foo!");
  }

  if (chmod("bar", S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH) < 0) puts("chmod error for bar!");
  return 0;
}
