#pragma once
// What the build's ThreadSanitizer needs to know. KORVEL_THREAD_SANITIZER is 1 in a build with
// it (GCC's -fsanitize=thread, or clang's), 0 otherwise.
//
// mark_handed_over / mark_taken_over: a hand-off that ThreadSanitizer cannot see for itself,
// because it runs through a library not built for it (gRPC, whose locks and queues it does not
// see). The thread that passes an object on marks it first; the thread that receives it marks it
// before touching it; the sanitizer then orders what each did to the object. Nothing in other
// builds.

#if defined(__SANITIZE_THREAD__)
#define KORVEL_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KORVEL_THREAD_SANITIZER 1
#endif
#endif
#if !defined(KORVEL_THREAD_SANITIZER)
#define KORVEL_THREAD_SANITIZER 0
#endif

#if KORVEL_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

namespace korvel {

inline void mark_handed_over([[maybe_unused]] const void* object) {
#if KORVEL_THREAD_SANITIZER
    __tsan_release(const_cast<void*>(object));
#endif
}

inline void mark_taken_over([[maybe_unused]] const void* object) {
#if KORVEL_THREAD_SANITIZER
    __tsan_acquire(const_cast<void*>(object));
#endif
}

}  // namespace korvel
