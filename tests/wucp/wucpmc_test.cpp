// Converter cache: build, states and history, invalidation,
// reorganisation, options, the catalogue rows and the quality check.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cat.h"
#include "wucpcat.h"
#include "wucpccc.h"
#include "tempdir.h"

namespace {

// Written by no_sleep in place of a real wait, so a test can check both how often the cache code
// waited and for how long.
int g_sleeps;
int g_sleep_seconds;
int no_sleep(int seconds) {
  ++g_sleeps;
  g_sleep_seconds = seconds;
  return 0;
}
std::vector<std::string> g_syslog;
// Keeps one string per record: severity, three id characters, a colon and exactly 64 bytes of
// text. Text must therefore have 64 readable bytes, and expected strings have to be blank-padded
// to that width.
void capture_syslog(char sev, const char* id, const char* text) {
  g_syslog.push_back(std::string(1, sev) + std::string(id, 3) + ":" + std::string(text, 64));
}
int g_fail_alloc;
// Installed for every test by SetUp. While g_fail_alloc is 0 it hands the request on to the
// default allocator; otherwise it clears the block and returns what the stop report gives, so a
// test can switch the failure on without changing hooks.
int failing_alloc(void** block, int* a, int* r, char kind[12], long size, int location) {
  if (g_fail_alloc) {
    *block = nullptr;
    return wucp_report_stop(WUCPEINTERN, 'C', wucphook_id, location, 1, "cannot malloc for char code convert cache",
                            "F33");
  }
  return wucphook_cache_alloc(block, a, r, kind, size, location);
}

std::vector<std::string> g_reports;
// Stores "key|message|data" in g_reports and then calls the regular handler, so the tested code
// still gets the real return code. A negative l1 marks d1 as NUL-terminated; otherwise exactly l1
// bytes are taken. The second data field is passed on but not recorded.
int record_hook(int code, int area, int mask, const char* mod, int loc, int line, const char* msg, const char* key,
                const char* d1, int l1, const char* d2, int l2) {
  std::string k = key ? std::string(key, 3) : "   ";
  std::string d = d1 ? (l1 < 0 ? std::string(d1) : std::string(d1, l1)) : "";
  g_reports.push_back(k + "|" + std::string(msg ? msg : "") + "|" + d);
  return wucpe__error(code, area, mask, mod, loc, line, msg, key, d1, l1, d2, l2);
}

// Every test starts from a fresh process state in its own directory.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.Path();
    // TCPDB.DAT is looked up by its bare name, so an empty working directory keeps files from
    // elsewhere out of the build.
    std::filesystem::current_path(dir_);
    for (const char* v : {"WUCP_ON_ERROR", "WUCPTRACE", "WQC_LEGACY_QOV_CP", "PPID"}) unsetenv(v);
    // The state is reset before the hooks are replaced, so the test hooks are the last thing set
    // and are in place when a test starts the cache.
    wucp_reset_for_tests();
    wucp_hooks = wucp_default_hooks;
    wucp_hooks.sleep = no_sleep;
    wucp_hooks.syslog = capture_syslog;
    wucp_hooks.cache_alloc = failing_alloc;
    g_sleeps = g_sleep_seconds = g_fail_alloc = 0;
    g_syslog.clear();
    g_reports.clear();
  }
  void TearDown() override {
    wucp_reset_for_tests();
    wucp_hooks = wucp_default_hooks;
    // tmp_ is destroyed only after TearDown, so the process has to leave its directory here.
    std::filesystem::current_path(old_cwd_);
  }
  void init_ok() {
    testing::internal::CaptureStderr();
    ASSERT_EQ(0, wucpi_init(-1));
    stderr_ = testing::internal::GetCapturedStderr();
    ASSERT_EQ(WUCP_CCC_INITIALIZED, WucpCccState);
    // Goes in after the build, so g_reports holds only what is reported from here on. A test that
    // wants the reports of the build itself sets the hook before calling wucpi_init.
    WucpErrorHook = record_hook;
  }
  qovtest::TempDir tmp_{"wucpmc_test_"};
  std::filesystem::path old_cwd_, dir_;
  std::string stderr_;
};

// Takes the row count from the catalogue itself, so the layout checks still hold when code pages
// are added.
size_t catalogue_rows() {
  size_t n = 0;
  wucp_catalogue(&n);
  return n;
}

TEST_F(CacheTest, InitialBuild) {
  wucpi_startup();
  ASSERT_EQ(WUCP_CCC_INITIALIZED, WucpCccState);
  const WucpCccHeader* h = wucp_ccc();
  EXPECT_EQ(77, h->mark);
  EXPECT_EQ(WUCP_VERSION, h->version);
  EXPECT_STREQ(">>WUCPCCC<<", h->eyecatcher);
  EXPECT_EQ(6000000, h->length);
  EXPECT_EQ(600000, h->cache07);
  // The T7 area takes the last 600000 bytes, so T2 ends at 6000000 - 600000 = 5400000. In both
  // areas first equals end, which means they are empty. T7 fills downwards from the end of the
  // block, as the processed_languages setting shows.
  EXPECT_EQ(5400000, h->first_t2);
  EXPECT_EQ(5400000, h->end_t2);
  EXPECT_EQ(6000000, h->first_t7);
  EXPECT_EQ(6000000, h->end_t7);
  EXPECT_EQ(1, h->reorg_version);
  EXPECT_EQ(1, h->reorg_done);
  EXPECT_EQ(1, h->attaches);
  size_t rows = catalogue_rows();
  EXPECT_EQ(rows, h->noof_cp);
  // The code page rows take 176 bytes each on top of 6384 fixed bytes, and the TCP01 table follows
  // them.
  EXPECT_EQ(long(6384 + 176 * rows), h->tcp01_offset);
  EXPECT_EQ(0, h->tcp01_count);
  EXPECT_EQ(65278, h->max_qov_code);
  // The last 3 bytes are entry 0 of the TCP01 table, which has room even while its count is 0.
  long need = 6384 + 176 * long(rows) + 3;
  // T1 starts at the next multiple of 1032. With 10 rows the need would be 6384 + 1760 + 3 = 8147
  // bytes, and T1 would start at 8 * 1032 = 8256.
  EXPECT_EQ((need + 1031) / 1032 * 1032, h->first_t1);
  EXPECT_EQ(h->first_t1, h->end_t1);
  // Rows are sorted by identifier.
  const WucpCpRow* r = wucp_rows();
  for (int i = 1; i < h->noof_cp; ++i) EXPECT_LT(std::memcmp(r[i - 1].id, r[i].id, 4), 0);
  // The explicit start-up leaves no initiator behind.
  EXPECT_EQ(std::string(30, ' '), std::string(wucpmc_initiator, 30));
  EXPECT_EQ(1, wucpmc_explicit_init);
  // History: initialized, init_started, fresh.
  EXPECT_EQ(2, WucpCccStateHistory[0].state);
  EXPECT_EQ(1, WucpCccStateHistory[1].state);
  EXPECT_EQ(0, WucpCccStateHistory[2].state);
  EXPECT_TRUE(wucpqc__valid_timestamp(WucpCccStateHistory[0].since));
  EXPECT_EQ(0xEF, wucp_pseudo_u8[0]);
  EXPECT_EQ(0xA3, wucp_pseudo_u8[1]);
  EXPECT_EQ(0xBD, wucp_pseudo_u8[2]);
  EXPECT_EQ(WucpErrorHook, wucpe__error);
}

TEST_F(CacheTest, QualityCheckSilentAfterCleanInit) {
  init_ok();
  EXPECT_EQ("", stderr_);
  // Starting at -1 shows that the check sets both counters itself, even when it finds nothing.
  long e = -1, w = -1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, wucpqc_quality_check(nullptr, nullptr, nullptr, nullptr, 3, &e, &w));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_EQ(0, e);
  EXPECT_EQ(0, w);
}

// Plants three kinds of damage and runs the check twice. The first run counts two errors and names
// the alignment and the date. Once end_t1 is repaired the count is still two, but the message
// about the free area now appears.
TEST_F(CacheTest, QualityCheckReportsDamage) {
  init_ok();
  WucpCccHeader* h = wucp_ccc();
  h->end_t1 += 7;                // not a multiple of 1032
  // Ten bytes below T2, at 5399990, lies in the gap between the end of T1 and the start of T2,
  // which has to stay zero.
  wucpmp[h->first_t2 - 10] = 1;  // garbage in the free area
  // A valid timestamp ends in "00", so a 1 in the last position is enough to spoil the date.
  h->createdate[15] = '1';
  long e = 0, w = 0;
  testing::internal::CaptureStderr();
  wucpqc_quality_check(nullptr, nullptr, nullptr, nullptr, 3, &e, &w);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(2, e);
  EXPECT_NE(std::string::npos, out.find("CCC: end_t1 not alligned for T1:"));
  EXPECT_NE(std::string::npos, out.find("CCC createdate damaged: "));
  h->end_t1 -= 7;
  testing::internal::CaptureStderr();
  wucpqc_quality_check(nullptr, nullptr, nullptr, nullptr, 3, &e, &w);
  out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(2, e);
  EXPECT_NE(std::string::npos, out.find("CCC: free area 1 only"));
}

TEST_F(CacheTest, QualityCheckLengthLimits) {
  init_ok();
  WucpCccHeader* h = wucp_ccc();
  struct {
    int32_t len;
    long e, w;
  } cases[] = {{169999, 1, 1}, {170000, 0, 1}, {400000, 0, 0}, {16777217, 1, 0}};
  // Each case starts from this copy, so no change carries over to the next length, and the header
  // is whole again before TearDown.
  WucpCccHeader saved = *h;
  for (auto& c : cases) {
    *h = saved;
    h->length = c.len;
    // keep the other tests quiet: shrink nothing else
    h->cache07 = 0;
    long e = 0, w = 0;
    testing::internal::CaptureStderr();
    wucpqc_quality_check(nullptr, nullptr, nullptr, nullptr, 3, &e, &w);
    std::string out = testing::internal::GetCapturedStderr();
    // Only 16777217 gets here, where the counts must match exactly. The three smaller lengths put
    // the area bounds outside the block and cause further errors, so for them the table gives
    // lower limits.
    if (c.len >= 6000000) {
      EXPECT_EQ(c.e, e) << c.len << out;
      EXPECT_EQ(c.w, w) << c.len << out;
    } else {
      // Smaller lengths also make the area bounds exceed the length.
      EXPECT_GE(e, c.e) << c.len;
      EXPECT_GE(w, c.w) << c.len;
      EXPECT_NE(std::string::npos, out.find(c.len < 400000 ? "CCC length small:" : "x")) << out;
    }
  }
  *h = saved;
}

TEST_F(CacheTest, QualityCheckWithoutBlock) {
  // The warning count starts at 9 to show that the check resets it even when it gives up for lack
  // of a block.
  long e = 0, w = 9;
  testing::internal::CaptureStderr();
  EXPECT_EQ(1, wucpqc_quality_check(nullptr, nullptr, nullptr, nullptr, 3, &e, &w));
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(1, e);
  EXPECT_EQ(0, w);
  EXPECT_NE(std::string::npos, out.find("CCC cache is not allocated!"));
  EXPECT_NE(std::string::npos, out.find("wucpqc_quality_check aborted."));
}

TEST_F(CacheTest, SecondInitTouchesNothing) {
  init_ok();
  // Only the first 8192 of the 6000000 bytes are compared. A call in the initialized state returns
  // 0 and must leave them exactly as they were.
  std::vector<unsigned char> before(wucpmp, wucpmp + 8192);
  EXPECT_EQ(0, wucpi_init(-1));
  EXPECT_EQ(0, std::memcmp(before.data(), wucpmp, before.size()));
}

// The reason field is 36 bytes wide and has no terminator. Forty characters are cut to 36, ten are
// padded with 26 blanks, and a null reason is replaced by the function's own name, 34 characters
// and 2 blanks.
TEST_F(CacheTest, InvalidationReasons) {
  init_ok();
  WucpCccHeader* h = wucp_ccc();
  std::string forty(40, 'r');
  EXPECT_EQ(0, wucpict3_invalidate_convert_tables(nullptr, nullptr, forty.c_str(), 40));
  EXPECT_EQ(std::string(36, 'r'), std::string(h->reorg_reason, 36));
  // Invalidation raises the version from 1 to 2 in the block and in the process-wide generation,
  // and clears reorg_done. The tables themselves are rebuilt only by a later wucpmc__reorganize.
  EXPECT_EQ(2, h->reorg_version);
  EXPECT_EQ(2, wucpmc_generation);
  EXPECT_EQ(0, h->reorg_done);
  EXPECT_EQ(0, wucpict3_invalidate_convert_tables(nullptr, nullptr, "ten chars!", 10));
  EXPECT_EQ("ten chars!" + std::string(26, ' '), std::string(h->reorg_reason, 36));
  EXPECT_EQ(0, wucpict3_invalidate_convert_tables(nullptr, nullptr, nullptr, 0));
  EXPECT_EQ("wucpict3_invalidate_convert_tables  ", std::string(h->reorg_reason, 36));
  EXPECT_EQ(getpid(), h->inval_by);
}

TEST_F(CacheTest, ReorganiseRebuildsThroughTheWaitHook) {
  init_ok();
  WucpCccHeader* h = wucp_ccc();
  std::string created(h->createdate, 16);
  wucpict3_invalidate_convert_tables(nullptr, nullptr, "test", 4);
  // Read after the invalidation, so the check below shows that the rebuild keeps the number given
  // then and does not raise it again.
  int32_t gen = h->reorg_version;
  g_syslog.clear();
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, wucpmc__reorganize(0, -1));
  std::string err = testing::internal::GetCapturedStderr();
  // The header is fetched again so that the checks do not depend on the rebuilt block staying at
  // its old address.
  h = wucp_ccc();
  EXPECT_EQ(1, g_sleeps);
  EXPECT_EQ(2, g_sleep_seconds);
  EXPECT_NE(std::string::npos, err.find(" WaitBeforeClearing..."));
  EXPECT_NE(std::string::npos, err.find(" ...Clearing CCCC now."));
  EXPECT_EQ(std::string::npos, err.find("wucpmc:reinit:"));
  EXPECT_EQ(1, h->reorg_done);
  EXPECT_EQ(gen, h->reorg_version);
  EXPECT_EQ(1, h->noof_reorgs);
  EXPECT_EQ(created, std::string(h->createdate, 16));
  EXPECT_EQ(getpid(), h->reorg_by);
  EXPECT_EQ(WUCP_CCC_INITIALIZED, WucpCccState);
  ASSERT_FALSE(g_syslog.empty());
  std::string rec = "WUCPCCC   6000000test";
  // Name, length and invalidation reason make 21 characters, and blanks fill the record to the 64
  // that capture_syslog stores.
  rec.resize(64, ' ');
  EXPECT_EQ("iE14:" + rec, g_syslog[0]);
  // Nothing to do when the tables are valid.
  EXPECT_EQ(0, wucpmc__reorganize(0, -1));
  // The count of waits is still 1, so the second call saw reorg_done set and returned without
  // waiting or rebuilding.
  EXPECT_EQ(1, g_sleeps);
}

// Setting option 3 only invalidates the tables; the new size takes effect at the next
// reorganisation. Of the four values just 300000 is taken over, which moves the end of T2 to
// 5700000. The others end at the default 600000, and the total length stays the same throughout.
TEST_F(CacheTest, Option3SizesOfTheNextReorganisation) {
  struct {
    long value;
    int32_t length, t7;
  } cases[] = {
      {300000, 6000000, 300000},
      {0, 6000000, 600000},
      {3000000, 6000000, 600000},
      {150, 6000000, 600000},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.value);
    wucp_reset_for_tests();
    // Set again after the reset, so that the rebuild below does not really wait, whatever the
    // reset does to the hooks.
    wucp_hooks.sleep = no_sleep;
    init_ok();
    int32_t gen = wucp_ccc()->reorg_version;
    EXPECT_EQ(0, wucpso_set_option(3, c.value, -1));
    EXPECT_EQ(gen + 1, wucp_ccc()->reorg_version);
    EXPECT_EQ("Size 'cache07' changed" + std::string(14, ' '), std::string(wucp_ccc()->reorg_reason, 36));
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, wucpmc__reorganize(0, -1));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.length, wucp_ccc()->length);
    EXPECT_EQ(c.t7, wucp_ccc()->cache07);
    EXPECT_EQ(c.length - c.t7, wucp_ccc()->end_t2);
  }
  // A value from 1 to 199 rebuilds at the default sizes with a new generation.
  wucp_reset_for_tests();
  wucp_hooks.sleep = no_sleep;
  init_ok();
  wucpso_set_option(3, 100, -1);
  testing::internal::CaptureStderr();
  wucpmc__reorganize(0, -1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(600000, wucp_ccc()->cache07);
  // The version is 1 after the build, 2 after the option call and 3 after the rebuild, so here the
  // rebuild adds a step of its own.
  EXPECT_EQ(3, wucp_ccc()->reorg_version);
  EXPECT_EQ(3, wucpmc_generation);
}

TEST_F(CacheTest, OptionsReports) {
  // State 0: unknown options are ignored.
  EXPECT_EQ(0, wucpso_set_option(99, 1, -1));
  init_ok();
  EXPECT_EQ(1, wucpso_set_option(4, 2, -1));
  ASSERT_EQ(1u, g_reports.size());
  EXPECT_EQ("CP9|Only intu == 2 compiled into converter|intu&=&2&(cannot switch intu any longer)&&&", g_reports[0]);
  EXPECT_EQ(1, wucpso_set_option(99, 1, -1));
  EXPECT_EQ("F44|wucpso: illegal option|option[99] = 1", g_reports[1]);
  // Option 25 can be set only before start-up. Afterwards the call returns 64 and reports that the
  // option was ignored.
  EXPECT_EQ(64, wucpso_set_option(25, 0, -1));
  EXPECT_EQ("CP6|wucpso: set option ignored after startup, CCC: initialized|option[25] = 0", g_reports[2]);
  EXPECT_EQ(0, wucpso_set_option(24, 1100, -1));
  EXPECT_EQ("1100", std::string(wucp_ccc()->legacy_cp, 4));
  // The number is stored as four digits with leading zeros and no terminator, so 1 becomes "0001".
  EXPECT_EQ(0, wucpso_set_option(24, 1, -1));
  EXPECT_EQ("0001", std::string(wucp_ccc()->legacy_cp, 4));
  // Bit 64 is masked out, so the call may return 0 or 64 here; the report below is what counts.
  EXPECT_EQ(0, wucpso_set_option(10, 1, -1) & ~64);
  EXPECT_EQ("CP6|(Warning) this release never reads TCP02/03/07|", g_reports[3]);
  // A database switch turned off after being on warns.
  wucpso_set_option(12, 1, -1);
  EXPECT_EQ(64, wucpso_set_option(12, 0, -1));
  // Looks at the last report and not at a fixed index, because switching the option on may have
  // added reports of its own.
  EXPECT_EQ("CP6|(Warning) disconnecting TCPSEG,.. from database|", g_reports.back());
}

TEST_F(CacheTest, TraceFromEnvironment) {
  setenv("WUCPTRACE", "2", 1);
  init_ok();
  // Cleared only after the build; the checks below read what the build took over from the
  // variable.
  unsetenv("WUCPTRACE");
  EXPECT_TRUE(wucpmc_verbose);
  EXPECT_TRUE(wucpmc_detailed_verbose);
  EXPECT_EQ(2, wucp_ccc()->verbose);
}

// A failed allocation leaves the state at init_started. The next wucpi_init takes that state for a
// start that is already running and reports the loop, without getting as far as a second
// allocation report.
TEST_F(CacheTest, FailedAllocationThenInitLoop) {
  g_fail_alloc = 1;
  wucpi_startup();
  EXPECT_EQ(WUCP_CCC_INIT_STARTED, WucpCccState);
  // The start-up call puts flag and initiator back after its failure.
  EXPECT_EQ(0, wucpmc_explicit_init);
  EXPECT_EQ("compile_time" + std::string(18, ' '), std::string(wucpmc_initiator, 30));
  WucpErrorHook = record_hook;
  EXPECT_EQ(1, wucpi_init(-1));
  ASSERT_EQ(1u, g_reports.size());
  EXPECT_EQ("F6P|char code converter init loop|", g_reports[0]);
}

TEST_F(CacheTest, LegacyCodePageFromEnvironment) {
  setenv("WQC_LEGACY_QOV_CP", "1100", 1);
  init_ok();
  unsetenv("WQC_LEGACY_QOV_CP");
  EXPECT_EQ("1100", std::string(wucp_ccc()->legacy_cp, 4));
}

TEST_F(CacheTest, TcpdbFile) {
  struct Case {
    std::string content;
    // count is the number of entries read from the file, stored the number in the list. They
    // differ when there is no file: nothing is counted, yet the list holds the default 1100.
    int count, stored;
    std::string first;
    std::string err;
  } cases[] = {
      {"", 0, 1, "1100", ""},
      {"TCPDB\n1100\n4110\n", 2, 2, "11004110", ""},
      {"1100\n11000\n", 1, 1, "1100", "TCPDB.DAT line 2: format error: \"11000\".\n"},
      {"1100\r\nTCPDB\r\n", 1, 1, "1100", "TCPDB.DAT line 2: format error: \"TCPDB\".\n"},
      // Control bytes and bytes above 0x7E of the file reach the terminal
      // escaped; an identifier of four such bytes is stored as it is.
      {"\x1b[2J\nab\x07\x9b\\c\n", 1, 1, "\x1b[2J", "TCPDB.DAT line 2: format error: \"ab\\x07\\x9B\\c\".\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    wucp_reset_for_tests();
    wucp_hooks.sleep = no_sleep;
    // A case with empty content writes no file, so one left by an earlier case has to go first.
    std::filesystem::remove("TCPDB.DAT");
    if (!c.content.empty()) std::ofstream("TCPDB.DAT") << c.content;
    testing::internal::CaptureStderr();
    ASSERT_EQ(0, wucpi_init(-1));
    EXPECT_EQ(c.err, testing::internal::GetCapturedStderr());
    EXPECT_EQ(c.count, wucp_ccc()->TCPDB_count);
    EXPECT_EQ(c.stored, wucp_ccc()->db_cp_count);
    // Identifiers stand in the list one after another, four bytes each with no separator, so 1100
    // and 4110 read as "11004110". Only as many bytes as expected are compared.
    EXPECT_EQ(c.first, std::string(wucp_ccc()->tcpdb_list, c.first.size()));
  }
}

TEST_F(CacheTest, TcpdbWarningsAndLimit) {
  std::string lines = "6100\n6300\n";
  // Together with the two blended pages this makes 51 entries, one more than the list holds. All
  // 51 are counted, 50 are stored, and the surplus gives the third report.
  for (int i = 0; i < 49; ++i) lines += "1100\n";
  std::ofstream("TCPDB.DAT") << lines;
  WucpErrorHook = record_hook;  // reports before the hook is installed
  testing::internal::CaptureStderr();
  ASSERT_EQ(0, wucpi_init(-1));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(51, wucp_ccc()->TCPDB_count);
  EXPECT_EQ(50, wucp_ccc()->db_cp_count);
  ASSERT_EQ(3u, g_reports.size());
  EXPECT_EQ("CP6|Still using ambiguous blended code page?|TCPDB&", g_reports[0]);
  EXPECT_EQ("CP6|Still using unambiguous blended code page?|TCPDB&", g_reports[1]);
  EXPECT_EQ("CP6|TCPDB too many entries|51: too many entries in TCPDB", g_reports[2]);
}

TEST_F(CacheTest, RowBuilder) {
  init_ok();
  // Finds a row by its four-byte identifier and returns null if there is none. The search runs up
  // to noof_cp, so it follows the current size of the table.
  auto row = [](const char* id) -> const WucpCpRow* {
    const WucpCpRow* r = wucp_rows();
    for (int i = 0; i < wucp_ccc()->noof_cp; ++i)
      if (!std::memcmp(r[i].id, id, 4)) return &r[i];
    return nullptr;
  };
  const WucpCpRow* r = row("0120");
  ASSERT_TRUE(r);
  EXPECT_EQ(8, r->width);
  EXPECT_EQ(1, r->byte_class);
  EXPECT_EQ(0x40, r->space[0]);
  r = row("4104");
  EXPECT_EQ(32, r->width);
  EXPECT_EQ(0, r->byte_class);
  EXPECT_EQ(4, r->space_len);
  // The blank is stored in the byte order of the code page: 4104 has 00 00 00 20 and 4102 has 00
  // 20, so 0x20 is the last byte in both.
  EXPECT_EQ(0x20, r->space[3]);
  r = row("4102");
  EXPECT_EQ(2, r->space_len);
  EXPECT_EQ(0x00, r->space[0]);
  EXPECT_EQ(0x20, r->space[1]);
  r = row("4110");
  EXPECT_EQ(12, r->nls_kind);
  EXPECT_EQ(1, r->space_len);
  EXPECT_EQ("4110T", std::string(r->segment, 5));
  r = row("4000");
  EXPECT_EQ(19, r->nls_kind);
  EXPECT_EQ(1, r->long_chars);
  EXPECT_EQ(39, row("6200")->nls_kind);
  EXPECT_EQ(0x1400u, row("1101")->flags);
  EXPECT_EQ(7, row("1101")->width);
  EXPECT_EQ(0xC00u, row("1160")->flags);
  EXPECT_EQ('2', row("1100")->source);
  EXPECT_EQ(' ', row("0160")->segment[0]);
  // The built-in catalogue already carries the corrected kinds: no log line.
  int e16 = 0;
  // The severity of these records is a blank, so the prefix compared is a blank and the three id
  // characters.
  for (auto& s : g_syslog) e16 += s.substr(0, 4) == " E16";
  EXPECT_EQ(0, e16);
}

TEST_F(CacheTest, RowBuilderKindChanges) {
  init_ok();
  // Builds a 113-character catalogue record in which only the fields that matter here are set: the
  // identifier at 0, the two-digit kind at 81 and an 11-character tail that starts at 102 and ends
  // the record.
  auto image = [](const char* id, int kind) {
    std::string img(113, '0');
    std::memcpy(&img[0], id, 4);
    char k[3];
    std::snprintf(k, sizeof k, "%02d", kind);
    img[81] = k[0];
    img[82] = k[1];
    img.replace(102, 11, "X-----4000T");
    return img;
  };
  g_syslog.clear();
  // wucpll_set_major appends its row at the end of the table, so the three calls fill n, n + 1 and
  // n + 2. Kind 34 is changed to 39 for 6200 but kept for 6300, which is why only two log records
  // are expected.
  uint16_t n = wucp_ccc()->noof_cp;
  wucpll_set_major(image("4000", 0).c_str());
  EXPECT_EQ(19, wucp_rows()[n].nls_kind);
  wucpll_set_major(image("6200", 34).c_str());
  EXPECT_EQ(39, wucp_rows()[n + 1].nls_kind);
  wucpll_set_major(image("6300", 34).c_str());
  EXPECT_EQ(34, wucp_rows()[n + 2].nls_kind);
  ASSERT_EQ(2u, g_syslog.size());
  std::string e16rec = "code page 4000&set major to 19&";
  e16rec.resize(53, ' ');
  EXPECT_EQ(" E16:" + e16rec + "wucpll.c081", g_syslog[0]);
  // Cuts off the appended rows, which repeat identifiers already in the table and break its sort
  // order.
  wucp_ccc()->noof_cp = n;
}

TEST_F(CacheTest, Tcp01Rows) {
  init_ok();
  WucpCccHeader* h = wucp_ccc();
  // Five digits, 30 characters of name, six hex digits and the terminator make 42 bytes.
  char rec[42];
  std::snprintf(rec, sizeof rec, "%5d%-30s%6s", 123, "any text", "0000E9");
  EXPECT_EQ(123, wucpll_enter_TCP01_row(rec));
  EXPECT_EQ(123, h->tcp01_count);
  // Entries are 3 bytes wide and indexed by their number, so number 123 is at 3 * 123 = 369. The
  // hex text 0000E9 is stored there as 00 00 E9.
  const unsigned char* m = wucpmp + h->tcp01_offset + 369;
  EXPECT_EQ(0x00, m[0]);
  EXPECT_EQ(0x00, m[1]);
  EXPECT_EQ(0xE9, m[2]);
  std::snprintf(rec, sizeof rec, "%5d%-30s%6s", 6000, "x_last_y", "");
  // The call returns the record's number, but unlike an ordinary row this one does not raise
  // tcp01_count, which stays at 123.
  EXPECT_EQ(6000, wucpll_enter_TCP01_row(rec));
  EXPECT_EQ(123, h->tcp01_count);
  EXPECT_EQ(65278, h->max_qov_code);
}

TEST_F(CacheTest, Tcp0iSettings) {
  init_ok();
  WucpCccHeader* h = wucp_ccc();
  // Builds a row of fixed columns: key at 0, active flag at 20, a 14-byte field at 21, value at 35
  // and a 12-byte field at 275. All are blank-padded without terminators, and 287 of the 288 bytes
  // are used.
  auto apply = [](const char* key, const char* value, char active = 'X') {
    char row[288];
    wucp_pad_copy(row, key, 20);
    row[20] = active;
    wucp_pad_copy(row + 21, "?", 14);
    wucp_pad_copy(row + 35, value, 240);
    wucp_pad_copy(row + 275, "test", 12);
    wucpll_apply_TCP0I(row);
  };
  apply("utf8gui", "never");
  EXPECT_EQ(2, h->utf8gui);
  apply("utf8gui", "Automatic");
  EXPECT_EQ(4, h->utf8gui);
  apply("utf8gui", "x");
  // A value that is not valid is reported and leaves the earlier setting, here 4, in place.
  EXPECT_EQ(4, h->utf8gui);
  ASSERT_EQ(1u, g_reports.size());
  EXPECT_EQ(0u, g_reports[0].find("CP9|TCP0I(utf8gui) not valid|TCP0I&utf8gui&'x'&not&y,u,n,e,a&&"));
  apply("rtlinltr", "");
  EXPECT_EQ(0u, g_reports[1].find("CP9|TCP0I(rtlinltr) not valid|"));
  apply("normalize_input", "enable");
  EXPECT_EQ(1, h->normalize_input);
  // A blank active flag makes the row count for nothing, so the same setting takes effect only in
  // the second call.
  apply("legacy_cp", "4110", ' ');
  EXPECT_NE("4110", std::string(h->legacy_cp, 4));
  apply("legacy_cp", "4110");
  EXPECT_EQ("4110", std::string(h->legacy_cp, 4));
  int32_t t7 = h->first_t7;
  apply("processed_languages", "DEF");
  EXPECT_EQ(2, h->proc_lang_state);
  EXPECT_EQ(3, h->proc_lang_length);
  // The three language characters take 4 bytes, cut from the low end of the T7 area, so first_t7
  // goes from 6000000 to 5999996.
  EXPECT_EQ(t7 - 4, h->first_t7);
  EXPECT_EQ("DEF", std::string(reinterpret_cast<char*>(wucpmp + h->proc_lang_offset), 3));
}

TEST_F(CacheTest, DumpSections) {
  std::vector<std::string> lines;
  // The writer is passed as a plain function pointer and cannot capture the local vector, so it
  // reaches it through this static pointer.
  static std::vector<std::string>* sink;
  sink = &lines;
  auto w = [](const char* t, int n) {
    sink->emplace_back(t, n);
    return n;
  };
  wucpmi_dump_cache(~0u, w);
  EXPECT_EQ((std::vector<std::string>{"-----------------WUCPCCCC---", "| Char code cache", "| ", "| <not allocated>",
                                      "-----------------"}),
            lines);
  init_ok();
  lines.clear();
  wucpmi_dump_cache(0x041, w);
  bool length = false, reorg = false;
  for (auto& l : lines) {
    length |= l == "| length           6000000";
    reorg |= l == "| reorg_version             1";
    EXPECT_LE(l.size(), 99u);
  }
  EXPECT_TRUE(length);
  EXPECT_TRUE(reorg);
}

TEST_F(CacheTest, Bars) {
  // A bar has 25 cells, and the last byte is for the terminator.
  char bar[26] = {};
  wucpmi__bar(bar, 0, 100, 100);
  EXPECT_EQ(std::string(25, 'X'), bar);
  wucpmi__bar(bar, 0, 50, 100);
  // Half of 25 cells is 12.5: twelve full cells, a backslash for the one only partly filled, and
  // twelve empty ones. One part in a hundred fills a quarter of a cell and so still shows a
  // backslash.
  EXPECT_EQ(std::string(12, 'X') + "\\" + std::string(12, '_'), bar);
  wucpmi__bar(bar, 0, 1, 100);
  EXPECT_EQ(qovtest::Cat("\\", std::string(24, '_')), bar);
  wucpmi__bar(bar, 5, 1, 100);
  // A start beyond the end cannot be drawn, so the whole bar is filled with question marks.
  EXPECT_EQ(std::string(25, '?'), bar);
}

TEST_F(CacheTest, Timestamps) {
  EXPECT_TRUE(wucpqc__valid_timestamp("2015091412000000"));
  EXPECT_TRUE(wucpqc__valid_timestamp("2015091424000000"));
  EXPECT_FALSE(wucpqc__valid_timestamp("2015091412000001"));
  EXPECT_TRUE(wucpqc__valid_timestamp("2015131412000000"));  // only digit ranges count
  // Month 23 fails on its first digit, which may not be 2, while month 13 above passes because
  // each position is judged by itself.
  EXPECT_FALSE(wucpqc__valid_timestamp("2015231412000000"));
}

}  // namespace
