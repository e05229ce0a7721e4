/* A library built without a build-id note: its frames' module line says none. */
void no_build_id_fault(int unused) {
  (void)unused;
  *(volatile int *)0 = 1;
}
