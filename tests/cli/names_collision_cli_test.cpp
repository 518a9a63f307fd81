// Two different names that end up as one: a local name that is not UTF-8 and its UTF-8 spelling
// give one stored name, and two stored names can read as one target. Neither may replace the
// other silently, on writing or on extraction; the same name again stays allowed.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "fileio.h"

#include "tempdir.h"

namespace {

using qovtest::Put;
using qovtest::Slurp;

size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

struct Result {
  int code = -1;
  std::string out;
};

const std::string kUtf8 = "caf\xc3\xa9";  // "café" in UTF-8
const std::string kLatin1 = "caf\xe9";    // "café" in Latin-1: stored as kUtf8

class NamesCollisionCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = qovtest::MakeTempDir("qovzun_ncol_");
    ASSERT_FALSE(dir_.empty());
    ASSERT_EQ(0, mkdir((dir_ + "/src").c_str(), 0755));
    ASSERT_EQ(0, mkdir((dir_ + "/out").c_str(), 0755));
  }
  void TearDown() override { qovtest::RemoveTree(dir_); }
  // Runs a shell command line in dir (relative to the test directory); "Q" is the program and
  // "U", "L" two spellings of "café".
  Result Sh(const std::string& dir, const std::string& line) {
    std::string command = "cd '" + dir_ + "/" + dir + "' && Q='" + QOVZUN_BIN + "' && U='" + kUtf8 + "' && L='" +
                          kLatin1 + "' && " + line + " > '" + dir_ + "/.out' 2>&1";
    Result r;
    int status = std::system(command.c_str());
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = Slurp(dir_ + "/.out");
    return r;
  }
  std::string Path(const std::string& name) { return dir_ + "/" + name; }

  std::string dir_;
};

// Both orders (the tool takes its file arguments in byte order): whichever name comes second is
// reported and left out; with -i the archive keeps the first, without it the run stops as for any
// inaccessible file.
TEST_F(NamesCollisionCliTest, TwoLocalNamesForOneStoredNameAreNotBothStored) {
  struct Case {
    std::string utf8, latin1;  // two spellings of one name
    bool utf8First;
  } cases[] = {{kUtf8, kLatin1, true}, {"\xc3\x83", "\xc3", false}};  // "café"; "Ã"
  for (const Case& c : cases) {
    SCOPED_TRACE(c.latin1);
    Put(Path("src/" + c.utf8), "utf8\n");
    Put(Path("src/" + c.latin1), "latin1\n");
    // A local name that is not UTF-8 is shown with its bytes escaped.
    const std::string shownSecond = c.utf8First ? "caf\\xE9" : c.utf8;
    const std::string names = " '" + c.utf8 + "' '" + c.latin1 + "'";
    Result r = Sh("src", "\"$Q\" -cif ../x.zun" + names);
    EXPECT_EQ(44, r.code) << r.out;
    EXPECT_NE(std::string::npos,
              r.out.find("QOVZUN: file '" + shownSecond + "' is inaccessible (name already stored as '" + c.utf8 +
                         "')"))
        << r.out;
    std::string bytes = Slurp(Path("x.zun"));
    EXPECT_EQ(1u, Count(bytes, c.utf8 + '\0'));
    EXPECT_EQ(0u, Count(bytes, c.latin1 + '\0'));

    Result x = Sh("out", "\"$Q\" -xf ../x.zun");
    EXPECT_EQ(0, x.code) << x.out;
    EXPECT_EQ(c.utf8First ? "utf8\n" : "latin1\n", Slurp(Path("out/" + c.utf8)));

    r = Sh("src", "\"$Q\" -cf ../y.zun" + names);
    EXPECT_EQ(44, r.code) << r.out;
    EXPECT_NE(0, access(Path("y.zun").c_str(), F_OK));
    Sh(".", "rm -f out/* src/* x.zun");
  }
}

// On append the names already in the archive count: the converted spelling of a stored name is
// refused, the same name again (a newer copy) is stored as before.
TEST_F(NamesCollisionCliTest, AppendRefusesTheOtherSpellingOfAStoredName) {
  Put(Path("src/" + kUtf8), "utf8\n");
  Put(Path("src/" + kLatin1), "latin1\n");
  ASSERT_EQ(0, Sh("src", "\"$Q\" -cf ../x.zun \"$U\"").code);

  Result r = Sh("src", "\"$Q\" -aif ../x.zun \"$L\"");
  EXPECT_EQ(44, r.code) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("(name already stored as '" + kUtf8 + "')")) << r.out;
  EXPECT_EQ(1u, Count(Slurp(Path("x.zun")), kUtf8 + '\0'));

  Put(Path("src/" + kUtf8), "utf8 again\n");
  r = Sh("src", "\"$Q\" -af ../x.zun \"$U\"");
  EXPECT_EQ(0, r.code) << r.out;
  EXPECT_EQ(2u, Count(Slurp(Path("x.zun")), kUtf8 + '\0'));

  // The newer copy of the same name replaces the older one on extraction, without a report.
  Result x = Sh("out", "\"$Q\" -xf ../x.zun");
  EXPECT_EQ(0, x.code) << x.out;
  EXPECT_EQ(std::string::npos, x.out.find("extracted before")) << x.out;
  EXPECT_EQ("utf8 again\n", Slurp(Path("out/" + kUtf8)));
}

// A stored name that is not UTF-8 reads with a substitute and so can meet another entry's name:
// the second entry is reported and the first file stays as written.
TEST_F(NamesCollisionCliTest, TwoStoredNamesReadAsOneTargetAreReported) {
  Put(Path("src/x#"), "first\n");
  Put(Path("src/xQ"), "second\n");
  ASSERT_EQ(0, Sh("src", "\"$Q\" -cf ../x.zun x# xQ").code);
  // Another maker could store a name that is not UTF-8: make "xQ" into "x\xff".
  std::string bytes = Slurp(Path("x.zun"));
  size_t at = bytes.find(std::string("xQ") + '\0');
  ASSERT_NE(std::string::npos, at);
  bytes[at + 1] = '\xff';
  Put(Path("x.zun"), bytes);

  Result x = Sh("out", "\"$Q\" -xf ../x.zun");
  EXPECT_EQ(40, x.code) << x.out;
  EXPECT_NE(std::string::npos, x.out.find("x# was extracted before from another entry (x#)")) << x.out;
  EXPECT_NE(std::string::npos, x.out.find("QOVZUN: not all files could be")) << x.out;
  EXPECT_EQ("first\n", Slurp(Path("out/x#")));
  // Verify refuses what extraction refuses, with the same code.
  Result d = Sh("out", "\"$Q\" -df ../x.zun");
  EXPECT_EQ(40, d.code) << d.out;
  EXPECT_NE(std::string::npos, d.out.find("x# was tested before from another entry (x#)")) << d.out;
  EXPECT_NE(std::string::npos, d.out.find("QOVZUN: not all files could be tested")) << d.out;
}

}  // namespace
