// The legacy engine's own option parser and the road of archive lists and
// wildcard archive names.
#include <string>
#include <vector>

#include "legacy_fixture.h"

namespace {

using legacytest::EngineResult;
using legacytest::LegacyTest;
using legacytest::OldArchive;
namespace fs = std::filesystem;

// The outcome of one parse. Result and code start at -1, which no test expects, so a parser that
// leaves them unwritten is noticed. The record is a plain pointer: copies share it, and each test
// must free it once with OldFreeOptions.
struct Parsed {
  int ok = -1;
  int code = -1;
  std::string message;
  std::string out;
  OldOptions* options = nullptr;
};

// Runs the parser the way a main function would, with the program name in front and a null pointer
// behind. The words die with this call while the tests go on reading the record, so the parser has
// to keep copies of what it stores.
Parsed Parse(const std::vector<std::string>& words) {
  std::vector<std::string> store{"qovzun"};
  store.insert(store.end(), words.begin(), words.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of store, which must therefore be complete by now: a later
  // insertion could move them.
  for (std::string& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);
  Parsed parsed;
  parsed.options = OldNewOptions(Console());
  char* message = nullptr;
  // Warnings are printed through the console while parsing, so only the parser call stands inside
  // the capture.
  testing::internal::CaptureStdout();
  parsed.ok = OldParseOptions(static_cast<unsigned>(store.size()), argv.data(), parsed.options, &parsed.code, &message);
  parsed.out = testing::internal::GetCapturedStdout();
  // Copied before the free below; a parse without a message leaves the text empty.
  if (message) parsed.message = message;
  std::free(message);
  return parsed;
}

// A std::string must not be built from a null pointer, so an unset field becomes a text that shows
// up in the failure report.
std::string Text(const char* text) {
  return text ? text : "(none)";
}

// A null message stands for none and is compared as an empty text.
struct ParseCase {
  std::vector<std::string> words;
  int ok;
  int code;
  const char* message;
};

// Rows with code 0 pass; the others show which rule speaks first. A lone "-A" gives 21 and not 23,
// so a missing file name is found before the missing command. "-cvf arch" fails for want of names,
// but a T-option makes up for them. For -p the 8 is no octal digit, while 17 passes.
TEST(LegacyOptions, ParserTable) {
  const ParseCase cases[] = {
      {{"-A"}, 0, 21, "option without filename specified A-option"},
      {{"-tf", "arch", "-f", "other"}, 0, 20, "use option only once f-option"},
      {{"-xvf", "arch", "-R", "out", "-C", "dir"}, 0, 25, "use C-option only with create"},
      {{"-tvf", "arch", "-s"}, 1, 0, nullptr},
      {{"-dvf", "arch", "-s"}, 0, 35, "use s-option only with extract or list content"},
      {{"-cvf", "arch", "name"}, 1, 0, nullptr},
      {{"-cvf", "arch"}, 0, 30, "no filename(s) specified"},
      {{"-tf", "arch", "-p", "8"}, 0, 28, "p-options needs an octal value"},
      {{"-tf", "arch", "-p", "17"}, 1, 0, nullptr},
      {{"-v", "arch"}, 0, 23, "first specify the command"},
      {{"-cf", "a", "-C", "d", "-P", "n"}, 0, 24, "don't use C-option together with P-option"},
      {{"-xf", "a", "-T", "t"}, 0, 26, "use T-option only with create"},
      {{"-xf", "a", "-X", "t"}, 0, 27, "use X-option only with create"},
      {{"-tf", "a", "-R", "o"}, 0, 33, "use R-option only with extract"},
      {{"-cf", "a", "-T", "list"}, 1, 0, nullptr},
      {{"-xf"}, 0, 21, "option without filename specified f-option"},
      {{"-tf", "a", "-A", "x", "-A", "y"}, 0, 20, "use option only once A-option"},
  };
  for (const ParseCase& c : cases) {
    Parsed p = Parse(c.words);
    // The joined words only label a failing row.
    std::string words;
    for (const std::string& w : c.words) words += w + " ";
    EXPECT_EQ(p.ok, c.ok) << words;
    EXPECT_EQ(p.code, c.code) << words;
    EXPECT_EQ(p.message, c.message ? c.message : "") << words;
    // A refused parse leaves a record to free as well.
    OldFreeOptions(p.options);
  }
}

// "-xnopvalid" is taken as one word and not letter by letter: its x does not set the command,
// which stays 't', and its v does not switch on verbose. In "-tgsf" each letter counts, and the f
// takes the following word, whose comma is dropped: "a,b" becomes "ab".
TEST(LegacyOptions, FieldsAfterParsing) {
  Parsed p = Parse({"-xnopvalid", "-tgsf", "a,b", "-K", "key", "-V", "-P", "n1", "x/sub/../n2"});
  ASSERT_EQ(p.ok, 1) << p.message;
  OldOptions* o = p.options;
  EXPECT_EQ(o->command, 't');
  EXPECT_EQ(Text(o->archive), "ab");
  EXPECT_EQ(o->pathValidation, 0);
  EXPECT_EQ(o->gFlag, 'g');
  EXPECT_EQ(o->freeSpaceCheck, 's');
  EXPECT_EQ(Text(o->kFile), "key");
  EXPECT_EQ(o->checksumCheck, 'V');
  EXPECT_EQ(o->pFlag, 'P');
  EXPECT_EQ(o->verbose, 0);
  const std::string cwd = fs::current_path().string();
  EXPECT_EQ(Text(o->workingDirectory), cwd);
  ASSERT_NE(o->names.head, nullptr);
  EXPECT_EQ(Text(o->names.head->name), "n1");
  // Without a create directory the names are joined with the current one.
  EXPECT_EQ(Text(o->names.head->fullPath), cwd + "/n1");
  ASSERT_NE(o->names.head->next, nullptr);
  // The stored name is already normalized: "sub/.." cancels out.
  EXPECT_EQ(Text(o->names.head->next->name), "x/n2");
  EXPECT_EQ(o->names.head->next->next, nullptr);
  OldFreeOptions(o);

  // Defaults: the archive name, the checksum check and path validation.
  p = Parse({"-t"});
  ASSERT_EQ(p.ok, 1);
  EXPECT_EQ(Text(p.options->archive), "DEFAULT.ZUN");
  // The check is on without any -V, so giving the option as above only confirms it.
  EXPECT_EQ(p.options->checksumCheck, 'V');
  EXPECT_EQ(p.options->pathValidation, 1);
  OldFreeOptions(p.options);

  // Names are joined with the create directory when there is one.
  p = Parse({"-cf", "a", "-C", "/made", "x"});
  ASSERT_EQ(p.ok, 1);
  EXPECT_EQ(Text(p.options->names.head->fullPath), "/made/x");
  OldFreeOptions(p.options);

  // Letters after an 'f' are still those of the same word.
  p = Parse({"-ftv", "arch"});
  ASSERT_EQ(p.ok, 1);
  EXPECT_EQ(p.options->command, 't');
  EXPECT_EQ(p.options->verbose, 'v');
  EXPECT_EQ(Text(p.options->archive), "arch");
  OldFreeOptions(p.options);
}

// An option that wants a file name takes no word beginning with a dash, yet it skips that word.
// The parse still succeeds, unlike an -A at the very end, which gives code 21.
TEST(LegacyOptions, OptionWordFollowedByAnOptionStaysUnset) {
  Parsed p = Parse({"-tf", "arch", "-A", "-v"});
  EXPECT_EQ(p.ok, 1);
  EXPECT_EQ(p.options->includeFile, nullptr);
  EXPECT_EQ(p.options->verbose, 0);  // "-v" was used up by -A
  OldFreeOptions(p.options);
}

// In "-qv" the q is warned about and the v still works. "-qz" has two letters without effect, so
// the same line comes twice, each time naming the whole word. "-flat" is known as a word and gives
// one line; it is not read as an f with letters behind it.
TEST(LegacyOptions, IgnoredOptionsAreWarnedOncePerLetter) {
  Parsed p = Parse({"-qv", "-tf", "a"});
  EXPECT_EQ(p.ok, 1);
  EXPECT_EQ(p.options->verbose, 'v');
  EXPECT_EQ(p.out, "QOVZUN: the option -qv has no effect when working with old archives.\n");
  OldFreeOptions(p.options);

  p = Parse({"-qz", "-flat", "-tf", "a"});
  EXPECT_EQ(p.out,
            "QOVZUN: the option -qz has no effect when working with old archives.\n"
            "QOVZUN: the option -qz has no effect when working with old archives.\n"
            "QOVZUN: the option -flat has no effect when working with old archives.\n");
  OldFreeOptions(p.options);
}

// The engine reaches the tool only through its door: its warnings go to the reporter it is
// handed, whatever the console is.
TEST(LegacyOptions, WarningsGoToTheReporterTheEngineIsGiven) {
  // Collects the lines in place of the console. Each text is copied, so the list does not depend
  // on how long the engine keeps its buffer.
  struct Lines : CReporter {
    std::vector<std::string> lines;
    void Print(const char* text) override { lines.emplace_back(text); }
    void Report(const CUserInfo&) override {}
  } reporter;
  std::vector<std::string> store{"qovzun", "-flat", "-tf", "missing.zun"};
  std::vector<char*> argv;
  for (std::string& w : store) argv.push_back(w.data());
  argv.push_back(nullptr);
  int code = 0;
  char* message = nullptr;
  testing::internal::CaptureStdout();
  // The archive does not exist, so the run itself comes to nothing; result and code are left aside
  // because only the path of the warning matters.
  OldRunCommand(reporter, static_cast<int>(store.size()), argv.data(), &code, &message);
  const std::string out = testing::internal::GetCapturedStdout();
  std::free(message);
  EXPECT_EQ(out, "");
  EXPECT_EQ(reporter.lines,
            std::vector<std::string>{"QOVZUN: the option -flat has no effect when working with old archives."});
}

// A null record is refused with code 6 before anything is parsed, and the caller may pass no place
// for the message.
TEST(LegacyOptions, NullRecordAndCommas) {
  int code = 0;
  char* message = nullptr;
  char* argv[] = {const_cast<char*>("qovzun"), nullptr};
  EXPECT_EQ(OldParseOptions(1, argv, nullptr, &code, &message), 0);
  EXPECT_EQ(code, 6);
  EXPECT_STREQ(message, "needed parameter is null");
  std::free(message);
  // The code alone when no message is asked for.
  EXPECT_EQ(OldParseOptions(1, argv, nullptr, &code, nullptr), 0);
  EXPECT_EQ(code, 6);

  // An array and not a literal, since the commas are taken out in place: ",a,,b," shrinks to "ab".
  char text[] = ",a,,b,";
  OldRemoveCommas(text);
  EXPECT_STREQ(text, "ab");
  // Freeing a null record must do nothing.
  OldFreeOptions(nullptr);
}

// Two archives with one file each, whose names differ only in the last character, so that one
// pattern matches both and every output shows which archive it came from.
class LegacyArchives : public LegacyTest {
 protected:
  void SetUp() override {
    LegacyTest::SetUp();
    OldArchive().File("one.txt", "first archive\n").Write(root_ / "old1");
    OldArchive().File("two.txt", "second archive\n").Write(root_ / "old2");
  }
};

// One archive word is split at its blanks and the parts are worked through in order. The paths are
// absolute because the test moves into "out" first.
TEST_F(LegacyArchives, ExtractListOfArchivesInOneWord) {
  fs::create_directory("out");
  fs::current_path("out");
  const std::string a = (root_ / "old1").string();
  const std::string b = (root_ / "old2").string();
  EngineResult r = Engine({"-xvf", a + " " + b});
  EXPECT_EQ(r.ok, 1) << r.message;
  EXPECT_EQ(r.out, "processing archive " + a + "...\nx one.txt\nprocessing archive " + b + "...\nx two.txt\n");
  EXPECT_EQ(legacytest::ReadFile("one.txt"), "first archive\n");
  EXPECT_EQ(legacytest::ReadFile("two.txt"), "second archive\n");
  // The counter adds up over the list: one file from each archive, not just those of the last.
  EXPECT_EQ(OldProcessedFileCount, 2u);
}

// Commas are removed and do not separate: the engine looks for a single file "old1old2", although
// both archives exist.
TEST_F(LegacyArchives, CommasJoinOneArchiveName) {
  EngineResult r = Engine({"-xvf", "old1,old2"});
  EXPECT_EQ(r.ok, 0);
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.message, std::string(std::strerror(ENOENT)) + " old1old2");
}

// For a listing the star is an ordinary character, so the matching files old1 and old2 are not
// found.
TEST_F(LegacyArchives, ListingNeverExpandsWildcards) {
  EngineResult r = Engine({"-tvf", "old*"});
  EXPECT_EQ(r.ok, 0);
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.message, std::string(std::strerror(ENOENT)) + " old*");
}

TEST_F(LegacyArchives, ExtractionExpandsWildcards) {
  fs::create_directory("dir");
  EngineResult r = Engine({"-xvf", "old?", "-R", "dir"});
  EXPECT_EQ(r.ok, 1) << r.message;
  EXPECT_EQ(r.out, "processing archive old1...\nx one.txt\nprocessing archive old2...\nx two.txt\n");
  EXPECT_TRUE(fs::exists("dir/one.txt"));
  EXPECT_TRUE(fs::exists("dir/two.txt"));
  // An option word with an x marks extraction too.
  r = Engine({"-xnopvalid", "-dvf", "old1"});
  EXPECT_EQ(r.ok, 1) << r.message;
  EXPECT_EQ(r.out, "processing archive old1...\nd one.txt\n");
}

// old0 comes first in the expanded list and is damaged (size 10, no data). Its code ends the run,
// so one.txt from the sound old1 behind it is not written.
TEST_F(LegacyArchives, FirstFailingArchiveEndsTheList) {
  legacytest::WriteFile(root_ / "old0", "F x 644 10 0 1000000000\n#\n");
  EngineResult r = Engine({"-xf", "old*"});
  EXPECT_EQ(r.ok, 0);
  EXPECT_EQ(r.code, 12);
  EXPECT_FALSE(fs::exists("one.txt"));
  // A pattern without a match ends like a missing file.
  r = Engine({"-xf", "nothing*"});
  EXPECT_EQ(r.code, 4);
}

// The tool's road: one archive per run, its name used as it is, only the
// engine's own words in the vector, and the names apart from it.
TEST_F(LegacyArchives, OneArchiveForTheTool) {
  // The comma and the blank in this name would be removed or split on the command line road, and
  // the brackets could pass for a pattern. Here the name must reach the file system unchanged.
  fs::copy_file(root_ / "old1", root_ / "a,b [c].zun");
  legacytest::OldArchive()
      .Dir("d")
      .File("d/x.txt", "x in d\n")
      .File("d/y.txt", "y in d\n")
      .File("top.txt", "top\n")
      .Write(root_ / "tree.zun");
  fs::create_directory("out");
  // The archive and the selecting names stand apart from the words, as OldRunArchive takes them.
  // missed counts the names that matched no entry.
  struct Case {
    std::vector<std::string> words;
    const char* archive;
    std::vector<std::string> names;
    int ok;
    unsigned long processed;
    size_t missed;
    const char* out;
  };
  // In tree.zun the name "d" covers the directory and two files: -t counts all 3, -d only the 2
  // files. "nothing" is reported as missed but the run still succeeds. In the last row the
  // "processing" line appears although the archive can't be opened, so it is printed beforehand.
  const Case cases[] = {
      {{"-xv"}, "a,b [c].zun", {}, 1, 1, 0, "processing archive a,b [c].zun...\nx one.txt\n"},
      {{"-tv"}, "a,b [c].zun", {}, 1, 1, 0, "   one.txt\n"},
      {{"-d"}, "tree.zun", {"d", "nothing"}, 1, 2, 1, ""},
      {{"-x", "-R", "out"}, "tree.zun", {"d/y.txt", "top.txt"}, 1, 2, 0, ""},
      {{"-t"}, "tree.zun", {"d"}, 1, 3, 0, ""},
      {{"-xv", "-R", "out"}, "missing.zun", {}, 0, 0, 0, "processing archive missing.zun...\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> store{"qovzun"};
    store.insert(store.end(), c.words.begin(), c.words.end());
    std::vector<char*> argv;
    for (std::string& w : store) argv.push_back(w.data());
    argv.push_back(nullptr);
    // New for each row, so that the counts of one run can't leak into the next.
    OldArchiveRun run;
    int code = -1;
    char* message = nullptr;
    testing::internal::CaptureStdout();
    const int ok = OldRunArchive(Console(), static_cast<int>(store.size()), argv.data(), c.archive, c.names, &run,
                                 &code, &message);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ok, c.ok) << c.archive << ": " << (message ? message : "");
    EXPECT_EQ(run.processed, c.processed) << c.archive;
    EXPECT_EQ(run.namesMissed, c.missed) << c.archive;
    // A listing line ends with the name (its date text depends on the zone).
    if (c.words[0] == "-tv")
      EXPECT_TRUE(out.size() > 20 && out.ends_with(c.out)) << out;
    else
      EXPECT_EQ(out, c.out) << c.archive;
    std::free(message);
  }
  // Names select under the target directory.
  EXPECT_EQ(legacytest::ReadFile("out/d/y.txt"), "y in d\n");
  EXPECT_EQ(legacytest::ReadFile("out/top.txt"), "top\n");
  // Selecting d/y.txt alone must create its parent directory without bringing the neighbour along.
  EXPECT_FALSE(fs::exists("out/d/x.txt"));
}

// A create command passes the parser but the engine carries nothing out: it reports success,
// prints nothing and leaves no file.
TEST_F(LegacyArchives, CreateDoesNothing) {
  EngineResult r = Engine({"-cvf", "new.zun", "name"});
  EXPECT_EQ(r.ok, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists("new.zun"));
}

}  // namespace
