// Extraction and verification of old archives: data, checksums, dates and
// modes, damaged streams, scrambling, and targets that would leave the
// extraction directory.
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

// Uses lstat, so a symbolic link is described itself and not what it points to. A failed call is
// reported without ending the test, and the zeroed struct is returned.
struct stat Stat(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The literal pins both implementations to one known value, so an error they shared would still
// show. The long text then compares the engine with the bit-by-bit form over 100000 bytes of
// input.
TEST(LegacyChecksum, RegisterStartsAtZeroWithoutInversion) {
  const unsigned char abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(OldCrcUpdate(0, abc, 3), 0xCA6598D0u);
  EXPECT_EQ(BitwiseCrc("abc"), 0xCA6598D0u);
  const std::string data = legacytest::Text(100000);
  EXPECT_EQ(OldCrcUpdate(0, reinterpret_cast<const unsigned char*>(data.data()), data.size()), BitwiseCrc(data));
}

// The text form turns CR LF into LF, keeps a CR that no LF follows, and ends at the first 0x1A
// byte, even when more pieces come after it.
TEST(LegacyChecksum, TextModeForm) {
  struct Case {
    std::vector<std::string> pieces;
    std::string asText;
  };
  // In {"a\r", "\nb"} the CR closes the first piece and can only be judged once the LF arrives, so
  // the result is "a\nb". In "\r\r\n" the first CR is followed by another CR and stays, while the
  // second is dropped before the LF, which gives "\r\n".
  const Case cases[] = {
      {{"a\r\nb\r\n"}, "a\nb\n"}, {{"a\rb"}, "a\rb"},   {{"a\r", "\nb"}, "a\nb"}, {{"a\r"}, "a\r"},
      {{"ab\x1a", "cd"}, "ab"},   {{"a\r\x1a"}, "a\r"}, {{"\r\r\n"}, "\r\n"},
  };
  for (const Case& c : cases) {
    OldTextCrc text;
    for (const std::string& piece : c.pieces)
      text.Update(reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
    // Finish has to account for a CR still waiting at the end of input: "a\r" must give the
    // checksum of both bytes.
    EXPECT_EQ(text.Finish(), BitwiseCrc(c.asText)) << c.asText;
  }
}

// The archive lies in root_ while the current directory is root_/out, hence the name ../old.zun in
// the commands. An entry that climbs one level out of the target would therefore show up in
// Names(root_).
class LegacyExtract : public LegacyTest {
 protected:
  // The base SetUp must run first because it creates root_. Its TearDown returns to the earlier
  // directory before removing the tree, so the change made here needs no undoing.
  void SetUp() override {
    LegacyTest::SetUp();
    fs::create_directory(root_ / "out");
    fs::current_path(root_ / "out");
  }
  fs::path out() const { return root_ / "out"; }
};

TEST_F(LegacyExtract, RoundTripWithModesAndDates) {
  const std::string big = legacytest::Text(50000, 7);
  const std::string lzc = "packed by the library's LZC coder\n" + legacytest::Text(3000, 3);
  const std::string oracle = "packed by ncompress\nhello hello hello\n";
  // The chained calls work on one temporary that lives until Write has run. File works out size
  // and checksum itself, but Stream takes them as given, so the ncompress entry passes its own.
  OldArchive()
      .File("big.txt", big, 0640, 1100000000, Coder::Lzh)
      .Dir("sub", 0750, 1000000000)
      .File("sub/lzc.txt", lzc, 0604, 1200000000, Coder::Lzc)
      .Stream("sub/oracle.txt", oracle.size(), legacytest::CompressWithNcompress(oracle, root_), 0600, 1300000000,
              BitwiseCrc(oracle))
      .File("sub/empty", "", 0444)
      .File("deep/er/file", "made with its parents\n")
      .Write(root_ / "old.zun");

  EngineResult r = Engine({"-xvf", "../old.zun"});
  ASSERT_EQ(r.ok, 1) << r.code << " " << r.message;
  EXPECT_EQ(r.out,
            "processing archive ../old.zun...\nx big.txt\nx sub\nx sub/lzc.txt\nx sub/oracle.txt\n"
            "x sub/empty\nx deep/er/file\n");
  EXPECT_EQ(ReadFile("big.txt"), big);
  EXPECT_EQ(ReadFile("sub/lzc.txt"), lzc);
  EXPECT_EQ(ReadFile("sub/oracle.txt"), oracle);
  EXPECT_EQ(ReadFile("sub/empty"), "");
  EXPECT_EQ(ReadFile("deep/er/file"), "made with its parents\n");
  // The mask 07777 drops the file type from st_mode but keeps the set-user-ID, set-group-ID and
  // sticky bits along with the permissions.
  EXPECT_EQ(Stat("big.txt").st_mode & 07777, 0640u);
  EXPECT_EQ(Stat("big.txt").st_mtime, 1100000000);
  EXPECT_EQ(Stat("sub/lzc.txt").st_mode & 07777, 0604u);
  EXPECT_EQ(Stat("sub/oracle.txt").st_mtime, 1300000000);
  EXPECT_EQ(Stat("sub/empty").st_mode & 07777, 0444u);
  EXPECT_EQ(Stat("sub").st_mode & 07777, 0750u);
  // Entries without data are not counted.
  EXPECT_EQ(OldProcessedFileCount, 4u);
  EXPECT_EQ(Names(out()), (std::vector<std::string>{"big.txt", "deep", "sub"}));
  EXPECT_EQ(Names(out() / "sub"), (std::vector<std::string>{"empty", "lzc.txt", "oracle.txt"}));

  // Verification reads every entry again and writes nothing.
  OldProcessedFileCount = 0;
  fs::current_path(root_);
  r = Engine({"-dvf", "old.zun"});
  EXPECT_EQ(r.ok, 1) << r.message;
  EXPECT_EQ(OldProcessedFileCount, 4u);
  EXPECT_EQ(Names(root_), (std::vector<std::string>{"old.zun", "out"}));
}

// 04755 is the set-user-ID bit plus 0755. The comparison keeps that bit in its mask, so a file
// that carried it would fail here.
TEST_F(LegacyExtract, SetUidBitsAreNeverApplied) {
  OldArchive().File("tool", "#!/bin/sh\n", 04755).Write(root_ / "old.zun");
  EngineResult r = Engine({"-xf", "../old.zun"});
  ASSERT_EQ(r.ok, 1) << r.message;
  EXPECT_EQ(Stat("tool").st_mode & 07777, 0755u);
}

TEST_F(LegacyExtract, ChecksumErrors) {
  const std::string data = "checked data\n";
  // The stream and size are correct and only the checksum field is off by one, so decoding
  // succeeds and the comparison is what fails, with code 14.
  OldArchive()
      .Stream("bad", data.size(), legacytest::Compress(data, Coder::Lzh), 0644, 1000000000, BitwiseCrc(data) + 1)
      .Write(root_ / "old.zun");
  for (const char* command : {"-dvf", "-xvf"}) {
    EngineResult r = Engine({command, "../old.zun"});
    EXPECT_EQ(r.ok, 0) << command;
    EXPECT_EQ(r.code, 14) << command;
    EXPECT_EQ(r.message, "checksum error bad") << command;
  }
  // The entry that failed leaves nothing behind.
  EXPECT_TRUE(Names(out()).empty());
}

// The checksum field covers the 18-byte text form of 20 bytes of data. Verification compares the
// data as it is and reports code 14, while extraction also accepts the text form and still writes
// all 20 bytes, CRs included.
TEST_F(LegacyExtract, TextModeChecksumPassesExtractionOnly) {
  const std::string data = "line one\r\nline two\r\n";
  OldArchive()
      .Stream("text", data.size(), legacytest::Compress(data, Coder::Lzh), 0644, 1000000000,
              BitwiseCrc("line one\nline two\n"))
      .Write(root_ / "old.zun");
  EngineResult r = Engine({"-df", "../old.zun"});
  EXPECT_EQ(r.code, 14);
  r = Engine({"-xf", "../old.zun"});
  EXPECT_EQ(r.ok, 1) << r.message;
  EXPECT_EQ(ReadFile("text"), data);
}

TEST_F(LegacyExtract, DamagedDataGivesItsCodeAndLeavesNoFile) {
  const std::string data = legacytest::Text(30000, 5);
  const std::string stream = legacytest::Compress(data, Coder::Lzh);
  const std::string lzc = legacytest::Compress(data, Coder::Lzc);
  std::string garbage = stream;
  // XOR with a nonzero value changes each byte it touches. Starting at index 20 leaves the stream
  // header intact, so the decoder gets as far as the damaged data.
  for (size_t i = 20; i < garbage.size(); i += 3) garbage[i] = static_cast<char>(garbage[i] ^ 0x5A);
  std::string badMagic = stream;
  // Bytes 0 to 4 hold the length and the algorithm, so index 5 is the first byte of the magic
  // number.
  badMagic[5] = 0;
  const std::string archiveName = (root_ / "old.zun").string();
  const std::string corrupt =
      "Archive seems to be corrupt (more bytes requested for decompress than are left in the "
      "archive); archive is ../old.zun";

  const std::string decompress = "can't decompress ../old.zun";
  const uint32_t crc = BitwiseCrc(data);

  struct Case {
    const char* what;
    size_t size;
    std::string stream;
    size_t cut;  // bytes cut off the end of the archive
    int code;
    std::string message;
  };
  // Where the damage sits decides the code. A cut at the archive's end leaves the table promising
  // more bytes than remain, which gives 37. A stream shortened before it is added has a matching
  // stored size, so the decoder itself runs out and gives 13. The size cases declare 30001 and
  // 29999 bytes for a stream that holds 30000.
  const Case cases[] = {
      {"truncated data", data.size(), stream, stream.size() / 2, 37, corrupt},
      {"size larger than the stream", data.size() + 1, stream, 0, 13, decompress},
      {"size smaller than the stream", data.size() - 1, stream, 0, 13, decompress},
      {"garbled LZH stream", data.size(), garbage, 0, 13, decompress},
      {"no stream header", data.size(), badMagic, 0, 13, decompress},
      {"stream cut short", data.size(), stream.substr(0, stream.size() - 40), 0, 13, decompress},
      {"LZC stream cut short", data.size(), lzc.substr(0, lzc.size() / 2), 0, 13, decompress},
      {"shorter than a stream header", 5, "12345", 0, 4, "../old.zun"},
  };
  for (const Case& c : cases) {
    OldArchive archive;
    // The checksum is that of the undamaged data, so a wrong checksum field cannot be the cause of
    // a failure.
    archive.Stream("f", c.size, c.stream, 0644, 0, crc);
    std::string bytes = archive.Bytes();
    bytes.resize(bytes.size() - c.cut);
    WriteFile(archiveName, bytes);
    for (const char* command : {"-xf", "-df"}) {
      EngineResult r = Engine({command, "../old.zun"});
      EXPECT_EQ(r.ok, 0) << c.what << " " << command;
      EXPECT_EQ(r.code, c.code) << c.what << " " << command;
      EXPECT_EQ(r.message, c.message) << c.what << " " << command;
    }
    EXPECT_TRUE(Names(out()).empty()) << c.what;
  }
  EXPECT_EQ(OldProcessedFileCount, 0u);
}

TEST_F(LegacyExtract, OtherTypeWithoutDataFailsInTheExtractor) {
  // The line claims a size of 10 with 0 stored bytes and has no checksum field.
  OldArchive().Raw("X odd 644 10 0 1000000000").Write(root_ / "old.zun");
  // Only 'F' lines are checked when read; the extractor refuses the rest.
  EngineResult r = Engine({"-xf", "../old.zun"});
  EXPECT_EQ(r.code, 13);
  EXPECT_EQ(r.message, "can't decompress ../old.zun");
  EXPECT_TRUE(Names(out()).empty());
}

TEST_F(LegacyExtract, FailingEntryKeepsTheFileItWouldReplace) {
  WriteFile(out() / "keep", "the old content\n");
  WriteFile(out() / "first", "replaced\n");
  const std::string data = "new content\n";
  // The second entry declares 17 bytes for a stream that holds 12, so it fails after the first has
  // been extracted. The first replacement stays in place: a failure does not roll back earlier
  // entries.
  OldArchive()
      .File("first", "first new\n")
      .Stream("keep", data.size() + 5, legacytest::Compress(data, Coder::Lzh))
      .Write(root_ / "old.zun");
  EngineResult r = Engine({"-xf", "../old.zun"});
  EXPECT_EQ(r.code, 13);
  EXPECT_EQ(ReadFile("keep"), "the old content\n");
  EXPECT_EQ(ReadFile("first"), "first new\n");
  // Names lists temporary files too, so this also shows that the failed entry left no partial file
  // beside the old one.
  EXPECT_EQ(Names(out()), (std::vector<std::string>{"first", "keep"}));
}

TEST_F(LegacyExtract, ScrambledArchive) {
  const std::string data = legacytest::Text(40000, 11);
  // Scrambled must come before File, as it affects only streams added after it.
  OldArchive().Scrambled().File("secret", data).Write(root_ / "old.zun");
  EngineResult r = Engine({"-xf", "../old.zun", "-K", "keyfile"});
  ASSERT_EQ(r.ok, 1) << r.message;
  EXPECT_EQ(ReadFile("secret"), data);
  // Removed so that the empty directory checked at the end reflects the second run alone.
  fs::remove("secret");
  // Without -K the scrambled bytes do not decode.
  r = Engine({"-xf", "../old.zun"});
  EXPECT_EQ(r.ok, 0);
  // Inverted bytes may stop the decoder, which gives 13, or decode to wrong data, which gives 14,
  // so both are accepted.
  EXPECT_TRUE(r.code == 13 || r.code == 14) << r.code;
  EXPECT_TRUE(Names(out()).empty());
}

TEST_F(LegacyExtract, NamesStayInsideTheTarget) {
  OldArchive()
      .File("../evil1", "1\n")
      .File("/abs/evil2", "2\n")
      .File("a/../../evil3", "3\n")
      .File("C:\\win\\evil4", "4\n")
      .File("x/../../../evil5", "5\n")
      .Write(root_ / "old.zun");
  EngineResult r = Engine({"-xf", "../old.zun"});
  EXPECT_EQ(r.ok, 1) << r.message;
  EXPECT_EQ(Names(root_), (std::vector<std::string>{"old.zun", "out"}));
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(out())) files += e.is_regular_file() ? 1 : 0;
  // The count catches what Names(root_) cannot. Taken literally, x/../../../evil5 would land above
  // root_, and two names reduced to the same path would leave fewer than five files.
  EXPECT_EQ(files, 5u);
}

TEST_F(LegacyExtract, ParentReferenceAsAFileNameIsRefused) {
  OldArchive().File("..", "dots\n").Write(root_ / "old.zun");
  EngineResult r = Engine({"-xf", "../old.zun"});
  EXPECT_EQ(r.ok, 0);
  EXPECT_EQ(r.code, 29);
  // rfind with position 0 tests for a prefix, so the rest of the message is left open.
  EXPECT_EQ(r.message.rfind("can't open for writing: ", 0), 0u) << r.message;
  EXPECT_EQ(Names(root_), (std::vector<std::string>{"old.zun", "out"}));
  EXPECT_TRUE(Names(out()).empty());
  // Directories named so, or naming the target itself, are passed over.
  const auto before = Stat(out()).st_mode & 07777;
  OldArchive().Dir("..", 0777).Dir(".", 0777).Dir("./", 0777).Dir("a/..", 0777).Write(root_ / "old.zun");
  r = Engine({"-xvf", "../old.zun"});
  EXPECT_EQ(r.ok, 1) << r.message;
  EXPECT_EQ(r.out, "processing archive ../old.zun...\n");
  // Applying the mode of the ".." entry would have set root_ to 0777.
  EXPECT_NE(Stat(root_).st_mode & 07777, 0777u);
  EXPECT_EQ(Stat(out()).st_mode & 07777, before);
  EXPECT_TRUE(Names(out()).empty());
}

// Three cases: a link as a parent directory, a link where a directory entry should go, and a link
// where a file entry should go. The first two fail with ELOOP and the third replaces the link
// itself.
TEST_F(LegacyExtract, NothingIsWrittenThroughSymbolicLinks) {
  fs::create_directory(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", out() / "link");
  WriteFile(root_ / "victim", "untouched\n");
  fs::create_symlink(root_ / "victim", out() / "filelink");

  OldArchive().File("link/f", "through the link\n").Write(root_ / "old.zun");
  EngineResult r = Engine({"-xf", "../old.zun"});
  EXPECT_EQ(r.code, 29);
  EXPECT_EQ(r.message, "can't open for writing: " + (out() / "link/f").string() + "\n" + std::strerror(ELOOP));
  EXPECT_TRUE(Names(root_ / "elsewhere").empty());

  OldArchive().Dir("link", 0777).Write(root_ / "old.zun");
  r = Engine({"-xf", "../old.zun"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.message, std::string("can't create directory link\n") + std::strerror(ELOOP));
  // A mode change that followed the link would have given its target 0777.
  EXPECT_NE(Stat(root_ / "elsewhere").st_mode & 07777, 0777u);

  // A file entry replaces a link of its name; the file it pointed to stays.
  OldArchive().File("filelink", "new file\n").Write(root_ / "old.zun");
  r = Engine({"-xf", "../old.zun"});
  EXPECT_EQ(r.ok, 1) << r.message;
  EXPECT_EQ(ReadFile(root_ / "victim"), "untouched\n");
  EXPECT_FALSE(fs::is_symlink(out() / "filelink"));
  EXPECT_EQ(ReadFile(out() / "filelink"), "new file\n");
}

// With -xnopvalid the ".." in the name is honoured, so the file lands in root_, one level above
// the current directory.
TEST_F(LegacyExtract, NoPathValidationWritesWhereTheNameSays) {
  OldArchive().File("../outside.txt", "asked for\n").Write(root_ / "old.zun");
  EngineResult r = Engine({"-xf", "../old.zun", "-xnopvalid"});
  EXPECT_EQ(r.ok, 1) << r.message;
  EXPECT_EQ(ReadFile(root_ / "outside.txt"), "asked for\n");
}

TEST_F(LegacyExtract, DirectoryOverAFileFails) {
  WriteFile(out() / "plain", "x");
  OldArchive().Dir("plain").Write(root_ / "old.zun");
  EngineResult r = Engine({"-xf", "../old.zun"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.message.rfind("can't create directory plain\n", 0), 0u) << r.message;
}

TEST_F(LegacyExtract, TargetDirectoryAndSelection) {
  // Selecting "a" takes the directory and what lies below it. "ab" shares only the leading letter
  // and must be left out, so the match ends at a path separator.
  OldArchive().Dir("a").File("a/b", "ab\n").File("ab", "not a/b\n").Write(root_ / "old.zun");
  fs::create_directory(out() / "target");
  WriteFile(out() / "names", "a\n");
  EngineResult r = Engine({"-xvf", "../old.zun", "-R", "target", "-A", "names"});
  EXPECT_EQ(r.ok, 1) << r.message;
  EXPECT_EQ(r.out, "processing archive ../old.zun...\nx a\nx a/b\n");
  EXPECT_EQ(ReadFile("target/a/b"), "ab\n");
  EXPECT_FALSE(fs::exists("target/ab"));
}

// Calls the engine's functions directly instead of going through a command line, so the test fills
// in the options that words would otherwise set.
TEST_F(LegacyExtract, ProgressCallbackSeesEveryFile) {
  OldArchive().File("p1", "one\n").Dir("d").File("d/p2", "two\n").Write(root_ / "old.zun");
  OldOptions* options = OldNewOptions(Console());
  options->command = 'x';
  options->archive = strdup((root_ / "old.zun").c_str());
  options->workingDirectory = strdup(out().c_str());
  // Static, because a lambda without captures can still reach it. It outlives a single run of the
  // test, hence the clear.
  static std::vector<std::string> seen;
  seen.clear();
  options->progress = [](uint64_t user, const OldProgressInfo* info) {
    EXPECT_EQ(user, 42u);
    seen.push_back(info->fullPath);
  };
  options->userData = 42;
  int code = -1;
  char* message = nullptr;
  // Reading the archive comes before extracting from it, and a failure here ends the test because
  // the extraction depends on it.
  ASSERT_EQ(OldReadArchive(options, nullptr, &code, &message), 1);
  EXPECT_EQ(OldExtractArchive(options, &code, &message), 1) << (message ? message : "");
  std::free(message);
  // The directory entry "d" is not reported, and the paths are the working directory joined with
  // the entry names.
  EXPECT_EQ(seen, (std::vector<std::string>{(out() / "p1").string(), (out() / "d/p2").string()}));
  OldFreeOptions(options);
}

}  // namespace
