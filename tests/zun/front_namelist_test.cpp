// -A, -X and -T files, and the expansion of -f into archive names.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "app_context.h"
#include "except.h"
#include "front_fixture.h"
#include "name_list.h"
#include "options.h"

namespace {

using front::TempDir;
using front::WriteFile;
using Names = std::vector<std::string>;

class NameListTest : public front::FrontTest {};

// The file has b before a, and the result is sorted. The blanks around a are cut off.
TEST_F(NameListTest, IncludeFileSkipsCommentsAndBlankLinesAndTrims) {
  TempDir dir;
  WriteFile("list", "b\n\n#c\n a \n");
  COptions* options = GetOptions();
  options->includeFile = "list";
  ReadIncludeExcludeFiles(options);
  EXPECT_EQ(options->files, (Names{"a", "b"}));
}

// A hash marks a comment only in the first column, and this is checked before the line is trimmed.
// Names given directly are trimmed and sorted in with those from the file, and backslashes become
// slashes.
TEST_F(NameListTest, IndentedHashIsAName) {
  TempDir dir;
  WriteFile("list", " #c\nx\\y\n");
  COptions* options = GetOptions();
  options->includeFile = "list";
  options->files = {" z "};
  ReadIncludeExcludeFiles(options);
  EXPECT_EQ(options->files, (Names{"#c", "x/y", "z"}));
}

// The carriage return has to go before the tests for blank and comment lines, or the second line
// would count as a name. The exclude file gets the same treatment, otherwise b would not match and
// would stay in the list.
TEST_F(NameListTest, CrlfLinesReadLikeLfLines) {
  TempDir dir;
  WriteFile("list", "b\r\n\r\n#c\r\na\r\n");
  WriteFile("ex", "b\r\n");
  COptions* options = GetOptions();
  options->includeFile = "list";
  options->excludeFile = "ex";
  ReadIncludeExcludeFiles(options);
  EXPECT_EQ(options->files, (Names{"a"}));
  EXPECT_EQ(options->excluded, (Names{"b"}));
}

// Whole names are compared, with case: both a entries go, while ab and A stay. With no include
// file the remaining names keep their order.
TEST_F(NameListTest, ExcludeRemovesEveryEqualNameOnly) {
  TempDir dir;
  WriteFile("ex", "a\n#a comment\n");
  COptions* options = GetOptions();
  options->excludeFile = "ex";
  options->files = {"a", "b", "a", "ab", "A"};
  ReadIncludeExcludeFiles(options);
  EXPECT_EQ(options->files, (Names{"b", "ab", "A"}));
}

TEST_F(NameListTest, MissingListFileIsAnOpenError) {
  TempDir dir;
  COptions* options = GetOptions();
  options->includeFile = "nothere";
  try {
    ReadIncludeExcludeFiles(options);
    FAIL() << "no exception";
  } catch (const COpenExcept& e) {
    EXPECT_EQ(e.GetCode(), 6);
    // Just the beginning is compared, because the system's own error text follows.
    EXPECT_EQ(e.GetText().rfind("QOVZUN: error opening nothere (error 6). ", 0), 0u);
  }
}

// Linux lets a directory be opened for reading and refuses the read itself, so this ends as a read
// error and not as the open error above.
TEST_F(NameListTest, DirectoryAsListFileIsAReadError) {
  TempDir dir;
  std::filesystem::create_directory("d");
  COptions* options = GetOptions();
  options->includeFile = "d";
  try {
    ReadIncludeExcludeFiles(options);
    FAIL() << "no exception";
  } catch (const CReadExcept& e) {
    EXPECT_EQ(e.GetText(), "QOVZUN: error reading from d (error 5). ");
  }
}

// With a bar the names may contain blanks, as in "a b|c d"; without one, blanks separate them. An
// indented hash is a comment here, unlike in an include file. The last line for a name wins: e
// first maps to f, then to g.
TEST_F(NameListTest, RenameFileForms) {
  TempDir dir;
  WriteFile("ren", "a b|c d\r\n  # comment\n\n  e   f  \nx\\y|z\\w\ne|g\n");
  COptions* options = GetOptions();
  options->renameFile = "ren";
  ReadRenameFile(options);
  const std::map<std::string, std::string> expected = {{"a b", "c d"}, {"e", "g"}, {"x/y", "z/w"}};
  EXPECT_EQ(options->renames, expected);
}

TEST_F(NameListTest, RenameLineWithoutSecondNameIsRefused) {
  for (const char* line : {"abc\n", "abc|\n", "  a|\n", "abc\r\n"}) {
    SCOPED_TRACE(line);
    // Each round needs its own clean options and exit code, or the pair and the 43 from the round
    // before would satisfy the checks.
    front::ResetProcessState();
    TempDir dir;
    WriteFile("ok-then-bad", std::string("p|q\n") + line);
    COptions* options = GetOptions();
    options->renameFile = "ok-then-bad";
    try {
      ReadRenameFile(options);
      FAIL() << "no exception";
    } catch (const CExcept& e) {
      EXPECT_EQ(e.GetCode(), 43);
      EXPECT_EQ(e.GetText(), "QOVZUN: wrong format in file ok-then-bad (error 43). ");
      EXPECT_EQ(GetAppContext()->exitCode, 43u);
    }
    // Pairs are stored as their lines are read, so the good line before the bad one stays in the
    // map after the exception.
    EXPECT_EQ(options->renames.count("p"), 1u);
  }
}

// Starts from a fresh state on each call, so the returned names and the exit code read afterwards
// belong to this call alone. Options pointers fetched earlier should not be used after it.
Names Expand(const char* value, bool ignoreCase = false) {
  front::ResetProcessState();
  COptions* options = GetOptions();
  options->archive = value;
  options->ignoreCase = ignoreCase;
  ExpandArchiveNames(options);
  return options->archiveNames;
}

// One comma anywhere makes commas the only separators; names may then contain blanks. Blanks after
// a comma are dropped, those before it stay, as in "A B.ZUX ", and empty pieces vanish. Without a
// comma, blanks and tabs separate.
TEST_F(NameListTest, ArchiveNamesSplitAtBlanksOrCommas) {
  TempDir dir;
  EXPECT_EQ(Expand("ONE.ZUX TWO.ZUX"), (Names{"ONE.ZUX", "TWO.ZUX"}));
  EXPECT_EQ(Expand("ONE.ZUX, TWO.ZUX"), (Names{"ONE.ZUX", "TWO.ZUX"}));
  EXPECT_EQ(Expand("ONE ZUX,"), (Names{"ONE ZUX"}));
  EXPECT_EQ(Expand("A B.ZUX ,C.ZUX,,, D.ZUX"), (Names{"A B.ZUX ", "C.ZUX", "D.ZUX"}));
  EXPECT_EQ(Expand("ONE.ZUX\tTWO.ZUX  THREE.ZUX"), (Names{"ONE.ZUX", "TWO.ZUX", "THREE.ZUX"}));
  EXPECT_EQ(Expand(" lead.zux"), (Names{"lead.zux"}));

  front::ResetProcessState();
  // With no archive name given, a default name is put in.
  ExpandArchiveNames(GetOptions());
  EXPECT_EQ(GetOptions()->archiveNames, (Names{"DEFAULT.ZUX"}));
}

TEST_F(NameListTest, ArchivePatternsAreExpandedInTheFileSystem) {
  TempDir dir;
  WriteFile("K1.zux", "");
  WriteFile("K2.zux", "");
  WriteFile("k3.zux", "");
  WriteFile("L.zux", "");
  std::filesystem::create_directory("data");
  WriteFile("data/K1.zux", "");
  // The match respects case, so k3.zux is left out, and it does not descend into data.
  EXPECT_EQ(Expand("K*.zux"), (Names{"K1.zux", "K2.zux"}));
  EXPECT_EQ(GetAppContext()->exitCode, 0u);
  // A pattern that matches nothing leaves the code an extraction without any archive ends with.
  EXPECT_EQ(Expand("M*.zux"), Names{});
  EXPECT_EQ(GetAppContext()->exitCode, static_cast<uint32_t>(kExitNoFiles));
  // The directory part of a pattern is put back in front of each match.
  EXPECT_EQ(Expand("data/K?.zux, L.zux"), (Names{"data/K1.zux", "L.zux"}));
  EXPECT_EQ(Expand("data/k*.ZUX", true), (Names{"data/K1.zux"}));
  // When case is ignored even a name without wildcards is looked up, and the spelling found on
  // disk replaces the one given.
  EXPECT_EQ(Expand("l.ZUX", true), (Names{"L.zux"}));
  // A directory that does not exist gives an empty list, not an exception.
  EXPECT_EQ(Expand("nothere/*.zux"), Names{});
}

TEST_F(NameListTest, PatternNeverYieldsDotOrDotDot) {
  TempDir dir;
  WriteFile("a.zux", "");
  EXPECT_EQ(Expand("*"), (Names{"a.zux"}));
  // The directory entries "." and ".." would both fit this pattern, so they have to be left out
  // explicitly.
  EXPECT_EQ(Expand(".*"), Names{});
  EXPECT_EQ(Expand("*", true), (Names{"a.zux"}));
}

// Without a slash the first function returns the name itself and the second an empty string. The
// first keeps the closing slash after "ab" but not after the single letter a, and for "/x" the
// slash is the whole result.
TEST_F(NameListTest, DirectoryParts) {
  EXPECT_EQ(GetParentDirectory("abc"), "abc");
  EXPECT_EQ(GetParentDirectory("/x"), "/");
  EXPECT_EQ(GetParentDirectory("a/x"), "a");
  EXPECT_EQ(GetParentDirectory("ab/x"), "ab/");
  EXPECT_EQ(GetParentDirectory("a/b/c*"), "a/b/");
  EXPECT_EQ(GetPatternDirectory("abc"), "");
  EXPECT_EQ(GetPatternDirectory("ab/x"), "ab/");
}

}  // namespace
