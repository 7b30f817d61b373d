#pragma once

// Clang's thread-safety attributes: with -Wthread-safety the compiler
// checks that every member guarded by a mutex is used with it held. Other
// compilers see nothing.

#if defined(__clang__)
#define THREAD_ANNOTATION(x) __attribute__((x))
#else
#define THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#define CAPABILITY(name) THREAD_ANNOTATION(capability(name))
// An RAII type that holds a lock for its lifetime.
#define SCOPED_CAPABILITY THREAD_ANNOTATION(scoped_lockable)
// A member read or written only with the lock held.
#define GUARDED_BY(x) THREAD_ANNOTATION(guarded_by(x))
// A pointer whose target is used only with the lock held.
#define PT_GUARDED_BY(x) THREAD_ANNOTATION(pt_guarded_by(x))
// A function called only with the locks held.
#define REQUIRES(...) THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that takes the locks, or releases them.
#define ACQUIRE(...) THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function called only without the locks: it takes them itself.
#define EXCLUDES(...) THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The lock is held from here on, as far as the analysis knows.
#define ASSERT_CAPABILITY(x) THREAD_ANNOTATION(assert_capability(x))
// A function the analysis does not look into; every use says why.
#define NO_THREAD_SAFETY_ANALYSIS THREAD_ANNOTATION(no_thread_safety_analysis)
