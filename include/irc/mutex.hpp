// Annotated locks: std::mutex and std::shared_mutex wrappers that carry
// clang's thread-safety attributes, so clang -Wthread-safety checks at
// compile time that guarded fields are only touched under their lock. Under
// other compilers the annotations compile to nothing.
//
// Usage: declare the lock, mark each field it guards with IRC_GUARDED_BY, and
// take it with WriterLock (exclusive) or ReaderLock (shared) for a scope.
// None of these locks is re-entrant.
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define IRC_TSA(x) __attribute__((x))
#else
#define IRC_TSA(x)
#endif

#define IRC_CAPABILITY(x) IRC_TSA(capability(x))
#define IRC_SCOPED_CAPABILITY IRC_TSA(scoped_lockable)
#define IRC_GUARDED_BY(x) IRC_TSA(guarded_by(x))
#define IRC_PT_GUARDED_BY(x) IRC_TSA(pt_guarded_by(x))
#define IRC_REQUIRES(...) IRC_TSA(requires_capability(__VA_ARGS__))
#define IRC_REQUIRES_SHARED(...) \
  IRC_TSA(requires_shared_capability(__VA_ARGS__))
#define IRC_ACQUIRE(...) IRC_TSA(acquire_capability(__VA_ARGS__))
#define IRC_ACQUIRE_SHARED(...) IRC_TSA(acquire_shared_capability(__VA_ARGS__))
#define IRC_RELEASE(...) IRC_TSA(release_capability(__VA_ARGS__))
#define IRC_RELEASE_SHARED(...) IRC_TSA(release_shared_capability(__VA_ARGS__))
#define IRC_RELEASE_GENERIC(...) \
  IRC_TSA(release_generic_capability(__VA_ARGS__))
#define IRC_EXCLUDES(...) IRC_TSA(locks_excluded(__VA_ARGS__))
#define IRC_NO_THREAD_SAFETY_ANALYSIS IRC_TSA(no_thread_safety_analysis)

namespace irc {

class IRC_CAPABILITY("mutex") Mutex {
 public:
  void lock() IRC_ACQUIRE() { m.lock(); }
  void unlock() IRC_RELEASE() { m.unlock(); }
  // For std::condition_variable_any and friends.
  std::mutex& native() { return m; }

 private:
  std::mutex m;
};

class IRC_CAPABILITY("mutex") SharedMutex {
 public:
  void lock() IRC_ACQUIRE() { m.lock(); }
  void unlock() IRC_RELEASE() { m.unlock(); }
  void lock_shared() IRC_ACQUIRE_SHARED() { m.lock_shared(); }
  void unlock_shared() IRC_RELEASE_SHARED() { m.unlock_shared(); }

 private:
  std::shared_mutex m;
};

// Exclusive hold of a Mutex or SharedMutex for one scope.
template <typename M>
class IRC_SCOPED_CAPABILITY WriterLockT {
 public:
  explicit WriterLockT(M& m) IRC_ACQUIRE(m) : mu(m) { mu.lock(); }
  ~WriterLockT() IRC_RELEASE() { mu.unlock(); }
  WriterLockT(const WriterLockT&) = delete;
  WriterLockT& operator=(const WriterLockT&) = delete;

 private:
  M& mu;
};

// Shared hold of a SharedMutex (or another reader-writer lock) for one
// scope.
template <typename M>
class IRC_SCOPED_CAPABILITY ReaderLockT {
 public:
  explicit ReaderLockT(M& m) IRC_ACQUIRE_SHARED(m) : mu(m) { mu.lock_shared(); }
  ~ReaderLockT() IRC_RELEASE() { mu.unlock_shared(); }
  ReaderLockT(const ReaderLockT&) = delete;
  ReaderLockT& operator=(const ReaderLockT&) = delete;

 private:
  M& mu;
};

using ReaderLock = ReaderLockT<SharedMutex>;
using WriterLock = WriterLockT<SharedMutex>;
using MutexLock = WriterLockT<Mutex>;

}  // namespace irc
