// Old archives through the built tool: the list, verify and extract
// commands hand them to the legacy engine, whose codes become exit codes.
#include <sys/stat.h>

#include <string>

#include "legacy_fixture.h"

namespace {

using legacytest::BitwiseCrc;
using legacytest::Coder;
using legacytest::EngineResult;
using legacytest::LegacyTest;
using legacytest::OldArchive;
using legacytest::ReadFile;
using legacytest::WriteFile;
namespace fs = std::filesystem;

class LegacyCli : public LegacyTest {
 protected:
  void SetUp() override
  {
    LegacyTest::SetUp();
    OldArchive()
        .File("hello.txt", "hello world\nhello world\n", 0644)
        .Dir("sub", 0755)
        .Raw("F sub/a b.txt 600 0 0 1000000000 0")
        .Stream("sub/z.txt", 12, legacytest::CompressWithNcompress("compressed\n\n", root_), 0640,
                1200000000, BitwiseCrc("compressed\n\n"))
        .Write(root_ / "old1.zun");
  }
};

TEST_F(LegacyCli, ListVerifyExtract)
{
  EngineResult r = Tool("-tvf old1.zun");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out,
            "-rw-------         24  Sep 09 01:46   hello.txt\n"
            "drwx------          0  Sep 09 01:46   sub\n"
            "-rw-------          0  Sep 09 01:46   sub/a b.txt\n"
            "-rw-------         12  Jan 10 21:20   sub/z.txt\n");

  r = Tool("-dvf old1.zun");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("d sub/z.txt\n"), std::string::npos) << r.out;

  fs::create_directory(root_ / "out");
  r = Tool("-xvf old1.zun -R out");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("x hello.txt\n"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(root_ / "out/hello.txt"), "hello world\nhello world\n");
  EXPECT_EQ(ReadFile(root_ / "out/sub/z.txt"), "compressed\n\n");
  EXPECT_TRUE(fs::exists(root_ / "out/sub/a b.txt"));
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "out/sub/z.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtime, 1200000000);
  ASSERT_EQ(::stat((root_ / "out/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(LegacyCli, TwoArchivesInOneRun)
{
  OldArchive().File("second.txt", "from the second archive\n").Write(root_ / "old2.zun");
  fs::create_directory(root_ / "out");
  EngineResult r = Tool("-xvf 'old1.zun old2.zun' -R out");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(ReadFile(root_ / "out/second.txt"), "from the second archive\n");
  EXPECT_EQ(ReadFile(root_ / "out/hello.txt"), "hello world\nhello world\n");
  // Each archive once.
  EXPECT_EQ(r.out.find("processing archive old2.zun..."), r.out.rfind("processing archive old2.zun..."));
}

TEST_F(LegacyCli, FreeSpaceRequirement)
{
  EngineResult r = Tool("-tsf old1.zun");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "The extraction requires the following free space:\n    0 KBytes on .\n");
}

TEST_F(LegacyCli, DamagedArchivesGiveTheirExitCodes)
{
  const std::string data = "some text of the archive\n";
  const std::string stream = legacytest::Compress(data, Coder::Lzh);
  struct Case {
    const char* what;
    std::string bytes;
    const char* command;
    int code;
    std::string message;
  };
  OldArchive checksum;
  checksum.Stream("c.txt", data.size(), stream, 0644, 0, BitwiseCrc(data) ^ 1);
  OldArchive whole;
  whole.Stream("t.txt", data.size(), stream, 0644, 0, 0);
  std::string truncated = whole.Bytes();
  truncated.resize(truncated.size() - 5);
  const Case cases[] = {
      {"checksum", checksum.Bytes(), "-df", 14, "checksum error c.txt"},
      {"truncated", truncated, "-xf", 37,
       "Archive seems to be corrupt (more bytes requested for decompress than are left in the "
       "archive); archive is bad.zun"},
      {"table", "# x\nF x 644 10 0 1000000000\n#\n", "-tf", 12, "format error in header"},
      {"table on extract", "# x\nF x 644 10 z 1000000000\n#\n", "-xf", 12, "format error in header"},
  };
  for (const Case& c : cases) {
    WriteFile(root_ / "bad.zun", c.bytes);
    EngineResult r = Tool(std::string(c.command) + " bad.zun");
    EXPECT_EQ(r.code, c.code) << c.what << ": " << r.out;
    EXPECT_NE(r.out.find(c.message + "\n"), std::string::npos) << c.what << ": " << r.out;
  }
  EXPECT_FALSE(fs::exists(root_ / "t.txt"));
}

}  // namespace
