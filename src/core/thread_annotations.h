// The lock annotations that clang's -Wthread-safety checks (scripts/thread_safety.sh); g++ sees
// none of them. absl's own header where the RPC runtime installed it, else the same macros here,
// so that either spelling means one thing.
#pragma once

#if __has_include(<absl/base/thread_annotations.h>)
#include <absl/base/thread_annotations.h>
#endif

#if defined(__clang__)
// The attribute arrives as plain text, so one macro serves attributes with arguments, such as
// guarded_by(mu_), and bare ones, such as lockable.
#define TELVAR3_THREAD_ANNOTATION_(x) __attribute__((x))
#else
// Expands to nothing, so the compiler never sees the lock names inside an annotation.
#define TELVAR3_THREAD_ANNOTATION_(x)
#endif

#ifndef ABSL_GUARDED_BY
// Each fallback has its own #ifndef, so a header that defines only some of the names is filled up,
// not redefined. Reading such a field needs the lock at least shared, writing it needs the lock
// exclusive.
#define ABSL_GUARDED_BY(x) TELVAR3_THREAD_ANNOTATION_(guarded_by(x))
#endif
#ifndef ABSL_PT_GUARDED_BY
// Guards what the pointer points to; the pointer itself may still be read without the lock.
#define ABSL_PT_GUARDED_BY(x) TELVAR3_THREAD_ANNOTATION_(pt_guarded_by(x))
#endif
#ifndef ABSL_ACQUIRED_AFTER
#define ABSL_ACQUIRED_AFTER(...) TELVAR3_THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))
#endif
#ifndef ABSL_ACQUIRED_BEFORE
#define ABSL_ACQUIRED_BEFORE(...) TELVAR3_THREAD_ANNOTATION_(acquired_before(__VA_ARGS__))
#endif
#ifndef ABSL_EXCLUSIVE_LOCKS_REQUIRED
// The caller holds the lock on entry and still holds it on return. Wait predicates need it too,
// because clang checks a lambda as a function of its own and does not see the lock around it.
#define ABSL_EXCLUSIVE_LOCKS_REQUIRED(...) \
  TELVAR3_THREAD_ANNOTATION_(exclusive_locks_required(__VA_ARGS__))
#endif
#ifndef ABSL_SHARED_LOCKS_REQUIRED
#define ABSL_SHARED_LOCKS_REQUIRED(...) \
  TELVAR3_THREAD_ANNOTATION_(shared_locks_required(__VA_ARGS__))
#endif
#ifndef ABSL_LOCKS_EXCLUDED
// For functions that take the lock themselves: a caller already holding a non-recursive mutex
// would deadlock.
#define ABSL_LOCKS_EXCLUDED(...) TELVAR3_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))
#endif
#ifndef ABSL_LOCK_RETURNED
#define ABSL_LOCK_RETURNED(x) TELVAR3_THREAD_ANNOTATION_(lock_returned(x))
#endif
#ifndef ABSL_LOCKABLE
#define ABSL_LOCKABLE TELVAR3_THREAD_ANNOTATION_(lockable)
#endif
#ifndef ABSL_SCOPED_LOCKABLE
// Marks a guard class whose constructor takes the lock and whose destructor releases it.
#define ABSL_SCOPED_LOCKABLE TELVAR3_THREAD_ANNOTATION_(scoped_lockable)
#endif
#ifndef ABSL_EXCLUSIVE_LOCK_FUNCTION
#define ABSL_EXCLUSIVE_LOCK_FUNCTION(...) \
  TELVAR3_THREAD_ANNOTATION_(exclusive_lock_function(__VA_ARGS__))
#endif
#ifndef ABSL_SHARED_LOCK_FUNCTION
#define ABSL_SHARED_LOCK_FUNCTION(...) TELVAR3_THREAD_ANNOTATION_(shared_lock_function(__VA_ARGS__))
#endif
#ifndef ABSL_UNLOCK_FUNCTION
#define ABSL_UNLOCK_FUNCTION(...) TELVAR3_THREAD_ANNOTATION_(unlock_function(__VA_ARGS__))
#endif
#ifndef ABSL_EXCLUSIVE_TRYLOCK_FUNCTION
// The first argument is the return value that means the lock was taken.
#define ABSL_EXCLUSIVE_TRYLOCK_FUNCTION(...) \
  TELVAR3_THREAD_ANNOTATION_(exclusive_trylock_function(__VA_ARGS__))
#endif
#ifndef ABSL_SHARED_TRYLOCK_FUNCTION
#define ABSL_SHARED_TRYLOCK_FUNCTION(...) \
  TELVAR3_THREAD_ANNOTATION_(shared_trylock_function(__VA_ARGS__))
#endif
#ifndef ABSL_ASSERT_EXCLUSIVE_LOCK
// From the call on, the analysis takes the lock as held.
#define ABSL_ASSERT_EXCLUSIVE_LOCK(...) \
  TELVAR3_THREAD_ANNOTATION_(assert_exclusive_lock(__VA_ARGS__))
#endif
#ifndef ABSL_ASSERT_SHARED_LOCK
#define ABSL_ASSERT_SHARED_LOCK(...) TELVAR3_THREAD_ANNOTATION_(assert_shared_lock(__VA_ARGS__))
#endif
#ifndef ABSL_NO_THREAD_SAFETY_ANALYSIS
// Switches off the check of one function's body; its callers are still checked.
#define ABSL_NO_THREAD_SAFETY_ANALYSIS TELVAR3_THREAD_ANNOTATION_(no_thread_safety_analysis)
#endif
