// Lock annotations for clang's thread-safety analysis (-Wthread-safety), which the clang
// build turns into errors. Other compilers see nothing. Use them with the annotated
// Mutex of platform/base/mutex.h: std::mutex itself carries no annotations in libstdc++.
//
//   Mutex mu_;
//   int count_ TM_GUARDED_BY(mu_);
//   void bumpLocked() TM_REQUIRES(mu_);
#ifndef TALLOWMARCH_PLATFORM_BASE_THREAD_ANNOTATIONS_H_
#define TALLOWMARCH_PLATFORM_BASE_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define TM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TM_THREAD_ANNOTATION(x)
#endif

// A type that is a lock ("mutex") or a scoped holder of one.
#define TM_CAPABILITY(name) TM_THREAD_ANNOTATION(capability(name))
#define TM_SCOPED_CAPABILITY TM_THREAD_ANNOTATION(scoped_lockable)

// Data that may be read or written only with the lock held (shared suffices for reads).
#define TM_GUARDED_BY(mu) TM_THREAD_ANNOTATION(guarded_by(mu))
// The data a pointer points to is guarded by the lock.
#define TM_PT_GUARDED_BY(mu) TM_THREAD_ANNOTATION(pt_guarded_by(mu))

// Locks that must be taken before, or after, this one.
#define TM_ACQUIRED_BEFORE(...) TM_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define TM_ACQUIRED_AFTER(...) TM_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// The caller must hold the lock (exclusively, or at least shared) when calling.
#define TM_REQUIRES(...) TM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TM_REQUIRES_SHARED(...) TM_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// The function takes, or gives back, the lock (exclusively or shared).
#define TM_ACQUIRE(...) TM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TM_ACQUIRE_SHARED(...) TM_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define TM_RELEASE(...) TM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TM_RELEASE_SHARED(...) TM_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TM_RELEASE_GENERIC(...) TM_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TM_TRY_ACQUIRE(...) TM_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// The caller must not hold the lock (the function takes it itself).
#define TM_EXCLUDES(...) TM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// Tells the analysis that the lock is held here (checked at run time, if at all, by the
// function itself).
#define TM_ASSERT_CAPABILITY(x) TM_THREAD_ANNOTATION(assert_capability(x))
// The function returns a reference to the lock.
#define TM_RETURN_CAPABILITY(x) TM_THREAD_ANNOTATION(lock_returned(x))

// Turns the analysis off for one function; say why next to it.
#define TM_NO_THREAD_SAFETY_ANALYSIS TM_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // TALLOWMARCH_PLATFORM_BASE_THREAD_ANNOTATIONS_H_
