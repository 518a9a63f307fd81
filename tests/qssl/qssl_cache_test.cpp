// The client session cache: keys, limits, expiry, eviction, references and flushing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cat.h"
#include "qsslcred.h"
#include "qssl_fakelib.h"

namespace {

// These tests drive the client session cache through its store, look up, release, delete and flush
// calls, with a hand-moved clock and a fake TLS library in place of the real ones. The fixture
// installs both, and each fixture test then calls Build to size the cache before storing anything.
// Sessions are small heap blocks whose release is counted, so a test can tell an entry that has
// merely left the cache from one that is gone. Every non-null entry from Add or Lookup carries a
// reference that the test must give back.
int64_t fake_now = 1000000;
int64_t FakeClock() {
  return fake_now;
}

int freed_sessions = 0;
// Matches the std::malloc(8) blocks stored by the tests; the counter shows the exact moment the
// cache lets a session go.
void FreeSession(void* p) {
  ++freed_sessions;
  std::free(p);
}

class QsslCache : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before Build changes the process-wide limits, so that TearDown can put them back for
    // later tests.
    saved_ = QovISSLLimits();
    fake_now = 1000000;
    freed_sessions = 0;
    QovISSLSetClockForTest(FakeClock);
    QovISSLInstallLibOps(&fakelib::kOps);
    ctx_a_.number = 7;
    ctx_b_.number = 8;
  }
  void TearDown() override {
    // Cached entries count references in ctx_a_ and ctx_b_, which die with the fixture, so the
    // cache must be emptied first.
    QovISSLFlushClientCache(0);
    Limits() = saved_;
    QovISSLSetClockForTest(nullptr);
    QovISSLInstallLibOps(nullptr);
  }
  // The library hands out its limits as const; the cast lets a test change them in place.
  static QsslLimits& Limits() { return const_cast<QsslLimits&>(QovISSLLimits()); }
  void Build(int size, int lifetime = 3600) {
    Limits().client_cache_size = size;
    Limits().client_lifetime = lifetime;
    // The limits must be set before this call, which decides from the size whether there is a
    // cache at all: size 1 leaves it inactive.
    ASSERT_EQ(QovISSLInitCache(), 0);
  }
  // Stores a session for host as a finished handshake does; returns its entry (reference held by the
  // "session" until Release).
  QSSL_CACHE* Add(const std::string& host, QSSL_CTX_ENTRY* ctx, int auth = 4) {
    QSSL_CACHE* entry = nullptr;
    char* key = nullptr;
    // The malloc block passes to the cache together with FreeSession, which later frees it. The
    // key comes back as a separate heap string that the caller frees.
    EXPECT_EQ(QovISSLAddToCache(host.c_str(), host.size(), nullptr, nullptr, ctx, auth, std::malloc(8), FreeSession,
                                nullptr, &entry, &key),
              0)
        << host;
    std::free(key);
    return entry;
  }
  // A miss is not an error: the call still returns 0 and the entry stays null. A hit adds a
  // reference.
  QSSL_CACHE* Lookup(const std::string& host, QSSL_CTX_ENTRY* ctx, int auth = 4) {
    QSSL_CACHE* entry = nullptr;
    char* key = nullptr;
    int dummy_ssl = 0;
    EXPECT_EQ(QovISSLUseSessionCache(host.c_str(), host.size(), nullptr, nullptr, ctx, auth, &dummy_ssl, nullptr,
                                     &entry, &key),
              0);
    std::free(key);
    return entry;
  }
  QsslLimits saved_;
  QSSL_CTX_ENTRY ctx_a_, ctx_b_;
};

TEST(QsslCacheKey, LayoutAndLimits) {
  QSSL_CTX_ENTRY ctx;
  ctx.number = 7;
  char key[QSSL_CACHE_KEY_SIZE];
  ASSERT_EQ(QovISSLGetSessionKeyStr(&ctx, 4, 7, 0, 0, "TsaHost", nullptr, nullptr, key), 0);
  EXPECT_STREQ(key, "000000007 4 7 0 0 tsahost (null) (null) ");
  for (size_t i = std::strlen(key); i < sizeof(key); ++i) ASSERT_EQ(key[i], '\0');
  const std::string long_host(600, 'h');
  EXPECT_EQ(QovISSLGetSessionKeyStr(&ctx, 4, 600, 0, 0, long_host.c_str(), nullptr, nullptr, key),
            QSSLERR_CACHE_KEY_TOO_LONG);
  // 511 characters in all is the most a key may hold.
  const std::string fits(511 - std::strlen("000000007 4 480 0 0  (null) (null) "), 'x');
  // The fixed parts take 35 characters, so fits has 476 and the key is exactly 511 long. The
  // length field has three digits for 476 as for the 480 in the template, so the sum holds. One
  // more character makes 512 and fails.
  EXPECT_EQ(QovISSLGetSessionKeyStr(&ctx, 4, fits.size(), 0, 0, fits.c_str(), nullptr, nullptr, key), 0);
  EXPECT_EQ(std::strlen(key), 511u);
  const std::string over = fits + "y";
  EXPECT_EQ(QovISSLGetSessionKeyStr(&ctx, 4, over.size(), 0, 0, over.c_str(), nullptr, nullptr, key),
            QSSLERR_CACHE_KEY_TOO_LONG);
  EXPECT_EQ(QovISSLCacheBlockSize(500), 391104u);
}

TEST_F(QsslCache, SizeOneRunsStateless) {
  fakelib::TraceCapture trace(1);
  Build(1);
  EXPECT_FALSE(QovISSLCacheActive());
  EXPECT_NE(trace.Text().find("No client cache initialization (cache size = 1), thus running in stateless mode."),
            std::string::npos);
  QSSL_CACHE* e = nullptr;
  char* key = nullptr;
  // Without a cache, storing succeeds but yields neither entry nor key, so there is nothing to
  // release or free.
  EXPECT_EQ(QovISSLAddToCache("h", 1, nullptr, nullptr, &ctx_a_, 4, nullptr, FreeSession, nullptr, &e, &key), 0);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(key, nullptr);
}

TEST_F(QsslCache, LeastRecentlyUsedIsEvictedAndResumedEntriesSurvive) {
  Build(3);
  ASSERT_TRUE(QovISSLCacheActive());
  QSSL_CACHE* refs[3];
  const char* hosts[] = {"a.example", "b.example", "c.example"};
  for (int i = 0; i < 3; ++i) {
    refs[i] = Add(hosts[i], &ctx_a_);
    ASSERT_NE(refs[i], nullptr);
    QovISSLReleaseCacheEntry(&refs[i], 0);  // the storing session ends
  }
  EXPECT_EQ(QovISSLCacheCount(), 3);
  // The context is counted once per cached entry, not per running session: all three sessions have
  // ended and the count is still 3.
  EXPECT_EQ(ctx_a_.ref_count, 3);
  fake_now += 5;
  // A resumption of the oldest moves it to the front.
  QSSL_CACHE* resumed = Lookup("A.EXAMPLE", &ctx_a_);
  ASSERT_NE(resumed, nullptr);
  EXPECT_EQ(fakelib::state.copies, 1);
  QovISSLReleaseCacheEntry(&resumed, 0);
  // The order is now a, c, b from newest to oldest, so storing a fourth entry in a cache of three
  // pushes out b.
  QSSL_CACHE* d = Add("d.example", &ctx_a_);
  QovISSLReleaseCacheEntry(&d, 0);
  EXPECT_EQ(QovISSLCacheCount(), 3);
  EXPECT_EQ(freed_sessions, 1);
  EXPECT_EQ(Lookup("b.example", &ctx_a_), nullptr);  // the least recently used one went
  QSSL_CACHE* a = Lookup("a.example", &ctx_a_);
  EXPECT_NE(a, nullptr);
  QovISSLReleaseCacheEntry(&a, 0);
  // Another context or type does not match.
  EXPECT_EQ(Lookup("a.example", &ctx_b_), nullptr);
  EXPECT_EQ(Lookup("a.example", &ctx_a_, 0), nullptr);
}

TEST_F(QsslCache, ExpiredEntriesAreNotReturned) {
  Build(10, 100);
  QSSL_CACHE* e = Add("old.example", &ctx_a_);
  QovISSLReleaseCacheEntry(&e, 0);
  fake_now += 100;  // exactly the lifetime: still valid
  QSSL_CACHE* r = Lookup("old.example", &ctx_a_);
  ASSERT_NE(r, nullptr);
  QovISSLReleaseCacheEntry(&r, 0);
  // Stored at 1000000 with lifetime 100, the entry was valid at 1000100 and is expired at 1000101.
  // The successful lookup in between did not extend its life, which counts from storing.
  fake_now += 1;
  fakelib::TraceCapture trace(3);
  EXPECT_EQ(Lookup("old.example", &ctx_a_), nullptr);
  EXPECT_NE(trace.Text().find("Matching session already expired. Reason=cache lifetime."), std::string::npos);
  EXPECT_EQ(QovISSLCacheCount(), 0);
  EXPECT_EQ(freed_sessions, 1);
  EXPECT_EQ(ctx_a_.ref_count, 0);
}

TEST_F(QsslCache, SweepRemovesExpiredEntriesWhenStoring) {
  Build(10, 100);
  for (const char* h : {"x1", "x2", "x3"}) {
    QSSL_CACHE* e = Add(h, &ctx_a_);
    QovISSLReleaseCacheEntry(&e, 0);
  }
  fake_now += 200;
  // Storing at 1000200 removes the three entries from 1000000, although the cache of ten has room
  // for them.
  QSSL_CACHE* e = Add("fresh", &ctx_a_);
  QovISSLReleaseCacheEntry(&e, 0);
  EXPECT_EQ(QovISSLCacheCount(), 1);
  EXPECT_EQ(freed_sessions, 3);
}

TEST_F(QsslCache, DeletedEntryWaitsForItsLastReference) {
  Build(10);
  QSSL_CACHE* held = Add("h.example", &ctx_a_);  // the storing session still holds it
  ASSERT_NE(held, nullptr);
  // A second pointer to the same entry, not a second reference: the delete clears victim, while
  // held still carries the storing session's reference.
  QSSL_CACHE* victim = held;
  QovISSLDeleteFromCache(&victim, 0, 0);
  EXPECT_EQ(victim, nullptr);
  EXPECT_EQ(QovISSLCacheCount(), 0);
  EXPECT_EQ(QovISSLCacheReleaseQueueCount(), 1);
  EXPECT_EQ(freed_sessions, 0);
  // The result 1 marks the release that really freed the entry; until then it waited in the
  // release queue, outside the cache count.
  EXPECT_EQ(QovISSLReleaseCacheEntry(&held, 0), 1);
  EXPECT_EQ(held, nullptr);
  EXPECT_EQ(freed_sessions, 1);
  EXPECT_EQ(QovISSLCacheReleaseQueueCount(), 0);
}

TEST_F(QsslCache, FlushByContextTakesExactlyThatContextsEntries) {
  Build(20);
  for (int i = 0; i < 5; ++i) {
    QSSL_CACHE* e = Add(qovtest::Cat("a", std::to_string(i)), &ctx_a_);
    QovISSLReleaseCacheEntry(&e, 0);
    e = Add(qovtest::Cat("b", std::to_string(i)), &ctx_b_);
    QovISSLReleaseCacheEntry(&e, 0);
  }
  int n = 0;
  QovISSLFlushCacheByCTX(&ctx_a_, &n);
  // Only the five "a" entries are counted and removed; the "b" entries keep their context's count
  // at 5.
  EXPECT_EQ(n, 5);
  EXPECT_EQ(QovISSLCacheCount(), 5);
  EXPECT_EQ(ctx_a_.ref_count, 0);
  EXPECT_EQ(ctx_b_.ref_count, 5);
  QSSL_CACHE* b = Lookup("b3", &ctx_b_);
  EXPECT_NE(b, nullptr);
  QovISSLReleaseCacheEntry(&b, 0);
}

TEST_F(QsslCache, LongKeysFailAndAreReportedEveryThousandTimes) {
  Build(10);
  const std::string host(600, 'h');
  fakelib::TraceCapture trace(1);
  // A host of 600 characters cannot form a key, yet each lookup just reports a miss. 2000 failures
  // give two trace reports, one per thousand.
  for (int i = 0; i < 2000; ++i) EXPECT_EQ(Lookup(host, &ctx_a_), nullptr);
  const std::string t = trace.Text();
  size_t count = 0;
  for (size_t p = t.find("Possibly misconfigured TLS client cache"); p != std::string::npos;
       p = t.find("Possibly misconfigured TLS client cache", p + 1))
    ++count;
  EXPECT_EQ(count, 2u);
  EXPECT_NE(t.find("== Hostname: " + host.substr(0, 20)), std::string::npos);
}

TEST_F(QsslCache, StoringAgainAfterAResumptionReplacesTheEntry) {
  Build(10);
  QSSL_CACHE* e = Add("r.example", &ctx_a_);
  QovISSLReleaseCacheEntry(&e, 0);
  // The next session looks up (keeps the key and the entry) and stores its own session.
  QSSL_CACHE* entry = nullptr;
  char* key = nullptr;
  int ssl = 0;
  ASSERT_EQ(QovISSLUseSessionCache("r.example", 9, nullptr, nullptr, &ctx_a_, 4, &ssl, nullptr, &entry, &key), 0);
  ASSERT_NE(entry, nullptr);
  ASSERT_NE(key, nullptr);
  // Entry and key go in as the lookup left them. The call gives up the reference to the old entry,
  // whose session is freed at once, and returns the new entry in the same variable.
  ASSERT_EQ(QovISSLAddToCache("r.example", 9, nullptr, nullptr, &ctx_a_, 4, std::malloc(8), FreeSession, nullptr,
                              &entry, &key),
            0);
  EXPECT_EQ(QovISSLCacheCount(), 1);
  EXPECT_EQ(freed_sessions, 1);  // the old entry had no other user
  QovISSLReleaseCacheEntry(&entry, 0);
  std::free(key);
}

TEST_F(QsslCache, FailedCopyDeletesTheEntry) {
  Build(10);
  QSSL_CACHE* e = Add("c.example", &ctx_a_);
  QovISSLReleaseCacheEntry(&e, 0);
  fakelib::state.copy_fails = true;
  EXPECT_EQ(Lookup("c.example", &ctx_a_), nullptr);
  // The switch is shared by all tests using the fake library, so it is reset as soon as the lookup
  // is done.
  fakelib::state.copy_fails = false;
  EXPECT_EQ(QovISSLCacheCount(), 0);
}

}  // namespace
