// Path rules of the legacy engine.
#include <string>

#include "legacy_fixture.h"
#include "cat.h"

namespace {

using legacytest::LegacyTest;
using legacytest::WriteFile;
namespace fs = std::filesystem;

struct NormalizeCase {
  const char* in;
  const char* out;
};

// Backslashes become slashes and "." parts vanish. A ".." removes the part before it, but not the
// first part of the path: "a/b/c/../../d" shrinks over "a/b/../d" to "a/d", while "a/../b" stays.
// A closing slash is dropped except in the two-character "a/", and of several leading slashes two
// remain.
TEST(LegacyPath, NormalizeTable) {
  const NormalizeCase cases[] = {
      {"C:\\a\\b\\..\\c\\", "C:/a/c"},
      {"./x", "x"},
      {"a//b", "a/b"},
      {"/.", ""},
      {"ab/", "ab"},
      {"a/", "a/"},
      {"a/b/../c", "a/c"},
      {"a/../b", "a/../b"},
      {"/a/../b", "/a/../b"},
      {"../b", "../b"},
      {"a/./b", "a/b"},
      {"a/.", "a"},
      {"//server/share", "//server/share"},
      {"///x", "//x"},
      {"a/b/c/../../d", "a/d"},
      {"a/b/..c", "a/b/..c"},
      {"a/.hidden", "a/.hidden"},
      {"12:00.log", "12:00.log"},  // a colon inside a name is no drive
      {"a:b", "a:b"},              // nor is one without a separator behind it
      {"C:x\\y", "C:x/y"},
      {"", ""},
  };
  for (const NormalizeCase& c : cases) {
    std::string text = c.in;
    OldNormalizePath(text);
    EXPECT_EQ(text, c.out) << "input " << c.in;
    // The pointer form works in place, so the buffer holds the whole input with its NUL and some
    // room to spare.
    std::vector<char> buffer(text.size() + std::string(c.in).size() + 1);
    std::copy(c.in, c.in + std::strlen(c.in) + 1, buffer.begin());
    EXPECT_STREQ(OldNormalizePath(buffer.data()), c.out) << "input " << c.in;
  }
  // The cast picks the pointer form; null comes back as null.
  EXPECT_EQ(OldNormalizePath(static_cast<char*>(nullptr)), nullptr);
}

struct JoinCase {
  const char* base;
  const char* name;
  const char* out;
};

// An absolute name replaces the base, whether it starts with a slash, a backslash or a drive with
// a separator. Other names are appended with exactly one slash between, and an empty or null base
// adds nothing.
TEST(LegacyPath, JoinTable) {
  const JoinCase cases[] = {
      // A letter and a colon make a drive prefix only with a separator behind them, as for the
      // version-2 reader: "D:x" and "C:x" are names of their own.
      {"C:/out", "D:x", "C:/out/D:x"},
      {"C:/out", "C:x", "C:/out/C:x"},
      {"/out", "x:", "/out/x:"},
      {"C:/out", "D:/x", "D:/x"},
      {"C:/out", "C:\\x", "C:/x"},
      {"out", "/abs", "/abs"},
      {"C:/", "x", "C:/x"},
      {"/work/dir", "a/b", "/work/dir/a/b"},
      {"/work/dir/", "a", "/work/dir/a"},
      {"", "a", "a"},
      {nullptr, "a/./b", "a/b"},
      {"/w", "", "/w"},
      {"out", "\\abs", "/abs"},
  };
  for (const JoinCase& c : cases) {
    std::string joined;
    EXPECT_TRUE(OldJoinPath(c.base, c.name, 4096, joined));
    EXPECT_EQ(joined, c.out) << (c.base ? c.base : "(none)") << " + " << c.name;
  }
  std::string joined;
  EXPECT_FALSE(OldJoinPath("/base", std::string(5000, 'n').c_str(), 4096, joined));
  // A refused join may leave text behind, but never as much as the limit; callers must go by the
  // result.
  EXPECT_LT(joined.size(), 4096u);
}

// The name is normalized before it is joined, so both forms agree. The caller owns the spec, and a
// null or overlong name yields null instead of a shortened path.
TEST(LegacyPath, NewFileSpecKeepsBothForms) {
  OldFileSpec* spec = OldNewFileSpec("sub\\.\\f", nullptr, "/base");
  ASSERT_NE(spec, nullptr);
  EXPECT_STREQ(spec->name, "sub/f");
  EXPECT_STREQ(spec->fullPath, "/base/sub/f");
  EXPECT_EQ(spec->origin, 0);
  EXPECT_EQ(spec->next, nullptr);
  OldFreeFileSpec(spec);
  EXPECT_EQ(OldNewFileSpec(nullptr, nullptr, "/base"), nullptr);
  // An overlong join gives none.
  EXPECT_EQ(OldNewFileSpec(std::string(4200, 'n').c_str(), nullptr, "/base"), nullptr);
}

// Leading, closing and doubled slashes go, and a lone "." becomes empty.
TEST(LegacyPath, CleanPathAndSeparators) {
  EXPECT_STREQ(OldCleanPath("/usr//lib/"), "usr/lib");
  EXPECT_STREQ(OldCleanPath("."), "");
  EXPECT_STREQ(OldCleanPath("a"), "a");
  EXPECT_STREQ(OldCleanPath("a/b/c"), "a/b/c");
  // The rebuilt text stays within its 255 characters.
  const std::string longPath = qovtest::Cat(std::string(200, 'a'), "/", std::string(200, 'b'));
  EXPECT_LE(std::strlen(OldCleanPath(longPath.c_str())), 255u);

  int pairs[100][2];
  // The slashes at 1, 3 and 4 count singly, the doubled one as two.
  EXPECT_EQ(OldFindSeparators("a/b//c", pairs), 3);
  EXPECT_EQ(pairs[0][0], 1);
  EXPECT_EQ(pairs[0][1], 2);
  EXPECT_EQ(pairs[2][0], 4);
  const std::string many(300, '/');
  // 300 slashes fill just the 100 rows of the array; the count stops there too.
  EXPECT_EQ(OldFindSeparators(many.c_str(), pairs), 100);
}

// The last part counts as a file name and is not created. Code starts at -1 to show that success
// writes 0.
TEST_F(LegacyTest, MakeDirectoriesCreatesMissingParentsOnly) {
  fs::create_directory("a");
  std::string path = (root_ / "a/b/c/file").string();
  int code = -1;
  char* message = nullptr;
  EXPECT_EQ(OldMakeDirectories(path.data(), &code, &message), 1);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(message, nullptr);
  EXPECT_TRUE(fs::is_directory("a/b/c"));
  EXPECT_FALSE(fs::exists("a/b/c/file"));
  // The function gets a writable path, so the text must be whole again afterwards.
  EXPECT_EQ(path, (root_ / "a/b/c/file").string());

  std::string relative = "r1//r2/f";
  EXPECT_EQ(OldMakeDirectories(relative.data(), &code, &message), 1);
  EXPECT_TRUE(fs::is_directory("r1/r2"));
}

// "plain" is a file, so nothing can be created below it.
TEST_F(LegacyTest, MakeDirectoriesReportsTheFailingDirectory) {
  WriteFile(root_ / "plain", "x");
  std::string path = "plain/sub/f";
  int code = 0;
  char* message = nullptr;
  EXPECT_EQ(OldMakeDirectories(path.data(), &code, &message), 0);
  EXPECT_EQ(code, 1);
  ASSERT_NE(message, nullptr);
  // Only the beginning is compared, because the text after the line break is not fixed here.
  EXPECT_EQ(std::string(message).rfind("can't create directory plain/sub\n", 0), 0u) << message;
  std::free(message);
  EXPECT_EQ(OldMakeDirectories(nullptr, &code, &message), 0);
  EXPECT_EQ(code, 6);
  EXPECT_STREQ(message, "needed parameter is null");
  std::free(message);
}

}  // namespace
