// Clang thread-safety annotations and annotated lock types. Members carry
// GUARDED_BY(mu_); functions that need their caller to hold a lock carry
// REQUIRES(mu_) (the ...Locked functions); functions that take it carry
// EXCLUDES(mu_). Clang's -Wthread-safety checks them; GCC ignores them.
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define QVAN_TSA(x) __attribute__((x))
#else
#define QVAN_TSA(x)
#endif

// Abseil's headers define some of these names too, with the same meaning.
#undef GUARDED_BY
#undef PT_GUARDED_BY
#undef NO_THREAD_SAFETY_ANALYSIS

#define CAPABILITY(x) QVAN_TSA(capability(x))
#define SCOPED_CAPABILITY QVAN_TSA(scoped_lockable)
#define GUARDED_BY(x) QVAN_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) QVAN_TSA(pt_guarded_by(x))
#define REQUIRES(...) QVAN_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QVAN_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) QVAN_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QVAN_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QVAN_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QVAN_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) QVAN_TSA(release_generic_capability(__VA_ARGS__))
#define EXCLUDES(...) QVAN_TSA(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS QVAN_TSA(no_thread_safety_analysis)

namespace qvan::util {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

class CAPABILITY("mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE_GENERIC() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace qvan::util
