// qovpclock.h: the precise clock: a time of day with microsecond resolution read from a fast tick
// counter and a calibration record that is recalibrated against the system time (every hour, every
// half hour after a large drift), never letting the reported time go backwards.
//
// Callers use clock_gettimeofday_fn. Its first call settles on the system's precise time when the
// platform has one (always so on this platform) and on the calibrated clock otherwise. Tick sources:
// the monotonic clock (nanoseconds) or the processor's time-stamp counter; the counter is chosen only
// when it passes check_RDTSC_freq and "QOV_USE_WIN_TIMER" is not set.
#ifndef QOVPCLOCK_H
#define QOVPCLOCK_H

#include <cstdint>

#include "ntport.h"

// The calibration record (one per process, between guard pages, read-only outside updates). Times are
// 64-bit, so the record has no 2038 cut-off.
struct ClockCalibration {
  int32_t owner;       // 0 nobody, 1 released, else the id of the process recalibrating
  int32_t generation;  // incremented at every recalibration
  int32_t bias[2];     // time-zone bias and daylight bias at the last calibration, minutes
  int64_t calSeconds;  // calibration time: seconds since 1970
  int32_t calMicros;   // and microseconds
  int32_t reserved;
  int64_t tickBase;         // ticks at the last calibration
  int64_t frequency;        // ticks per second
  int64_t timeBase;         // calibration time in microseconds
  int64_t correction;       // microseconds that elapsed time must at least reach
  int64_t interval;         // seconds between recalibrations: 3600, halved on large drift, not below 1800
  int64_t nextCalibration;  // seconds since 1970 after which the clock recalibrates
};
static_assert(sizeof(ClockCalibration) == 80, "calibration record layout");

// The time of day (and optionally the time-zone biases); always 0.
extern int (*clock_gettimeofday_fn)(NtTimeval* tv, NtTimezone* tz);
// The current tick count; always 0.
extern int (*clock_ticks_fn)(int64_t* ticks);

// The calibrated implementation of clock_gettimeofday_fn.
int ClockGetTimeOfDay(NtTimeval* tv, NtTimezone* tz);
// The first value of clock_gettimeofday_fn.
int ClockSelectTimeOfDay(NtTimeval* tv, NtTimezone* tz);
// The first value of clock_ticks_fn: chooses the tick source once, then reads through it.
int ClockSelectTickSource(int64_t* ticks);
// 1 when the time-stamp counter may be used as tick source, else 0.
int check_RDTSC_freq();

// Whether the calibrated clock has been initialised (for tests and diagnostics).
bool ClockIsInitialised();
// The tick source chosen: 0 none yet, 1 monotonic clock, 2 time-stamp counter.
int ClockTickSourceKind();
// A copy of the calibration record.
ClockCalibration ClockRecordSnapshot();

// ---------------------------------------------------------------------------------------------------
// Test support.

// Replaces the tick source (read and frequency) and the system time of the calibrations; null members
// keep the real ones. Takes effect at the next reset.
struct ClockTestSources {
  int64_t (*ticks)();
  int64_t frequency;
  void (*systemTime)(NtTimeval* tv, NtTimezone* tz);
};
// The record itself (read-only outside updates).
const ClockCalibration* ClockRecordForTests();
// Puts the clock back to "not initialised" with the given sources (null: the real ones).
void ClockResetForTests(const ClockTestSources* sources);

#endif  // QOVPCLOCK_H
