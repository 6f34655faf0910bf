// Linked into the test programs of the ThreadSanitizer build (KORVEL_TSAN), and into the server
// programs they start, so that running one directly behaves as under ctest: the first report
// fails the run; the libraries that are not built for ThreadSanitizer go unchecked
// (ignore_noninstrumented_modules: their calls to the C library are not taken for accesses of
// ours); gRPC's own C++ is suppressed as tests/tsan.supp says; and each thread keeps a longer
// history (history_size), so that both stacks of a report are there for the suppressions to
// match.

extern "C" const char* __tsan_default_options() {
    return "suppressions=" KORVEL_TSAN_SUPPRESSIONS
           " halt_on_error=1 second_deadlock_stack=1 ignore_noninstrumented_modules=1 history_size=5";
}
