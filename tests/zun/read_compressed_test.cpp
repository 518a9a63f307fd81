// Compressed data blocks on the read side: streams made by the compression
// library, a stream spread over blocks, a stream that would produce more
// than the header promises, and a block that is no stream at all.
#include <gtest/gtest.h>

#include <string>

#include "qovcs.h"
#include "read_compress.h"
#include "read_fixture.h"
#include "read_harness.h"

using namespace readtest;
using zunfix::Compress;
using zunfix::Head;
using zunfix::Writer;

namespace {

Head FileHead(const std::string& name, uint64_t size) {
  Head h;
  h.name = name;
  h.size_low = size & 0xFFFFFFFFu;
  h.size_high = static_cast<uint32_t>(size >> 32);
  return h;
}

TEST(ReadCompressed, BlocksAndStreamsOverSeveralBlocks) {
  Scratch dir;
  std::string text;
  for (int i = 0; i < 9000; ++i) text += "line " + std::to_string(i) + "\n";
  std::string chunk1 = text.substr(0, 65536);
  std::string chunk2 = text.substr(65536);
  std::string c1 = Compress(chunk1);
  std::string c2 = Compress(chunk2);

  Writer w;  // "2.01": one stream per block, mixed with a stored block
  w.Header(FileHead("two", text.size() + 5))
      .Block("DA", c1)
      .Block("UD", "12345")
      .Block("ED", c2)
      .Checksum(zunfix::Crc(chunk1 + "12345" + chunk2));
  w.Save(dir.Path("a.zun"));

  // "2.00": one stream may run over several blocks.
  std::string whole = Compress(text.substr(0, 60000));
  Writer old("ZUN ", "2.00");
  old.Header(FileHead("spread", 60000))
      .Block("DA", whole.substr(0, 100))
      .Block("DA", whole.substr(100, 1000))
      .Block("ED", whole.substr(1100))
      .Checksum(zunfix::Crc(text.substr(0, 60000)));
  old.Save(dir.Path("b.zun"));

  RunResult r = RunTool({"-xf", dir.Path("a.zun") + "," + dir.Path("b.zun"), "-R", dir.Path("out")});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(ReadFile(dir.Path("out/two")), chunk1 + "12345" + chunk2);
  EXPECT_EQ(ReadFile(dir.Path("out/spread")), text.substr(0, 60000));
}

TEST(ReadCompressed, StreamLargerThanTheHeaderStopsAtOnce) {
  Scratch dir;
  // Far more output than the header promises, in one block the reader accepts.
  std::string zeros(400000, '\0');
  std::string bomb = Compress(zeros);
  ASSERT_LE(bomb.size(), 131072u);
  Writer().Header(FileHead("f", 1000)).Block("ED", bomb).Checksum(0).Save(dir.Path("a.zun"));

  // Another amount than the header says is damage of the archive: the read error.
  RunResult r = RunTool({"-xf", dir.Path("a.zun"), "-R", dir.Path("out")});
  EXPECT_EQ(r.code, 5) << r.out;
  EXPECT_NE(r.out.find("QOVZUN: error reading from " + dir.Path("a.zun")), std::string::npos) << r.out;
  EXPECT_TRUE(Tree(dir.Path("out")).empty());
  EXPECT_EQ(RunTool({"-df", dir.Path("a.zun")}).code, 5);
}

TEST(ReadCompressed, StreamShorterThanTheHeaderIsTheReadError) {
  Scratch dir;
  const std::string text = "only a few bytes";
  for (uint64_t size : {uint64_t{0}, uint64_t{1000}}) {
    Writer().Header(FileHead("f", size)).Block("ED", Compress(text)).Checksum(0).Save(dir.Path("a.zun"));
    RunResult r = RunTool({"-xf", dir.Path("a.zun"), "-R", dir.Path("out")});
    EXPECT_EQ(r.code, 5) << size << "\n" << r.out;
    EXPECT_TRUE(Tree(dir.Path("out")).empty()) << size;
    EXPECT_EQ(RunTool({"-df", dir.Path("a.zun")}).code, 5) << size;
  }
}

TEST(ReadCompressed, BlockThatIsNoStream) {
  Scratch dir;
  struct Case {
    const char* label;
    std::string block;
  } cases[] = {
      {"short", "abc"},
      {"bad magic", std::string("\x05\0\0\0\x12\x00\x00\x02hello", 13)},
  };
  for (const Case& c : cases) {
    Writer().Header(FileHead("f", 5)).Block("ED", c.block).Checksum(0).Save(dir.Path("a.zun"));
    RunResult r = RunTool({"-xf", dir.Path("a.zun"), "-R", dir.Path("out")});
    EXPECT_EQ(r.code, 11) << c.label << "\n" << r.out;
    EXPECT_NE(r.out.find("QOVZUN: error decompressing "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(cslib error -"), std::string::npos) << r.out;
    EXPECT_TRUE(Tree(dir.Path("out")).empty()) << c.label;
  }
  // A stream cut short: its last block ends before the stream does.
  std::string stream = Compress(std::string(3000, 'q') + "tail");
  Writer()
      .Header(FileHead("g", 3004))
      .Block("ED", stream.substr(0, stream.size() / 2))
      .Checksum(0)
      .Save(dir.Path("c.zun"));
  RunResult cut = RunTool({"-xf", dir.Path("c.zun"), "-R", dir.Path("out")});
  EXPECT_NE(cut.code, 0) << cut.out;
  EXPECT_TRUE(Tree(dir.Path("out")).empty());
}

}  // namespace
