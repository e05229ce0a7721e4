// Prints the value of the end-of-input marker, then copies standard input to
// standard output one character at a time.
#include <stdio.h>

int main(int, char *[]) {
  printf("%d\n", EOF);
  // An int, not a char: byte 0xFF must stay distinct from the end of input.
  int c;
  while ((c = getchar()) != EOF) putchar(c);
  return 0;
}
