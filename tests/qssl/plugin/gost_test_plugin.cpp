// A GOST plugin for the tests: it only counts how often it was started and stopped.
extern "C" {
__attribute__((visibility("default"))) int qov_gost_plugin_starts = 0;
__attribute__((visibility("default"))) int qov_gost_plugin_init(void) {
  ++qov_gost_plugin_starts;
  return 0;
}
__attribute__((visibility("default"))) int qov_gost_plugin_done(void) {
  return 0;
}
}
