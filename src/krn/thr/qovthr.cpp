// qovthr.cpp: thread support and the two kinds of lock record.
//
// Every lock is a recursive pthread mutex, so the thread that holds a record may take it again and the
// count then goes above 1. The marker of a ThrCSLock is atomic: the lazy set-up checks it without the
// set-up lock first, and a reader must see the mutex initialised once it sees the marker.
#include "qovthr.h"

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qovplat.h"

int thr_enabled = 0;
int thr_init_done = 0;
int thr_key = -1;
ThrCSLock thr_global_lock;

namespace {

// The five internal locks: set-up of lock records, the thread list, the key list, and two that no code
// of this system enters.
pthread_mutex_t thr_init_lock;
pthread_mutex_t g_thrListLock;
pthread_mutex_t g_thrKeyLock;
pthread_mutex_t g_thrSpareLock1;
pthread_mutex_t g_thrSpareLock2;

ThrThreadRecord* g_listHead = nullptr;
ThrThreadRecord* g_listTail = nullptr;
int g_listCount = 0;
int g_listFlagged = 0;

ThrKeyRecord* g_keyList = nullptr;

bool g_atexitDone = false;

void InitRecursive(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

[[noreturn]] void Panic(const char* who, const char* tag) {
  fprintf(stderr, "%s: PANIC: #unlock > #lock, tag: \"%s\"\n", who, tag ? tag : "not set");
  fflush(stderr);
  abort();
}

}  // namespace

int ThrGetCurrentId() {
  return PlatThreadId();
}

int ThrInit() {
  if (thr_init_done) return 0;
  InitRecursive(&thr_init_lock);
  InitRecursive(&g_thrListLock);
  InitRecursive(&g_thrKeyLock);
  InitRecursive(&g_thrSpareLock1);
  InitRecursive(&g_thrSpareLock2);
  // A thread needs no duplicated handle here: pthread_self names it for as long as it runs.
  ThrListAdd(ThrGetCurrentId(), pthread_self());
  thr_init_done = 1;
  if (!g_atexitDone) {
    g_atexitDone = true;
    atexit(ThrCleanup);
  }
  return 0;
}

void ThrCleanup() {
  if (!thr_init_done) return;
  ThrListFree();
  pthread_mutex_destroy(&thr_init_lock);
  pthread_mutex_destroy(&g_thrListLock);
  pthread_mutex_destroy(&g_thrKeyLock);
  pthread_mutex_destroy(&g_thrSpareLock1);
  pthread_mutex_destroy(&g_thrSpareLock2);
  thr_enabled = 0;
  thr_init_done = 0;
}

int ThrKeyCreate(void (*destructor)(void*)) {
  bool locked = thr_enabled && thr_init_done;
  if (locked) pthread_mutex_lock(&g_thrKeyLock);
  int rc = 0;
  bool exists = false;
  if (thr_key != -1) {
    for (ThrKeyRecord* r = g_keyList; r; r = r->next) {
      if (r->key == thr_key) {
        exists = true;
        break;
      }
    }
  }
  if (exists) {
    rc = THR_ERR_EXISTS;
  } else {
    pthread_key_t key;
    // The destructor is kept with the record, not handed to the key: this system never calls it.
    if (pthread_key_create(&key, nullptr) != 0) {
      thr_key = -1;
      rc = THR_ERR_NO_KEYS;
    } else {
      auto* record = static_cast<ThrKeyRecord*>(calloc(1, sizeof(ThrKeyRecord)));
      if (record == nullptr) {
        pthread_key_delete(key);
        rc = THR_ERR_NO_MEMORY;
      } else {
        thr_key = static_cast<int>(key);
        record->destructor = destructor;
        record->key = thr_key;
        record->next = g_keyList;
        g_keyList = record;
      }
    }
  }
  if (locked) pthread_mutex_unlock(&g_thrKeyLock);
  return rc;
}

int ThrListAdd(int threadId, pthread_t threadHandle) {
  auto* record = static_cast<ThrThreadRecord*>(calloc(1, sizeof(ThrThreadRecord)));
  if (record == nullptr) return THR_ERR_NO_MEMORY;
  record->id = threadId;
  record->handle = threadHandle;
  pthread_mutex_lock(&g_thrListLock);
  if (g_listTail) {
    g_listTail->next = record;
  } else {
    g_listHead = record;
  }
  g_listTail = record;
  ++g_listCount;
  pthread_mutex_unlock(&g_thrListLock);
  return 0;
}

int ThrListFree() {
  pthread_mutex_lock(&g_thrListLock);
  int rc = g_listHead ? 0 : THR_ERR_EMPTY;
  ThrThreadRecord* r = g_listHead;
  while (r) {
    ThrThreadRecord* next = r->next;
    --g_listCount;
    if (r->flag) --g_listFlagged;
    r->id = -1;
    free(r);
    r = next;
  }
  g_listHead = nullptr;
  g_listTail = nullptr;
  pthread_mutex_unlock(&g_thrListLock);
  return rc;
}

int ThrGlobalLockDestroy() {
  if (!thr_enabled) return 0;
  if (!thr_init_done) return THR_ERR_NOT_INIT;
  pthread_mutex_lock(&thr_init_lock);
  int rc = 0;
  if (thr_global_lock.marker.load(std::memory_order_acquire) != THR_CS_MARKER) {
    rc = THR_ERR_NOT_INIT;
  } else {
    thr_global_lock.marker.store(0, std::memory_order_release);
    thr_global_lock.count = 0;
    free(thr_global_lock.tag);
    thr_global_lock.tag = nullptr;
    pthread_mutex_destroy(&thr_global_lock.cs);
  }
  pthread_mutex_unlock(&thr_init_lock);
  return rc;
}

int ThrCSLockEnter(ThrCSLock* lock, int failRc) {
  if (!thr_enabled) return 0;
  if (!thr_init_done && ThrInit() != 0) return failRc;
  if (lock->marker.load(std::memory_order_acquire) != THR_CS_MARKER) {
    pthread_mutex_lock(&thr_init_lock);
    if (lock->marker.load(std::memory_order_relaxed) != THR_CS_MARKER) {
      InitRecursive(&lock->cs);
      lock->count = 0;
      lock->owner = -1;
      lock->tag = nullptr;
      lock->marker.store(THR_CS_MARKER, std::memory_order_release);
    }
    pthread_mutex_unlock(&thr_init_lock);
    if (lock->marker.load(std::memory_order_acquire) != THR_CS_MARKER) return failRc;
  }
  pthread_mutex_lock(&lock->cs);
  ++lock->count;
  return 0;
}

int ThrCSUnlock(ThrCSLock* lock, int failRc) {
  if (!thr_enabled) return 0;
  if (!thr_init_done || lock->marker.load(std::memory_order_acquire) != THR_CS_MARKER) return failRc;
  if (--lock->count < 0) Panic("ThrCSUnlock", lock->tag);
  pthread_mutex_unlock(&lock->cs);
  return 0;
}

int ThrRecMtxInit(ThrRecMtx* mtx, const char* name) {
  InitRecursive(&mtx->cs);
  mtx->owner = -1;
  mtx->count = 0;
  mtx->tag = name ? strdup(name) : nullptr;
  if (name && mtx->tag == nullptr) return THR_ERR_NO_MEMORY;
  return 0;
}

void ThrRecMtxLock(ThrRecMtx* mtx) {
  pthread_mutex_lock(&mtx->cs);
  ++mtx->count;
}

void ThrRecMtxUnlock(ThrRecMtx* mtx) {
  if (--mtx->count < 0) Panic("ThrRecMtxUnlock", mtx->tag);
  pthread_mutex_unlock(&mtx->cs);
}

void ThrRecMtxDestroy(ThrRecMtx* mtx) {
  pthread_mutex_destroy(&mtx->cs);
  free(mtx->tag);
  mtx->tag = nullptr;
  mtx->count = 0;
}

void ThrSleep(int milliseconds) {
  if (milliseconds <= 0) return;
  struct timespec rest;
  rest.tv_sec = milliseconds / 1000;
  rest.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
}

ThrCSLockGuard::ThrCSLockGuard(ThrCSLock* lock, int failRc) : lock_(lock), rc_(0), locked_(false) {
  if (!thr_enabled) return;
  rc_ = ThrCSLockEnter(lock_, failRc);
  locked_ = rc_ == 0;
}

ThrCSLockGuard::~ThrCSLockGuard() {
  if (!locked_) return;
  // Locking may have been switched off meanwhile (only ThrCleanup does that); the mutex is still held.
  if (!thr_enabled) {
    --lock_->count;
    pthread_mutex_unlock(&lock_->cs);
    return;
  }
  ThrCSUnlock(lock_, rc_);
}
