// qovpclock.cpp: the precise clock.
//
// Readers convert ticks with a process-wide copy of the calibration (tick base, time base, frequency,
// correction) taken under a sequence counter, so a reading costs one tick read and arithmetic and takes
// the lock only when a recalibration is due. Tick differences are converted with 128-bit arithmetic:
// the conversion stays exact for any tick distance and any frequency.
#include "qovpclock.h"

#include <pthread.h>
#include <sched.h>
#include <x86intrin.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "qovplat.h"

namespace {

constexpr int kStateNotInitialised = 2;
constexpr int kStateInProgress = 1;
constexpr int kStateDone = 0;
constexpr int64_t kStartInterval = 3600;
constexpr int64_t kMinInterval = 1800;
constexpr int64_t kLargeDriftMicros = 500000;

int64_t MonotonicTicks() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC_RAW, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t TscTicks() {
  return static_cast<int64_t>(__rdtsc());
}

// Process-wide state.
std::atomic<int> g_state{kStateNotInitialised};
std::mutex g_cs;
int32_t g_pid = 0;
ClockCalibration* g_record = nullptr;
ClockCalibration g_staticRecord;  // used when the guarded pages cannot be had
size_t g_pageSize = 0;
bool g_guarded = false;

// The readers' copy, guarded by a sequence counter (odd while being written).
std::atomic<uint32_t> g_copySeq{0};
std::atomic<int64_t> g_copyTickBase{0}, g_copyTimeBase{0}, g_copyFrequency{1}, g_copyCorrection{0};
std::atomic<int32_t> g_copyGeneration{-1};

// Tick source.
std::atomic<int> g_tickOnce{1};
std::atomic<int> g_tickKind{0};
int64_t g_tscFrequency = 0;

// Test sources.
ClockTestSources g_test{nullptr, 0, nullptr};

int64_t ReadTicks() {
  int64_t ticks = 0;
  clock_ticks_fn(&ticks);
  return ticks;
}

int64_t TickFrequency() {
  if (g_test.ticks != nullptr) return g_test.frequency;
  return g_tickKind.load() == 2 ? g_tscFrequency : 1000000000;
}

void SystemTime(NtTimeval* tv, NtTimezone* tz) {
  if (g_test.systemTime != nullptr) {
    g_test.systemTime(tv, tz);
  } else {
    nt_gettimeofday(tv, tz);
  }
}

int64_t TicksToMicros(int64_t ticks, int64_t frequency) {
  if (frequency <= 0) return 0;
  __int128 micros = static_cast<__int128>(ticks) * 1000000 / frequency;
  if (micros > INT64_MAX) return INT64_MAX;
  if (micros < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(micros);
}

// The record is writable only inside updates, under g_cs.
void RecordWritable(bool writable) {
  if (!g_guarded) return;
  PlatProtectPages(g_record, g_pageSize, writable ? PlatPageAccess::kReadWrite : PlatPageAccess::kRead);
}

void AllocateRecord() {
  g_pageSize = PlatPageSize();
  size_t recordPages = (sizeof(ClockCalibration) + g_pageSize - 1) / g_pageSize;
  size_t total = g_pageSize * (recordPages + 2);
  void* block = PlatMapPages(total);
  if (block != nullptr) {
    char* middle = static_cast<char*>(block) + g_pageSize;
    if (PlatProtectPages(middle, g_pageSize * recordPages, PlatPageAccess::kReadWrite)) {
      g_record = reinterpret_cast<ClockCalibration*>(middle);
      g_guarded = true;
      return;
    }
    PlatUnmapPages(block, total);
  }
  // Without guarded pages the clock still works, only without the protection against stray writes.
  g_record = &g_staticRecord;
  g_guarded = false;
}

bool ClockAcquire(int32_t generationSeen) {
  auto* owner = reinterpret_cast<std::atomic<int32_t>*>(&g_record->owner);
  int32_t expected = 1;
  if (!owner->compare_exchange_strong(expected, g_pid)) {
    expected = 0;
    owner->compare_exchange_strong(expected, g_pid);
  }
  if (owner->load() != g_pid) return false;
  if (g_record->generation != generationSeen) {
    owner->store(1);
    return false;
  }
  return true;
}

void PublishCopy() {
  g_copySeq.fetch_add(1, std::memory_order_acq_rel);
  // Release stores: a reader whose acquire load sees one of them then sees the odd sequence too.
  g_copyTickBase.store(g_record->tickBase, std::memory_order_release);
  g_copyTimeBase.store(g_record->timeBase, std::memory_order_release);
  g_copyFrequency.store(g_record->frequency, std::memory_order_release);
  g_copyCorrection.store(g_record->correction, std::memory_order_release);
  g_copyGeneration.store(g_record->generation, std::memory_order_release);
  g_copySeq.fetch_add(1, std::memory_order_acq_rel);
}

// Under g_cs.
void ClockRecalibrate(bool firstTime, int32_t generationSeen) {
  RecordWritable(true);
  if (!ClockAcquire(generationSeen)) {
    RecordWritable(false);
    return;
  }
  int64_t t0 = ReadTicks();
  int64_t oldTimeBase = g_record->timeBase;
  int64_t oldTickBase = g_record->tickBase;
  int64_t oldFrequency = g_record->frequency;
  g_record->frequency = TickFrequency();
  g_record->tickBase = ReadTicks();
  NtTimeval tv{};
  NtTimezone tz{};
  SystemTime(&tv, &tz);
  g_record->bias[0] = tz.Bias;
  g_record->bias[1] = tz.DaylightBias;
  g_record->calSeconds = tv.tv_sec;
  g_record->calMicros = tv.tv_usec;
  g_record->timeBase = tv.tv_sec * 1000000 + tv.tv_usec;
  g_record->correction = 0;
  if (!firstTime) {
    // How far the old calibration ran ahead (positive) or behind (negative) of the system time.
    int64_t drift =
        oldTimeBase + TicksToMicros(g_record->tickBase - oldTickBase, oldFrequency) - g_record->timeBase + 1;
    g_record->correction = drift;
    if ((drift > kLargeDriftMicros || drift < -kLargeDriftMicros) && g_record->interval > kMinInterval) {
      g_record->interval /= 2;
      if (g_record->interval < kMinInterval) g_record->interval = kMinInterval;
    }
  }
  g_record->nextCalibration += g_record->interval;
  int64_t t1 = ReadTicks();
  g_record->correction += TicksToMicros(t1 - t0, g_record->frequency) + 1000;
  reinterpret_cast<std::atomic<int32_t>*>(&g_record->generation)->fetch_add(1);
  reinterpret_cast<std::atomic<int32_t>*>(&g_record->owner)->store(1);
  PublishCopy();
  RecordWritable(false);
}

void ClockInit() {
  int expected = kStateNotInitialised;
  if (g_state.compare_exchange_strong(expected, kStateInProgress)) {
    {
      std::lock_guard<std::mutex> lock(g_cs);
      g_pid = PlatProcessId();
      if (g_record == nullptr) AllocateRecord();
      RecordWritable(true);
      std::memset(g_record, 0, sizeof *g_record);
      g_record->interval = kStartInterval;
      g_record->owner = 0;
      NtTimeval now{};
      SystemTime(&now, nullptr);
      g_record->nextCalibration = now.tv_sec - now.tv_sec % 3600;
      g_record->frequency = TickFrequency();
      RecordWritable(false);
      ClockRecalibrate(true, 0);
    }
    for (int waited = 0; waited < 100 && g_record->owner != 1; ++waited) PlatSleepMicros(1000);
    g_state.store(kStateDone);
    return;
  }
  while (g_state.load() != kStateDone) PlatSleepMicros(100000);
}

// Widens the affinity to every processor for the test and restores it on every road out.
class AffinityScope {
 public:
  AffinityScope() { ok_ = sched_getaffinity(0, sizeof saved_, &saved_) == 0; }
  ~AffinityScope() {
    if (ok_) sched_setaffinity(0, sizeof saved_, &saved_);
  }
  bool ok() const { return ok_; }
  const cpu_set_t& saved() const { return saved_; }

 private:
  cpu_set_t saved_;
  bool ok_ = false;
};

bool CpuFlag(const char* flag) {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 5, "flags") != 0) continue;
    return (line + " ").find(std::string(" ") + flag + " ") != std::string::npos;
  }
  return false;
}

int64_t MeasureTscFrequency() {
  int64_t m0 = MonotonicTicks();
  int64_t c0 = TscTicks();
  PlatSleepMicros(20000);
  int64_t m1 = MonotonicTicks();
  int64_t c1 = TscTicks();
  if (m1 <= m0 || c1 <= c0) return 0;
  return static_cast<int64_t>(static_cast<__int128>(c1 - c0) * 1000000000 / (m1 - m0));
}

}  // namespace

int (*clock_gettimeofday_fn)(NtTimeval* tv, NtTimezone* tz) = ClockSelectTimeOfDay;
int (*clock_ticks_fn)(int64_t* ticks) = ClockSelectTickSource;

namespace {
int ReadMonotonic(int64_t* ticks) {
  *ticks = g_test.ticks != nullptr ? g_test.ticks() : MonotonicTicks();
  return 0;
}
int ReadTsc(int64_t* ticks) {
  *ticks = TscTicks();
  return 0;
}
}  // namespace

int check_RDTSC_freq() {
  // The counter must run at a constant rate in every power state; the platform says so in the flags.
  if (!CpuFlag("constant_tsc") || !CpuFlag("nonstop_tsc")) return 0;
  // Its rate against the monotonic clock must be stable: two measurements within 10%.
  int64_t first = MeasureTscFrequency();
  int64_t second = MeasureTscFrequency();
  if (first <= 0 || second <= 0) return 0;
  double ratio = static_cast<double>(first) / static_cast<double>(second);
  if (!(ratio > 0.9 && ratio < 1.1)) return 0;
  // The counters of all processors must be synchronised: read them in turn, lowest processor first.
  AffinityScope scope;
  if (!scope.ok()) return 0;
  cpu_set_t all;
  CPU_ZERO(&all);
  long count = PlatProcessorsConfigured();
  for (long cpu = 0; cpu < count && cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &all);
  if (sched_setaffinity(0, sizeof all, &all) != 0) all = scope.saved();
  int firstCpu = -1;
  uint64_t previous = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &all)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) continue;
    uint64_t reading = __rdtsc();
    if (reading < previous) return 0;
    previous = reading;
    if (firstCpu < 0) firstCpu = cpu;
  }
  if (firstCpu >= 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(firstCpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) == 0 && __rdtsc() < previous) return 0;
  }
  g_tscFrequency = (first + second) / 2;
  return 1;
}

int ClockSelectTickSource(int64_t* ticks) {
  int expected = 1;
  if (g_tickOnce.compare_exchange_strong(expected, 0)) {
    bool useMonotonic = g_test.ticks != nullptr || getenv("QOV_USE_WIN_TIMER") != nullptr || !check_RDTSC_freq();
    g_tickKind.store(useMonotonic ? 1 : 2);
    int (*chosen)(int64_t*) = useMonotonic ? ReadMonotonic : ReadTsc;
    __atomic_store_n(&clock_ticks_fn, chosen, __ATOMIC_RELEASE);
  } else {
    while (__atomic_load_n(&clock_ticks_fn, __ATOMIC_ACQUIRE) == ClockSelectTickSource) PlatSleepMicros(100000);
  }
  return __atomic_load_n(&clock_ticks_fn, __ATOMIC_ACQUIRE)(ticks);
}

int ClockGetTimeOfDay(NtTimeval* tv, NtTimezone* tz) {
  if (g_state.load(std::memory_order_acquire) != kStateDone) ClockInit();
  int64_t tickBase, timeBase, frequency, correction;
  int32_t generation;
  for (;;) {
    uint32_t seq = g_copySeq.load(std::memory_order_acquire);
    if (seq & 1) continue;
    // Acquire loads keep the second look at the sequence behind the copies (a fence would do the
    // same, but ThreadSanitizer does not follow fences).
    tickBase = g_copyTickBase.load(std::memory_order_acquire);
    timeBase = g_copyTimeBase.load(std::memory_order_acquire);
    frequency = g_copyFrequency.load(std::memory_order_acquire);
    correction = g_copyCorrection.load(std::memory_order_acquire);
    generation = g_copyGeneration.load(std::memory_order_acquire);
    if (g_copySeq.load(std::memory_order_relaxed) == seq) break;
  }
  int64_t elapsed = TicksToMicros(ReadTicks() - tickBase, frequency);
  if (elapsed < correction) elapsed = correction;
  int64_t time = timeBase + elapsed;
  if (tv != nullptr) {
    tv->tv_sec = time / 1000000;
    tv->tv_usec = static_cast<int32_t>(time % 1000000);
  }
  if (tz != nullptr) {
    tz->Bias = g_record->bias[0];
    tz->DaylightBias = g_record->bias[1];
  }
  int64_t seconds = time / 1000000;
  if (seconds > g_record->nextCalibration) {
    std::lock_guard<std::mutex> lock(g_cs);
    ClockRecalibrate(false, generation);
    if (seconds > g_record->nextCalibration + g_record->interval) {
      // Somebody else holds the record: release it so the next call can recalibrate.
      RecordWritable(true);
      reinterpret_cast<std::atomic<int32_t>*>(&g_record->owner)->store(1);
      RecordWritable(false);
    }
  }
  return 0;
}

int ClockSelectTimeOfDay(NtTimeval* tv, NtTimezone* tz) {
  NtFILETIME probe;
  NtLazyImportTable.GetSystemTimePreciseAsFileTime(&probe);
  if (NtLazyImportTable.GetSystemTimePreciseAsFileTime == nt_GetSystemTimeAsFileTime) {
    int (*calibrated)(NtTimeval*, NtTimezone*) = ClockGetTimeOfDay;
    __atomic_store_n(&clock_gettimeofday_fn, calibrated, __ATOMIC_RELEASE);
    ClockInit();
    return ClockGetTimeOfDay(tv, tz);
  }
  int (*system)(NtTimeval*, NtTimezone*) = nt_gettimeofday;
  __atomic_store_n(&clock_gettimeofday_fn, system, __ATOMIC_RELEASE);
  return nt_gettimeofday(tv, tz);
}

bool ClockIsInitialised() {
  return g_state.load() == kStateDone;
}

int ClockTickSourceKind() {
  return g_tickKind.load();
}

ClockCalibration ClockRecordSnapshot() {
  std::lock_guard<std::mutex> lock(g_cs);
  ClockCalibration copy{};
  if (g_record != nullptr) copy = *g_record;
  return copy;
}

const ClockCalibration* ClockRecordForTests() {
  return g_record;
}

void ClockResetForTests(const ClockTestSources* sources) {
  std::lock_guard<std::mutex> lock(g_cs);
  g_test = sources != nullptr ? *sources : ClockTestSources{nullptr, 0, nullptr};
  g_state.store(kStateNotInitialised);
  g_tickOnce.store(1);
  g_tickKind.store(0);
  clock_ticks_fn = ClockSelectTickSource;
  clock_gettimeofday_fn = ClockSelectTimeOfDay;
  g_copyGeneration.store(-1);
}
