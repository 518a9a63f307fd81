// Error reporting: the hook, the error-info stack, the box and the
// system-log records.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "wucpint.h"

namespace {

// The fixture swaps the system-log callbacks for ones that append to these vectors, so a test can
// compare text instead of reading a real log. A test installs wucpe__error as the hook, calls
// wucp_report, and then looks at WucpErrInfo, at g_syslog, or at the lines box() renders from
// WucpErrInfo. That structure, the hook and the settings are process-wide, so SetUp must run
// before each report sequence.
std::vector<std::string> g_lines;
int capture(const char* text, int length) {
  g_lines.emplace_back(text, length);
  return length;
}

std::vector<std::string> g_syslog;
// Reads exactly 3 bytes of id and 64 of text without looking for a terminator, so the expected
// records must be padded to these widths.
void capture_syslog(char sev, const char* id, const char* text) {
  g_syslog.push_back(std::string(1, sev) + " " + std::string(id, 3) + " : " + std::string(text, 64));
}
void capture_syslog_fs(const char* text, int len) {
  g_syslog.push_back("FS " + std::string(text, len));
}

class ErrTest : public ::testing::Test {
 protected:
  // The whole wucp_hooks table is assigned first, since doing it after the two captures would wipe
  // them out. Setting wucpmc_explicit_init to 1 keeps the initiator line out of the boxes;
  // InitiatorLineWhenImplicit sets it back to 0 to get that line.
  void SetUp() override {
    wucpe_reset_for_tests();
    wucp_hooks = wucp_default_hooks;
    wucp_hooks.syslog = capture_syslog;
    wucp_hooks.syslog_fs = capture_syslog_fs;
    wucpmc_explicit_init = 1;
    g_lines.clear();
    g_syslog.clear();
    errno = 0;
  }
  void TearDown() override {
    wucp_hooks = wucp_default_hooks;
    wucpe_reset_for_tests();
    wucpmc_explicit_init = 0;
  }
  // Clears the earlier lines first and returns a copy, so a test can render again after another
  // report and see only the new box.
  std::vector<std::string> box() {
    g_lines.clear();
    wucpe__error_box(&WucpErrInfo, nullptr, capture);
    return g_lines;
  }
};

TEST_F(ErrTest, ResultTableTexts) {
  for (const WucpResultRow* r = WucpResultTable;; ++r) {
    EXPECT_EQ(51u, strlen(r->text)) << r->code;
    // The end row with code 0 is tested after the width check, so it too must carry a 51-character
    // text.
    if (r->code == 0) break;
  }
  EXPECT_STREQ("WUCPEROLLBACK  There happened a data base roll back", wucpe__result_row(16384)->text);
  EXPECT_STREQ("   ", wucpe__result_row(4)->number);
  EXPECT_STREQ("012", wucpe__result_row(2048)->number);
}

TEST_F(ErrTest, ModuleNames) {
  char buf[9];
  // The name runs from behind the last slash to the dot, then is cut or blank-padded to 8:
  // wucpu82rlong becomes wucpu82r. An id without the $Id: form is taken as it stands.
  struct {
    const char* id;
    std::string name;
  } cases[] = {
      {"@(#) $Id: //qov/src/krn/wucp/wucpll.c#2 $ text", "wucpll  "},
      {"$Id: wucpmc.c#1 $", "wucpmc  "},
      {"wucphook", "wucphook"},
      {"@(#) $Id: /a/b/wucpu82rlong.c#1", "wucpu82r"},
      {"abc", "abc     "},
  };
  for (auto& c : cases) EXPECT_EQ(c.name, std::string(wucpe__module_name(c.id, buf), 8)) << c.id;
}

TEST_F(ErrTest, DefaultHookReturnsCodeSilently) {
  EXPECT_EQ(2048, wucp_report(2048, 'C', wucpmc_id, 1, 10, "x", "F34"));
  EXPECT_EQ(0, WucpErrInfo.count);
}

TEST_F(ErrTest, SyslogOnlyForFlaggedCodes) {
  WucpErrorHook = wucpe__error;
  EXPECT_EQ(2048, wucp_report(2048, 'C', wucpmc_id, 7, 99, "CCC not proper initialized", "F34"));
  EXPECT_TRUE(g_syslog.empty());
  // Length -1 has the detail measured up to its terminator, while 2 is taken as given. The two
  // details are joined to ab&cd: 5 characters, 48 blanks and 11 for module and location fill the
  // 64 of the record.
  EXPECT_EQ(1, wucp_report(1, 'C', wucpmc_id, 7, 99, "char code converter damaged", "F36", "ab&", -1, "cd", 2));
  ASSERT_EQ(1u, g_syslog.size());
  std::string text = "ab&cd" + std::string(48, ' ') + "wucpmc    7";
  EXPECT_EQ("k F36 : " + text, g_syslog[0]);
  // A code not in the table: no record, blank number.
  EXPECT_EQ(4, wucp_report(4, 'C', wucpmc_id, 7, 99, "odd", "F36"));
  EXPECT_EQ(1u, g_syslog.size());
  EXPECT_EQ(std::string("   "), std::string(WucpErrInfo.entries[0].msg_number, 3));
}

TEST_F(ErrTest, FramedBoxGolden) {
  WucpErrorHook = wucpe__error;
  wucp_report(2048, 'C', wucpmc_id, 12, 345, "CCC not proper initialized", "F34", "state&1&", -1, nullptr, 0);
  std::vector<std::string> want = {
      ".------------------------------============----------------------------.",
      "|                              WUCP - Error                            |",
      "| Error from:             Codepage handling (WUCP)                     |",
      "| code: 2048  WUCPENOCONV  Wanted conversion not available.            |",
      "| CCC not proper initialized                                           |",
      "| module: wucpmc   no:   12 line:   345                    MNUM: TS012 |",
      "| LOGID: F34  p3: state&1&                                             |",
      "`----------------------------------------------------------------------'",
  };
  std::vector<std::string> got = box();
  EXPECT_EQ(want, got);
  for (auto& l : got) EXPECT_EQ(72u, l.size()) << l;
}

TEST_F(ErrTest, KeyLineSplitsAbove46) {
  WucpErrorHook = wucpe__error;
  std::string a(23, 'a'), b(23, 'b');
  // 23 + 23 = 46 still fits: 18 for the label, 23, 6 for the p4 label, 23 and 2 for the edge make
  // 72. One character more in b2 moves p4 to a line of its own.
  wucp_report(1, 'C', wucpmc_id, 1, 1, "m", "CP6", a.c_str(), -1, b.c_str(), -1);
  auto lines = box();
  EXPECT_EQ("| LOGID: CP6  p3: " + a + "  p4: " + b + " |", lines[6]);
  std::string b2(24, 'b');
  wucp_report(1, 'C', wucpmc_id, 1, 1, "m", "CP6", a.c_str(), -1, b2.c_str(), -1);
  lines = box();
  EXPECT_EQ("| LOGID: CP6  p3: " + a + std::string(30, ' ') + "|", lines[6]);
  EXPECT_EQ("|             p4: " + b2 + std::string(29, ' ') + "|", lines[7]);
  // A 70-character detail is stored as 64 and printed as 53.
  std::string c(70, 'c');
  wucp_report(1, 'C', wucpmc_id, 1, 1, "m", "CP6", c.c_str(), -1, nullptr, 0);
  EXPECT_EQ(64, WucpErrInfo.entries[0].detail1_len);
  lines = box();
  EXPECT_EQ("| LOGID: CP6  p3: " + std::string(53, 'c') + "|", lines[6]);
  // The stored 64 characters exceed 46, so the two-line form is used and the second line stays
  // blank although there is no second detail.
  EXPECT_EQ("|                 " + std::string(53, ' ') + "|", lines[7]);
}

TEST_F(ErrTest, FileSystemChainAndAreaO) {
  WucpErrorHook = wucpe__error;
  // The file-system error is recorded before the report, and the box prints the newest entry
  // first, so it appears below as the propagation source.
  wucpe__set_fs_error(ENOENT, "S1100.CPA");
  wucp_report(8, 'C', wucpdl_id, 3, 50, "Cannot read flat file with database table", "CPA");
  EXPECT_EQ(2, WucpErrInfo.count);
  auto lines = box();
  ASSERT_GE(lines.size(), 12u);
  EXPECT_EQ("| Error from:             Codepage handling (WUCP)                     |", lines[2]);
  EXPECT_EQ("|----------------------------------------------------------------------|", lines[7]);
  EXPECT_EQ("| Error propagation from: Filesystem (FS or NFS) usage                 |", lines[8]);
  EXPECT_EQ("| S1100.CPA" + std::string(59, ' ') + " |", lines[9]);
  EXPECT_EQ(0u, lines[10].find("| errno     2  No such file or directory"));
  ASSERT_EQ(2u, g_syslog.size());  // code 8 logs both the F entry and its own
  EXPECT_EQ("FS S1100.CPA", g_syslog[0]);

  // With a null key the LOGID field is left blank.
  wucp_report(512, 'O', wucpu86w_id, 1, 0, "Half surrogate at end", nullptr);
  lines = box();
  EXPECT_EQ("| Error from:             low level libraries (PORT)                   |", lines[2]);
  EXPECT_EQ("| code:  512" + std::string(59, ' ') + "|", lines[3]);
  EXPECT_EQ(0u, lines[6].find("| LOGID:          "));
}

TEST_F(ErrTest, FivePushesOverwriteSlotFour) {
  WucpErrorHook = wucpe__error;
  for (int i = 0; i < 6; ++i) wucpe__push_fs_entry();
  wucp_report(1, 'C', wucpmc_id, 1, 1, "last", "F44");
  // The count keeps rising past the five slots, to 7 here, while the last report lands in index 4.
  // Code that walks the entries must therefore stop at five and not trust count as an index limit.
  EXPECT_EQ(7, WucpErrInfo.count);
  EXPECT_EQ('C', WucpErrInfo.entries[4].area);
  auto lines = box();
  int origins = 0;
  // Matches both "Error from:" and "Error propagation from:", but not the title line, which has no
  // "from:".
  for (auto& l : lines) origins += l.find("Error") != std::string::npos && l.find("from:") != std::string::npos;
  EXPECT_EQ(5, origins);
}

TEST_F(ErrTest, InitiatorLineWhenImplicit) {
  WucpErrorHook = wucpe__error;
  wucpmc_explicit_init = 0;
  // The field is 30 bytes, blank-padded, and copied without a terminator.
  std::memcpy(wucpmc_initiator, "wucpCInit                     ", 30);
  wucp_report(1, 'C', wucpmc_id, 1, 1, "m", "F44");
  auto lines = box();
  EXPECT_EQ("| Impromptu CCC initialization by wucpCInit                            |", lines[lines.size() - 2]);
  // TearDown does not assign this field itself, so the test puts it back. The checks above are
  // EXPECT, which lets a failing run still get here.
  std::memcpy(wucpmc_initiator, "compile_time                  ", 30);
}

TEST_F(ErrTest, RollbackAnswerIsReportedOnce) {
  // Static because a lambda used as a plain function pointer cannot capture a local; it is zeroed
  // separately so that a repeated run starts from 0.
  static int calls;
  calls = 0;
  WucpErrorHook = [](int code, int, int, const char*, int location, int line, const char* msg, const char* key,
                     const char*, int, const char*, int) {
    ++calls;
    if (calls == 2) {
      EXPECT_STREQ("Tryed to ignore a rollback", msg);
      EXPECT_STREQ("F26", key);
      // The second call comes from wucp_report itself after the hook answered code 1 with a
      // rollback; it passes the negated line as location, which tells it from the caller's own
      // report. Its answer leads to no third call.
      EXPECT_EQ(-line, location);
    }
    return code == 1 ? WUCPEROLLBACK : code;
  };
  EXPECT_EQ(WUCPEROLLBACK, wucp_report(1, 'C', wucpmc_id, 1, 77, "m", "F44"));
  EXPECT_EQ(2, calls);
}

TEST_F(ErrTest, LineStyleBox) {
  WucpErrorHook = wucpe__error;
  // Style 2 drops the side borders, so lines differ in width; the message, for one, is padded to
  // 68 (32 + 36).
  wucpe_settings.box_style = 2;
  wucp_report(32, 'C', wucpml_id, 4, 9, "QOVPARAM(wuts/ccc/cache07) small", "F1A", "cache07&600000&?&", -1, nullptr, 0);
  auto lines = box();
  std::vector<std::string> want = {
      "----------------------------------------",
      "from: Codepage handling (WUCP)           ",
      "code:   32  WUCPETOOLONG ",
      "QOVPARAM(wuts/ccc/cache07) small" + std::string(36, ' '),
      "module: wucpml   location:    4 line:     9",
      "LOGID: F1A  p3: cache07&600000&?&                         ",
      "---------------------------------------.",
  };
  // The "   " label and empty second detail leave trailing blanks.
  want[5] = "LOGID: F1A  p3: cache07&600000&?&      ";
  EXPECT_EQ(want, lines);
}

}  // namespace
