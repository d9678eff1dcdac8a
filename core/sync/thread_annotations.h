// Lock annotations for clang's thread-safety analysis (-Wthread-safety).
// The lock types of core/sync/mutex.h are capabilities; a member that a lock
// guards says so with TK_GUARDED_BY, a function that must be called with a
// lock held says TK_REQUIRES, one that takes the lock itself and so must not
// be called with it held says TK_EXCLUDES. scripts/check_thread_safety.sh
// runs the analysis over core and comms and fails on any finding.
//
// The macros expand to nothing on compilers without the attributes (gcc
// builds the tree), so they cost nothing there.
//
// Lambdas are analysed on their own: a predicate that reads guarded state
// while its caller holds the lock carries the requirement itself,
//   [this]() TK_REQUIRES(lock_) { return ready_; }
#pragma once

#if defined(__clang__)
#define TK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TK_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks ("mutex" names the kind in messages).
#define TK_CAPABILITY(x) TK_THREAD_ANNOTATION(capability(x))
// On a class: an RAII holder of a lock it acquires in its constructor (or
// binds without acquiring) and releases in its destructor.
#define TK_SCOPED_CAPABILITY TK_THREAD_ANNOTATION(scoped_lockable)

// On a member: reading needs the lock (shared suffices), writing needs it
// exclusive.
#define TK_GUARDED_BY(x) TK_THREAD_ANNOTATION(guarded_by(x))
// On a pointer member: the pointed-to data is guarded (the pointer is not).
#define TK_PT_GUARDED_BY(x) TK_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock order: this lock is taken after (before) the named ones. Checked only
// with -Wthread-safety-beta; stated for the reader.
#define TK_ACQUIRED_AFTER(...) TK_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define TK_ACQUIRED_BEFORE(...) TK_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))

// On a function: the caller holds the locks (exclusive / at least shared).
#define TK_REQUIRES(...) TK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TK_REQUIRES_SHARED(...) TK_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// On a function: it takes the locks and returns holding them (no argument on
// a lock's own member function: the object itself).
#define TK_ACQUIRE(...) TK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TK_ACQUIRE_SHARED(...) TK_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// On a function: it releases locks the caller holds (exclusive, shared, or
// in whichever mode they are held).
#define TK_RELEASE(...) TK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TK_RELEASE_SHARED(...) TK_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TK_RELEASE_GENERIC(...) TK_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// On a function returning bool: it holds the lock when it returns `x`.
#define TK_TRY_ACQUIRE(...) TK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TK_TRY_ACQUIRE_SHARED(...) TK_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// On a function: the caller must not hold the locks (it takes them).
#define TK_EXCLUDES(...) TK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On a function: it checks at run time that the lock is held, and the
// analysis assumes so after the call.
#define TK_ASSERT_CAPABILITY(x) TK_THREAD_ANNOTATION(assert_capability(x))
#define TK_ASSERT_SHARED_CAPABILITY(x) TK_THREAD_ANNOTATION(assert_shared_capability(x))

// On a function: it returns a reference to the named lock, so that holding
// the result counts as holding that lock.
#define TK_RETURN_CAPABILITY(x) TK_THREAD_ANNOTATION(lock_returned(x))

// On a function: the analysis does not look inside it. For the few bodies
// whose locking it cannot follow (a lock taken in one branch and released in
// another, a hold handed over between objects); say why beside each use.
#define TK_NO_THREAD_SAFETY_ANALYSIS TK_THREAD_ANNOTATION(no_thread_safety_analysis)
