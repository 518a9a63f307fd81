// Tests of the thread support and the two lock records.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "qovthr.h"

namespace {

// Nearly everything here runs through process-wide state: thr_enabled, thr_init_done, thr_key and
// thr_global_lock. While thr_enabled is 0, entering or leaving a ThrCSLock answers 0 and leaves
// the record alone; once it is 1, the first enter also starts the thread support and sets the
// record up. This value and the next are the caller's own failure codes, so a result of
// kUnlockFail shows that the caller's number came back.
constexpr int kLockFail = -40;
constexpr int kUnlockFail = -41;

// Each test starts with locking switched off and the thread support torn down.
class Thr : public ::testing::Test {
 protected:
  // Needed before the body as well as after it, because the flags outlive a test:
  // DisabledLockingTouchesNothing expects thr_init_done at 0 although other tests start the
  // support.
  void SetUp() override { ThrCleanup(); }
  void TearDown() override { ThrCleanup(); }
};

TEST_F(Thr, SecondInitChangesNothing) {
  EXPECT_EQ(ThrInit(), 0);
  EXPECT_EQ(thr_init_done, 1);
  EXPECT_EQ(ThrInit(), 0);
  EXPECT_EQ(thr_init_done, 1);
  // Starting the thread support does not switch locking on; thr_enabled is a separate flag that
  // tests set themselves.
  EXPECT_EQ(thr_enabled, 0);
}

TEST_F(Thr, ListFreeReportsEmpty) {
  ASSERT_EQ(ThrInit(), 0);
  EXPECT_EQ(ThrListFree(), 0);              // the initialising thread was listed
  EXPECT_EQ(ThrListFree(), THR_ERR_EMPTY);  // now nothing is
  // An emptied list takes new entries, so the next free has something to release and answers 0
  // again.
  EXPECT_EQ(ThrListAdd(7, pthread_self()), 0);
  EXPECT_EQ(ThrListFree(), 0);
}

TEST_F(Thr, KeyCreatedOnce) {
  ASSERT_EQ(ThrInit(), 0);
  int rc = ThrKeyCreate(nullptr);
  if (rc == THR_ERR_EXISTS) {
    // Another test of this process made the key already: it stays.
    EXPECT_NE(thr_key, -1);
    return;
  }
  ASSERT_EQ(rc, 0);
  int first = thr_key;
  EXPECT_NE(first, -1);
  // A refused call must leave thr_key as it was, or code already using the first key would look
  // under another one.
  EXPECT_EQ(ThrKeyCreate(nullptr), THR_ERR_EXISTS);
  EXPECT_EQ(thr_key, first);
}

TEST_F(Thr, GlobalLockDestroyRules) {
  EXPECT_EQ(ThrGlobalLockDestroy(), 0);  // locking off: nothing touched
  // From here the conditions are met one at a time: locking on, support started, lock set up. The
  // first two gaps give the same code, so only the order of the steps tells them apart.
  thr_enabled = 1;
  EXPECT_EQ(ThrGlobalLockDestroy(), THR_ERR_NOT_INIT);  // no thread support
  ASSERT_EQ(ThrInit(), 0);
  EXPECT_EQ(ThrGlobalLockDestroy(), THR_ERR_NOT_INIT);  // lock never set up
  ASSERT_EQ(ThrCSLockEnter(&thr_global_lock, kLockFail), 0);
  EXPECT_EQ(thr_global_lock.marker.load(), THR_CS_MARKER);
  ASSERT_EQ(ThrCSUnlock(&thr_global_lock, kUnlockFail), 0);
  EXPECT_EQ(ThrGlobalLockDestroy(), 0);
  EXPECT_EQ(thr_global_lock.marker.load(), 0u);
  // A later use sets it up again.
  ASSERT_EQ(ThrCSLockEnter(&thr_global_lock, kLockFail), 0);
  ASSERT_EQ(ThrCSUnlock(&thr_global_lock, kUnlockFail), 0);
  EXPECT_EQ(ThrGlobalLockDestroy(), 0);
}

TEST_F(Thr, DisabledLockingTouchesNothing) {
  // Static storage starts the record zeroed, which is the state that counts as never set up.
  static ThrCSLock lock;
  EXPECT_EQ(ThrCSLockEnter(&lock, kLockFail), 0);
  EXPECT_EQ(ThrCSUnlock(&lock, kUnlockFail), 0);
  EXPECT_EQ(lock.marker.load(), 0u);
  EXPECT_EQ(lock.count, 0);
  EXPECT_EQ(thr_init_done, 0);  // not even the thread support was started
}

TEST_F(Thr, LazySetUpAndRecursion) {
  static ThrCSLock lock;
  thr_enabled = 1;
  ASSERT_EQ(ThrCSLockEnter(&lock, kLockFail), 0);
  EXPECT_EQ(thr_init_done, 1);
  EXPECT_EQ(lock.marker.load(), THR_CS_MARKER);
  ASSERT_EQ(ThrCSLockEnter(&lock, kLockFail), 0);  // the holder may take it again
  // The count is the nesting depth, so two enters need two unlocks before it is back at 0.
  EXPECT_EQ(lock.count, 2);
  EXPECT_EQ(ThrCSUnlock(&lock, kUnlockFail), 0);
  EXPECT_EQ(ThrCSUnlock(&lock, kUnlockFail), 0);
  EXPECT_EQ(lock.count, 0);
}

TEST_F(Thr, UnlockOfUnsetLockFails) {
  static ThrCSLock lock;
  thr_enabled = 1;
  EXPECT_EQ(ThrCSUnlock(&lock, kUnlockFail), kUnlockFail);  // no thread support yet
  ASSERT_EQ(ThrInit(), 0);
  EXPECT_EQ(ThrCSUnlock(&lock, kUnlockFail), kUnlockFail);  // lock never set up
}

TEST_F(Thr, LockExcludesOtherThreads) {
  static ThrCSLock lock;
  thr_enabled = 1;
  // The support is started before the threads are, but the lock record is still set up by
  // whichever thread enters first.
  ASSERT_EQ(ThrInit(), 0);
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        ThrCSLockGuard guard(&lock, kLockFail);
        // A plain long loses updates when increments overlap, so anything below 4 * 20000 = 80000
        // reveals a gap in the exclusion.
        ++counter;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, 80000);
  EXPECT_EQ(lock.count, 0);
}

TEST_F(Thr, RecMtxCountsAndExcludes) {
  ThrRecMtx mtx;
  // Unlike ThrCSLock, this record is set up explicitly, and it counts even though thr_enabled is 0
  // here.
  ASSERT_EQ(ThrRecMtxInit(&mtx, "NI hdl section"), 0);
  EXPECT_STREQ(mtx.tag, "NI hdl section");
  ThrRecMtxLock(&mtx);
  ThrRecMtxLock(&mtx);
  EXPECT_EQ(mtx.count, 2);
  ThrRecMtxUnlock(&mtx);
  ThrRecMtxUnlock(&mtx);
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        ThrRecMtxGuard guard(&mtx);
        ++counter;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, 80000);
  ThrRecMtxDestroy(&mtx);
}

TEST_F(Thr, GuardSurvivesLockingSwitchedOnInside) {
  // A switch-on between lock and unlock must not drive the count negative.
  static ThrCSLock lock;
  {
    ThrCSLockGuard guard(&lock, kLockFail);
    thr_enabled = 1;
  }
  // One enter must give a count of 1; had the guard's end lowered it to -1, this would give 0.
  ASSERT_EQ(ThrCSLockEnter(&lock, kLockFail), 0);
  EXPECT_EQ(lock.count, 1);
  EXPECT_EQ(ThrCSUnlock(&lock, kUnlockFail), 0);
}

using ThrDeathTest = Thr;

TEST_F(ThrDeathTest, UnbalancedCSUnlockPanics) {
  // The threadsafe style runs the test program anew for the child instead of continuing in a
  // forked copy, which matters once earlier tests have started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        static ThrCSLock lock;
        thr_enabled = 1;
        ThrCSLockEnter(&lock, kLockFail);
        ThrCSUnlock(&lock, kUnlockFail);
        ThrCSUnlock(&lock, kUnlockFail);
      },
      "^ThrCSUnlock: PANIC: #unlock > #lock, tag: \"not set\"\n");
}

TEST_F(ThrDeathTest, UnbalancedCSUnlockPrintsTag) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The tag is assigned after the lock was set up and still appears, so the message uses the tag's
  // value at the time of the panic.
  EXPECT_DEATH(
      {
        static ThrCSLock lock;
        static char tag[] = "cs_lock";
        thr_enabled = 1;
        ThrCSLockEnter(&lock, kLockFail);
        lock.tag = tag;
        ThrCSUnlock(&lock, kUnlockFail);
        ThrCSUnlock(&lock, kUnlockFail);
      },
      "ThrCSUnlock: PANIC: #unlock > #lock, tag: \"cs_lock\"\n");
}

TEST_F(ThrDeathTest, UnbalancedRecMtxUnlockPanics) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh record has a count of 0, so the very first unlock is already one too many.
  EXPECT_DEATH(
      {
        ThrRecMtx mtx;
        ThrRecMtxInit(&mtx, "QOVMANIFEST_ZRP");
        ThrRecMtxUnlock(&mtx);
      },
      "^ThrRecMtxUnlock: PANIC: #unlock > #lock, tag: \"QOVMANIFEST_ZRP\"\n");
  EXPECT_DEATH(
      {
        ThrRecMtx mtx;
        ThrRecMtxInit(&mtx, nullptr);
        ThrRecMtxUnlock(&mtx);
      },
      "ThrRecMtxUnlock: PANIC: #unlock > #lock, tag: \"not set\"\n");
}

TEST(ThrSleep, ZeroAndNegativeReturnAtOnce) {
  ThrSleep(0);
  // A negative time taken as a huge unsigned one would show as a hanging test, not as a failed
  // expectation.
  ThrSleep(-5);
  ThrSleep(1);
  SUCCEED();
}

}  // namespace
