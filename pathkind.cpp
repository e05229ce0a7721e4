// Names the file type of each path given, looking at the path itself and
// never through a symbolic link.
#include <stdio.h>
#include <sys/stat.h>

#include <array>

namespace {

struct kind {
  mode_t type;
  const char *label;
};

// Whole-field equality, in this order: a block device shares bits with a
// directory and a character device, a symbolic link with a regular file.
constexpr std::array<kind, 7> kinds{{
    {S_IFREG, "regular"},
    {S_IFDIR, "directory"},
    {S_IFCHR, "character special"},
    {S_IFBLK, "block special"},
    {S_IFIFO, "fifo"},
    {S_IFLNK, "symbolic link"},
    {S_IFSOCK, "socket"},
}};

const char *label_of(mode_t mode) {
  for (const kind &k : kinds)
    if ((mode & S_IFMT) == k.type) return k.label;
  return "unknown mode";
}

}  // namespace

int main(int argc, char *argv[]) {
  struct stat buf;
  for (int i = 1; i < argc; i++) {
    printf("%s: ", argv[i]);
    if (lstat(argv[i], &buf) < 0) {
      puts("lstat error!");
      continue;
    }
    puts(label_of(buf.st_mode));
  }
  return 0;
}
