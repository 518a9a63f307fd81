// The two developer programs: wucpconv converts in pieces as in one call,
// reads files as one text and lists the pages with data; wucpdump writes no
// control byte of "TCPDB.DAT" to the terminal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "wucp_iconv_util.h"
#include "tempdir.h"

namespace fs = std::filesystem;

namespace {

using wucptest::hex;

// Runs a shell command; its exit status, standard output in *out.
int run(const std::string& cmd, std::string* out) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  out->clear();
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  int rc = pclose(p);
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.Path();
    wucptest::start_converter(&saved_);
  }
  void TearDown() override { wucptest::stop_converter(&saved_); }
  fs::path write(const std::string& name, const std::string& data) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  // All of in in one call of a converter prepared as wucpconv prepares
  // it (input mode 1).
  std::string one_call(const char* from, const char* to, const std::string& in) {
    WucpConverter c{};
    EXPECT_EQ(0, wucpCInit(&c, from, to));
    c.ctrl_in = 1;
    c.ctrl_out = 1;
    EXPECT_EQ(0, wucpCPrepare(&c, 1, 1));
    std::string out;
    EXPECT_EQ(0, wucptest::convert_guarded(&c, in, in.size() * 12 + 64, &out));
    return out;
  }
  qovtest::TempDir tmp_{"wucp_tools_"};
  fs::path dir_;
  WucpErrorHookFn saved_ = nullptr;
};

// Pieces of 1 to 7 bytes give what one call over all the input gives:
// characters cut between pieces, ISO-2022 shifts in the input and in the
// output, sequences of a broken character, and a character cut by the end
// of the text (the substitution character, as in one call).
TEST_F(ToolsTest, PiecesOfOneToSevenBytesGiveTheOutputOfOneCall) {
  const std::string text =
      "abc \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E x \xEF\xBD\xB1 \xE4\xB8\x80\n\xC3\xA9 \xF0\x9F\x98\x80 "
      "\xE2\x82\xAC bad \xE2\x82 \xC3 \xFF end\n\xE6\x97\xA5\xC3";
  struct Pair {
    const char *from, *to;
  } pairs[] = {{"4110", "1100"}, {"4110", "8200"}, {"4110", "8402"}, {"4110", "4103"},
               {"4110", "8000"}, {"4110", "8340"}, {"4110", "8607"}, {"4110", "4105"}};
  for (const Pair& p : pairs) {
    // The text in the source page, for the way back.
    std::string there = one_call(p.from, p.to, text);
    for (int way = 0; way < 2; ++way) {
      const char *from = way ? p.to : p.from, *to = way ? p.from : p.to;
      const std::string& in = way ? there : text;
      std::string want = one_call(from, to, in);
      fs::path f = write("in", in);
      for (int size = 1; size <= 7; ++size) {
        std::string out;
        std::string cmd = std::string("'") + WUCPCONV_BIN + "' -f " + from + " -t " + to + " -b " +
                          std::to_string(size) + " '" + f.string() + "'";
        EXPECT_EQ(0, run(cmd, &out)) << cmd;
        EXPECT_TRUE(out == want) << from << " -> " << to << " in pieces of " << size << ": " << hex(out) << " want "
                                 << hex(want);
      }
    }
  }
}

// Files and standard input form one text; the short form reads standard
// input; an unknown option, a bad piece size or a missing page is a usage
// error (2); a file that cannot be read is an error (1).
TEST_F(ToolsTest, FilesStandardInputAndUsage) {
  fs::path a = write("a", "x\xE2\x82"), b = write("b", "\xAC y\xC3"), c = write("c", "\xA9\n");
  std::string bin = std::string("'") + WUCPCONV_BIN + "'", out;
  ASSERT_EQ(0, run(bin + " -f 4110 -t 1160 '" + a.string() + "' - '" + c.string() + "' < '" + b.string() + "'", &out));
  EXPECT_EQ("x\x80 y\xE9\n", out);
  ASSERT_EQ(0, run(bin + " 4110 1100 < '" + c.string() + "'", &out));
  EXPECT_EQ("#\n", out);  // a character cut by the start of the text
  for (const char* args : {"-x", "-f 4110", "-f 4110 -t 1100 -b 0", "-f 41100 -t 1100", "-l 4110 1100", "-b"})
    EXPECT_EQ(2, run(bin + " " + args + " < /dev/null 2>/dev/null", &out)) << args;
  EXPECT_EQ(1, run(bin + " -f 4110 -t 1100 '" + (dir_ / "missing").string() + "' 2>/dev/null", &out));
  EXPECT_EQ(1, run(bin + " -f 4110 -t 6100 < /dev/null 2>/dev/null", &out));  // a page without data
  // The message names the page and the segment it lacks.
  ASSERT_EQ(1, run(bin + " -f 1180 -t 4110 < /dev/null 2>&1", &out));
  EXPECT_NE(std::string::npos, out.find("code page 1180 is empty: its segment 1180T is not built in")) << out;
  EXPECT_EQ(std::string::npos, out.find("error 2048")) << out;
}

// -l lists the pages with data, one per line ("ID  description"), the new
// ones among them; pages without data (blended, notation) are not listed.
TEST_F(ToolsTest, ListsThePagesWithData) {
  std::string out;
  ASSERT_EQ(0, run(std::string("'") + WUCPCONV_BIN + "' -l", &out));
  for (const char* id : {"0410", "0500", "0860", "1100", "1408", "1507", "1807", "4110", "8340", "8402", "8607"})
    EXPECT_NE(std::string::npos, out.find(std::string("\n") + id + "  ")) << id;
  EXPECT_EQ(0u, out.find("0100  EBCDIC"));
  for (const char* id : {"6100", "1146", "1180", "4000"}) EXPECT_EQ(std::string::npos, out.find(id)) << id;
}

// A "TCPDB.DAT" with escape sequences and other control bytes: nothing the
// dump writes holds a control byte but the line ends; the identifier and
// the format error show them as \xNN.
TEST_F(ToolsTest, DumpEscapesControlBytesOfTcpdb) {
  write("TCPDB.DAT", "TCPDB\n\x1B[2J\n1100\nab\x07\x9B\x1B]0;x\n");
  std::string out;
  int rc = run("cd '" + dir_.string() + "' && '" + WUCPDUMP_BIN + "' 0xffff 2>&1", &out);
  EXPECT_EQ(0, rc);
  for (unsigned char ch : out) EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7F)) << "byte " << int(ch);
  EXPECT_NE(std::string::npos, out.find("\\x1B[2J 1100"));
  EXPECT_NE(std::string::npos, out.find("format error: \"ab\\x07\\x9B\\x1B]0\""));
}

}  // namespace
