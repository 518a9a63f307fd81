// Continuous local time.
//
// The default implementation keeps a table of periods of constant offset
// (UTC minus local time) built from the runtime's local-time conversion. A
// time inside the shift-long window on either side of a switch back to a
// larger offset is mapped onto half speed, so that the repeated wall-clock
// hour is spread over two real hours and local time stays monotonic.
//
// The table first reaches five years past "now"; a time beyond what it
// covers extends it on demand (up to the year 3000, after which the last
// period's offset holds), so a far-future time is not silently converted
// with a stale offset.
#include "loct.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

// Converts a time to broken-down local time in one of three ways, chosen once through the
// parameter hook and then remembered. The default way finds the period holding the time, subtracts
// its offset, bends the result near a switch and splits it up by UTC arithmetic, so the runtime is
// asked only while the table is built or extended. The old way probes the runtime around the time
// and halves the distance into a switch window before calling localtime_r; the native way calls it
// directly. Mode and table are shared under one lock and stay until ContLoctReset, which must
// follow a change of TZ.
ContLoctParamHook contloct_param_hook = nullptr;
ContLoctPrintHook contloct_print_hook = nullptr;
FILE* contloct_trace_file = nullptr;

namespace {

constexpr int64_t kTableStart = -2207520000LL;   // 1900-01-18 00:00:00 UTC
constexpr int64_t kStep = 2592000;               // 30 days
constexpr int64_t kHorizon = 157680000;          // five years
constexpr int64_t kExtendLimit = 32503680000LL;  // 3000-01-01 00:00:00 UTC
constexpr int64_t kExtendMargin = 2 * 86400;     // more than any shift
constexpr int kInitialCapacity = 200;

enum Mode { MODE_UNSET = 0, MODE_DEFAULT = 1, MODE_OLD = 2, MODE_NATIVE = 3 };

// Recursive, so a print hook that runs while the lock is held can convert a time on the same
// thread without deadlock.
std::recursive_mutex g_lock;
int g_mode = MODE_UNSET;
// Set even when the build fails: an empty table with this flag set means UTC is used, and no new
// attempt is made until ContLoctReset.
bool g_built = false;
std::vector<ContLoctPeriod> g_table;
int64_t g_covered = 0;  // the table knows every switch up to this time
int64_t g_now_for_test = 0;
unsigned g_miss_counter = 0;

// Static-result form.
struct tm g_static_result;
const struct tm g_zero_tm = {};
bool g_in_call = false;
int64_t g_call_time = 0;
int64_t g_old_window_start = 0, g_old_window_end = 0;
bool g_old_window_valid = false;

void Message(const char* fmt, const char* arg = nullptr) {
  if (contloct_print_hook != nullptr && contloct_trace_file != nullptr)
    contloct_print_hook(contloct_trace_file, fmt, arg);
}

int64_t Now() {
  if (g_now_for_test != 0) return g_now_for_test;
  return static_cast<int64_t>(time(nullptr));
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end, so January and February
  // belong to the year before. 1970-01-01 becomes year 1969, day 306, and the sum minus 719468 is
  // 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool IsLeap(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// UTC broken-down time of v without the runtime (no lock, no errno).
bool UtcBreakdown(int64_t v, struct tm* r) {
  int64_t days = v / 86400;
  int64_t secs = v % 86400;
  // Division truncates toward zero, so a negative remainder is moved into the day before: -1 gives
  // day -1 and second 86399, which is 1969-12-31 23:59:59.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Taking out the leap days gathered so far in the 400-year era makes the division by 365 yield
  // the exact year of the era.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
  // tm_year is an int, so times whose year does not fit are refused here; callers turn this into
  // EOVERFLOW or a failed build.
  if (y - 1900 > INT_MAX || y - 1900 < INT_MIN) return false;
  std::memset(r, 0, sizeof *r);
  r->tm_sec = static_cast<int>(secs % 60);
  r->tm_min = static_cast<int>(secs / 60 % 60);
  r->tm_hour = static_cast<int>(secs / 3600);
  r->tm_mday = static_cast<int>(d);
  r->tm_mon = static_cast<int>(m - 1);
  r->tm_year = static_cast<int>(y - 1900);
  int64_t wd = (days + 4) % 7;  // 1970-01-01 was a Thursday
  if (wd < 0) wd += 7;
  r->tm_wday = static_cast<int>(wd);
  r->tm_yday = static_cast<int>(days - DaysFromCivil(y, 1, 1));
  r->tm_isdst = 0;
  return true;
}

// Seconds from b to a, both broken-down times (whole days between the
// years by the Gregorian rule, then day of year, hours, minutes, seconds).
int64_t ContLoctTmDiff(const struct tm& a, const struct tm& b) {
  int64_t days = 0;
  const int64_t ya = a.tm_year + 1900LL, yb = b.tm_year + 1900LL;
  if (ya >= yb) {
    for (int64_t y = yb; y < ya; ++y) days += IsLeap(y) ? 366 : 365;
  } else {
    for (int64_t y = ya; y < yb; ++y) days -= IsLeap(y) ? 366 : 365;
  }
  // The day-of-year difference corrects the whole years counted above. For 1970-01-01 00:00
  // against 1969-12-31 23:00 this is 365 + (0 - 364) = 1 day, and 24 - 23 hours then leave 3600
  // seconds.
  days += a.tm_yday - b.tm_yday;
  return ((days * 24 + (a.tm_hour - b.tm_hour)) * 60 + (a.tm_min - b.tm_min)) * 60 + (a.tm_sec - b.tm_sec);
}

bool Local(int64_t t, struct tm* r) {
  time_t tt = static_cast<time_t>(t);
  return localtime_r(&tt, r) != nullptr;
}

// Offset (UTC minus local) of time t from its local broken-down time.
bool OffsetOf(int64_t t, const struct tm& local, int64_t* offset) {
  struct tm utc;
  // Both records describe the same instant, so their difference is the offset: 12:00 UTC shown as
  // 13:00 local gives -3600. Zones east of Greenwich are therefore negative.
  if (!UtcBreakdown(t, &utc)) return false;
  *offset = ContLoctTmDiff(utc, local);
  return true;
}

// Last second of the period that contains start; INT64_MAX when nothing
// changes up to the horizon. False when a conversion fails.
bool ContLoctNextSwitch(int64_t start, int64_t horizon, int64_t* end) {
  struct tm lt0;
  if (!Local(start, &lt0)) {
    // A runtime that cannot convert times before 1970 is given the epoch as its reference instead.
    // The lambda below captures start by reference and so measures from the replaced value.
    if (start >= 0 || !Local(0, &lt0)) return false;
    start = 0;
  }
  auto inside = [&](int64_t s, bool* ok) {
    struct tm lt;
    if (!Local(s, &lt)) {
      *ok = false;
      return false;
    }
    // A second belongs to the period when its daylight flag matches and the wall clock has
    // advanced by exactly the real seconds since start. Either test alone would miss a change that
    // alters only the flag or only the offset.
    return (lt.tm_isdst > 0) == (lt0.tm_isdst > 0) && ContLoctTmDiff(lt, lt0) == s - start;
  };
  bool ok = true;
  int64_t prev = start;
  while (prev <= horizon) {
    const int64_t s = prev + kStep;
    if (!inside(s, &ok)) {
      if (!ok) return false;
      int64_t lo = prev, hi = s;
      // Bisection keeps lo inside the period and hi outside it. When they are one second apart, lo
      // is the last second of the period.
      while (hi - lo > 1) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (inside(mid, &ok))
          lo = mid;
        else if (!ok)
          return false;
        else
          hi = mid;
      }
      *end = lo;
      return true;
    }
    prev = s;
  }
  *end = INT64_MAX;
  return true;
}

// Appends periods from start until one ends at INT64_MAX.
bool AppendPeriods(int64_t start, int64_t horizon) {
  for (;;) {
    int64_t end = 0;
    if (!ContLoctNextSwitch(start, horizon, &end)) return false;
    struct tm lt;
    const int64_t probe = start == INT64_MIN ? kTableStart : start;
    if (!Local(probe, &lt)) return false;
    int64_t offset = 0;
    if (!OffsetOf(probe, lt, &offset)) return false;
    if (g_table.size() == g_table.capacity()) g_table.reserve(g_table.capacity() * 3 / 2);
    g_table.push_back({start, end, offset, static_cast<uint8_t>(lt.tm_isdst > 0 ? 1 : 0)});
    if (end == INT64_MAX) return true;
    // Periods join without a gap, which the binary search relies on.
    start = end + 1;
  }
}

void BuildTable() {
  g_built = true;
  g_table.clear();
  g_table.reserve(kInitialCapacity);
  int64_t first = kTableStart;
  struct tm lt;
  if (!Local(first, &lt)) {
    first = 0;
    if (!Local(first, &lt)) return;
  }
  const int64_t horizon = Now() + kHorizon;
  if (!AppendPeriods(first, horizon)) {
    Message("localtime_cont: error creating time table.\n");
    g_table.clear();
    return;
  }
  // The first period is stretched back to the earliest time and the last one ends at INT64_MAX, so
  // every time falls into some period.
  g_table.front().start = INT64_MIN;
  g_covered = horizon;
}

// Learns the switches up to t plus the horizon when t lies beyond what the
// table covers. The last period is found again from its start.
void ExtendTable(int64_t t) {
  // The margin matters because slowing down before a switch needs the offset of the next period. A
  // time shortly before the covered limit could lie in the window of a switch just behind it, so
  // the table grows first.
  if (g_table.empty() || g_covered >= kExtendLimit || t <= g_covered - kExtendMargin) return;
  int64_t horizon = t > INT64_MAX - kHorizon ? kExtendLimit : t + kHorizon;
  if (horizon > kExtendLimit) horizon = kExtendLimit;
  const std::vector<ContLoctPeriod> saved = g_table;
  ContLoctPeriod last = g_table.back();
  // The last period's end of INT64_MAX only means that no switch was found up to the old horizon.
  // It is dropped and searched again from its start, now with the later horizon.
  g_table.pop_back();
  const int64_t from = last.start == INT64_MIN ? kTableStart : last.start;
  if (!AppendPeriods(from, horizon)) {
    // A failure may come after some periods were already appended, so the saved table is put back
    // whole.
    g_table = saved;
    g_covered = kExtendLimit;  // conversions fail there: stop trying
    return;
  }
  if (last.start == INT64_MIN) g_table.front().start = INT64_MIN;
  g_covered = horizon;
}

// Needs a table that is not empty, since size() - 1 would wrap. The front period starts at
// INT64_MIN, so hi = mid - 1 is never reached with mid 0.
size_t ContLoctFindPeriod(int64_t t) {
  size_t lo = 0, hi = g_table.size() - 1;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (t > g_table[mid].end)
      lo = mid + 1;
    else if (t < g_table[mid].start)
      hi = mid - 1;
    else
      return mid;
  }
  return lo;
}

// Call with g_lock held. Only the beginning of the value is compared; no hook, a null value or
// "on" gives the default, and an unknown value gives the default too but without a message.
int ContLoctGetMode() {
  if (g_mode != MODE_UNSET) return g_mode;
  const char* value = contloct_param_hook ? contloct_param_hook("zdate/DSTswitch_contloctime") : nullptr;
  int mode = MODE_DEFAULT;
  bool announce = true;
  if (value == nullptr || std::strncmp(value, "on", 2) == 0)
    mode = MODE_DEFAULT;
  else if (std::strncmp(value, "off", 3) == 0)
    mode = MODE_NATIVE;
  else if (std::strncmp(value, "old", 3) == 0)
    mode = MODE_OLD;
  else
    announce = false;
  // Stored before the message is printed, so a print hook that asks for a local time finds the
  // mode already decided.
  g_mode = mode;
  if (announce && contloct_print_hook != nullptr && contloct_trace_file != nullptr) {
    // When the trace goes to stderr, the message appears only at a trace level of 2 or more.
    bool print = contloct_trace_file != stderr;
    if (!print && contloct_param_hook != nullptr) {
      const char* level = contloct_param_hook("rdisp/TRACE");
      print = level != nullptr && std::atoi(level) >= 2;
    }
    if (print) {
      static const char* const texts[] = {"", "contloctime: use default implementation.\n",
                                          "contloctime: use old implementation.\n",
                                          "contloctime: use native implementation.\n"};
      contloct_print_hook(contloct_trace_file, "%s", texts[mode]);
    }
  }
  return mode;
}

// Old mode: the switch window around t, [start, end); 0 none, 1 found, -1 failed.
int ContLoctOldWindowOfShift(int64_t t, int64_t shift, int64_t* ws, int64_t* we);

int ContLoctOldWindow(int64_t t, int64_t* ws, int64_t* we) {
  if (t < 7201 || t > INT64_MAX - 7200) return 0;
  struct tm a, b;
  if (!Local(t, &a)) return -1;
  const bool dst = a.tm_isdst > 0;
  // Looks ahead from daylight time and back from standard time, so only a switch from daylight to
  // standard within two hours is found. Either way, d is the daylight reading and s the standard
  // reading 7200 seconds later.
  if (!Local(dst ? t + 7200 : t - 7200, &b)) return -1;
  if ((a.tm_isdst > 0) == (b.tm_isdst > 0)) return 0;
  const struct tm& d = dst ? a : b;
  const struct tm& s = dst ? b : a;
  int64_t shift = 0;
  // Equal minutes mean a shift of whole hours: two real hours less the wall-clock advance. 01:30
  // followed by 02:30 gives 1 - 2 + 2 = 1 hour; 23:30 followed by 00:30 gives 23 - 24 + 2 = 1
  // hour.
  if (d.tm_min == s.tm_min) {
    int64_t hours = d.tm_hour - s.tm_hour;
    if (s.tm_hour < d.tm_hour) hours -= 24;
    hours += 2;
    shift = hours * 3600;
  } else {
    // Find the switch second, then the distance from the last daylight
    // second to the second at which the wall clock shows it again.
    int64_t lo = dst ? t : t - 7200, hi = dst ? t + 7200 : t;
    struct tm x;
    // lo stays in daylight time and hi in standard time, first in steps of a minute, then of a
    // second, until they meet at the switch. If 01:59:59 is followed by 01:30:00, the clock shows
    // 01:59:59 again 1800 seconds later, and that is the shift.
    while (hi - lo > 60) {
      const int64_t m = lo + 60;
      if (!Local(m, &x)) return -1;
      if ((x.tm_isdst > 0) == true)
        lo = m;
      else {
        hi = m;
        break;
      }
    }
    while (hi - lo > 1) {
      const int64_t m = lo + 1;
      if (!Local(m, &x)) return -1;
      if (x.tm_isdst > 0)
        lo = m;
      else
        hi = m;
    }
    struct tm last;
    if (!Local(lo, &last)) return -1;
    int64_t k = hi;
    for (; k < hi + 7200; ++k) {
      if (!Local(k, &x)) return -1;
      if (x.tm_hour == last.tm_hour && x.tm_min == last.tm_min && x.tm_sec == last.tm_sec) break;
    }
    shift = k - lo;
  }
  if (shift <= 0) return 0;
  return ContLoctOldWindowOfShift(t, shift, ws, we);
}

int ContLoctOldWindowOfShift(int64_t t, int64_t shift, int64_t* ws, int64_t* we) {
  struct tm x, xm, xp;
  if (!Local(t, &x) || !Local(t - shift, &xm) || !Local(t + shift, &xp)) return -1;
  // A wall clock that reads the same one shift earlier or later marks t as part of the repeated
  // stretch; other times need no window.
  const bool same_minus = x.tm_hour == xm.tm_hour && x.tm_min == xm.tm_min;
  const bool same_plus = x.tm_hour == xp.tm_hour && x.tm_min == xp.tm_min;
  if (!same_minus && !same_plus) return 0;
  // Rounds t down to a multiple of the shift. With a switch at 01:00 UTC and a shift of 3600,
  // 01:20 gives h = 01:00 and 00:20 gives h = 00:00 with the switch at h + shift; both lead to the
  // window 00:00 to 02:00.
  const int64_t h = t - ((t % shift) + shift) % shift;
  struct tm at_h, before_h, at_hd, before_hd;
  if (!Local(h, &at_h) || !Local(h - 1, &before_h) || !Local(h + shift, &at_hd) || !Local(h + shift - 1, &before_hd))
    return -1;
  const bool switch_at_h = (at_h.tm_isdst > 0) != (before_h.tm_isdst > 0);
  const bool switch_at_hd = (at_hd.tm_isdst > 0) != (before_hd.tm_isdst > 0);
  if (switch_at_h && !switch_at_hd) {
    *ws = h - shift;
    *we = h + shift;
    return 1;
  }
  if (switch_at_hd && !switch_at_h) {
    *ws = h;
    *we = h + 2 * shift;
    return 1;
  }
  // Ambiguous: find the exact switch second s near t.
  int64_t lo = t - shift - 1, hi = t + shift + 1;
  struct tm l0;
  if (!Local(lo, &l0)) return -1;
  int64_t s = -1;
  // Reached when the switch is not on a multiple of the shift. Minute steps find the first sample
  // with another daylight flag, then the last minute is walked by seconds to get the switch
  // itself.
  for (int64_t k = lo; k <= hi; k += 60) {
    struct tm y;
    if (!Local(k, &y)) return -1;
    if ((y.tm_isdst > 0) != (l0.tm_isdst > 0)) {
      for (int64_t j = k - 60 < lo ? lo : k - 60; j <= k; ++j) {
        if (!Local(j, &y)) return -1;
        if ((y.tm_isdst > 0) != (l0.tm_isdst > 0)) {
          s = j;
          break;
        }
      }
      break;
    }
  }
  if (s < 0) return 0;
  *ws = s - shift + 1;
  *we = s + shift + 1;
  return 1;
}

struct tm* ConvertTable(const time_t* tp, struct tm* res) {
  if (res == nullptr) {
    Message("%s: result pointer is NULL", "ContLoctLocaltimeCont_R");
    return nullptr;
  }
  if (tp == nullptr) {
    std::memset(res, 0, sizeof *res);
    return res;
  }
  const int64_t t = static_cast<int64_t>(*tp);
  // Time 0 gives 1970-01-01 00:00:00 in every zone, without touching the table.
  if (t == 0) {
    UtcBreakdown(0, res);
    return res;
  }
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  if (!g_built) {
    // localtime_r is not required to read TZ itself, so this must come before the first
    // conversion.
    tzset();
    BuildTable();
  }
  if (g_table.empty()) {
    // Reports the first miss and then every 40th, to keep the trace from filling up.
    if (g_miss_counter++ % 40 == 0) Message("ContLoctLocaltimeCont_R: No time zone information, switch to UTC\n");
    if (!UtcBreakdown(t, res)) {
      errno = EOVERFLOW;
      return nullptr;
    }
    return res;
  }
  ExtendTable(t);
  const size_t i = ContLoctFindPeriod(t);
  const ContLoctPeriod& p = g_table[i];
  // 128 bits, because subtracting an offset from a time near the 64-bit limits could overflow; the
  // range is checked before the breakdown.
  __int128 v = static_cast<__int128>(t) - p.offset;
  if (i > 0) {
    const ContLoctPeriod& prev = g_table[i - 1];
    // Second half of the window. With offsets -7200 before and -3600 after a switch at 01:00 UTC,
    // that instant would read 02:00; half the distance to 03:00 is added, giving 02:30. At 02:00
    // UTC the distance is 0 and normal time resumes. A switch forward makes the difference
    // negative, so the test fails.
    if (static_cast<__int128>(t) < static_cast<__int128>(p.start) + (p.offset - prev.offset))
      v = v + (static_cast<__int128>(p.start) - prev.offset - v) / 2;
  }
  if (i + 1 < g_table.size()) {
    const ContLoctPeriod& next = g_table[i + 1];
    // First half: the lead over the next period's clock is halved. In the same example 00:00 UTC
    // reads 02:00 and 00:59:59 reads 02:29:59, one second before the value at the switch.
    if (static_cast<__int128>(t) > static_cast<__int128>(p.end) - (next.offset - p.offset))
      v = v - (static_cast<__int128>(next.offset) - p.end + v) / 2;
  }
  if (v > INT64_MAX || v < INT64_MIN || !UtcBreakdown(static_cast<int64_t>(v), res)) {
    errno = EOVERFLOW;
    return nullptr;
  }
  // The flag follows the real period, so it changes in the middle of the slowed stretch.
  res->tm_isdst = p.dst;
  return res;
}

}  // namespace

struct tm* ContLoctLocaltimeCont_R(const time_t* t, struct tm* res) {
  return ConvertTable(t, res);
}

struct tm* localtime_cont_r(const time_t* t, struct tm* res) {
  int mode;
  {
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    mode = ContLoctGetMode();
  }
  if (mode == MODE_DEFAULT) return ConvertTable(t, res);
  if (res == nullptr) return nullptr;
  if (t == nullptr) {
    std::memset(res, 0, sizeof *res);
    return res;
  }
  time_t v = *t;
  if (mode == MODE_OLD) {
    int64_t ws = 0, we = 0;
    // The window is worked out anew for each call here; the cached window belongs to the static
    // form, which is meant for one thread.
    const int w = ContLoctOldWindow(*t, &ws, &we);
    if (w < 0) {
      errno = ERANGE;
      return nullptr;
    }
    // Halving the distance from the window start keeps the clock on the daylight side: in a window
    // from 00:00 to 02:00 UTC, 01:20 is converted as 00:40.
    if (w > 0 && *t >= ws && *t < we) v = static_cast<time_t>(ws + (*t - ws) / 2);
  }
  return localtime_r(&v, res);
}

struct tm* localtime_cont(const time_t* t) {
  int mode;
  {
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    mode = ContLoctGetMode();
  }
  if (mode == MODE_DEFAULT) {
    // ConvertTable can return null, but callers of this form are promised a record, so a failure
    // becomes an all-zero one.
    if (ConvertTable(t, &g_static_result) == nullptr) g_static_result = g_zero_tm;
    return &g_static_result;
  }
  if (mode == MODE_NATIVE) {
    if (t == nullptr || localtime_r(t, &g_static_result) == nullptr) g_static_result = g_zero_tm;
    return &g_static_result;
  }
  // Old mode.
  if (t == nullptr) {
    g_static_result = g_zero_tm;
    return &g_static_result;
  }
  // A nested call converts nothing and gets whatever the static record holds at that moment.
  if (g_in_call) {
    std::fprintf(stderr, "Recursive call of localtime_cont at %" PRId64 "\n", static_cast<int64_t>(*t));
    return &g_static_result;
  }
  // Each return below must clear this flag again, or later calls would be taken for nested ones.
  g_in_call = true;
  g_call_time = *t;
  int64_t ws = g_old_window_start, we = g_old_window_end;
  int w = g_old_window_valid ? 1 : 0;
  // Times inside the last window found reuse it and skip the probing of the runtime.
  if (!g_old_window_valid || *t < ws || *t >= we) {
    w = ContLoctOldWindow(*t, &ws, &we);
    if (w < 0) {
      g_in_call = false;
      errno = ERANGE;
      g_static_result = g_zero_tm;
      return &g_static_result;
    }
    g_old_window_valid = w > 0;
    g_old_window_start = ws;
    g_old_window_end = we;
  }
  time_t v = *t;
  if (w > 0 && *t >= ws && *t < we) v = static_cast<time_t>(ws + (*t - ws) / 2);
  if (localtime_r(&v, &g_static_result) == nullptr) g_static_result = g_zero_tm;
  g_in_call = false;
  return &g_static_result;
}

void ContLoctReset() {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  tzset();
  g_mode = MODE_UNSET;
  g_built = false;
  g_table.clear();
  g_table.shrink_to_fit();
  g_covered = 0;
  g_miss_counter = 0;
  g_old_window_valid = false;
  g_in_call = false;
}

// Affects only the next table build, so a table that already exists needs ContLoctReset first. The
// reset itself keeps this value.
void ContLoctSetNowForTest(int64_t now) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  g_now_for_test = now;
}

// The result can exceed max, so a call with max 0 asks for the size alone. It is 0 when the table
// could not be built.
int ContLoctGetTable(ContLoctPeriod* out, int max) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  if (!g_built) {
    tzset();
    BuildTable();
  }
  const int n = static_cast<int>(g_table.size());
  for (int i = 0; i < n && i < max; ++i) out[i] = g_table[i];
  return n;
}
