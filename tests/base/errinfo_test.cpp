// Tests of the error information record and the system error-text table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fnmatch.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "dptrc.h"
#include "errinfo.h"

namespace {

// Writes error records with ErrSetText and ErrSetSysText, reads them back by field or as raw
// bytes, and checks replacing, restoring and importing them. The record is one shared block of 21
// zero-terminated text fields with its length in err_info_len, so each test starts and ends with a
// reset. The counter goes up with the records made since that reset, so expected counter values
// depend on how many calls come before. The last tests cover the format converter and the sorted
// table that supplies the error texts.
std::string g_trace;
void Capture(const char* text, size_t len, void*) {
  g_trace.append(text, len);
}

class ErrInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DpTrcReset();
    ErrResetForTest();
    g_trace.clear();
  }
  void TearDown() override {
    DpTrcReset();
    ErrResetForTest();
  }
  static void TraceOn(int level) {
    trc_level = level;
    trc_output_hook = Capture;
    trc_file = stdout;
  }
  // The current record's bytes.
  static std::string Record() {
    // Returns a copy that stays valid when the record is changed later. The length is passed on
    // because the fields contain zero bytes that would end a plain C string; without a record the
    // result is empty.
    char* area = nullptr;
    int len = 0;
    if (ErrGetAttr(&area, &len) != 0) return std::string();
    return std::string(area, static_cast<size_t>(len));
  }
};

TEST_F(ErrInfoTest, SetTextFillsEveryField) {
  // The two formats share one argument list, the text's arguments first: "file.txt" fills the %s
  // of the text and 5 the %d of the detail.
  ASSERT_EQ(ErrSetText("NI (network interface)", 40, "nixx.cpp", 321, "open %s failed", -3, "code %d", "file.txt", 5),
            0);
  EXPECT_STREQ(ErrGetFld(ERR_FLD_EYECATCHER), "*ERR*");
  EXPECT_STREQ(ErrGetFld(ERR_FLD_VERSION), "1");
  EXPECT_STREQ(ErrGetFld(ERR_FLD_TEXT), "open file.txt failed");
  EXPECT_STREQ(ErrGetFld(ERR_FLD_RC), "-3");
  EXPECT_STREQ(ErrIGet(), "-3");
  EXPECT_STREQ(ErrGetFld(ERR_FLD_COMPONENT), "NI (network interface)");
  EXPECT_STREQ(ErrGetFld(ERR_FLD_RELEASE), "754");
  EXPECT_STREQ(ErrGetFld(ERR_FLD_COMPVERSION), "40");
  EXPECT_STREQ(ErrGetFld(ERR_FLD_MODULE), "nixx.cpp");
  EXPECT_STREQ(ErrGetFld(ERR_FLD_LINE), "321");
  EXPECT_STREQ(ErrGetFld(ERR_FLD_DETAIL), "code 5");
  EXPECT_EQ(fnmatch("[A-Z][a-z][a-z] [A-Z][a-z][a-z] [ 0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] [0-9][0-9][0-9][0-9]",
                    ErrGetFld(ERR_FLD_TIME), 0),
            0)
      << ErrGetFld(ERR_FLD_TIME);
  // Without a system call these three fields are empty, yet their terminators are still part of
  // the record.
  EXPECT_STREQ(ErrGetFld(ERR_FLD_SYSCALL), "");
  EXPECT_STREQ(ErrGetFld(ERR_FLD_ERRNO), "");
  EXPECT_STREQ(ErrGetFld(ERR_FLD_ERRNOTEXT), "");
  EXPECT_STREQ(ErrGetFld(ERR_FLD_COUNTER), "1");
  EXPECT_STREQ(ErrGetFld(ERR_FLD_EYECATCHER2), "*ERR*");
  // The length counts the 21 fields with their terminators.
  const std::string rec = Record();
  EXPECT_EQ(std::count(rec.begin(), rec.end(), '\0'), 21);
  // The terminator of the closing eyecatcher belongs to the length, so the last six bytes are five
  // characters and a zero.
  EXPECT_EQ(rec.substr(rec.size() - 6), std::string("*ERR*\0", 6));
}

TEST_F(ErrInfoTest, SysTextRecordsCallAndErrnoText) {
  // The call name and error number stand between the detail format and the shared arguments.
  // "host:1" goes to the text, "NiBufIConnect" and 500 to the detail. The 0 after the line number
  // is the log flag.
  ASSERT_EQ(ErrSetSysText("NI (network interface)", 40, "si.cpp", 9, 0, "partner '%s' not reached", -10,
                          "%s: connection pending after %dms", "connect", 10061, "host:1", "NiBufIConnect", 500),
            0);
  EXPECT_STREQ(ErrGetFld(ERR_FLD_TEXT), "partner 'host:1' not reached");
  EXPECT_STREQ(ErrGetFld(ERR_FLD_DETAIL), "NiBufIConnect: connection pending after 500ms");
  EXPECT_STREQ(ErrGetFld(ERR_FLD_SYSCALL), "connect");
  EXPECT_STREQ(ErrGetFld(ERR_FLD_ERRNO), "10061");
  EXPECT_STREQ(ErrGetFld(ERR_FLD_ERRNOTEXT), "WSAECONNREFUSED: Connection refused");
}

TEST_F(ErrInfoTest, LogFlagWritesLogLine) {
  TraceOn(1);
  ErrSetSysText("NI", 40, "si.cpp", 9, 1, "t", -1, "d", "send", 10054);
  EXPECT_NE(g_trace.find("***LOG Q0I=> d: send (10054: WSAECONNRESET: Connection reset by peer) [si.cpp 9]\n"),
            std::string::npos)
      << g_trace;
}

TEST_F(ErrInfoTest, ZeroValuesGiveEmptyFields) {
  // A number of 0 is stored as an empty field, not as "0". ErrIGet alone therefore can't tell a
  // return code of 0 from having no record.
  ErrSetText("C", 0, "m", 0, "t", 0, "d");
  EXPECT_STREQ(ErrIGet(), "");
  EXPECT_STREQ(ErrGetFld(ERR_FLD_COMPVERSION), "");
  EXPECT_STREQ(ErrGetFld(ERR_FLD_LINE), "");
}

TEST_F(ErrInfoTest, NoRecordGivesEmptyRc) {
  EXPECT_STREQ(ErrIGet(), "");
  char* area;
  int len;
  EXPECT_EQ(ErrGetAttr(&area, &len), -2);
  EXPECT_EQ(ErrReplace(ERR_FLD_RC, 5), -2);
}

TEST_F(ErrInfoTest, FiveHundredBytesFitAndOneMoreDoesNot) {
  ASSERT_EQ(ErrSetText("C", 1, "m", 1, "", 1, ""), 0);
  const int base = err_info_len;  // the record with an empty text
  // Fills the record to exactly 500 bytes. This works because the other fields keep their length:
  // the time has a fixed width and the counter stays at one digit.
  const std::string fits(static_cast<size_t>(ERR_INFO_MAX - base), 'x');
  ASSERT_EQ(ErrSetText("C", 1, "m", 1, "%s", 1, "", fits.c_str()), 0);
  EXPECT_EQ(err_info_len, 500);
  TraceOn(1);
  const std::string over = fits + "y";
  // A record that is too large is dropped, not cut: the length becomes 0 and the fields go to the
  // trace instead. The failed call still counts, hence the COUNTER of 3.
  EXPECT_EQ(ErrSetText("C", 1, "m", 1, "%s", 1, "", over.c_str()), -1);
  EXPECT_EQ(err_info_len, 0);
  EXPECT_STREQ(ErrIGet(), "");
  EXPECT_NE(g_trace.find("*** ERROR => ErrISetSys: error info too large [err.c"), std::string::npos) << g_trace;
  EXPECT_NE(g_trace.find("COMPONENT   C\n"), std::string::npos);
  EXPECT_NE(g_trace.find("COUNTER     3\n"), std::string::npos);
}

TEST_F(ErrInfoTest, ReplaceFields) {
  ErrSetText("C", 1, "m", 1, "text", -3, "detail");
  // Replacing the error number also refreshes its text field, so the two stay in step.
  EXPECT_EQ(ErrReplace(ERR_FLD_ERRNO, 2), 0);
  EXPECT_STREQ(ErrGetFld(ERR_FLD_ERRNO), "2");
  EXPECT_STREQ(ErrGetFld(ERR_FLD_ERRNOTEXT), SysErrTextLookup(2));
  EXPECT_EQ(ErrReplace(ERR_FLD_TEXT, "new %s %d", "text", 7), 0);
  EXPECT_STREQ(ErrGetFld(ERR_FLD_TEXT), "new text 7");
  EXPECT_EQ(ErrReplace(ERR_FLD_COUNTER, 14), 0);
  EXPECT_STREQ(ErrGetFld(ERR_FLD_COUNTER), "14");
  EXPECT_EQ(ErrReplace(ERR_FLD_RC, 0), 0);
  EXPECT_STREQ(ErrIGet(), "");
  EXPECT_EQ(ErrReplace(ERR_FLD_COMPONENT, "other"), 0);
  EXPECT_STREQ(ErrGetFld(ERR_FLD_COMPONENT), "other");
  // "other" is longer than "C", so the fields behind it have to move; the detail must come through
  // that unharmed.
  EXPECT_STREQ(ErrGetFld(ERR_FLD_DETAIL), "detail");
  // The time and the fields numbered 1 and 20 can't be replaced, which gives -3.
  EXPECT_EQ(ErrReplace(ERR_FLD_TIME, "x"), -3);
  EXPECT_EQ(ErrReplace(20, "x"), -3);
  EXPECT_EQ(ErrReplace(1, "x"), -3);
  const std::string big(490, 'z');
  // 490 characters plus the other fields exceed 500. Unlike ErrSetText, a replacement that does
  // not fit leaves the old record in place.
  EXPECT_EQ(ErrReplace(ERR_FLD_COMPONENT, big.c_str()), -1);
  EXPECT_STREQ(ErrGetFld(ERR_FLD_COMPONENT), "other");
}

TEST_F(ErrInfoTest, PeerRecordInEbcdicBecomesAscii) {
  ErrSetText("NI (network interface)", 40, "nixx.cpp", 321, "peer text", -104, "detail 1");
  const std::string ascii = Record();
  // The independent converter turns the record into code page 500.
  char tmpl[] = "/tmp/qoverrXXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, ascii.data(), ascii.size()), static_cast<ssize_t>(ascii.size()));
  close(fd);
  const std::string cmd = std::string("iconv -f ISO-8859-1 -t IBM500 ") + tmpl;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string ebcdic;
  char buf[1024];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) ebcdic.append(buf, n);
  ASSERT_EQ(pclose(p), 0);
  unlink(tmpl);
  ASSERT_EQ(ebcdic.size(), ascii.size());
  // 0x5C is '*' in code page 500, where ASCII has 0x2A, so this proves that the conversion took
  // place before the import is tried.
  ASSERT_EQ(static_cast<unsigned char>(ebcdic[0]), 0x5C);
  // Clears the record so that the bytes compared below can only come from the import.
  ErrClear();
  EXPECT_EQ(ErrCpNetToInt(reinterpret_cast<const unsigned char*>(ebcdic.data()), static_cast<int>(ebcdic.size())), 0);
  EXPECT_EQ(Record(), ascii);
}

TEST_F(ErrInfoTest, PeerRecordChecks) {
  ErrSetText("C", 1, "m", 1, "t", -1, "d");
  std::string rec = Record();
  // Bytes above 0x7F and control characters of a peer's text become '#'.
  std::string peer = rec;
  const size_t at = peer.find("t\0", 0);
  ASSERT_NE(at, std::string::npos);
  // Searches for "t" between two terminators to hit the text field and not a letter elsewhere,
  // then steps over the first terminator. One character becomes two bytes, 0xE9 and a newline, and
  // each turns into one '#'.
  peer.replace(peer.find(std::string("\0t\0", 3)) + 1, 1, "\xe9\n");
  EXPECT_EQ(ErrCpNetToInt(reinterpret_cast<const unsigned char*>(peer.data()), static_cast<int>(peer.size())), 0);
  EXPECT_STREQ(ErrGetFld(ERR_FLD_TEXT), "##");

  std::string broken = rec;
  // The last byte is the terminator, so this damages the final '*' of the closing eyecatcher. The
  // import fails and also leaves no current record behind.
  broken[broken.size() - 2] = 'X';
  EXPECT_EQ(ErrCpNetToInt(reinterpret_cast<const unsigned char*>(broken.data()), static_cast<int>(broken.size())), -6);
  EXPECT_EQ(err_info_len, 0);

  // Both eyecatchers are right, but three fields are not 21.
  std::string few = std::string("*ERR*\0", 6) + "1" + std::string(1, '\0') + std::string("*ERR*\0", 6);
  EXPECT_EQ(ErrCpNetToInt(reinterpret_cast<const unsigned char*>(few.data()), static_cast<int>(few.size())), -6);

  // One byte over the limit gives -1 although the content is malformed too, so the size error
  // takes precedence over -6.
  std::string huge(501, 'a');
  EXPECT_EQ(ErrCpNetToInt(reinterpret_cast<const unsigned char*>(huge.data()), 501), -1);
}

TEST_F(ErrInfoTest, SavedRecordIsRestoredWithNewCounter) {
  ErrSetText("C", 1, "m", 1, "first", -1, "d");
  const std::string saved = Record();
  ErrSetText("C", 1, "m", 1, "second", -2, "d");
  EXPECT_EQ(ErrCpTo(saved.data(), static_cast<int>(saved.size())), 0);
  EXPECT_STREQ(ErrGetFld(ERR_FLD_TEXT), "first");
  // Restoring counts as making a record: the saved one had counter 1, the second 2, and the
  // restored one gets 3.
  EXPECT_STREQ(ErrGetFld(ERR_FLD_COUNTER), "3");
  EXPECT_EQ(ErrCpTo("nonsense", 8), -6);
  EXPECT_EQ(ErrCpTo(saved.data(), 501), -1);
}

TEST_F(ErrInfoTest, VargsFormat) {
  struct {
    const char* fmt;
    const char* out;
  } cases[] = {
      {"a %d b %s c %% d %5.2f e", "%d;;;;%s;;;;%5.2f"},
      {"no conversions %%", ""},
      {"%-12.12s", "%-12.12s"},
      {"tail %", "%"},
  };
  for (const auto& c : cases) {
    char out[64];
    // Keeps the conversions, joins them with ";;;;" and drops plain text and "%%", so the result
    // prints the arguments alone. A lone '%' at the end is kept as it is.
    ErrFmtToVargsFmt(out, sizeof out, c.fmt);
    EXPECT_STREQ(out, c.out) << c.fmt;
  }
}

TEST_F(ErrInfoTest, ErrnoTextIsCut) {
  char buf[16];
  // 16 bytes hold 15 characters and the terminator, and "WSAECONNRESET: " is exactly 15 long.
  EXPECT_STREQ(ErrGetErrnoText(10054, buf, 16), "WSAECONNRESET: ");
  char big[256];
  EXPECT_STREQ(ErrGetErrnoText(0, big, sizeof big), "");
  EXPECT_STREQ(ErrGetErrnoText(123456, big, sizeof big), "");
  EXPECT_STREQ(ErrGetErrnoText(2, big, sizeof big), "ENOENT*: No such file or directory");
}

TEST_F(ErrInfoTest, TableIsSortedAndWellFormed) {
  ASSERT_GT(SysErrTextTableRows, 100u);
  // The row count leaves out a closing row with number 0 and a null text, which makes this index
  // valid.
  EXPECT_EQ(SysErrTextTable[SysErrTextTableRows].number, 0u);
  EXPECT_EQ(SysErrTextTable[SysErrTextTableRows].text, nullptr);
  // "SYMBOL: message", the symbol marked with '*' for a C-library errno.
  auto well_formed = [](const std::string& t) {
    const size_t colon = t.find(": ");
    // Refuses a missing or leading colon, a text with nothing after ": ", and a symbol that does
    // not start with a capital letter. "ENOENT*: No such file or directory" passes, as '*' is
    // allowed directly before the colon.
    if (colon == std::string::npos || colon == 0 || colon + 2 >= t.size() || t[0] < 'A' || t[0] > 'Z') return false;
    for (size_t i = 0; i < colon; ++i)
      if (!(std::isupper(static_cast<unsigned char>(t[i])) || std::isdigit(static_cast<unsigned char>(t[i])) ||
            t[i] == '_' || (t[i] == '*' && i + 1 == colon)))
        return false;
    return true;
  };
  for (size_t i = 0; i < SysErrTextTableRows; ++i) {
    const SysErrTextRow& r = SysErrTextTable[i];
    if (i > 0) {
      // Strictly rising numbers rule out duplicates as well as disorder.
      EXPECT_LT(SysErrTextTable[i - 1].number, r.number);
    }
    EXPECT_TRUE(well_formed(r.text)) << r.text;
    // Compares pointers, not characters: the lookup must hand out the table's own text.
    EXPECT_EQ(SysErrTextLookup(r.number), r.text);
    // errno rows carry the runtime's message for that number.
    if (r.number < 10000) {
      const std::string msg = std::strerror(static_cast<int>(r.number));
      // Both searches agree just when the system's message begins right after the first ": ".
      EXPECT_EQ(std::string(r.text).find(std::string(": ") + msg), std::string(r.text).find(": ")) << r.text;
    }
  }
  for (unsigned ws : {10004u, 10035u, 10038u, 10048u, 10053u, 10054u, 10060u, 10061u, 11001u, 11004u})
    EXPECT_NE(SysErrTextLookup(ws), nullptr) << ws;
}

}  // namespace
