// The legacy engine when setting a mode or a date fails: its code and
// message, and no temporary file left behind. The failures come from the
// file-system utilities' fault hook (root may change any mode and date).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "../legacy/legacy_fixture.h"
#include "fsutil.h"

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
    names.push_back(legacytest::fs::relative(e.path(), dir).string());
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

}  // namespace
