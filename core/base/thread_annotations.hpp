#pragma once
// Clang's thread-safety attributes under short names. `scripts/thread-safety` (run by
// `make lint`) compiles the annotated files with clang's -Wthread-safety, which then checks that
// a member marked GUARDED_BY(m) is touched only with m held, that a function marked
// REQUIRES(m) is called only with m held and one marked EXCLUDES(m) only without it, and that
// locks marked ACQUIRED_AFTER are taken in that order. GCC, which builds the program, sees
// nothing.
//
// Each name is defined only when no other header has defined it first: abseil, which gRPC
// brings in, defines GUARDED_BY and PT_GUARDED_BY for the same attributes.

#if defined(__clang__)
#define KORVEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KORVEL_THREAD_ANNOTATION(x)
#endif

// A class whose objects are locks ("mutex" names the kind in clang's messages).
#ifndef CAPABILITY
#define CAPABILITY(x) KORVEL_THREAD_ANNOTATION(capability(x))
#endif

// A class whose objects hold a lock from construction to destruction.
#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY KORVEL_THREAD_ANNOTATION(scoped_lockable)
#endif

// A member read and written only with the given lock held.
#ifndef GUARDED_BY
#define GUARDED_BY(x) KORVEL_THREAD_ANNOTATION(guarded_by(x))
#endif

// A pointer member whose target is read and written only with the given lock held.
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) KORVEL_THREAD_ANNOTATION(pt_guarded_by(x))
#endif

// A lock taken only after, or only before, the given locks when both are held (checked with
// -Wthread-safety-beta).
#ifndef ACQUIRED_AFTER
#define ACQUIRED_AFTER(...) KORVEL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#endif
#ifndef ACQUIRED_BEFORE
#define ACQUIRED_BEFORE(...) KORVEL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#endif

// A function called only with the given locks held; it does not release them.
#ifndef REQUIRES
#define REQUIRES(...) KORVEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif

// A function called only without the given locks: it takes them itself.
#ifndef EXCLUDES
#define EXCLUDES(...) KORVEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif

// A function that returns with the given locks held (the object itself when none is named).
#ifndef ACQUIRE
#define ACQUIRE(...) KORVEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#endif

// A function that releases the given locks (the object itself when none is named).
#ifndef RELEASE
#define RELEASE(...) KORVEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#endif

// A function that returns only when the given lock is held by the calling thread.
#ifndef ASSERT_CAPABILITY
#define ASSERT_CAPABILITY(x) KORVEL_THREAD_ANNOTATION(assert_capability(x))
#endif

// A function the analysis skips; each use says why.
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS KORVEL_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif
