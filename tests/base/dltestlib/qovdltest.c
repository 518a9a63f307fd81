/* Small library for the library loader tests. Its counter starts at 0 each
   time the library is mapped, which shows whether an unload really freed it. */
static int counter;

int qovdltest_add(int a, int b) {
  return a + b;
}

int qovdltest_count(void) {
  return ++counter;
}
