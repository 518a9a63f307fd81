// qovthr.h: thread support and locks of the base library.
//
// Two kinds of lock record over recursive mutexes:
// - ThrCSLock: static, zero at start, set up lazily on first locked use; locking through it happens only
//   while `thr_enabled` is set, so a single-threaded run takes no lock at all.
// - ThrRecMtx: set up by its owner's initialisation and always locked.
// Unlocking either more often than it was locked prints a PANIC line to standard error and aborts: an
// unbalanced unlock means the protected data can no longer be trusted.
#ifndef QOVTHR_H
#define QOVTHR_H

#include <pthread.h>

#include <atomic>
#include <cstdint>

// Result codes (0 is success).
inline constexpr int THR_ERR_EXISTS = 3;      // the thread-local key exists already
inline constexpr int THR_ERR_EMPTY = 5;       // the thread list was empty
inline constexpr int THR_ERR_NO_MEMORY = 7;   // a list record could not be allocated
inline constexpr int THR_ERR_NOT_INIT = 8;    // thread support or the global lock is not initialised
inline constexpr int THR_ERR_DUPLICATE = 12;  // the calling thread could not be recorded
inline constexpr int THR_ERR_NO_KEYS = 14;    // no thread-local storage key is left

// Marker of a set-up ThrCSLock: the letters of "DONE".
inline constexpr uint32_t THR_CS_MARKER = 0x444F4E45u;

// Set once by the manifest code's initialisation; ThrCSLock users lock only while it is 1.
extern int thr_enabled;
// ThrInit has run.
extern int thr_init_done;
// The process's thread-local key, -1 until ThrKeyCreate made one.
extern int thr_key;

// A lock record set up lazily. Static instances are zero-initialised and need no constructor.
struct ThrCSLock {
  std::atomic<uint32_t> marker;  // THR_CS_MARKER once set up
  int32_t count;                 // times locked minus times unlocked
  int32_t owner;                 // -1; not maintained by lock and unlock
  pthread_mutex_t cs;            // recursive
  char* tag;                     // name printed by the PANIC line; null prints "not set"
};

// A recursive lock record set up by its owner.
struct ThrRecMtx {
  int32_t count;
  int32_t owner;  // -1; not maintained
  pthread_mutex_t cs;
  char* tag;  // heap copy of the owner's name
};

// One known thread.
struct ThrThreadRecord {
  int id;            // -1 once released
  pthread_t handle;  // the thread itself; nothing needs closing on this platform
  int flag;
  ThrThreadRecord* next;
};

// One created thread-local key.
struct ThrKeyRecord {
  void (*destructor)(void*);  // stored, never called by this system
  int key;
  ThrKeyRecord* next;
};

// The process-wide global lock of the manifest code.
extern ThrCSLock thr_global_lock;

// Once per process: the internal locks, the calling thread in the thread list, ThrCleanup at exit.
int ThrInit();
// Registered with atexit by ThrInit: frees the thread list, destroys the internal locks, clears
// thr_enabled and thr_init_done.
void ThrCleanup();
int ThrKeyCreate(void (*destructor)(void*));
int ThrListAdd(int threadId, pthread_t threadHandle);
int ThrListFree();
int ThrGlobalLockDestroy();

// Taking a ThrCSLock: nothing while thr_enabled is clear (returns 0); sets the lock up on first use
// (ThrInit first when needed); `failRc` is returned when that fails. Returns 0 when locked or skipped.
int ThrCSLockEnter(ThrCSLock* lock, int failRc);
// Releasing a ThrCSLock: nothing while thr_enabled is clear; `failRc` when the thread support or the
// lock is not set up; an unlock beyond the locks prints
// "ThrCSUnlock: PANIC: #unlock > #lock, tag: \"%s\"\n" and aborts.
int ThrCSUnlock(ThrCSLock* lock, int failRc);

// ThrRecMtx: set up (tag = heap copy of `name`, may be null), take, release, destroy.
int ThrRecMtxInit(ThrRecMtx* mtx, const char* name);
void ThrRecMtxLock(ThrRecMtx* mtx);
// An unlock beyond the locks prints "ThrRecMtxUnlock: PANIC: #unlock > #lock, tag: \"%s\"\n" and aborts.
void ThrRecMtxUnlock(ThrRecMtx* mtx);
void ThrRecMtxDestroy(ThrRecMtx* mtx);

// Thread id of the caller (the kernel's id).
int ThrGetCurrentId();

// Sleeps `milliseconds` (signals do not shorten it).
void ThrSleep(int milliseconds);

// Scope guard for a ThrCSLock. It remembers whether it actually locked, so a switch of thr_enabled
// between lock and unlock cannot drive the count negative.
class ThrCSLockGuard {
 public:
  ThrCSLockGuard(ThrCSLock* lock, int failRc);
  ~ThrCSLockGuard();
  ThrCSLockGuard(const ThrCSLockGuard&) = delete;
  ThrCSLockGuard& operator=(const ThrCSLockGuard&) = delete;
  // 0 when locked (or locking is off), else the failRc given.
  int rc() const { return rc_; }

 private:
  ThrCSLock* lock_;
  int rc_;
  bool locked_;
};

// Scope guard for a ThrRecMtx.
class ThrRecMtxGuard {
 public:
  explicit ThrRecMtxGuard(ThrRecMtx* mtx) : mtx_(mtx) { ThrRecMtxLock(mtx_); }
  ~ThrRecMtxGuard() { ThrRecMtxUnlock(mtx_); }
  ThrRecMtxGuard(const ThrRecMtxGuard&) = delete;
  ThrRecMtxGuard& operator=(const ThrRecMtxGuard&) = delete;

 private:
  ThrRecMtx* mtx_;
};

#endif  // QOVTHR_H
