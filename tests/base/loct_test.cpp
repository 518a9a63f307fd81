// Tests of continuous local time: the period table against zdump, the
// half-speed window around a switch back, and times beyond the table's
// first horizon.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "loct.h"

namespace {

constexpr int64_t kNow = 1767225600;  // 2026-01-01 00:00:00 UTC

struct Transition {
  int64_t at;  // first second of the new offset
  // Seconds east of UTC, 3600 for CET. ContLoctPeriod's offset has the opposite sign.
  int64_t gmtoff;
  int isdst;
};

// Transitions of a zone as zdump prints them (pairs of lines around each).
std::vector<Transition> Zdump(const char* zone, int from, int to) {
  std::vector<Transition> out;
  const std::string cmd = "zdump -v -c " + std::to_string(from) + "," + std::to_string(to) + " " + zone;
  FILE* p = popen(cmd.c_str(), "r");
  // An empty result also comes out when zdump is missing, so callers must check the size or they
  // would compare nothing and pass.
  if (p == nullptr) return out;
  struct Line {
    int64_t ut;
    int64_t gmtoff;
    int isdst;
  };
  std::vector<Line> lines;
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) {
    // "ZONE  Sun Mar 25 00:59:59 1990 UT = Sun Mar 25 01:59:59 1990 CET isdst=0 gmtoff=3600"
    char wd[8], mon[8];
    int day, hh, mm, ss, year;
    const char* rest = std::strchr(buf, ' ');
    // The seven fields are the UT half of the line. Lines without a full date there are skipped.
    if (rest == nullptr || std::sscanf(rest, " %7s %7s %d %d:%d:%d %d UT", wd, mon, &day, &hh, &mm, &ss, &year) != 7)
      continue;
    const char* d = std::strstr(buf, "isdst=");
    const char* g = std::strstr(buf, "gmtoff=");
    if (d == nullptr || g == nullptr) continue;
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int m = 0;
    while (m < 12 && std::strcmp(months[m], mon) != 0) ++m;
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = m;
    tm.tm_mday = day;
    tm.tm_hour = hh;
    tm.tm_min = mm;
    tm.tm_sec = ss;
    // timegm reads the fields as UTC whatever TZ says. The 7 and 6 step over "gmtoff=" and
    // "isdst=" to the digits.
    lines.push_back({static_cast<int64_t>(timegm(&tm)), std::atoll(g + 7), std::atoi(d + 6)});
  }
  pclose(p);
  // Two lines one second apart enclose a switch, 00:59:59 and 01:00:00 for instance, and the
  // second one carries the new offset. Writing i + 1 < size keeps an empty list from wrapping
  // below zero.
  for (size_t i = 0; i + 1 < lines.size(); ++i)
    if (lines[i + 1].ut == lines[i].ut + 1) out.push_back({lines[i + 1].ut, lines[i + 1].gmtoff, lines[i + 1].isdst});
  return out;
}

class LoctTest : public ::testing::Test {
 protected:
  // TZ belongs to the whole process, so its value is copied before a test changes it; the pointer
  // from getenv may not survive setenv. The fixed clock makes the table's horizon independent of
  // the day the test runs.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    if (had_tz_) old_tz_ = tz;
    ContLoctSetNowForTest(kNow);
  }
  void TearDown() override {
    if (had_tz_)
      setenv("TZ", old_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    ContLoctSetNowForTest(0);
    // Comes after TZ and clock are put back, so that no table built for this test's zone carries
    // over.
    ContLoctReset();
  }
  // Setting TZ alone is not enough: the reset makes the next conversion start afresh with the new
  // zone.
  static void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    ContLoctReset();
  }
  static std::vector<ContLoctPeriod> Table() {
    // Room for 4000 periods, then cut down to the number filled in.
    std::vector<ContLoctPeriod> v(4000);
    const int n = ContLoctGetTable(v.data(), static_cast<int>(v.size()));
    v.resize(static_cast<size_t>(n));
    return v;
  }
  static struct tm Conv(int64_t t) {
    struct tm r;
    time_t tt = static_cast<time_t>(t);
    EXPECT_NE(localtime_cont_r(&tt, &r), nullptr);
    return r;
  }
  // Puts the clock time and the daylight flag into one string, such as 02:30:00/0, so that one
  // comparison covers both.
  static std::string Hms(const struct tm& r) {
    char b[32];
    std::snprintf(b, sizeof b, "%02d:%02d:%02d/%d", r.tm_hour, r.tm_min, r.tm_sec, r.tm_isdst);
    return b;
  }
  // Tells an unset TZ from an empty one, which are different settings and must be restored
  // differently.
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(LoctTest, PeriodTableMatchesZdump) {
  for (const char* zone : {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe"}) {
    Zone(zone);
    const std::vector<ContLoctPeriod> table = Table();
    ASSERT_GT(table.size(), 1u) << zone;
    EXPECT_EQ(table.front().start, INT64_MIN);
    EXPECT_EQ(table.back().end, INT64_MAX);
    // Ends are inclusive, so each period starts one second after the one before. With the two
    // outer limits, this proves that every time falls into exactly one period.
    for (size_t i = 1; i < table.size(); ++i) ASSERT_EQ(table[i].start, table[i - 1].end + 1) << zone;
    // Every change of offset or daylight flag zdump reports between 1970
    // and the horizon starts a period with that offset and flag.
    const std::vector<Transition> zd = Zdump(zone, 1970, 2030);
    ASSERT_GT(zd.size(), 10u) << zone;
    size_t checked = 0;
    // A value no offset can have, so the first transition always counts as a change.
    int64_t prev_off = INT64_MIN;
    int prev_dst = -1;
    for (const Transition& t : zd) {
      const bool change = -t.gmtoff != prev_off || (t.isdst != 0) != (prev_dst != 0);
      prev_off = -t.gmtoff;
      prev_dst = t.isdst;
      // zdump also lists switches where neither offset nor flag differs from before, such as a new
      // abbreviation. These need not start a period.
      if (!change && checked > 0) continue;
      const ContLoctPeriod* p = nullptr;
      for (const ContLoctPeriod& q : table)
        if (q.start <= t.at && t.at <= q.end) p = &q;
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->start, t.at) << zone << " " << t.at;
      EXPECT_EQ(p->offset, -t.gmtoff) << zone << " " << t.at;
      EXPECT_EQ(p->dst, t.isdst ? 1 : 0) << zone << " " << t.at;
      ++checked;
    }
    // And no period starts between 1970 and 2030 without a zdump line.
    for (const ContLoctPeriod& q : table) {
      // 1893456000 is 2030-01-01 00:00:00 UTC. The test against 0 also leaves out the first
      // period, which starts at INT64_MIN.
      if (q.start < 0 || q.start >= 1893456000) continue;
      bool seen = false;
      for (const Transition& t : zd) seen = seen || t.at == q.start;
      EXPECT_TRUE(seen) << zone << " period at " << q.start;
    }
  }
}

TEST_F(LoctTest, SwitchBackRunsAtHalfSpeed) {
  Zone("Europe/Berlin");
  // The local hour from 02:00 to 03:00 is spread over the two hours from S - 3600 to S + 3600. One
  // second before S, 3599 / 2 = 1799 seconds have passed, giving 02:29:59; at S it is 02:30:00,
  // and the daylight flag drops in the middle of the window.
  const int64_t S = 1729990800;  // 2024-10-27 01:00:00 UTC, 03:00 CEST becomes 02:00 CET
  struct {
    int64_t t;
    const char* local;
  } cases[] = {
      {S - 3601, "01:59:59/1"}, {S - 3600, "02:00:00/1"}, {S - 1, "02:29:59/1"},
      {S, "02:30:00/0"},        {S + 3599, "02:59:59/0"}, {S + 3600, "03:00:00/0"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hms(Conv(c.t)), c.local) << c.t - S;
}

TEST_F(LoctTest, LordHoweHalfHourSwitch) {
  Zone("Australia/Lord_Howe");
  // 2024-04-07 02:00 +11 becomes 01:30 +1030: 2024-04-06 15:00:00 UTC.
  const int64_t S = 1712415600;
  EXPECT_EQ(Hms(Conv(S - 1801)), "01:29:59/1");
  EXPECT_EQ(Hms(Conv(S - 1)), "01:44:59/1");
  EXPECT_EQ(Hms(Conv(S)), "01:45:00/0");
  EXPECT_EQ(Hms(Conv(S + 1800)), "02:00:00/0");
}

TEST_F(LoctTest, NeverGoesBackAndEqualsLocaltimeOutsideWindows) {
  Zone("America/New_York");
  const int64_t S = 1730613600;  // 2024-11-03 06:00:00 UTC, 02:00 EDT becomes 01:00 EST
  int64_t last = INT64_MIN;
  for (int64_t t = S - 7200; t <= S + 7200; ++t) {
    const struct tm r = Conv(t);
    struct tm copy = r;  // timegm normalises its argument
    // Reading the local fields as if they were UTC turns the displayed clock into a number that
    // can be compared. Equal values are allowed, because inside the window each displayed second
    // lasts two real ones.
    const int64_t v = static_cast<int64_t>(timegm(&copy));
    ASSERT_GE(v, last) << t - S;
    last = v;
    if (t < S - 3600 || t >= S + 3600) {
      struct tm ref;
      time_t tt = static_cast<time_t>(t);
      localtime_r(&tt, &ref);
      ASSERT_EQ(Hms(r), Hms(ref)) << t - S;
    }
  }
  // Spread over the years: equal to the runtime away from switch-backs.
  for (int64_t t = 0; t < 1893456000; t += 86400 * 7 + 3607) {
    struct tm ref;
    time_t tt = static_cast<time_t>(t);
    localtime_r(&tt, &ref);
    const struct tm r = Conv(t);
    // Time 0 is a special case: it gives midnight of 1970-01-01 without the zone's offset, unlike
    // localtime_r.
    if (t == 0) continue;
    // New York's windows cover the local hour from 01:00 to 02:00, and localtime_r shows hour 1 on
    // both passes through it.
    if (ref.tm_hour == 1) continue;  // possibly inside a window
    EXPECT_EQ(Hms(r), Hms(ref)) << t;
    EXPECT_EQ(r.tm_mday, ref.tm_mday) << t;
    EXPECT_EQ(r.tm_yday, ref.tm_yday) << t;
    EXPECT_EQ(r.tm_wday, ref.tm_wday) << t;
  }
}

TEST_F(LoctTest, SpringSwitchIsNotSmoothed) {
  Zone("Europe/Berlin");
  const int64_t S = 1711846800;  // 2024-03-31 01:00:00 UTC, 02:00 CET becomes 03:00 CEST
  // In spring the skipped hour stays a jump, from 01:59:59 straight to 03:00:00 one second later.
  EXPECT_EQ(Hms(Conv(S - 1)), "01:59:59/0");
  EXPECT_EQ(Hms(Conv(S)), "03:00:00/1");
}

TEST_F(LoctTest, BeyondTheFirstHorizon) {
  Zone("Europe/Berlin");
  // 2045-07-01 12:00:00 UTC is 14:00 CEST; the October 2045 switch back
  // (2045-10-29 01:00:00 UTC) is smoothed as well.
  EXPECT_EQ(Hms(Conv(2382523200)), "14:00:00/1");
  // With the clock fixed at 2026, this date lies beyond the periods built at first, so the table
  // has to grow. Afterwards its last period must still reach INT64_MAX.
  const int64_t S = 2392851600;
  EXPECT_EQ(Hms(Conv(S - 1)), "02:29:59/1");
  EXPECT_EQ(Hms(Conv(S)), "02:30:00/0");
  EXPECT_EQ(Table().back().end, INT64_MAX);
}

TEST_F(LoctTest, ZonesWithoutSwitches) {
  for (const char* tz : {"UTC", "JST-9"}) {
    Zone(tz);
    EXPECT_EQ(Table().size(), 1u) << tz;
  }
  Zone("JST-9");
  // In a POSIX zone string the sign counts westward, so JST-9 is nine hours ahead of UTC: 01:00
  // UTC becomes 10:00.
  EXPECT_EQ(Hms(Conv(3600)), "10:00:00/0");
}

TEST_F(LoctTest, EdgeArguments) {
  Zone("Asia/Tokyo");
  time_t zero = 0;
  struct tm r;
  // Time 0 is not shifted: the usual conversion for Tokyo would give 09:00, not 00:00.
  ASSERT_NE(localtime_cont_r(&zero, &r), nullptr);
  EXPECT_EQ(r.tm_year, 70);
  EXPECT_EQ(r.tm_mon, 0);
  EXPECT_EQ(r.tm_mday, 1);
  EXPECT_EQ(r.tm_hour, 0);
  EXPECT_EQ(r.tm_isdst, 0);
  // The fill makes sure that the zeros found after the call with a null time were written by it. A
  // null result pointer, in contrast, returns null.
  std::memset(&r, 0x55, sizeof r);
  ASSERT_NE(localtime_cont_r(nullptr, &r), nullptr);
  EXPECT_EQ(r.tm_sec + r.tm_min + r.tm_hour + r.tm_mday + r.tm_mon + r.tm_year + r.tm_wday + r.tm_yday + r.tm_isdst, 0);
  EXPECT_EQ(localtime_cont_r(&zero, nullptr), nullptr);
  // One day later the offset applies again: midnight UTC is 09:00 in Tokyo.
  time_t t = 86400;
  struct tm* s = localtime_cont(&t);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->tm_hour, 9);
}

// The hooks are plain function pointers and cannot carry data, so the mode to report and the
// messages collected are kept in globals.
const char* g_mode_value = nullptr;
std::string g_messages;

// Answers for this one parameter name only; null stands for a parameter that is not set.
const char* ModeParam(const char* name) {
  return std::strcmp(name, "zdate/DSTswitch_contloctime") == 0 ? g_mode_value : nullptr;
}

// Appends the text to g_messages and ignores the stream, so nothing reaches stdout. Text over 255
// characters would be cut.
void Print(FILE*, const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  g_messages += buf;
}

TEST_F(LoctTest, OtherModesThroughTheParameterHook) {
  const int64_t S = 1729990800;  // Berlin, 2024-10-27 01:00:00 UTC
  contloct_param_hook = ModeParam;
  contloct_print_hook = Print;
  contloct_trace_file = stdout;
  // Old and default mode share the half-speed clock, but old keeps the daylight flag at 1 until S
  // + 3600, where default drops it at S. At S + 1800, off shows the plain 02:30:00, while on shows
  // 02:30 plus 900 seconds, 02:45:00. An unknown value acts like default but prints no message.
  struct {
    const char* value;
    const char* message;
    int64_t t;
    const char* local;
  } cases[] = {
      // Old mode: the two hours around the switch are compressed into one.
      {"old", "contloctime: use old implementation.\n", S - 1800, "02:15:00/1"},
      {"old", "contloctime: use old implementation.\n", S + 3599, "02:59:59/1"},
      {"old", "contloctime: use old implementation.\n", S + 3600, "03:00:00/0"},
      {"old", "contloctime: use old implementation.\n", S - 3601, "01:59:59/1"},
      {"off", "contloctime: use native implementation.\n", S + 1800, "02:30:00/0"},
      {"on", "contloctime: use default implementation.\n", S + 1800, "02:45:00/0"},
      {nullptr, "contloctime: use default implementation.\n", S, "02:30:00/0"},
      {"whatever", "", S, "02:30:00/0"},
  };
  for (const auto& c : cases) {
    // The value must be in place before Zone resets the state, because the mode is picked up again
    // after that.
    g_mode_value = c.value;
    g_messages.clear();
    Zone("Europe/Berlin");
    EXPECT_EQ(Hms(Conv(c.t)), c.local) << (c.value ? c.value : "null") << " " << c.t - S;
    time_t tt = static_cast<time_t>(c.t);
    EXPECT_EQ(Hms(*localtime_cont(&tt)), c.local);
    // Two conversions have run by now, so an exact match shows that the message appears once per
    // reset, not once per call.
    EXPECT_EQ(g_messages, c.message);
  }
  // The hooks are global and would affect later tests. The loop uses EXPECT rather than ASSERT, so
  // this point is reached even after a failed case.
  contloct_param_hook = nullptr;
  contloct_print_hook = nullptr;
  contloct_trace_file = nullptr;
}

}  // namespace
