// Client session cache: sessions a client may resume, found by a key of everything that must agree
// for a resumption. Keys live in an index (FiIndex) over a table (FtTable), both inside one block.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qovft.h"
#include "qsslcred.h"

namespace {

// Lets a client find an earlier session by a text key and offer it again. A lookup builds the key,
// finds the table element through the index and follows the pointer stored behind the key to the
// entry; on a hit the session is copied and a reference counted. Adding first makes room and then
// inserts key and pointer. Live entries are linked in a recency ring and an age ring, while
// deleted entries still in use wait in a release ring. Everything hangs on the one state cs, which
// is changed under the cache lock, and QovISSLInitCache must have succeeded before anything is
// stored.
constexpr int kElemSize = 520;  // 512-byte key field and the entry pointer
// One byte less than the key field, so a zero always remains at its end.
constexpr int kKeyMax = 511;
constexpr int kSweepMax = 1000;
constexpr int kFailReport = 1000;

// An empty ring is a head that points to itself, so linking and unlinking need no null tests for
// neighbours. Because of these self-pointers a Ring must not be copied or moved. Reset only
// forgets the entries; it does not free them.
struct Ring {
  QSSL_CACHE head;  // sentinel
  Ring() { Reset(); }
  void Reset() {
    head.lru_prev = head.lru_next = &head;
    head.age_prev = head.age_next = &head;
  }
};

struct CacheState {
  unsigned char* block = nullptr;
  size_t block_size = 0;
  void* table = nullptr;
  FiHandle handle{};
  int size = 0;
  // Recency and release use the same pair of links in an entry, so an entry can be in only one of
  // them at a time.
  Ring recency;  // lru links; front = most recently used
  Ring release;  // lru links; deleted entries that still have references
  Ring age;      // age links; oldest first
  // Counts the live entries only; those waiting in the release ring have already been taken off.
  int count = 0;
  int64_t next_sweep = 0;
  int key_failures = 0;
};
CacheState cs;

// With take false the object does nothing. Methods that receive already_locked use this, so the
// same code runs whether or not the caller holds the lock, without taking it twice.
class Lock {
 public:
  explicit Lock(bool take) : taken_(take) {
    if (taken_) QovISSLLockCache();
  }
  ~Lock() {
    if (taken_) QovISSLUnlockCache();
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  bool taken_;
};

// Rounds up to a multiple of 16: 2004 becomes 2016, and 2016 stays. Meant for values of zero and
// above.
int64_t R16(int64_t v) {
  return (v + 15) / 16 * 16;
}

void LruUnlink(QSSL_CACHE* e) {
  // A null link means the entry is in no ring. Since the links are cleared below, a second unlink
  // does nothing.
  if (e->lru_prev != nullptr) {
    e->lru_prev->lru_next = e->lru_next;
    e->lru_next->lru_prev = e->lru_prev;
  }
  e->lru_prev = e->lru_next = nullptr;
}
void LruPushFront(QSSL_CACHE* head, QSSL_CACHE* e) {
  e->lru_next = head->lru_next;
  e->lru_prev = head;
  head->lru_next->lru_prev = e;
  head->lru_next = e;
}
void AgeUnlink(QSSL_CACHE* e) {
  if (e->age_prev != nullptr) {
    e->age_prev->age_next = e->age_next;
    e->age_next->age_prev = e->age_prev;
  }
  e->age_prev = e->age_next = nullptr;
}
// New entries go to the back, which leaves the oldest right after the head, where CleanupExpired
// starts.
void AgePushBack(QSSL_CACHE* e) {
  QSSL_CACHE* head = &cs.age.head;
  e->age_prev = head->age_prev;
  e->age_next = head;
  head->age_prev->age_next = e;
  head->age_prev = e;
}

// A slot number is a byte offset from the start of the block, and the element follows its slot
// head. QovISSLUnlinkCacheEntry reverses this sum to return the slot.
unsigned char* ElemOfSlot(int32_t slot) {
  return cs.block + slot + FT_SLOT_HEAD;
}
QSSL_CACHE* EntryOfElem(const unsigned char* elem) {
  QSSL_CACHE* e = nullptr;
  // Copied with memcpy because the pointer is stored as plain bytes behind the key, not as a
  // declared object.
  std::memcpy(&e, elem + QSSL_CACHE_KEY_SIZE, sizeof(e));
  return e;
}

const char* AuthClass(int auth) {
  return (auth == 0 || auth == 4) ? "anon-cli" : "cli";
}

// Appends the text and one space. On failure neither key nor length has changed, and no end mark
// is written, so the caller must have zeroed the buffer.
bool KeyAdd(char* key, size_t* len, const char* field, const char* text, size_t text_len) {
  static const char fn[] = "QovISSLGetSessionKeyStr";
  if (text_len > static_cast<size_t>(kKeyMax)) {
    QSSL_TRC(2, "= %s(): Exceeded maximum key size of %d characters at parameter %s (parameter too long).\n", fn,
             kKeyMax, field);
    return false;
  }
  // The space counts too: at length 500 a text of 10 characters gives 511 and fits, while one of
  // 11 is refused.
  if (*len + text_len + 1 > static_cast<size_t>(kKeyMax)) {
    QSSL_TRC(2, "= %s(): Exceeded maximum key size of %d characters at parameter %s (key too long).\n", fn, kKeyMax,
             field);
    return false;
  }
  std::memcpy(key + *len, text, text_len);
  *len += text_len;
  key[(*len)++] = ' ';
  return true;
}

}  // namespace

// Appends a number field.
bool QovISSLKeyAddNumber(char* key, size_t* len, const char* field, int value, int width) {
  char num[32];
  const int n =
      width > 0 ? std::snprintf(num, sizeof(num), "%0*d", width, value) : std::snprintf(num, sizeof(num), "%d", value);
  return KeyAdd(key, len, field, num, static_cast<size_t>(n));
}

// Appends a text field, lower-cased; "(null)" for a missing text.
bool QovISSLKeyAddString(char* key, size_t* len, const char* field, const char* text) {
  if (text == nullptr) return KeyAdd(key, len, field, "(null)", 6);
  const size_t n = std::strlen(text);
  if (!KeyAdd(key, len, field, text, n)) return false;
  // Only the text just added is lowered, not the space after it: four characters added at position
  // 20 make the length 25, and the loop runs from 20 to 23. Host names that differ only in case
  // thus share a key.
  for (size_t i = *len - 1 - n; i < *len - 1; ++i)
    key[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[i])));
  return true;
}

// The table takes 544 * n + 48 bytes and the index follows directly behind it. For n = 500 the
// index part is 119056 and the table part 272048, together 391104. Each part is a multiple of 16,
// as aligned_alloc needs for the total. The same table formula is repeated in QovISSLInitCache and
// QovISSLFlushClientCache and must change with it.
size_t QovISSLCacheBlockSize(int n) {
  const int64_t a = R16(4LL * n + 4);
  const int64_t b = R16(a + 100LL * n);
  const int64_t c = a + 48LL * n;
  return static_cast<size_t>(R16(b + 8 * (2LL * n + 4128) + c) + 544LL * n + 48);
}

bool QovISSLCacheActive() {
  return cs.block != nullptr;
}
int QovISSLCacheCount() {
  return cs.count;
}
int QovISSLCacheReleaseQueueCount() {
  int n = 0;
  for (QSSL_CACHE* e = cs.release.head.lru_next; e != &cs.release.head; e = e->lru_next) ++n;
  return n;
}

// Context 12, mode 3 and host "HostA" without server name or suites give "000000012 3 5 0 0 hosta
// (null) (null) ". The lengths keep a missing text, length 0, apart from a real text "(null)",
// length 6.
int QovISSLGetSessionKeyStr(const QSSL_CTX_ENTRY* ctx, int auth_type, size_t target_len, size_t sni_len,
                            size_t csuites_len, const char* target, const char* sni, const char* csuites,
                            char key_out[QSSL_CACHE_KEY_SIZE]) {
  // QovISSLAddToCache copies the whole field into the table, so the bytes behind the text must be
  // defined as well.
  std::memset(key_out, 0, QSSL_CACHE_KEY_SIZE);
  size_t len = 0;
  const bool ok = QovISSLKeyAddNumber(key_out, &len, "ctx", ctx != nullptr ? ctx->number : 0, 9) &&
                  QovISSLKeyAddNumber(key_out, &len, "authtype", auth_type, 0) &&
                  QovISSLKeyAddNumber(key_out, &len, "targetlen", static_cast<int>(target_len), 0) &&
                  QovISSLKeyAddNumber(key_out, &len, "snilen", static_cast<int>(sni_len), 0) &&
                  QovISSLKeyAddNumber(key_out, &len, "csuiteslen", static_cast<int>(csuites_len), 0) &&
                  QovISSLKeyAddString(key_out, &len, "targethost", target) &&
                  QovISSLKeyAddString(key_out, &len, "snihost", sni) &&
                  QovISSLKeyAddString(key_out, &len, "csuites", csuites);
  if (!ok) {
    std::memset(key_out, 0, QSSL_CACHE_KEY_SIZE);
    return QSSLERR_CACHE_KEY_TOO_LONG;
  }
  return QOV_O_K;
}

// Bit 1 of flags takes the entry off the live count, bit 2 moves it to the release ring. Entries
// already in that ring are passed with 0, because they were counted off before. The caller holds
// the lock and frees the entry itself.
void QovISSLUnlinkCacheEntry(QSSL_CACHE* e, int flags) {
  LruUnlink(e);
  if (flags & 1) --cs.count;
  // This has to come after LruUnlink, since both rings use the same links.
  if (flags & 2) LruPushFront(&cs.release.head, e);
  AgeUnlink(e);
  // The first unlink gives back index place and slot and clears element, so a later unlink from
  // the release ring does not return them again. Waiting entries therefore occupy no room in the
  // table.
  if (e->element != nullptr && cs.block != nullptr) {
    FiDelete(&cs.handle, static_cast<int32_t>(e->index_pos));
    const auto* elem = static_cast<unsigned char*>(e->element);
    FtReturnSlot(cs.table, static_cast<int32_t>(elem - cs.block - FT_SLOT_HEAD));
  }
  e->element = nullptr;
  e->index_pos = 0;
}

// The entry must be unlinked before this, or its ring neighbours would point to freed memory. It
// owns its strings and session copy and holds a counted reference on ctx, and all of these end
// here.
void QovISSLFreeCacheEntry(QSSL_CACHE** ref) {
  if (ref == nullptr || *ref == nullptr) return;
  QSSL_CACHE* e = *ref;
  if (e->free_fn != nullptr && e->session_copy != nullptr) e->free_fn(e->session_copy);
  QovISSLReleaseCTX(&e->ctx, 1);
  std::free(e->target);
  std::free(e->sni);
  std::free(e->csuites);
  std::memset(static_cast<void*>(e), 0, sizeof(*e));
  std::free(e);
  *ref = nullptr;
}

// Mode 0 leaves the reference count alone, mode 1 also gives up one reference of the caller, and
// mode 2 frees the entry whatever the count. With a count of 2, mode 1 leaves 1: the entry can no
// longer be found but waits in the release ring until QovISSLReleaseCacheEntry drops the last
// reference. The caller's pointer is cleared in every case.
void QovISSLDeleteFromCache(QSSL_CACHE** ref, int already_locked, int mode) {
  if (ref == nullptr || *ref == nullptr) return;
  Lock lock(!already_locked);
  QSSL_CACHE* e = *ref;
  if (mode == 1 && e->ref_count > 0) --e->ref_count;
  if (!e->deleted) {
    e->deleted = 1;
    if (e->ref_count == 0 || mode == 2) {
      QovISSLUnlinkCacheEntry(e, 1);
      QovISSLFreeCacheEntry(&e);
      QSSL_TRC(
          3, "= QovISSLDeleteFromCache(): Session entry does not have references, was deleted directly from cache.\n");
    } else {
      QovISSLUnlinkCacheEntry(e, 1 | 2);
      QSSL_TRC(3, "= QovISSLDeleteFromCache(): Session entry still has references, will be put on release queue.\n");
    }
  } else if (e->ref_count == 0 || mode == 2) {
    QovISSLUnlinkCacheEntry(e, 0);
    QovISSLFreeCacheEntry(&e);
    QSSL_TRC(3,
             "= QovISSLDeleteFromCache(): Session entry does not have references, was deleted from release queue.\n");
  }
  *ref = nullptr;
}

// Returns 1 and clears the pointer only when this was the last reference to a deleted entry. An
// entry still in the cache stays there with a count of 0, ready for another lookup.
int QovISSLReleaseCacheEntry(QSSL_CACHE** ref, int already_locked) {
  if (cs.block == nullptr || ref == nullptr || *ref == nullptr) return 0;
  Lock lock(!already_locked);
  QSSL_CACHE* e = *ref;
  if (e->ref_count > 0) {
    --e->ref_count;
    QSSL_TRC(3, "= QovISSLReleaseCacheEntry(): Released 1 reference for session cache entry.\n");
  }
  if (e->deleted && e->ref_count == 0) {
    QovISSLUnlinkCacheEntry(e, 0);
    QovISSLFreeCacheEntry(&e);
    QSSL_TRC(3, "= QovISSLReleaseCacheEntry(): All references released. Delete session cache entry.\n");
    *ref = nullptr;
    return 1;
  }
  return 0;
}

void QovISSLFlushClientCache(int already_locked) {
  if (cs.block == nullptr) return;
  QSSL_TRC(3, "= QovISSLFlushClientCache(): Clearing out all SSL client cache sessions.\n");
  Lock lock(!already_locked);
  int cleared = 0;
  // Deleting takes the entry out of this ring, so the loop always looks at the first one. Entries
  // with references move to the release ring, which is why that ring is emptied second.
  while (cs.recency.head.lru_next != &cs.recency.head) {
    QSSL_CACHE* e = cs.recency.head.lru_next;
    QovISSLDeleteFromCache(&e, 1, 0);
    ++cleared;
  }
  int queued = 0;
  while (cs.release.head.lru_next != &cs.release.head) {
    QSSL_CACHE* e = cs.release.head.lru_next;
    QovISSLUnlinkCacheEntry(e, 0);
    QovISSLFreeCacheEntry(&e);
    ++queued;
  }
  cs.recency.Reset();
  cs.release.Reset();
  cs.age.Reset();
  cs.count = 0;
  cs.next_sweep = QovISSLNow() + 60;
  // The index lives inside the block, so it must be cleared before the block is freed.
  const int rc = FiDeleteAll();
  if (rc != FT_OK) {
    if (rc == FT_INVALID)
      QSSL_TRC(1, "= QovISSLFlushClientCache(): FI memory corruption (index pointer was already null).\n");
    else if (rc == FT_NOT_FOUND)
      QSSL_TRC(1, "= QovISSLFlushClientCache(): FI memory corruption (index root could not be found).\n");
    else
      QSSL_TRC(1, "= QovISSLFlushClientCache(): FI memory corruption (internal bug).\n");
    QSSL_TRC(1, "=   Memory might not have been properly released.\n");
  }
  // Blank the names so that a stale pointer never finds a live table or index there.
  std::memset(cs.block, 0, 16);
  // The offset of the index depends on cs.size, which may be set to 0 only after this.
  std::memset(cs.block + 544LL * cs.size + 48, 0, 16);
  std::free(cs.block);
  cs.block = nullptr;
  cs.table = nullptr;
  cs.handle = FiHandle{};
  fi_block = nullptr;
  fi_current_handle = nullptr;
  cs.size = 0;
  QSSL_TRC(3, "= QovISSLFlushClientCache(): %d session(s) cleared from SSL client cache.\n", cleared);
  if (queued > 0)
    QSSL_TRC(
        3,
        "= QovISSLFlushClientCache(): %d sessions(s) still contained references and were cleared from release queue.\n",
        queued);
}

// A size of 0 or 1 is a success without a cache: cs.block stays null, and the other calls take
// that as the sign to do nothing.
int QovISSLInitCache() {
  // The flush takes the lock itself and therefore runs before the lock is taken below.
  QovISSLFlushClientCache(0);
  int n = QovISSLLimits().client_cache_size;
  if (n == 0 || n == 1) {
    QSSL_TRC(
        1, "= QovISSLInitCache(): No client cache initialization (cache size = %d), thus running in stateless mode.\n",
        n);
    return QOV_O_K;
  }
  if (n == -1) {
    QSSL_TRC(2, "= QovISSLInitCache(): Using default client cache size.\n");
    n = 500;
  } else if (n < -1) {
    QSSL_ERR("= QovISSLInitCache(): FI initialization failed (invalid cache size = %d).\n", n);
    return QSSLERR_CACHE_INIT_FAILED;
  }
  Lock lock(true);
  const size_t bytes = QovISSLCacheBlockSize(n);
  auto* block = static_cast<unsigned char*>(std::aligned_alloc(16, bytes));
  if (block == nullptr) {
    QSSL_ERR("= QovISSLInitCache(): Client cache initialization failed (not enough memory for FI index).\n");
    return QSSLERR_OUT_OF_MEMORY;
  }
  // aligned_alloc does not clear memory, and leftover bytes could pass for the name of a live
  // table or index.
  std::memset(block, 0, bytes);
  cs.block = block;
  cs.size = n;
  cs.count = 0;
  cs.recency.Reset();
  cs.release.Reset();
  cs.age.Reset();
  bool ok = false;
  int rc = FtInit(block, "qssl_fi_table", nullptr, n, kElemSize, &cs.table);
  if (rc != FT_OK) {
    if (rc == FT_INVALID)
      QSSL_ERR("= QovISSLInitCache(): FT initialization failed (invalid argument, check memory alignment).\n");
    else if (rc == FT_NO_ROOM)
      QSSL_ERR("= QovISSLInitCache(): FT initialization failed (insufficient memory space).\n");
    else if (rc == FT_ALREADY_INIT)
      QSSL_ERR("= QovISSLInitCache(): FT initialization failed (already initialized).\n");
    else
      QSSL_ERR("= QovISSLInitCache(): FT initialization failed (internal error).\n");
  } else {
    // FiInit receives no number of entries, so the capacity has to be set beforehand. It equals
    // the table size, one key for each element.
    fi_capacity = n;
    rc = FiInit(block + 544LL * n + 48);
    if (rc != FT_OK) {
      if (rc == FT_INVALID)
        QSSL_ERR("= QovISSLInitCache(): FI initialization failed (invalid argument, check memory alignment).\n");
      else if (rc == FT_ALREADY_INIT)
        QSSL_ERR("= QovISSLInitCache(): FI initialization failed (already initialized).\n");
      else
        QSSL_ERR("= QovISSLInitCache(): FI initialization failed (internal error).\n");
    } else {
      rc = FiOpen(&cs.handle, 1, block);
      if (rc == FT_ALREADY_INIT)
        QSSL_ERR("= QovISSLInitCache(): FI open failed (already initialized).\n");
      else if (rc == FT_NO_ROOM)
        QSSL_ERR("= QovISSLInitCache(): FI open failed (insufficient memory space).\n");
      else if (rc != FT_OK)
        QSSL_ERR("= QovISSLInitCache(): FI open failed (internal error).\n");
      else
        ok = true;
    }
  }
  // Every failed step ends here, so the block is released in one place and cs.block is null again.
  if (!ok) {
    std::memset(block, 0, 16);
    std::memset(block + 544LL * n + 48, 0, 16);
    std::free(block);
    cs.block = nullptr;
    cs.table = nullptr;
    cs.size = 0;
    fi_block = nullptr;
    fi_current_handle = nullptr;
    QSSL_TRC(1, "= QovISSLInitCache(): No client cache initialization, running in stateless mode.\n");
    return QSSLERR_CACHE_INIT_FAILED;
  }
  cs.next_sweep = QovISSLNow() + 60;
  QSSL_TRC(2, "= QovISSLInitCache(): Cache initialization successful, allocated %d bytes.\n", static_cast<int>(bytes));
  return QOV_O_K;
}

// Returns QOV_O_K on every path, because a failing cache must not stop a connection. Whether there
// is something to resume shows only in entry_out: it is set on a hit and null otherwise.
int QovISSLUseSessionCache(const char* target, size_t target_len, const char* sni, const char* csuites,
                           QSSL_CTX_ENTRY* ctx, int auth_type, void* new_ssl, void* reserved, QSSL_CACHE** entry_out,
                           char** key_ref) {
  (void)reserved;
  static const char fn[] = "QovISSLUseSessionCache";
  if (entry_out) *entry_out = nullptr;
  if (cs.block == nullptr) return QOV_O_K;
  const char* host = target != nullptr ? target : "(Null)";
  char* host_copy = target != nullptr ? QovISSLMemDup(target, target_len) : strdup(host);
  if (host_copy == nullptr) {
    QSSL_TRC(1, "mallocR(%lu) failed during %.64s()\n", static_cast<unsigned long>(target_len + 1), fn);
    QSSL_TRC(3, "  %.64s(): Unable to copy hostname string therefore unable to cache session.\n", fn);
    return QOV_O_K;
  }
  char* key = static_cast<char*>(std::malloc(QSSL_CACHE_KEY_SIZE));
  if (key == nullptr) {
    QSSL_TRC(3, "  %.64s(): Unable to generate search string for client cache lookup.\n", fn);
    std::free(host_copy);
    return QOV_O_K;
  }
  const int krc =
      QovISSLGetSessionKeyStr(ctx, auth_type, target != nullptr ? target_len : 0, sni ? std::strlen(sni) : 0,
                              csuites ? std::strlen(csuites) : 0, host_copy, sni, csuites, key);
  QSSL_CACHE* found = nullptr;
  bool resumed = false;
  {
    Lock lock(true);
    if (krc != QOV_O_K) {
      QSSL_TRC(3, "  %.64s(): Could not generate a FI search string. Unable to lookup session in cache.\n", fn);
      // Failures are added up over time and not only in a row, as a success does not reset the
      // counter. Every thousandth one gives an error line and starts the count again.
      if (++cs.key_failures >= kFailReport) {
        QSSL_ERR(
            "  %.64s(): Possibly misconfigured TLS client cache. Key strings are too long and client cache lookup "
            "operation keeps failing!\n",
            fn);
        QSSL_ERR("  == Hostname: %s SNI: %s Ciphersuites: %s\n", host_copy, sni ? sni : "(-)",
                 csuites ? csuites : "(-)");
        cs.key_failures = 0;
      }
      std::free(key);
      std::free(host_copy);
      return QOV_O_K;
    }
    // The key now belongs to the caller, on a hit and on a miss alike. QovISSLAddToCache can then
    // store the new session under it without building it again.
    if (key_ref != nullptr) {
      std::free(*key_ref);
      *key_ref = key;
    }
    int32_t leaf = 0;
    const int frc = FiFind(&cs.handle, key, &leaf);
    if (frc == FT_NOT_FOUND) {
      QSSL_TRC(3, "  %.64s(): Entry does not exist in cache.\n", fn);
    } else if (frc != FT_OK) {
      QSSL_TRC(3, "  %.64s(): Internal error occurred. Cache entry could not be found.\n", fn);
    } else {
      QSSL_CACHE* e = EntryOfElem(static_cast<unsigned char*>(FiLeafData(&cs.handle, leaf)));
      const int64_t now = QovISSLNow();
      // With a lifetime of 300, an entry created at 1000 can still be resumed at 1300 and is
      // dropped at 1301. Use does not prolong its life, since only last_used moves.
      if (e->created + QovISSLLimits().client_lifetime < now) {
        QSSL_TRC(3, "  %.64s(): Matching session already expired. Reason=%s.\n", fn, "cache lifetime");
        QovISSLDeleteFromCache(&e, 1, 0);
      } else {
        const QSSL_LIBOPS* lib = QovISSLLibOps();
        // Without new_ssl this is a plain lookup. Otherwise an entry whose session cannot be
        // copied is removed, so that the next attempt does not meet it again.
        if (new_ssl != nullptr && (lib == nullptr || lib->copy_session_by_ssl == nullptr ||
                                   lib->copy_session_by_ssl(new_ssl, e->session_copy) != QOV_O_K)) {
          QSSL_TRC(3, "  %.64s(): CopySessionBySSL() failed. Unable to cache session.\n", fn);
          QovISSLDeleteFromCache(&e, 1, 0);
        } else {
          // This reference belongs to the caller and keeps the entry from being freed when it is
          // evicted or replaced meanwhile.
          ++e->ref_count;
          e->last_used = now;
          LruUnlink(e);
          LruPushFront(&cs.recency.head, e);
          found = e;
          resumed = true;
        }
      }
    }
    if (key_ref == nullptr) std::free(key);
  }
  QSSL_TRC(3, "  %.64s(): %.32s %.32s session (%lu cached)\n", fn, resumed ? "Trying resume" : "Creating NEW",
           AuthClass(auth_type), static_cast<unsigned long>(cs.count));
  std::free(host_copy);
  if (entry_out) *entry_out = found;
  return QOV_O_K;
}

// Fills an entry that is not yet visible to others, so it needs no lock. On failure the strings
// copied so far stay in the entry, and the caller frees them.
int QovISSLCreateCacheEntry(const char* target, size_t target_len, const char* sni, const char* csuites,
                            QSSL_CTX_ENTRY* ctx, int auth_type, void* session_copy, void* reserved, QSSL_CACHE* e) {
  (void)reserved;
  (void)ctx;
  static const char fn[] = "QovISSLCreateCacheEntry";
  e->created = e->last_used = QovISSLNow();
  // The first reference is for whoever receives the entry from QovISSLAddToCache.
  e->ref_count = 1;
  e->deleted = 0;
  e->auth_type = static_cast<uint32_t>(auth_type);
  e->session_copy = session_copy;
  e->target = target != nullptr ? QovISSLMemDup(target, target_len) : strdup("(Null)");
  e->target_len = target != nullptr ? target_len : 0;
  e->sni = sni != nullptr ? strdup(sni) : nullptr;
  e->sni_len = sni != nullptr ? std::strlen(sni) : 0;
  e->csuites = csuites != nullptr ? strdup(csuites) : nullptr;
  e->csuites_len = csuites != nullptr ? std::strlen(csuites) : 0;
  if (e->target == nullptr || (sni != nullptr && e->sni == nullptr) || (csuites != nullptr && e->csuites == nullptr)) {
    QSSL_TRC(1, "mallocR(%lu) failed during %.64s()\n", static_cast<unsigned long>(target_len + 1), fn);
    return QSSLERR_OUT_OF_MEMORY;
  }
  return QOV_O_K;
}

namespace {

void CleanupExpired(int64_t now) {
  const int lifetime = QovISSLLimits().client_lifetime;
  int removed = 0;
  int seen = 0;
  QSSL_CACHE* e = cs.age.head.age_next;
  // The limit bounds the time spent under the lock; what lies beyond 1000 entries waits for a
  // later sweep.
  while (e != &cs.age.head && seen < kSweepMax) {
    // The next entry must be read first, because the delete below unlinks this one and may free
    // it.
    QSSL_CACHE* next = e->age_next;
    ++seen;
    if (e->created <= now - lifetime) {
      QSSL_CACHE* victim = e;
      QovISSLDeleteFromCache(&victim, 1, 0);
      ++removed;
    }
    e = next;
  }
  const QSSL_CACHE* oldest = cs.age.head.age_next;
  cs.next_sweep = (oldest != &cs.age.head ? oldest->created : now) + 60;
  QSSL_TRC(2, "= QovISSLCleanupExpiredCache(): %d removed, %d still in cache (max %d)\n", removed, cs.count, cs.size);
}

}  // namespace

// On success the cache owns session_copy and will release it with free_fn. On failure it is not
// touched and stays with the caller, while a key already stored through key_ref remains there.
int QovISSLAddToCache(const char* target, size_t target_len, const char* sni, const char* csuites, QSSL_CTX_ENTRY* ctx,
                      int auth_type, void* session_copy, void (*free_fn)(void*), void* reserved, QSSL_CACHE** entry_ref,
                      char** key_ref) {
  static const char fn[] = "QovISSLAddToCache";
  if (cs.block == nullptr) return QOV_O_K;
  // The zeroed links and element mark the entry as being in no ring and no table.
  auto* e = static_cast<QSSL_CACHE*>(std::calloc(1, sizeof(QSSL_CACHE)));
  if (e == nullptr) {
    QSSL_TRC(2, "  %.64s(): Unable to add entry to session cache (not enough memory).\n", fn);
    return QSSLERR_OUT_OF_MEMORY;
  }
  int rc = QovISSLCreateCacheEntry(target, target_len, sni, csuites, ctx, auth_type, session_copy, reserved, e);
  bool ctx_ref = false;
  if (rc == QOV_O_K) {
    Lock lock(true);
    const char* key = nullptr;
    if (key_ref != nullptr && *key_ref != nullptr) {
      key = *key_ref;
      // Mode 1 gives up the caller's reference to the entry that the new one replaces.
      if (entry_ref != nullptr && *entry_ref != nullptr) QovISSLDeleteFromCache(entry_ref, 1, 1);
      if (entry_ref != nullptr) *entry_ref = nullptr;
    } else if (key_ref == nullptr) {
      QSSL_TRC(3, "  %.64s(): Could not hand FI search string back to the caller. Unable to add session to cache.\n",
               fn);
      rc = QSSLERR_MISSING_SEARCH_STRING;
    } else {
      char* buf = static_cast<char*>(std::malloc(QSSL_CACHE_KEY_SIZE));
      if (buf == nullptr) {
        QSSL_TRC(3, "  %.64s(): Unable to assign memory for FI search string. Unable to add session to cache.\n", fn);
        rc = QSSLERR_MISSING_SEARCH_STRING;
      } else if (QovISSLGetSessionKeyStr(ctx, auth_type, e->target_len, e->sni_len, e->csuites_len, e->target, sni,
                                         csuites, buf) != QOV_O_K) {
        std::free(buf);
        QSSL_TRC(3, "  %.64s(): Could not generate a FI search string. Unable add session to cache.\n", fn);
        rc = QSSLERR_MISSING_SEARCH_STRING;
      } else {
        *key_ref = buf;
        key = buf;
      }
    }
    if (rc == QOV_O_K) {
      e->ctx = ctx;
      // The reference keeps ctx alive as long as the entry. QovISSLFreeCacheEntry gives it back,
      // or the failure path below.
      if (ctx != nullptr) {
        ++ctx->ref_count;
        ctx_ref = true;
      }
      const int64_t now = QovISSLNow();
      // next_sweep is a creation time plus 60, so the lifetime is added only here. With an oldest
      // entry from 1000 and a lifetime of 300, the next sweep comes after 1360.
      if (now - QovISSLLimits().client_lifetime > cs.next_sweep) CleanupExpired(now);
      // Must precede FtTakeSlot, because the evicted entry gives back its slot at once, even if it
      // is still referenced.
      if (cs.count >= cs.size && cs.recency.head.lru_prev != &cs.recency.head) {
        QSSL_CACHE* lru = cs.recency.head.lru_prev;
        QovISSLDeleteFromCache(&lru, 1, 0);
        QSSL_TRC(3, "  %.64s(): Cache limit reached, least recently used element was deleted.\n", fn);
      }
      int32_t leaf = 0;
      if (FiFind(&cs.handle, key, &leaf) == FT_OK) {
        QSSL_CACHE* old = EntryOfElem(static_cast<unsigned char*>(FiLeafData(&cs.handle, leaf)));
        QSSL_TRC(3, "  %.64s(): Deleting old version of QSSL_CACHE entry.\n", fn);
        QovISSLDeleteFromCache(&old, 1, 0);
      }
      const int32_t slot = FtTakeSlot(cs.table);
      if (slot == 0) {
        QSSL_TRC(3, "  %.64s(): Failed to insert entry into FT reference table.\n", fn);
        rc = QSSLERR_FT_INSERT_FAILED;
      } else {
        unsigned char* elem = ElemOfSlot(slot);
        std::memcpy(elem, key, QSSL_CACHE_KEY_SIZE);
        std::memcpy(elem + QSSL_CACHE_KEY_SIZE, &e, sizeof(e));
        // The element serves both as key and as data, so a found leaf leads back to the element
        // and from there to the entry.
        const int irc = FiInsert(&cs.handle, elem, elem, &leaf);
        if (irc != FT_OK) {
          if (irc == FT_NO_ROOM) {
            QSSL_TRC(3, "  %.64s(): Not enough memory in FI key index. FI index might not be correctly initialized.\n",
                     fn);
            rc = QSSLERR_FI_NO_MORE_MEMORY;
          } else if (irc == FT_EXISTS) {
            QSSL_TRC(3, "  %.64s(): Entry already exists.\n", fn);
            rc = QSSLERR_CACHE_ENTRY_EXISTS;
          } else {
            QSSL_TRC(3, "  %.64s(): Internal error occurred.\n", fn);
            rc = QSSLERR_INTERNAL_BUG;
          }
          FtReturnSlot(cs.table, slot);
        } else {
          // Ring links, count and free_fn are set only after the insert succeeded, so a failed
          // entry can be freed below without unlinking.
          e->index_pos = static_cast<uint32_t>(leaf);
          e->element = elem;
          e->free_fn = free_fn;
          LruPushFront(&cs.recency.head, e);
          AgePushBack(e);
          ++cs.count;
          if (entry_ref != nullptr) *entry_ref = e;
          return QOV_O_K;
        }
      }
    }
    if (ctx_ref) QovISSLReleaseCTX(&e->ctx, 1);
  }
  QSSL_TRC(2, "  %.64s(): Unable to add entry to session cache.\n", fn);
  std::free(e->target);
  std::free(e->sni);
  std::free(e->csuites);
  std::free(e);
  return rc;
}

// Works because the context number is the first key field and has a fixed width. It must stay
// below 1000000000 to fit the nine digits.
void QovISSLFlushCacheByCTX(const QSSL_CTX_ENTRY* ctx, int* count) {
  if (count) *count = 0;
  if (cs.block == nullptr || ctx == nullptr) return;
  QSSL_TRC(3, "= QovISSLFlushCacheByCTX(): Clearing out all SSL cache sessions for ctx %d.\n", ctx->number);
  unsigned char pattern[QSSL_CACHE_KEY_SIZE];
  std::memset(pattern, 0, sizeof(pattern));
  std::snprintf(reinterpret_cast<char*>(pattern), 11, "%09d ", ctx->number);
  // The first 10 bytes, nine digits and the space, must match; the next 501 accept anything, and
  // the last byte stays zero.
  std::memset(pattern + 10, FI_WILDCARD, kKeyMax - 10);
  int deleted = 0;
  Lock lock(true);
  int state = -1;
  // Each search returns at most FI_MAX_RESULTS leaves; state carries the position on, and the
  // value 1 asks for another round.
  do {
    int32_t results[FI_MAX_RESULTS];
    int n = 0;
    FiPrefixSearch(&cs.handle, pattern, nullptr, results, &n, &state);
    for (int i = 0; i < n; ++i) {
      QSSL_CACHE* e = EntryOfElem(static_cast<unsigned char*>(FiLeafData(&cs.handle, results[i])));
      if (e == nullptr) continue;
      QovISSLDeleteFromCache(&e, 1, 0);
      ++deleted;
    }
  } while (state == 1);
  if (count) *count = deleted;
  QSSL_TRC(3, "= QovISSLFlushCacheByCTX(): %d sessions deleted for ctx %d.\n", deleted, ctx->number);
}
