/* A program whose library recovers from a fault: it prints whether it did. */
#include <stdio.h>

int run_recovering_probe(void);

int main(void) {
  printf("recovered: %d\n", run_recovering_probe());
  return 0;
}
