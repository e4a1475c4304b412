// AddressSanitizer's defaults for the test executables and the sanitised program; ASAN_OPTIONS and
// LSAN_OPTIONS in the environment still override them.
//
// The default quarantine keeps 256 MB of freed memory from being reused, so a test that allocates
// much keeps touching fresh pages: measured on a sample of the unit tests, 64 MB cut their processor
// time by a sixth (fewer page faults and allocator work). It still holds back the memory a test
// freed most recently, which is where a use after free is caught.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=64"; }

// Font configuration and the JavaScript engine of the web view keep caches for the life of the
// process; the tests that draw windows would otherwise report them as leaks at exit.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n";
}
