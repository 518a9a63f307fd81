// Credential table and context records: each credential is a PSE used in one role and owns a
// reference-counted context record holding the crypto library's context.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "qsslcred.h"
#include "qovthr.h"

namespace {

// Borrowed pointer to the crypto library's function table. The context operations near the end of
// the file read it on each call, so the table must stay valid for as long as contexts exist.
const QSSL_LIBOPS* lib_ops = nullptr;

// Null until QovISSLAllocCredTable succeeds. Credential handles are plain pointers into this
// array, so it must not move or be freed while handles are in use.
QSSL_CRED_SLOT* cred_table = nullptr;
// Server credentials fill the table from the top down and the other roles from the bottom up.
// These two counts are therefore both the fill levels and the next free positions.
int srv_used = 0;
int other_used = 0;
// Source of context numbers. It is raised under the cache lock and goes back to 0 in
// QovISSLDeleteAllCTX.
int ctx_counter = 0;

// Retired contexts, newest first, ending in the sentinel.
QSSL_CTX_ENTRY retired_end;
// The sentinel keeps next_retired non-null in every listed record, even the oldest. A null
// next_retired therefore means "not retired", and QovISSLReleaseCTX relies on that.
QSSL_CTX_ENTRY* retired_head = &retired_end;

std::recursive_mutex cache_lock;
std::recursive_mutex hostlist_lock;
// Nesting count of QovISSLLockCache for the current thread. The CacheLock guard does not change
// it.
thread_local int cache_lock_depth = 0;

int64_t RealNow() {
  return static_cast<int64_t>(std::time(nullptr));
}
int64_t (*clock_fn)() = RealNow;

// A null input gives null, so a null result means out of memory only when the source was not null.
// Callers test both and release the copy with free.
char* Dup(const char* s) {
  return s != nullptr ? strdup(s) : nullptr;
}

const char* Prefix() {
  return qssl_in_init ? "= " : "  ";
}

}  // namespace

int qssl_read_profile = 0;
int qssl_in_init = 0;

int64_t QovISSLNow() {
  return clock_fn();
}
// Passing null puts the real clock back.
void QovISSLSetClockForTest(int64_t (*clock)()) {
  clock_fn = clock != nullptr ? clock : RealNow;
}

// Stores the pointer without copying the table.
void QovISSLInstallLibOps(const QSSL_LIBOPS* ops) {
  lib_ops = ops;
}
const QSSL_LIBOPS* QovISSLLibOps() {
  return lib_ops;
}

// The locks are taken only while the thread support's locking is on; the cache lock is recursive
// because the cache and credential code call each other with it held.
void QovISSLLockCache() {
  if (thr_enabled) cache_lock.lock();
  ++cache_lock_depth;
}
// The depth count stops at 0, so an extra unlock cannot drive it negative.
void QovISSLUnlockCache() {
  if (cache_lock_depth > 0) --cache_lock_depth;
  if (thr_enabled) cache_lock.unlock();
}
void QovISSLLockHostList() {
  if (thr_enabled) hostlist_lock.lock();
}
void QovISSLUnlockHostList() {
  if (thr_enabled) hostlist_lock.unlock();
}

namespace {

// Scope guard over the cache-and-credential lock that remembers whether it locked (the switch may
// change in between).
class CacheLock {
 public:
  // Passing take=false makes the guard do nothing, for callers that already hold the lock.
  explicit CacheLock(bool take = true) : locked_(take && thr_enabled) {
    if (locked_) cache_lock.lock();
  }
  ~CacheLock() {
    if (locked_) cache_lock.unlock();
  }
  // A copied guard would unlock the mutex a second time for a single lock.
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;

 private:
  bool locked_;
};

}  // namespace

// ---- the table ----------------------------------------------------------------------------------------

int QovISSLAllocCredTable() {
  // A repeated call keeps the existing table and its credentials, so calling it again does no harm
  // to live handles.
  if (cred_table != nullptr) return QOV_O_K;
  // Zeroed memory matters here: a null ctx is what marks a slot as empty.
  cred_table = static_cast<QSSL_CRED_SLOT*>(std::calloc(QSSL_CRED_SLOTS, sizeof(QSSL_CRED_SLOT)));
  if (cred_table == nullptr) {
    QSSL_ERR("calloc(%ld,%ld) failed!\n", static_cast<long>(QSSL_CRED_SLOTS),
             static_cast<long>(sizeof(QSSL_CRED_SLOT)));
    return QSSLERR_OUT_OF_MEMORY;
  }
  srv_used = other_used = 0;
  return QOV_O_K;
}

// Releases only the array. The contexts and names that the slots own are released by
// QovISSLDeleteAllCTX, which has to run first because it finds them through the table.
void QovISSLFreeCredTable() {
  std::free(cred_table);
  cred_table = nullptr;
  srv_used = other_used = 0;
}

void QovISSLCredCounts(int* server_used, int* others) {
  if (server_used) *server_used = srv_used;
  if (others) *others = other_used;
}

// An index outside the table, or a missing table, gives null. A slot that is returned may still be
// empty, so check its ctx.
CRED_HDL QovISSLCredSlot(int index) {
  return (cred_table != nullptr && index >= 0 && index < QSSL_CRED_SLOTS) ? &cred_table[index] : nullptr;
}

// Turns requested cache settings into effective ones, in place. Negative means "use the configured
// default for this role", zero in either value turns caching off, and other values are clamped.
// For a server, size 2000000 and life 5 become 1000000 and 10.
void QovISSLSettleCredLimits(int role, int* size, int* life) {
  // This test comes before the defaults are filled in, so size -1 with life 0 gives 0 and 0 rather
  // than the default size.
  if (*size == 0 || *life == 0) {
    *size = 0;
    *life = 0;
    return;
  }
  const QsslLimits& g = QovISSLLimits();
  const bool server = role == ROLE_SERVER;
  if (*life < 0) {
    *life = server ? g.server_lifetime : g.client_lifetime;
  } else {
    if (*life < 10) *life = 10;
    if (*life > 14400) *life = 14400;
  }
  // The caps below also apply to a default taken from the configuration, whereas a default
  // lifetime is used as configured.
  if (*size < 0) *size = server ? g.server_cache_size : g.client_cache_size;
  if (server && *size > 1000000) *size = 1000000;
  if (!server && *size > 20000) *size = 20000;
}

namespace {

// Checks a handle by address before reading through it, so a stray pointer is rejected without
// being dereferenced. The caller holds the cache lock, because a reload can swap ctx.
bool ValidCred(CRED_HDL cred) {
  if (cred_table == nullptr || cred == nullptr) return false;
  const uintptr_t base = reinterpret_cast<uintptr_t>(cred_table);
  const uintptr_t p = reinterpret_cast<uintptr_t>(cred);
  if (p < base || p >= base + QSSL_CRED_SLOTS * sizeof(QSSL_CRED_SLOT)) return false;
  // Rejects a pointer into the middle of a slot, which the range test alone would let through.
  if ((p - base) % sizeof(QSSL_CRED_SLOT) != 0) return false;
  return cred->ctx != nullptr;
}

// Frees the buffer and resets the fields but not the list structure itself, which may be embedded
// in a context record.
void FreeAlpn(QSSL_ALPN_LIST* l) {
  std::free(l->buf);
  l->buf = nullptr;
  l->len = l->count = 0;
}

}  // namespace

void QovISSLFreeAlpnList(QSSL_ALPN_LIST* list) {
  if (list != nullptr) FreeAlpn(list);
}

// ---- context records ----------------------------------------------------------------------------------

void QovISSLDeleteCTX(QSSL_CTX_ENTRY* ctx) {
  if (ctx == nullptr) return;
  static const char fn[] = "QovISSLDeleteCTX";
  const char* name = ctx->cred_name ? ctx->cred_name : "<NULL>";
  if (ctx->ref_count != 0)
    QSSL_ERR("%.64s(): deleting SSL_CTX (cred \"%.250s\",refcount=%ld)\n", fn, name, static_cast<long>(ctx->ref_count));
  else
    QSSL_TRC(3, "%.64s(): deleting SSL_CTX (cred \"%.250s\",refcount=%ld)\n", fn, name,
             static_cast<long>(ctx->ref_count));
  std::free(ctx->cred_name);
  std::free(ctx->asked_csuites);
  FreeAlpn(&ctx->alpn);
  // The library context is freed through the operations table that created it. Records that failed
  // early in creation have no ssl_ctx yet and skip this.
  if (ctx->ops != nullptr && ctx->ops->free_ctx != nullptr && ctx->ssl_ctx != nullptr) ctx->ops->free_ctx(ctx->ssl_ctx);
  std::memset(static_cast<void*>(ctx), 0, sizeof(*ctx));
  std::free(ctx);
}

// Builds a record that belongs to no credential yet and hands its ownership to the caller through
// ctx_out. Everything is copied into the record, so the caller keeps its own strings and ALPN
// list. Each failure path goes through QovISSLDeleteCTX, which copes with a half-filled record.
int QovISSLCreateCTX(const veltssl_ctx_ops* ops, const char* pse_name, const char* fallback_name, int role,
                     const char* cipher_suites, int cache_size, int cache_lifetime, const QSSL_ALPN_LIST* alpn,
                     char* fallback_used, QSSL_CTX_ENTRY** ctx_out) {
  if (fallback_used) *fallback_used = 0;
  if (ctx_out) *ctx_out = nullptr;
  if (ops == nullptr) ops = &veltssl_default_ctx_ops;
  auto* ctx = static_cast<QSSL_CTX_ENTRY*>(std::calloc(1, sizeof(QSSL_CTX_ENTRY)));
  if (ctx == nullptr) return QSSLERR_OUT_OF_MEMORY;
  // Starts the object's lifetime in calloc memory, which is why the record is later released with
  // free and not delete.
  new (ctx) QSSL_CTX_ENTRY;
  int number;
  {
    // The lock covers only the counter. Creating the library context happens outside it, so a slow
    // create does not hold up other threads.
    CacheLock lock;
    number = ++ctx_counter;
  }
  // Numbers stay within nine digits; the request that would get 1000000000 fails instead.
  if (number > 999999999) {
    QovISSLDeleteCTX(ctx);
    return QSSLERR_OUT_OF_MEMORY;
  }
  ctx->number = number;
  ctx->ops = ops;
  ctx->role = static_cast<uint32_t>(role);
  ctx->cache_size = cache_size;
  ctx->cache_lifetime = cache_lifetime;
  ctx->created = QovISSLNow();
  if (alpn != nullptr && alpn->buf != nullptr && alpn->len > 0) {
    ctx->alpn.buf = static_cast<char*>(std::malloc(alpn->len));
    if (ctx->alpn.buf == nullptr) {
      QovISSLDeleteCTX(ctx);
      return QSSLERR_OUT_OF_MEMORY;
    }
    std::memcpy(ctx->alpn.buf, alpn->buf, alpn->len);
    ctx->alpn.len = alpn->len;
    ctx->alpn.count = alpn->count;
  }
  if (cipher_suites != nullptr) {
    // The requested cipher suites are kept apart from the ones in effect, so that a reload can ask
    // for the same thing again.
    ctx->asked_csuites = Dup(cipher_suites);
    if (ctx->asked_csuites == nullptr) {
      QovISSLDeleteCTX(ctx);
      return QSSLERR_OUT_OF_MEMORY;
    }
  }
  char fb = 0;
  unsigned pvflags = 0;
  const char* in_effect = nullptr;
  int rc = ops->create(role, pse_name, fallback_name, ctx->asked_csuites, cache_size, cache_lifetime,
                       ctx->alpn.buf != nullptr ? &ctx->alpn : nullptr, &fb, &ctx->ssl_ctx, &pvflags, &in_effect);
  if (rc == QOV_O_K) {
    ctx->pvflags = pvflags;
    ctx->csuites = in_effect;
    // Records the name that was really used: with fb set, the fallback's name and not the primary
    // one.
    ctx->cred_name = Dup(fb ? fallback_name : pse_name);
    // If copying the name fails here, the library context already exists, and the cleanup below
    // frees it along with the record.
    if (ctx->cred_name == nullptr && (fb ? fallback_name : pse_name) != nullptr) rc = QSSLERR_OUT_OF_MEMORY;
  }
  if (rc != QOV_O_K) {
    QovISSLDeleteCTX(ctx);
    return rc;
  }
  // The result is ignored, so a problem while showing the certificate does not fail the creation.
  if (role != ROLE_ANON_CLIENT && ops->show_own_cert != nullptr) {
    int seconds = 0;
    ops->show_own_cert(ctx->ssl_ctx, role, ctx->cred_name, &seconds, nullptr);
  }
  if (fallback_used) *fallback_used = fb;
  if (ctx_out) *ctx_out = ctx;
  return QOV_O_K;
}

// ---- credentials --------------------------------------------------------------------------------------

int QovISSLAddCredential(const char* pse_name, const char* fallback_name, int role, const char* cipher_suites,
                         int cache_size, int cache_lifetime, char* fallback_used, CRED_HDL* out) {
  static const char fn[] = "QovISSLAddCredential";
  if (out) *out = nullptr;
  if (fallback_used) *fallback_used = 0;
  if (cred_table == nullptr) return QSSLERR_INIT_FIRST;
  QovISSLSettleCredLimits(role, &cache_size, &cache_lifetime);
  QSSL_CTX_ENTRY* ctx = nullptr;
  char fb = 0;
  int rc = QovISSLCreateCTX(&veltssl_default_ctx_ops, pse_name, fallback_name, role, cipher_suites, cache_size,
                            cache_lifetime, nullptr, &fb, &ctx);
  if (rc != QOV_O_K) {
    QSSL_ERR("%s(): Error %.64s trying to create %.32s Credential\n        for \"%s\"\n", fn, QovISSLGetErrorName(rc),
             QovISSLRoleName(role), pse_name ? pse_name : "");
    return rc;
  }
  // The copies are made before the lock is taken, so no allocation can fail between claiming a
  // slot and filling it.
  char* pse_copy = Dup(pse_name);
  char* fb_copy = Dup(fallback_name);
  if ((pse_name != nullptr && pse_copy == nullptr) || (fallback_name != nullptr && fb_copy == nullptr)) {
    std::free(pse_copy);
    std::free(fb_copy);
    QovISSLDeleteCTX(ctx);
    return QSSLERR_OUT_OF_MEMORY;
  }
  QSSL_CRED_SLOT* slot = nullptr;
  {
    CacheLock lock;
    // The extra 1 keeps one slot unused, so the two ends of the table never meet. With 10 slots,
    // the ninth credential is accepted (8 + 1 < 10) and the tenth refused.
    if (srv_used + other_used + 1 < QSSL_CRED_SLOTS) {
      if (role == ROLE_SERVER) {
        // With 10 slots, the first server credential gets index 9 and the second index 8, while
        // clients start at index 0.
        slot = &cred_table[QSSL_CRED_SLOTS - 1 - srv_used];
        ++srv_used;
      } else if (role == ROLE_CLIENT || role == ROLE_ANON_CLIENT) {
        slot = &cred_table[other_used];
        ++other_used;
      } else {
        rc = QSSLERR_BAD_ROLE;
      }
      if (slot != nullptr) {
        slot->ctx = ctx;
        slot->pse_name = pse_copy;
        slot->fallback_name = fb_copy;
        slot->role = role;
        slot->has_fallback = fallback_name != nullptr ? 1 : 0;
        slot->fallback_in_use = fb;
      }
    } else {
      QSSL_ERR("%.64s(): max. number of creds in use (ssl/cred_cache_size=%d)\n", fn, QSSL_CRED_SLOTS);
      rc = QSSLERR_OUT_OF_MEMORY;
    }
  }
  // Reached when the table is full or the role is unknown. Nothing was stored in the table, so the
  // copies and the context still belong to this function.
  if (slot == nullptr) {
    std::free(pse_copy);
    std::free(fb_copy);
    QovISSLDeleteCTX(ctx);
    return rc;
  }
  if (fallback_used) *fallback_used = fb;
  if (out) *out = slot;
  return QOV_O_K;
}

// Returns the credential's current context with one reference added, which the caller gives back
// with QovISSLReleaseCTX. Validation and counting happen under one lock, so a reload on another
// thread cannot retire and delete the context in between.
int QovISSLGetCredCTX(CRED_HDL cred, QSSL_CTX_ENTRY** ctx_out) {
  if (ctx_out) *ctx_out = nullptr;
  CacheLock lock;
  if (!ValidCred(cred)) return QSSLERR_BAD_CRED_HDL;
  ++cred->ctx->ref_count;
  if (ctx_out) *ctx_out = cred->ctx;
  return QOV_O_K;
}

// Gives back one reference and clears the caller's pointer. The slot's own hold is not counted, so
// a context at 0 stays alive while its credential uses it. It is deleted here only once it has
// also been retired. Pass a nonzero already_locked when the cache lock is already held.
void QovISSLReleaseCTX(QSSL_CTX_ENTRY** ctx_ref, int already_locked) {
  static const char fn[] = "QovISSLReleaseCTX";
  if (ctx_ref == nullptr || *ctx_ref == nullptr) return;
  QSSL_CTX_ENTRY* ctx = *ctx_ref;
  {
    CacheLock lock(!already_locked);
    if (ctx->ref_count > 0) {
      --ctx->ref_count;
    } else {
      QSSL_ERR("%.64s(): ref_count==0! for cred \"%.250s\"!\n", fn, ctx->cred_name ? ctx->cred_name : "<NULL>");
    }
    if (ctx->ref_count == 0 && ctx->next_retired != nullptr) {
      // Walks the links rather than the records, so removing the head needs no special case. With
      // head -> B -> A -> end, releasing A stops at B's next_retired and points it at the end.
      QSSL_CTX_ENTRY** link = &retired_head;
      while (*link != &retired_end && *link != ctx) link = &(*link)->next_retired;
      if (*link == ctx) {
        *link = ctx->next_retired;
        ctx->next_retired = nullptr;
        QovISSLDeleteCTX(ctx);
      } else {
        QSSL_ERR("%.64s(): didn't find free_list entry for cred \"%.250s\"!\n", fn,
                 ctx->cred_name ? ctx->cred_name : "<NULL>");
      }
    }
  }
  *ctx_ref = nullptr;
}

// Tears down all credentials and retired contexts without regard to reference counts. Handles and
// context pointers still held elsewhere are invalid afterwards. The table itself stays allocated
// and can be filled again.
void QovISSLDeleteAllCTX() {
  CacheLock lock;
  // The client cache is emptied before the contexts go, because its entries belong to contexts.
  QovISSLFlushClientCache(1);
  if (cred_table != nullptr) {
    for (int i = 0; i < QSSL_CRED_SLOTS; ++i) {
      QSSL_CRED_SLOT& s = cred_table[i];
      if (s.ctx != nullptr) QovISSLDeleteCTX(s.ctx);
      std::free(s.pse_name);
      std::free(s.fallback_name);
      s = QSSL_CRED_SLOT{};
    }
  }
  while (retired_head != &retired_end) {
    QSSL_CTX_ENTRY* c = retired_head;
    retired_head = c->next_retired;
    c->next_retired = nullptr;
    QovISSLDeleteCTX(c);
  }
  srv_used = other_used = 0;
  ctx_counter = 0;
}

// Reloads the credentials that match name, or all of them if all is nonzero. A failure does not
// stop the pass: the rest are still tried and the first error is returned. With no match the
// result is 0 and *count is 0.
int QovSSL_Reload(const char* name, int reserved, int all, int* count) {
  int dummy = 0;
  if (count == nullptr) count = &dummy;
  *count = 0;
  if (cred_table == nullptr) return QSSLERR_INIT_FIRST;
  int first_failure = 0;
  int last = 0;
  bool matched = false;
  auto visit = [&](QSSL_CRED_SLOT* s) {
    if (s->ctx == nullptr) return;
    bool hit = all != 0;
    if (!hit && name != nullptr) {
      if (s->pse_name != nullptr && QovISSLPseNameCmp(s->pse_name, name) == 0)
        hit = true;
      else if (s->fallback_in_use && s->fallback_name != nullptr && QovISSLPseNameCmp(s->fallback_name, name) == 0)
        hit = true;
    }
    if (!hit) return;
    matched = true;
    char changed = 0;
    last = VeltSSL_ReloadCredHdl(s, reserved, nullptr, -1, -1, &changed);
    // Only a successful reload that reports a change is counted, so *count can be lower than the
    // number of matches.
    if (last == 0 && changed) ++*count;
    if (last != 0 && first_failure == 0) first_failure = last;
  };
  const int srv = srv_used;
  for (int i = 0; i < srv; ++i) visit(&cred_table[QSSL_CRED_SLOTS - 1 - i]);
  const int cli = other_used;
  for (int i = 0; i < cli; ++i) visit(&cred_table[i]);
  if (!matched) QSSL_TRC(2, "  QovSSL_Reload(): No active QSSL credential matches name \"%.256s\"\n", name ? name : "");
  return first_failure != 0 ? first_failure : last;
}

// Builds a replacement context, swaps it into the slot and retires the previous one, which lives
// on until its last user releases it. If creation fails, the credential keeps its current context.
// The role, library operations and ALPN list carry over. The PSE names do not, and are used
// exactly as passed.
int QovISSLReloadCredHdl(CRED_HDL cred, int reserved, const char* pse_name, const char* fallback_name,
                         const char* cipher_suites, int cache_size, int cache_lifetime, char* fallback_used,
                         char* changed) {
  (void)reserved;
  static const char fn[] = "QovISSLReloadCredHdl";
  if (fallback_used) *fallback_used = 0;
  if (changed) *changed = 0;
  QSSL_CTX_ENTRY* old = nullptr;
  // This reference keeps the old record alive while its cipher suite string and ALPN list are used
  // as input for the new one.
  int rc = QovISSLGetCredCTX(cred, &old);
  if (rc != QOV_O_K) return rc;
  // Negative values are replaced here, before QovISSLSettleCredLimits would read them as the
  // role's configured default.
  if (cache_size < 0) cache_size = old->cache_size;
  if (cache_lifetime < 0) cache_lifetime = old->cache_lifetime;
  if (cipher_suites == nullptr) cipher_suites = old->asked_csuites;
  const int role = static_cast<int>(old->role);
  QovISSLSettleCredLimits(role, &cache_size, &cache_lifetime);
  QSSL_CTX_ENTRY* fresh = nullptr;
  rc = QovISSLCreateCTX(old->ops, pse_name, fallback_name, role, cipher_suites, cache_size, cache_lifetime, &old->alpn,
                        fallback_used, &fresh);
  if (rc != QOV_O_K) {
    QovISSLReleaseCTX(&old, 0);
    return rc;
  }
  fresh->reload_gen = old->reload_gen + 1;
  QSSL_CTX_ENTRY* retired = nullptr;
  QSSL_CTX_ENTRY* extra = nullptr;
  {
    CacheLock lock;
    retired = cred->ctx;
    // Another thread may have reloaded the same credential while this one was creating its
    // context. The slot then holds a newer record than old, and that one is retired instead. It
    // gets its own reference so that the release at the end can delete it; old is already on the
    // list.
    if (retired != old) {
      ++retired->ref_count;
      extra = retired;
    }
    cred->ctx = fresh;
    retired->next_retired = retired_head;
    retired_head = retired;
    if (changed) *changed = 1;
  }
  // Points into the retired record, which the reference held here keeps alive until the releases
  // at the end.
  const char* rname = retired->cred_name ? retired->cred_name : "<NULL>";
  if (role == ROLE_SERVER) {
    QSSL_TRC(3, "%s(): flushing srv cache for cred \"%.250s\"\n", fn, rname);
    int before = -1, now = -1;
    if (retired->ops != nullptr && retired->ops->set_server_cache != nullptr)
      retired->ops->set_server_cache(retired->ssl_ctx, role, 0, 1, &before, &now);
    QSSL_TRC(3, "  %.64s(%.10s,%p,\"%.256s\"): Cache max/before/now = %d/%d/%d\n", fn, QovISSLRoleShortName(role),
             static_cast<void*>(cred), rname, retired->cache_size, before, now);
  } else {
    int n = 0;
    // Client sessions live in this layer's own cache, so they are dropped by context instead of
    // through the library.
    QovISSLFlushCacheByCTX(retired, &n);
    QSSL_TRC(3, "%s(): flushed cli cache for cred \"%.250s\" (%d entries)\n", fn, rname, n);
  }
  if (extra != nullptr) QovISSLReleaseCTX(&extra, 0);
  QovISSLReleaseCTX(&old, 0);
  return QOV_O_K;
}

// Changes the cache of a live credential without replacing its context. Negative values select the
// role's defaults here, while QovISSLReloadCredHdl keeps the current ones.
int QovISSLModifyCacheByCredHdl(CRED_HDL cred, char flush, int cache_size, int cache_lifetime) {
  static const char fn[] = "QovISSLModifyCacheByCredHdl";
  QSSL_CTX_ENTRY* ctx = nullptr;
  int rc = QovISSLGetCredCTX(cred, &ctx);
  if (rc != QOV_O_K) return rc;
  const int role = static_cast<int>(ctx->role);
  QovISSLSettleCredLimits(role, &cache_size, &cache_lifetime);
  // A lifetime of 0 is not stored. A request for size 500 and lifetime 0 settles to 0 and 0, which
  // switches a server cache off but leaves the recorded lifetime as it was.
  if (cache_lifetime > 0) ctx->cache_lifetime = cache_lifetime;
  int before = -1, now = -1;
  if (ctx->ops != nullptr && ctx->ops->set_server_cache != nullptr)
    ctx->ops->set_server_cache(ctx->ssl_ctx, role, cache_size, flush, &before, &now);
  QSSL_TRC(3, "  %.64s(%.10s,%p,\"%.256s\"): Cache max/before/now = %d/%d/%d\n", fn, QovISSLRoleShortName(role),
           static_cast<void*>(cred), ctx->cred_name ? ctx->cred_name : "", ctx->cache_size, before, now);
  QovISSLReleaseCTX(&ctx, 0);
  return QOV_O_K;
}

// ---- context operations over the crypto library ----------------------------------------------------------

namespace {

// Creates the library context and sets up its session cache by role. A cache or ticket setting
// that the library refuses is traced only, and the context is still returned.
int CreateXCtx(int role, const char* pse_name, const char* fallback_name, const char* cipher_suites, int cache_size,
               int cache_lifetime, const QSSL_ALPN_LIST* alpn, char* fallback_used, void** ssl_ctx_out,
               unsigned* pvflags_out, const char** csuites_out) {
  static const char fn[] = "veltssl_Create_xSSL_CTX";
  if (ssl_ctx_out) *ssl_ctx_out = nullptr;
  const QSSL_LIBOPS* lib = lib_ops;
  if (lib == nullptr || lib->create_ssl_ctx == nullptr) return QSSLERR_INTERNAL_BUG;
  if (cache_lifetime == 0) cache_size = 0;  // a size counts only with a lifetime
  const bool client = role == ROLE_CLIENT || role == ROLE_ANON_CLIENT;
  // The role is checked before the library is called, so there is no context to free on this path.
  if (!client && role != ROLE_SERVER) return QSSLERR_BAD_ROLE;
  void* ctx = nullptr;
  int rc = client ? lib->create_ssl_ctx(768, 2, role, 5145, pse_name, fallback_name, cipher_suites, alpn, fallback_used,
                                        &ctx, pvflags_out, csuites_out)
                  : lib->create_ssl_ctx(515, 3, 2, 10, pse_name, fallback_name, cipher_suites, alpn, fallback_used,
                                        &ctx, pvflags_out, csuites_out);
  if (rc != QOV_O_K) return rc;
  if (client) {
    // The library keeps no client sessions: the layer's own client cache does.
    if (lib->ctx_set_session_cache_mode(ctx, 0) == 0 && lib->err_trace)
      lib->err_trace(fn, "SSL_CTX_set_session_cache_mode");
  } else {
    // Repeats the server default and cap for callers that did not go through
    // QovISSLSettleCredLimits.
    if (cache_size < 0) cache_size = QovISSLLimits().server_cache_size;
    if (cache_size > 1000000) cache_size = 1000000;
    // SetServerCache uses the same pair of mode values, so the two places must be changed
    // together.
    if (lib->ctx_set_session_cache_mode(ctx, cache_size > 0 ? 130 : 0) == 0 && lib->err_trace)
      lib->err_trace(fn, "SSL_CTX_set_session_cache_mode");
    if (lib->ctx_set_session_cache_max_items(ctx, cache_size) == 0 && lib->err_trace)
      lib->err_trace(fn, "SSL_CTX_set_session_cache_max_items");
    if (lib->tls13_enabled != nullptr && lib->tls13_enabled()) {
      // Without the property function the ticket settings cannot be made, so TLS 1.3 is turned off
      // and creation goes on.
      if (lib->ctx_set_property == nullptr) {
        int ma = 0, mi = 0, pa = 0;
        if (lib->lib_version) lib->lib_version(&ma, &mi, &pa);
        QSSL_TRC(1,
                 "=   WARNING: current Library version %d.%d.%d does not support required function "
                 "SSL_CTX_set_property. Disabling TLS 1.3!\n",
                 ma, mi, pa);
        if (lib->disable_tls13) lib->disable_tls13();
      } else {
        if (lib->ctx_set_property(ctx, "server/session_tickets", "1") == 0 && lib->err_trace)
          lib->err_trace(fn, "SSL_CTX_set_property");
        if (lib->ctx_set_property(ctx, "server/session_tickets_resume", "0") == 0 && lib->err_trace)
          lib->err_trace(fn, "SSL_CTX_set_property");
      }
    }
  }
  if (ssl_ctx_out) *ssl_ctx_out = ctx;
  return QOV_O_K;
}

// Does nothing if no library table is installed, so the table has to stay in place until the
// contexts are deleted.
void FreeSslCtx(void* ssl_ctx) {
  if (ssl_ctx != nullptr && lib_ops != nullptr && lib_ops->ctx_free != nullptr) lib_ops->ctx_free(ssl_ctx);
}

// Adjusts a server context's session cache and reports the entry count before and after. For other
// roles both counts stay -1. A negative size leaves mode and limit alone, so size -1 with flush
// set only empties the cache.
void SetServerCache(void* ssl_ctx, int role, int size, char flush, int* before_out, int* now_out) {
  if (before_out) *before_out = -1;
  if (now_out) *now_out = -1;
  const QSSL_LIBOPS* lib = lib_ops;
  if (ssl_ctx == nullptr || role != ROLE_SERVER || lib == nullptr) return;
  int n = -1;
  lib->ctx_get_session_cache_number(ssl_ctx, &n);
  if (before_out) *before_out = n;
  if (size >= 0) lib->ctx_set_session_cache_mode(ssl_ctx, size > 0 ? 130 : 0);
  // Size 0 flushes even without the flag, since sessions would otherwise stay in a cache that was
  // just turned off.
  if (flush || size == 0) lib->ctx_flush_session_cache(ssl_ctx, 0);
  if (size > 0) lib->ctx_set_session_cache_max_items(ssl_ctx, size);
  n = -1;
  lib->ctx_get_session_cache_number(ssl_ctx, &n);
  if (now_out) *now_out = n;
}

// Traces the validity of the context's own certificate. QOV_O_K can also mean that nothing was
// looked up, as for an anonymous client, so *cert_out may be null on success.
int ShowOwnCert(void* ssl_ctx, int role, const char* pse_name, int* seconds_out, void** cert_out) {
  if (seconds_out) *seconds_out = 0;
  if (cert_out) *cert_out = nullptr;
  const QSSL_LIBOPS* lib = lib_ops;
  if (role == ROLE_ANON_CLIENT || ssl_ctx == nullptr || lib == nullptr) return QOV_O_K;
  if (lib->ctx_get_default_pse_cert == nullptr) {
    QSSL_TRC(2, "  ** Warning: QOVCRYPTOLIB without SSL_CTX_get_default_pse_cert!\n");
    return QOV_O_K;
  }
  void* cert = nullptr;
  int seconds = 0;
  // Room for 32 characters and the terminator, matching the %.32s in the traces.
  char when[33] = "";
  if (lib->ctx_get_default_pse_cert(ssl_ctx, &cert, &seconds, when) == 0) return QSSLERR_PSE_ERROR;
  const char* pfx = Prefix();
  const char* pse = pse_name ? pse_name : "";
  if (seconds == 0 || seconds == -2) {
    QSSL_TRC(1, "*** WARNING => Own Cert %.32s! -- limiting UTCTime=%.32s\n%s  PSE file=\"%.256s\"\n",
             seconds == 0 ? "Expired" : "Not Yet Valid", when, pfx, pse);
    if (trc_level >= 1 && lib->print_cert && cert) lib->print_cert(1, pfx, cert);
  } else if (seconds >= 1 && seconds <= 2147483646) {
    QSSL_TRC(2, "%2s  Cert validity %d days +%02d:%02d:%02d -- UTCTime=%.32s\n%s  PSE file=\"%.256s\"\n", pfx,
             seconds / 86400, (seconds / 3600) % 24, (seconds / 60) % 60, seconds % 60, when, pfx, pse);
    if (trc_level >= 2 && lib->print_cert && cert) lib->print_cert(2, pfx, cert);
  }
  if (seconds_out) *seconds_out = seconds;
  // A caller that passes cert_out takes over the certificate and must free it; otherwise it is
  // freed here.
  if (cert_out != nullptr)
    *cert_out = cert;
  else if (cert != nullptr && lib->free_cert)
    lib->free_cert(cert);
  return QOV_O_K;
}

// Adds a name check to ShowOwnCert. *match becomes 1 for a match and 0 for a mismatch, and stays
// -1 if no check was made or it failed for another reason.
int ShowOwnCertMatch(void* ssl_ctx, int role, const char* pse_name, const char* names, int* match, int* seconds) {
  if (match) *match = -1;
  void* cert = nullptr;
  int rc = ShowOwnCert(ssl_ctx, role, pse_name, seconds, &cert);
  if (rc != QOV_O_K) return rc;
  if (cert != nullptr && names != nullptr && match != nullptr) {
    const int m = veltssl_MatchServerNameToCert(nullptr, cert, names);
    if (m == QOV_O_K)
      *match = 1;
    else if (m == QSSLERR_SERVER_CERT_MISMATCH)
      *match = 0;
  }
  // This function asked for the certificate through cert_out, so it has to free it.
  if (cert != nullptr && lib_ops && lib_ops->free_cert) lib_ops->free_cert(cert);
  return QOV_O_K;
}

}  // namespace

// The entries are positional, so their order must follow the member order of veltssl_ctx_ops.
const veltssl_ctx_ops veltssl_default_ctx_ops = {CreateXCtx, FreeSslCtx, SetServerCache, ShowOwnCertMatch, ShowOwnCert};
