// Path normalisation, parent references, wildcard matching and trimming.
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "path_util.h"

namespace {

// Checks the string functions for archive paths, called directly with no state shared between
// tests. NormalizeArchivePath and the trim functions change their argument in place, so the tests
// hand them copies or local strings. Tables fix single results; two random tests then check a rule
// over many inputs, one of them against the C library's fnmatch. Their seeds are fixed, so a
// failing input comes back on the next run.
TEST(FrontPath, NormalisationTable) {
  // A .. removes the name before it and is dropped when there is none: in a/../../b the first
  // removes a, the second goes, and b is left. When no name remains, a/.. gives a dot, .. stays
  // and ../ gives the empty string. In C:/./D:/../E:/x the .. takes D: away, which brings E:/ to
  // the front, and that prefix goes as well.
  const std::pair<std::string, std::string> table[] = {
      {"C:\\temp\\..\\a.txt", "a.txt"},
      {"/abs/path/", "abs/path"},
      {"../../etc/x", "etc/x"},
      {"a/../../b", "b"},
      {"a/b/../c", "a/c"},
      {"a/..", "."},
      {"..", ".."},
      {"./a//b/./c", "a/b/c"},
      // A drive prefix goes only with a separator after it; "x:" and "a:b"
      // are names of their own on this platform.
      {"x:", "x:"},
      {"C:/", ""},
      {"a:b", "a:b"},
      {"/", ""},
      {"", ""},
      {"././a", "a"},
      {"x./y", "x./y"},
      {"v1./n", "v1./n"},
      {"logs/12:00.txt", "logs/12:00.txt"},
      {"ab:c", "ab:c"},
      {"1:x", "1:x"},
      {"a/./b/.", "a/b"},
      {"C:x", "C:x"},
      // Normalised until no prefix is left, wherever normalisation uncovers one.
      {"C:/D:/x", "x"},
      {"C:\\D:\\x", "x"},
      {"./C:/x", "x"},
      {"../C:/x", "x"},
      {"/C:/x", "x"},
      {"a/../C:/x", "x"},
      {"C:/./D:/../E:/x", "x"},
      {"C:C:/x", "C:C:/x"},
      {"a/../..", ".."},
      {"a/b/..", "a"},
      {".", "."},
      {"a/.", "a"},
      {"../", ""},
      {"....//x", "..../x"},
      {"a\\\\b", "a/b"},
      {"d:/x:y/z", "x:y/z"},
      {"///a///", "a"},
  };
  for (const auto& [input, expected] : table) {
    std::string path = input;
    NormalizeArchivePath(path);
    EXPECT_EQ(path, expected) << "input: " << input;
  }
}

// Whatever the input, the result is relative and never climbs above its
// start, except the lone "..", which EndsWithParentRef reports.
TEST(FrontPath, NormalisedNamesStayInside) {
  std::mt19937 random(12345);
  // Few letters and many special characters, so that dot pairs and drive prefixes come up often in
  // at most 11 characters.
  const char alphabet[] = {'a', '.', '/', '\\', ':', 'b', 'C'};
  for (int round = 0; round < 20000; ++round) {
    std::string path;
    const int length = static_cast<int>(random() % 12);
    for (int i = 0; i < length; ++i) path += alphabet[random() % sizeof alphabet];
    std::string normal = path;
    NormalizeArchivePath(normal);
    if (normal.empty()) continue;
    EXPECT_NE(normal[0], '/') << path;
    EXPECT_FALSE(StartsWithDrivePrefix(normal)) << path << " -> " << normal;
    if (normal == "..") {
      EXPECT_TRUE(EndsWithParentRef(normal));
      continue;
    }
    // Searching back from position 0 tests the start only; the next two checks cover the middle
    // and the end. Each includes a separator, so a name such as a.. passes.
    EXPECT_NE(normal.rfind("../", 0), 0u) << path << " -> " << normal;
    EXPECT_EQ(normal.find("/../"), std::string::npos) << path << " -> " << normal;
    EXPECT_FALSE(normal.size() >= 3 && normal.compare(normal.size() - 3, 3, "/..") == 0) << path << " -> " << normal;
  }
}

// A last component of a single dot counts as well, after either separator; in a.. the dots belong
// to the name.
TEST(FrontPath, EndsWithParentRef) {
  const std::pair<std::string, bool> table[] = {
      {"a/b", false}, {"a..", false}, {"a/.", true}, {"a\\..", true}, {"..", true},  {"/.", true},   {"\\.", true},
      {".", true},    {"", false},    {"a", false},  {"a/..", true},  {"ab", false}, {"x\\.", true},
  };
  for (const auto& [path, expected] : table) EXPECT_EQ(EndsWithParentRef(path), expected) << path;
}

TEST(FrontPath, WildcardTable) {
  struct Case {
    const char* name;
    const char* pattern;
    bool match;
  };
  // A star may match nothing, a slash or a leading dot; the backslash is an ordinary character and
  // case matters.
  const Case table[] = {
      {"abc", "a*c", true},   {"abc", "a?c", true},  {"abc", "*", true}, {"abc", "abc*", true},
      {"abc", "a?", false},   {"abc", "b*", false},  {"abc", "", false}, {"", "*", true},
      {"", "", true},         {"a/b", "a*b", true},  {".x", "*", true},  {"abc", "abc**", true},
      {"ab", "*?", true},     {"a", "*?", true},     {"", "?", false},   {"aXbXc", "*b*c", true},
      {"a\\b", "a\\b", true}, {"ABC", "abc", false},
  };
  for (const Case& c : table) EXPECT_EQ(MatchWildcard(c.name, c.pattern), c.match) << c.name << " ~ " << c.pattern;
}

TEST(FrontPath, WildcardAgreesWithFnmatch) {
  std::mt19937 random(4711);
  const char nameChars[] = {'a', 'b', '/', '.', 'x', '\\', '*', '?'};
  const char patternChars[] = {'a', 'b', '/', '.', 'x', '\\', '*', '?', '*'};
  for (int round = 0; round < 200000; ++round) {
    std::string name;
    std::string pattern;
    const int nameLength = static_cast<int>(random() % 9);
    const int patternLength = static_cast<int>(random() % 7);
    for (int i = 0; i < nameLength; ++i) name += nameChars[random() % sizeof nameChars];
    for (int i = 0; i < patternLength; ++i) pattern += patternChars[random() % sizeof patternChars];
    // fnmatch takes the pattern first, MatchWildcard the name. FNM_NOESCAPE makes the backslash
    // ordinary; without FNM_PATHNAME and FNM_PERIOD a star also matches slashes and leading dots.
    // The alphabets leave out the opening bracket, which fnmatch reads as the start of a set.
    const bool expected = ::fnmatch(pattern.c_str(), name.c_str(), FNM_NOESCAPE) == 0;
    ASSERT_EQ(MatchWildcard(name.c_str(), pattern.c_str()), expected)
        << "name '" << name << "' pattern '" << pattern << "'";
  }
}

TEST(FrontPath, LongPatternsStayFast) {
  // Many stars against a long name without the final letter: plain
  // backtracking would take exponential time here.
  const std::string name(200, 'a');
  // No time is measured: a slow matcher shows as a test that does not finish.
  EXPECT_FALSE(MatchWildcard(name.c_str(), "*a*a*a*a*a*a*a*a*a*a*a*a*b"));
}

TEST(FrontPath, Trimming) {
  std::string blanks = "   ";
  Trim(blanks);
  EXPECT_EQ(blanks, "");
  std::string left = "  ab";
  EXPECT_EQ(TrimLeft(left), 2u);
  EXPECT_EQ(left, "ab");
  std::string both = "\t a b \r\n\v\f";
  Trim(both);
  EXPECT_EQ(both, "a b");
}

TEST(FrontPath, WildcardOnlyInLastComponent) {
  EXPECT_TRUE(HasWildcard("dir/*.txt"));
  EXPECT_TRUE(HasWildcard("a?"));
  // The star stands before the last slash, so it does not count.
  EXPECT_FALSE(HasWildcard("d*r/x"));
  EXPECT_FALSE(HasWildcard("plain"));
  // An empty directory adds no slash, which would make the name absolute; otherwise exactly one
  // separates the parts, whichever side brought it.
  EXPECT_EQ(JoinDirAndName("", "n"), "n");
  EXPECT_EQ(JoinDirAndName("d/", "n"), "d/n");
  EXPECT_EQ(JoinDirAndName("d", "/n"), "d/n");
  EXPECT_EQ(JoinDirAndName("d", "n"), "d/n");
}

}  // namespace
