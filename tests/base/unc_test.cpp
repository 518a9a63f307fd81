// UNC path mapping: which hosts are this computer, joining share directories, and rewriting paths
// through a share provider put into the share-service slot.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ntport.h"
#include "qovunc.h"

namespace {

struct SplitCase {
  std::string path;
  int local;
  const char* share;
  const char* rest;
};

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {0};
  gethostname(name, sizeof name - 1);
  return name;
}

TEST(UncPath, SplitRecognisesThisComputer) {
  std::string host = HostName();
  std::string upper = host;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  const SplitCase cases[] = {
      {"\\\\.\\data\\x\\y", 1, "data", "\\x\\y"},
      {"\\\\localhost\\data\\x", 1, "data", "\\x"},
      {"\\\\127.0.0.1\\s\\", 1, "s", "\\"},
      {"\\\\" + host + "\\share\\f", 1, "share", "\\f"},
      {"\\\\" + upper + "\\share\\f", 1, "share", "\\f"},
      {"\\\\localhost\\data", 0, nullptr, nullptr},  // host and share only
      {"\\\\198.51.100.7\\data\\x", 0, nullptr, nullptr},
      {"\\\\.", 0, nullptr, nullptr},
      {"\\.\\data\\x", 0, nullptr, nullptr},
      {"//./data/x", 0, nullptr, nullptr},
      {"\\\\\\data\\x", 0, nullptr, nullptr},
  };
  for (const SplitCase& c : cases) {
    char share[300] = "unset";
    char rest[300] = "unset";
    EXPECT_EQ(SplitLocalUncPath(c.path.c_str(), share, rest, sizeof share), c.local) << c.path;
    if (c.local) {
      EXPECT_STREQ(share, c.share) << c.path;
      EXPECT_STREQ(rest, c.rest) << c.path;
    }
  }
}

// A host name longer than any host can have is answered "not local" without copying it anywhere.
TEST(UncPath, OverlongHostIsNotLocal) {
  std::string path = "\\\\" + std::string(300, 'h') + "\\share\\x";
  char share[16], rest[16];
  EXPECT_EQ(SplitLocalUncPath(path.c_str(), share, rest, sizeof share), 0);
  std::string copy = path;
  UncToLocalPath(copy.data());
  EXPECT_EQ(copy, path);
}

TEST(UncPath, JoinSharePath) {
  struct JoinCase {
    const char* base;
    const char* rest;
    const char* joined;
  };
  const JoinCase cases[] = {
      {"C:\\dir", "\\x\\y", "C:\\dir\\x\\y"},
      {"C:\\dir\\", "\\x\\y", "C:\\dir\\x\\y"},
      {"/srv/d/", "/x", "/srv/d/x"},
      {"/srv/d", "/x", "/srv/d/x"},
      {"", "\\x", "\\x"},
  };
  for (const JoinCase& c : cases) {
    char base[64];
    strcpy(base, c.base);
    EXPECT_EQ(JoinSharePath(base, sizeof base, c.rest), 0) << c.base;
    EXPECT_STREQ(base, c.joined) << c.base;
  }
  char small[8] = "/a/b";
  EXPECT_EQ(JoinSharePath(small, sizeof small, "/cdefgh"), 34);
  EXPECT_STREQ(small, "/a/b");
}

// A share provider as the share service would be one: the record and its texts in one malloc block.
const char* g_shareDirectory = "/srv/d/";
int g_shareCalls = 0;

NtDWORD FakeNetShareGetInfo(NtWCHAR* server, NtWCHAR* netName, NtDWORD level, NtBYTE** buffer) {
  (void)server;
  ++g_shareCalls;
  if (level != 2 || std::u16string(netName) != u"data") return NT_NERR_NETNAMENOTFOUND;
  std::u16string path;
  for (const char* p = g_shareDirectory; *p != 0; ++p) path.push_back(static_cast<char16_t>(*p));
  size_t bytes = sizeof(NtSHARE_INFO_2) + (path.size() + 1) * sizeof(char16_t);
  auto* block = static_cast<NtBYTE*>(calloc(1, bytes));
  auto* info = reinterpret_cast<NtSHARE_INFO_2*>(block);
  auto* text = reinterpret_cast<char16_t*>(block + sizeof(NtSHARE_INFO_2));
  std::memcpy(text, path.c_str(), (path.size() + 1) * sizeof(char16_t));
  info->shi2_path = text;
  *buffer = block;
  return 0;
}

class UncProvider : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = NtLazyImportTable.NetShareGetInfo;
    NtLazyImportTable.NetShareGetInfo = FakeNetShareGetInfo;
    g_shareCalls = 0;
    g_shareDirectory = "/srv/d/";
  }
  void TearDown() override { NtLazyImportTable.NetShareGetInfo = saved_; }
  NtDWORD (*saved_)(NtWCHAR*, NtWCHAR*, NtDWORD, NtBYTE**) = nullptr;
};

TEST_F(UncProvider, LocalShareBecomesItsDirectory) {
  char path[64] = "\\\\.\\data\\x\\y";
  UncToLocalPath(path);
  // A share directory ending in a separator gives no double separator; the rest takes "/" here.
  EXPECT_STREQ(path, "/srv/d/x/y");
  g_shareDirectory = "/srv/d";
  char again[64] = "\\\\localhost\\data\\x\\y";
  UncToLocalPath(again);
  EXPECT_STREQ(again, "/srv/d/x/y");
}

TEST_F(UncProvider, PathsThatStayUnchanged) {
  const char* unchanged[] = {
      "\\\\198.51.100.7\\data\\x",  // another computer
      "\\\\localhost\\data",        // no rest
      "\\\\.\\other\\x",            // unknown share
      "relative\\path",
  };
  for (const char* text : unchanged) {
    char path[64];
    strcpy(path, text);
    UncToLocalPath(path);
    EXPECT_STREQ(path, text);
  }
  // A local form longer than the given path.
  g_shareDirectory = "/a/very/long/directory/of/the/share";
  char path[64] = "\\\\.\\data\\x";
  UncToLocalPath(path);
  EXPECT_STREQ(path, "\\\\.\\data\\x");
}

// Without a provider (the slot's fallback) every path stays as it is.
TEST(UncPath, NoShareServiceOnThisPlatform) {
  char path[64] = "\\\\.\\data\\x\\y";
  UncToLocalPath(path);
  EXPECT_STREQ(path, "\\\\.\\data\\x\\y");
}

}  // namespace
