// Precise clock: the choice of time source, the calibrated clock against the system clock, drift
// handling with injected tick and system clocks, large tick distances, threads and the guarded record.
#include <gtest/gtest.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "ntport.h"
#include "qovpclock.h"

namespace {

int64_t RealtimeMicros() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

int64_t Micros(const NtTimeval& tv) {
  return tv.tv_sec * 1000000 + tv.tv_usec;
}

// Injected sources: a tick counter at 1 GHz and a system clock, both moved by the test.
std::atomic<int64_t> g_ticks{0};
std::atomic<int64_t> g_wallMicros{0};
int64_t FakeTicks() {
  return g_ticks.load();
}
void FakeSystemTime(NtTimeval* tv, NtTimezone* tz) {
  int64_t w = g_wallMicros.load();
  tv->tv_sec = w / 1000000;
  tv->tv_usec = static_cast<int32_t>(w % 1000000);
  if (tz != nullptr) {
    tz->Bias = -60;
    tz->DaylightBias = -60;
  }
}

constexpr int64_t kSecond = 1000000000;  // ticks
// 800 s past a whole hour: the first recalibration is due 2800 s later.
constexpr int64_t kWall0 = 1700000000LL * 1000000;

class PreciseClockFake : public ::testing::Test {
 protected:
  void SetUp() override {
    g_ticks = 0;
    g_wallMicros = kWall0;
    ClockTestSources sources{FakeTicks, kSecond, FakeSystemTime};
    ClockResetForTests(&sources);
  }
  void TearDown() override { ClockResetForTests(nullptr); }
  int64_t Read() {
    NtTimeval tv{};
    EXPECT_EQ(ClockGetTimeOfDay(&tv, nullptr), 0);
    return Micros(tv);
  }
  void Advance(int64_t ticks, int64_t wallMicros) {
    g_ticks += ticks;
    g_wallMicros += wallMicros;
  }
};

TEST(PreciseClock, SystemWithPreciseTimeNeverInitialisesTheCalibratedClock) {
  ClockResetForTests(nullptr);
  NtTimeval tv{};
  int64_t before = RealtimeMicros();
  EXPECT_EQ(clock_gettimeofday_fn(&tv, nullptr), 0);
  int64_t after = RealtimeMicros();
  EXPECT_GE(Micros(tv), before);
  EXPECT_LE(Micros(tv), after);
  EXPECT_FALSE(ClockIsInitialised());
  EXPECT_EQ(clock_gettimeofday_fn, nt_gettimeofday);
}

TEST(PreciseClock, WithoutPreciseTimeTheCalibratedClockIsChosen) {
  ClockResetForTests(nullptr);
  NtFILETIME probe;
  NtLazyImportTable.GetSystemTimePreciseAsFileTime(&probe);  // bind the slot
  auto saved = NtLazyImportTable.GetSystemTimePreciseAsFileTime;
  NtLazyImportTable.GetSystemTimePreciseAsFileTime = nt_GetSystemTimeAsFileTime;
  NtTimeval tv{};
  EXPECT_EQ(clock_gettimeofday_fn(&tv, nullptr), 0);
  NtLazyImportTable.GetSystemTimePreciseAsFileTime = saved;
  EXPECT_TRUE(ClockIsInitialised());
  EXPECT_EQ(clock_gettimeofday_fn, ClockGetTimeOfDay);
  EXPECT_LT(std::llabs(Micros(tv) - RealtimeMicros()), 1000000);
  ClockResetForTests(nullptr);
}

TEST(PreciseClock, CalibratedClockIsMonotonicAndNearTheSystemClock) {
  ClockResetForTests(nullptr);
  NtTimeval tv{};
  NtTimezone tz{};
  ASSERT_EQ(ClockGetTimeOfDay(&tv, &tz), 0);
  int64_t previous = Micros(tv);
  for (int i = 0; i < 100000; ++i) {
    ClockGetTimeOfDay(&tv, nullptr);
    ASSERT_GE(Micros(tv), previous) << i;
    ASSERT_GE(tv.tv_usec, 0);
    ASSERT_LT(tv.tv_usec, 1000000);
    previous = Micros(tv);
  }
  EXPECT_LT(std::llabs(previous - RealtimeMicros()), 1000000);
  NtTimezone systemTz{};
  NtTimeval ignored{};
  nt_gettimeofday(&ignored, &systemTz);
  EXPECT_EQ(tz.Bias, systemTz.Bias);
  EXPECT_EQ(tz.DaylightBias, systemTz.DaylightBias);
  ClockCalibration record = ClockRecordSnapshot();
  EXPECT_EQ(record.interval, 3600);
  EXPECT_EQ(record.owner, 1);
  EXPECT_EQ(record.generation, 1);
  ClockResetForTests(nullptr);
}

TEST(PreciseClock, WinTimerVariableChoosesTheMonotonicSource) {
  ClockResetForTests(nullptr);
  setenv("QOV_USE_WIN_TIMER", "1", 1);
  int64_t ticks = 0;
  EXPECT_EQ(clock_ticks_fn(&ticks), 0);
  unsetenv("QOV_USE_WIN_TIMER");
  EXPECT_EQ(ClockTickSourceKind(), 1);
  EXPECT_GT(ticks, 0);
  ClockResetForTests(nullptr);
}

// The counter test pins the thread to each processor in turn; whatever it answers, the affinity the
// process had before is back afterwards.
TEST(PreciseClock, CounterCheckRestoresTheAffinity) {
  cpu_set_t before, after;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  int usable = check_RDTSC_freq();
  EXPECT_TRUE(usable == 0 || usable == 1);
  ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
  EXPECT_TRUE(CPU_EQUAL(&before, &after));
}

TEST_F(PreciseClockFake, TickClockAheadHoldsTimeAndHalvesTheInterval) {
  int64_t r0 = Read();
  EXPECT_EQ(r0, kWall0 + 1000);  // the first calibration's correction
  Advance(2801 * kSecond + 700 * kSecond / 1000, 2801 * 1000000LL);
  int64_t r1 = Read();  // 0.7 s ahead; this reading triggers the recalibration
  EXPECT_EQ(r1, kWall0 + 2801700000LL);
  ClockCalibration record = ClockRecordSnapshot();
  EXPECT_EQ(record.interval, 1800);
  EXPECT_EQ(record.generation, 2);
  int64_t r2 = Read();
  EXPECT_GT(r2, r1);
  Advance(kSecond / 2, 500000);
  int64_t r3 = Read();
  EXPECT_EQ(r3, r2);  // stands still until real time catches up
  Advance(3 * kSecond / 10, 300000);
  int64_t r4 = Read();
  EXPECT_EQ(r4, kWall0 + 2801000000LL + 800000);
  EXPECT_GT(r4, r3);
}

TEST_F(PreciseClockFake, TickClockBehindJumpsForward) {
  Read();
  Advance(2802 * kSecond - 300 * kSecond / 1000, 2802 * 1000000LL);
  int64_t r1 = Read();  // 0.3 s behind; triggers the recalibration
  EXPECT_EQ(r1, kWall0 + 2801700000LL);
  int64_t r2 = Read();
  EXPECT_EQ(r2, kWall0 + 2802000000LL);
  EXPECT_EQ(ClockRecordSnapshot().interval, 3600);
}

// 200 days of 1 GHz ticks without a reading in between: far past where ticks x 1000 overflows 64 bits.
TEST_F(PreciseClockFake, LargeTickDistanceGivesTheRightTime) {
  Read();
  int64_t days200 = 200LL * 86400;
  Advance(days200 * kSecond, days200 * 1000000);
  EXPECT_EQ(Read(), kWall0 + days200 * 1000000);
  // Recalibrated: the correction is the drift (+1 us) and the calibration's own 1000 us.
  EXPECT_EQ(Read(), kWall0 + days200 * 1000000 + 1001);
}

TEST_F(PreciseClockFake, ThreadsSeeMonotonicTime) {
  Read();
  std::atomic<bool> failed{false};
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop) Advance(1000, 1);
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      int64_t previous = 0;
      for (int i = 0; i < 20000; ++i) {
        NtTimeval tv{};
        ClockGetTimeOfDay(&tv, nullptr);
        if (Micros(tv) < previous) failed = true;
        previous = Micros(tv);
      }
    });
  }
  for (std::thread& r : readers) r.join();
  stop = true;
  ticker.join();
  EXPECT_FALSE(failed);
}

TEST_F(PreciseClockFake, StrayWriteToTheRecordFaults) {
  Read();
  const ClockCalibration* record = ClockRecordForTests();
  ASSERT_NE(record, nullptr);
  EXPECT_DEATH(const_cast<ClockCalibration*>(record)->interval = 1, "");
}

}  // namespace
