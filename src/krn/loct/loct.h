// Continuous local time: like localtime, except that around a switch back from
// daylight saving time local time runs at half speed for two shifts, so it
// never repeats and never goes backwards.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

static_assert(sizeof(time_t) == 8, "times are 64-bit");

struct ContLoctPeriod {
  int64_t start;   // first second of the period
  int64_t end;     // last second of the period
  int64_t offset;  // UTC minus local time, seconds
  uint8_t dst;     // daylight flag
};

// Static result (one thread); never null: failures give an all-zero record.
struct tm* localtime_cont(const time_t* t);
// Fills res and returns it, or null on failure.
struct tm* localtime_cont_r(const time_t* t, struct tm* res);
// The table-based conversion.
struct tm* ContLoctLocaltimeCont_R(const time_t* t, struct tm* res);

// Hooks, empty in this system.
typedef const char* (*ContLoctParamHook)(const char* name);
typedef void (*ContLoctPrintHook)(FILE* f, const char* fmt, ...);
extern ContLoctParamHook contloct_param_hook;
extern ContLoctPrintHook contloct_print_hook;
extern FILE* contloct_trace_file;

// Test support. Forget the table, the mode and the miss counter (call after
// changing TZ); set the "now" the horizon is computed from (0: the clock).
void ContLoctReset();
void ContLoctSetNowForTest(int64_t now);
// Copies up to max periods of the current table (building it if needed);
// returns the number of periods in the table.
int ContLoctGetTable(ContLoctPeriod* out, int max);
