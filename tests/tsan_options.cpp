// Linked into the test programs of the ThreadSanitizer build (KORVEL_TSAN), so that running one
// directly behaves as under ctest: the first report fails the run, and the libraries that are
// not built for ThreadSanitizer are suppressed as tests/tsan.supp names them.

extern "C" const char* __tsan_default_options() {
    return "suppressions=" KORVEL_TSAN_SUPPRESSIONS " halt_on_error=1 second_deadlock_stack=1";
}
