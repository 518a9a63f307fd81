// The legacy free-space check, with the free-space query replaced so that
// every volume reports what the test says.
#include <map>
#include <string>

#include "except.h"
#include "legacy_fixture.h"
#include "legacy_handover.h"
#include "app_context.h"
#include "options.h"

namespace {

using legacytest::EngineResult;
using legacytest::LegacyTest;
using legacytest::OldArchive;
using legacytest::WriteFile;
namespace fs = std::filesystem;

double g_defaultFree = 1e12;
std::map<std::string, double> g_freeByPath;
std::vector<std::string> g_asked;

double FakeFree(const char* path) {
  g_asked.push_back(path);
  for (const auto& [prefix, value] : g_freeByPath)
    if (std::string(path).rfind(prefix, 0) == 0) return value;
  return g_defaultFree;
}

class LegacySpace : public LegacyTest {
 protected:
  void SetUp() override {
    LegacyTest::SetUp();
    g_defaultFree = 1e12;
    g_freeByPath.clear();
    g_asked.clear();
    OldSetFreeSpaceQueryForTests(FakeFree);
    // 3 x 3000 bytes: 8 KB and 808 bytes.
    OldArchive()
        .File("a", legacytest::Text(3000, 1))
        .File("b", legacytest::Text(3000, 2))
        .File("sub/c", legacytest::Text(3000, 3))
        .Write(root_ / "old.zun");
    base_ = root_.string();
  }
  std::string base_;
};

TEST_F(LegacySpace, RequirementOfOneVolume) {
  EngineResult r = Engine({"-tsf", "old.zun"});
  EXPECT_EQ(r.ok, 1) << r.message;
  EXPECT_EQ(r.out, "The extraction requires the following free space:\n    8 KBytes on .\n");

  // Files of the same size already in place need nothing more.
  WriteFile(root_ / "a", legacytest::Text(3000, 9));
  WriteFile(root_ / "b", std::string(3000, 'b'));
  fs::create_directory(root_ / "sub");
  WriteFile(root_ / "sub/c", std::string(5000, 'c'));
  r = Engine({"-tsf", "old.zun"});
  EXPECT_EQ(r.ok, 1) << r.message;
  EXPECT_EQ(r.out, "The extraction requires the following free space:\n    0 KBytes on .\n");
}

TEST_F(LegacySpace, ListingThenRequirement) {
  setenv("TZ", "UTC", 1);
  tzset();
  EngineResult r = Engine({"-tvsf", "old.zun"});
  EXPECT_EQ(r.ok, 1) << r.message;
  EXPECT_EQ(r.out,
            "-rw-------       3000  Sep 09 01:46   a\n"
            "-rw-------       3000  Sep 09 01:46   b\n"
            "-rw-------       3000  Sep 09 01:46   sub/c\n"
            "The extraction requires the following free space:\n    8 KBytes on .\n");
}

TEST_F(LegacySpace, ShortageStopsTheExtractionBeforeAnyFile) {
  g_defaultFree = 4096 + 1000;
  const std::string expected =
      "The extraction failed due to missing free space:\n    4 KBytes missing on " + base_ + "\n";
  EngineResult r = Engine({"-xsf", "old.zun"});
  EXPECT_EQ(r.ok, 0);
  EXPECT_EQ(r.code, 34);
  EXPECT_EQ(r.message, expected);
  EXPECT_EQ(Names(root_), (std::vector<std::string>{"old.zun"}));
  // The list command reports the requirement and ends with the silent code.
  r = Engine({"-tsf", "old.zun"});
  EXPECT_EQ(r.ok, 0);
  EXPECT_EQ(r.code, 34);
  EXPECT_EQ(r.out, "The extraction requires the following free space:\n    8 KBytes on .\n");
}

TEST_F(LegacySpace, AlmostFullVolumeIsNoPass) {
  g_defaultFree = 1000;  // less than one kilobyte
  EngineResult r = Engine({"-xsf", "old.zun"});
  EXPECT_EQ(r.code, 34);
  EXPECT_EQ(r.message, "The extraction failed due to missing free space:\n    8 KBytes missing on " + base_ + "\n");
  EXPECT_EQ(Names(root_), (std::vector<std::string>{"old.zun"}));
}

TEST_F(LegacySpace, UnknownFreeSpaceEndsTheCheck) {
  g_defaultFree = -1;
  EngineResult r = Engine({"-xsf", "old.zun"});
  EXPECT_EQ(r.ok, 1) << r.message;
  EXPECT_TRUE(fs::exists(root_ / "sub/c"));
}

TEST_F(LegacySpace, DirectoriesAreChargedPerVolume) {
  fs::create_directory(root_ / "sub");
  // Same free space: one volume, one row.
  EngineResult r = Engine({"-tsf", "old.zun"});
  EXPECT_EQ(r.out, "The extraction requires the following free space:\n    8 KBytes on .\n");
  // Different free space: the existing directory is a volume of its own.
  g_freeByPath[base_ + "/sub"] = 5e11;
  r = Engine({"-tsf", "old.zun"});
  EXPECT_EQ(r.ok, 1) << r.message;
  EXPECT_EQ(r.out,
            "The extraction requires the following free space:\n    5 KBytes on .\n"
            "    2 KBytes on sub\n");
  // A short volume of two is named on its own.
  g_freeByPath[base_ + "/sub"] = 1024;
  r = Engine({"-xsf", "old.zun"});
  EXPECT_EQ(r.code, 34);
  EXPECT_EQ(r.message, "The extraction failed due to missing free space:\n    1 KBytes missing on " + base_ + "/sub\n");
}

TEST_F(LegacySpace, EntriesOfOneDirectoryShareItsSlot) {
  fs::create_directories(root_ / "sub/deeper");
  g_freeByPath[base_ + "/sub"] = 5e11;
  OldArchive()
      .File("sub/c", legacytest::Text(3000, 3))
      .File("sub/missing/d", legacytest::Text(2000, 4))
      .File("top", legacytest::Text(1000, 5))
      .File("sub/e", legacytest::Text(1500, 6))
      .File("sub/deeper/f", legacytest::Text(600, 7))
      .Write(root_ / "old2.zun");
  g_asked.clear();
  EngineResult r = Engine({"-tsf", "old2.zun"});
  EXPECT_EQ(r.ok, 1) << r.message;
  // sub/c, sub/missing/d (nearest existing: sub) and sub/e: 6500 bytes; the
  // directory sub/deeper has the free space of sub and joins its slot,
  // whose text stays the shorter one.
  EXPECT_EQ(r.out,
            "The extraction requires the following free space:\n    0 KBytes on .\n"
            "    6 KBytes on sub\n");
}

TEST_F(LegacySpace, UnknownVolumeOfADirectoryThrows) {
  fs::create_directory(root_ / "sub");
  g_freeByPath[base_ + "/sub"] = -1;
  try {
    Engine({"-tsf", "old.zun"});
    ADD_FAILURE() << "no exception";
  } catch (const CDiskSpaceExcept& e) {
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(e.GetCode(), 30);
    EXPECT_EQ(GetAppContext()->exitCode, 30u);
  }
}

TEST(LegacySpaceList, GrowResetAndReport) {
  FreeSpaceList* list = FreeSpaceListNew();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->count, 1);
  EXPECT_EQ(list->capacity, 20);
  EXPECT_STREQ(list->slots[0].directory, ".");
  for (int i = 1; i < 45; ++i) {
    ASSERT_EQ(FreeSpaceListGrow(list), 0);
    list->slots[list->count].directory = strdup(("d" + std::to_string(i)).c_str());
    list->slots[list->count].kilobytes = i;
    ++list->count;
  }
  EXPECT_EQ(list->count, 45);
  EXPECT_EQ(list->capacity, 60);
  char* report = OldReportFreeSpace(list, 0);
  ASSERT_NE(report, nullptr);
  const std::string text(report);
  std::free(report);
  EXPECT_EQ(text.rfind("The extraction requires the following free space:\n    0 KBytes on .\n", 0), 0u);
  EXPECT_NE(text.find("    44 KBytes on d44\n"), std::string::npos);
  EXPECT_EQ(FreeSpaceListReset(list), 0);
  EXPECT_EQ(list->count, 1);
  EXPECT_EQ(list->slots[0].kilobytes, 0);
  FreeSpaceListFree(list);
  EXPECT_EQ(list->count, 0);
  std::free(list);

  FreeSpaceList empty{};
  EXPECT_EQ(OldReportFreeSpace(&empty, 1), nullptr);
}

}  // namespace

// The hand-over: a listing that ends with the silent code prints nothing and
// keeps the exit code, while an extraction refused for lack of space is
// reported with its message and code.
TEST_F(LegacySpace, HandOverReportsARefusedExtractionButNotAListing) {
  g_defaultFree = 4096 + 1000;
  COptions* options = GetOptions();
  options->command = CMD_EXTRACT;
  options->freeSpaceCheck = true;

  ResetLegacyHandover();
  SetExitCode(0);
  testing::internal::CaptureStdout();
  CExtractOld(nullptr, "old.zun").Execute();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(GetAppContext()->exitCode, 34u);
  EXPECT_NE(out.find("The extraction failed due to missing free space"), std::string::npos) << out;

  options->command = CMD_LIST;
  SetExitCode(0);
  testing::internal::CaptureStdout();
  CTypeOld("old.zun").Execute();
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(GetAppContext()->exitCode, 0u);
  EXPECT_EQ(out.find("missing"), std::string::npos) << out;
  DestroyOptions();
  ResetLegacyHandover();
}
