// A library that loads but has none of a module's entry points, for the stand-in host to
// refuse by name.
extern "C" int pinnix_test_library_that_is_no_module() {
  return 0;
}
