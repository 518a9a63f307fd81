// The legacy engine when setting a mode or a date fails: its code and
// message, and no temporary file left behind. The failures come from the
// file-system utilities' fault hook (root may change any mode and date).
// The same hook also stands for a local attacker who swaps a directory of
// the extraction for a link while the extraction runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "../legacy/legacy_fixture.h"
#include "fs_util.h"

namespace {

FsChange g_change;
std::string g_suffix;

int FailingHook(FsChange change, const char* path) {
  const std::string seen(path);
  const bool match =
      seen.size() >= g_suffix.size() && seen.compare(seen.size() - g_suffix.size(), g_suffix.size(), g_suffix) == 0;
  return change == g_change && match ? EPERM : 0;
}

class LegacyFsFault : public legacytest::LegacyTest {
 protected:
  void TearDown() override {
    SetFsFaultHook(nullptr);
    LegacyTest::TearDown();
  }
};

std::vector<std::string> Listing(const legacytest::fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : legacytest::fs::recursive_directory_iterator(dir))
    names.push_back(e.path().lexically_relative(dir).string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(LegacyFsFault, FailedModeOrDateLeavesNoTemporaryFile) {
  legacytest::OldArchive()
      .File("keep", "first entry\n")
      .Dir("d", 0750)
      .File("d/f", legacytest::Text(20000, 3), 0640)
      .Write(root_ / "old.zun");
  struct Case {
    FsChange change;
    const char* suffix;
    int code;
    std::string message;
    std::vector<std::string> left;
  } const cases[] = {
      {FsChange::kFileTimes, "d/f", OLD_E_UTIME_FILE, "can't change date of file d/f\n", {"d", "keep"}},
      {FsChange::kMode, "d/f", OLD_E_CHMOD_FILE, "can't change permission of file d/f\n", {"d", "keep"}},
      {FsChange::kMode, "/d", OLD_E_CHMOD_DIR, "can't change permission of directory d\n", {"d", "d/f", "keep"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    legacytest::fs::remove_all(root_ / "out");
    legacytest::fs::create_directory(root_ / "out");
    legacytest::fs::current_path(root_ / "out");
    g_change = c.change;
    g_suffix = c.suffix;
    SetFsFaultHook(FailingHook);
    legacytest::EngineResult r = Engine({"-xf", "../old.zun"});
    SetFsFaultHook(nullptr);
    legacytest::fs::current_path(root_);
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.code, c.code) << r.message;
    EXPECT_EQ(r.message, c.message + strerror(EPERM)) << r.message;
    EXPECT_EQ(Listing(root_ / "out"), c.left);
  }
}

// The hook of the race: when the extraction reaches the change named, the directory "out/d" moves
// aside and a link to "elsewhere" takes its name.
int SwappingHook(FsChange change, const char* path) {
  const std::string seen(path);
  const bool match =
      seen.size() >= g_suffix.size() && seen.compare(seen.size() - g_suffix.size(), g_suffix.size(), g_suffix) == 0;
  if (change == g_change && match && !legacytest::fs::is_symlink("d")) {
    legacytest::fs::rename("d", "d.moved");
    legacytest::fs::create_directory_symlink("../elsewhere", "d");
  }
  return 0;
}

TEST_F(LegacyFsFault, DirectorySwappedForALinkMidwayLeadsNothingOutside) {
  legacytest::OldArchive().Dir("d", 0777).File("d/f", "inside\n", 0666).Write(root_ / "old.zun");
  struct Case {
    FsChange change;
    const char* suffix;
    std::vector<std::string> left;
  } const cases[] = {
      // Between the file's data and its rename: the file goes into the directory that was opened,
      // and the directory's mode at the end is refused.
      {FsChange::kFileTimes, "d/f", {"d", "d.moved", "d.moved/f"}},
      // Before the directory's own mode: the mode is never given to the link's target.
      {FsChange::kMode, "/d", {"d", "d.moved", "d.moved/f"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    legacytest::fs::remove_all(root_ / "out");
    legacytest::fs::remove_all(root_ / "elsewhere");
    legacytest::fs::create_directory(root_ / "out");
    legacytest::fs::create_directory(root_ / "elsewhere");
    legacytest::fs::permissions(root_ / "elsewhere", legacytest::fs::perms(0700));
    legacytest::fs::current_path(root_ / "out");
    g_change = c.change;
    g_suffix = c.suffix;
    SetFsFaultHook(SwappingHook);
    legacytest::EngineResult r = Engine({"-xf", "../old.zun"});
    SetFsFaultHook(nullptr);
    legacytest::fs::current_path(root_);
    EXPECT_EQ(r.ok, 0) << r.message;
    EXPECT_EQ(r.message, std::string("can't change permission of directory d\n") + strerror(ELOOP));
    EXPECT_EQ(Listing(root_ / "out"), c.left);
    EXPECT_TRUE(Listing(root_ / "elsewhere").empty());
    EXPECT_EQ(legacytest::fs::status(root_ / "elsewhere").permissions(), legacytest::fs::perms(0700));
  }
}

}  // namespace
