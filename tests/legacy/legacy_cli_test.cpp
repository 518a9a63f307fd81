// Old archives through the built tool: the list, verify and extract
// commands hand them to the legacy engine, whose codes become exit codes.
#include <sys/stat.h>

#include <ctime>
#include <set>
#include <string>

#include "cat.h"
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

// The permission bits and modification time of an extracted file, and the permission bits of the
// directory it stands in.
void ExpectStamps(const fs::path& file, unsigned fileMode, time_t mtime, const fs::path& dir, unsigned dirMode) {
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
  EXPECT_EQ(st.st_mode & 07777, fileMode) << file;
  EXPECT_EQ(st.st_mtime, mtime) << file;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
  EXPECT_EQ(st.st_mode & 07777, dirMode) << dir;
}

// A run of the tool that succeeded with exactly the output `out`.
void ExpectOutput(const EngineResult& r, const std::string& out) {
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, out);
}

// The tool's listing of old1.zun.
const char kOld1Listing[] =
    "-rw-------         24  Sep 09 01:46   hello.txt\n"
    "drwx------          0  Sep 09 01:46   sub\n"
    "-rw-------          0  Sep 09 01:46   sub/a b.txt\n"
    "-rw-------         12  Jan 10 21:20   sub/z.txt\n";

class LegacyCli : public LegacyTest {
 protected:
  void SetUp() override {
    LegacyTest::SetUp();
    OldArchive()
        .File("hello.txt", "hello world\nhello world\n", 0644)
        .Dir("sub", 0755)
        .Raw("F sub/a b.txt 600 0 0 1000000000 0")
        .Stream("sub/z.txt", 12, legacytest::CompressWithNcompress("compressed\n\n", root_), 0640, 1200000000,
                BitwiseCrc("compressed\n\n"))
        .Write(root_ / "old1.zun");
  }
};

TEST_F(LegacyCli, ListVerifyExtract) {
  EngineResult r = Tool("-tvf old1.zun");
  ExpectOutput(r, kOld1Listing);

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
  ASSERT_NO_FATAL_FAILURE(ExpectStamps(root_ / "out/sub/z.txt", 0640u, 1200000000, root_ / "out/sub", 0755u));
}

TEST_F(LegacyCli, TwoArchivesInOneRun) {
  OldArchive().File("second.txt", "from the second archive\n").Write(root_ / "old2.zun");
  fs::create_directory(root_ / "out");
  EngineResult r = Tool("-xvf 'old1.zun old2.zun' -R out");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(ReadFile(root_ / "out/second.txt"), "from the second archive\n");
  EXPECT_EQ(ReadFile(root_ / "out/hello.txt"), "hello world\nhello world\n");
  // Each archive once.
  EXPECT_EQ(r.out.find("processing archive old2.zun..."), r.out.rfind("processing archive old2.zun..."));
}

TEST_F(LegacyCli, FreeSpaceRequirement) {
  ExpectOutput(Tool("-tsf old1.zun"),
               std::string(kOld1Listing) + "The extraction requires the following free space:\n    0 KBytes on .\n");
}

TEST_F(LegacyCli, DamagedArchivesGiveTheirExitCodes) {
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
      // A file that is no archive of either format is named.
      {"no archive at all", "just some text\n", "-tf", 12, "QOVZUN: invalid archive bad.zun: format error in header"},
      {"no archive, verified", "just some text\n", "-df", 12, "QOVZUN: invalid archive bad.zun: format error in header"},
      {"no archive, extracted", std::string("\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x02\0", 18), "-xf", 12,
       "QOVZUN: invalid archive bad.zun: format error in header"},
      {"empty file", "", "-tf", 5, "QOVZUN: error reading from bad.zun (error 5). "},
      {"table cut short", "# x\nD d 755 0 0 1000000000\n", "-tf", 12,
       "QOVZUN: invalid archive bad.zun: format error in header"},
  };
  for (const Case& c : cases) {
    WriteFile(root_ / "bad.zun", c.bytes);
    EngineResult r = Tool(std::string(c.command) + " bad.zun");
    EXPECT_EQ(r.code, c.code) << c.what << ": " << r.out;
    EXPECT_NE(r.out.find(c.message + "\n"), std::string::npos) << c.what << ": " << r.out;
  }
  EXPECT_FALSE(fs::exists(root_ / "t.txt"));
}

// The count line says what stayed: a file removed again after its checksum
// failed is neither extracted nor tested.
TEST_F(LegacyCli, CountLineCountsWhatWasReallyDone) {
  const std::string good = "good data\n";
  const std::string bad = "bad data, its checksum does not match\n";
  OldArchive()
      .Stream("good.txt", good.size(), legacytest::Compress(good, Coder::Lzh), 0644, 0, BitwiseCrc(good))
      .Stream("bad.txt", bad.size(), legacytest::Compress(bad, Coder::Lzh), 0644, 0, BitwiseCrc(bad) ^ 1)
      .Write(root_ / "half.zun");
  fs::create_directory(root_ / "out");
  EngineResult r = Tool("-xf half.zun -R out");
  EXPECT_EQ(r.code, 14) << r.out;
  EXPECT_NE(r.out.find("checksum error bad.txt\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("QOVZUN: 1 file(s) extracted\n"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(root_ / "out/good.txt"), good);
  EXPECT_FALSE(fs::exists(root_ / "out/bad.txt"));
  r = Tool("-df half.zun");
  EXPECT_EQ(r.code, 14) << r.out;
  EXPECT_NE(r.out.find("QOVZUN: 1 file(s) tested\n"), std::string::npos) << r.out;
}

// Names from an old archive are shown with their control characters escaped,
// in the listing, the -v lines and the messages alike.
TEST_F(LegacyCli, NamesCannotForgeLines) {
  const std::string data = "data\n";
  OldArchive()
      .File("a\rforged line", data, 0644)
      .Stream("tab\there\x1b[2J", data.size(), legacytest::Compress(data, Coder::Lzh), 0644, 0,
              BitwiseCrc(data) ^ 1)
      .Write(root_ / "names.zun");
  EngineResult r = Tool("-tf names.zun");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("   a\\rforged line\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("   tab\\there\\x1B[2J\n"), std::string::npos) << r.out;
  fs::create_directory(root_ / "out");
  r = Tool("-xvf names.zun -R out");
  EXPECT_EQ(r.code, 14) << r.out;
  EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("x a\\rforged line\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("checksum error tab\\there\\x1B[2J\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("QOVZUN: 1 file(s) extracted\n"), std::string::npos) << r.out;
  // The file itself has its name byte for byte.
  EXPECT_EQ(ReadFile(root_ / "out" / "a\rforged line"), data);
}

// What a directory holds, "name" for a file and "name/" for a directory, sorted.
std::set<std::string> Tree(const fs::path& dir) {
  std::set<std::string> tree;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), dir).string();
    tree.insert(it->is_directory() ? rel + "/" : rel);
  }
  return tree;
}

// The names of the version-2 reader's table of prefixes and colons, in an old archive: the list,
// the verify and the extraction all go through, and each name lands below the target where the
// version-2 reader puts it.
TEST_F(LegacyCli, NamesWithColonsLandWhereTheVersion2ReaderPutsThem) {
  struct Case {
    const char* label;
    OldArchive archive;
    std::set<std::string> tree;
  } cases[] = {
      {"two prefixes", OldArchive().File("C:/D:/x", "1"), {"x"}},
      {"two prefixes with backslashes", OldArchive().File("C:\\D:\\x", "1"), {"x"}},
      {"a prefix behind ./", OldArchive().File("./C:/x", "1"), {"x"}},
      {"a prefix behind ..", OldArchive().File("../C:/x", "1"), {"x"}},
      {"a prefix behind a separator", OldArchive().File("/C:/x", "1"), {"x"}},
      {"a prefix behind a/..", OldArchive().File("a/../C:/x", "1"), {"x"}},
      {"a colon without a separator is part of the name", OldArchive().File("a:b", "1"), {"a:b"}},
      {"a directory named x:", OldArchive().Dir("x:").File("x:y", "1"), {"x:/", "x:y"}},
      {"a prefixed name below a directory of the target", OldArchive().File("C:/D:/d/f", "1"), {"d/", "d/f"}},
      // A drive letter and a colon without a separator is a name of its own here, as the
      // version-2 reader's normalisation keeps it.
      {"a drive letter without a separator", OldArchive().File("C:x", "1"), {"C:x"}},
  };
  for (const Case& c : cases) {
    c.archive.Write(root_ / "old.zun");
    fs::remove_all(root_ / "out");
    fs::create_directory(root_ / "out");
    EngineResult x = Tool("-xf old.zun -R out");
    EXPECT_EQ(x.code, 0) << c.label << "\n" << x.out;
    EXPECT_EQ(Tree(root_ / "out"), c.tree) << c.label << "\n" << x.out;
    // Nothing beside out: old1.zun, old.zun and out itself with what it holds.
    EXPECT_EQ(Tree(root_).size(), 3 + c.tree.size()) << c.label;
    for (const std::string& name : c.tree) {
      if (name.back() == '/') continue;
      EXPECT_EQ(ReadFile(root_ / "out" / name), "1") << c.label;
    }
    EngineResult d = Tool("-df old.zun");
    EXPECT_EQ(d.code, 0) << c.label << "\n" << d.out;
  }
}

// The current directory as the target, spelt "." or "./", takes what any other target takes, and
// a listing counts the space below it.
TEST_F(LegacyCli, TheCurrentDirectoryAsTheTarget) {
  OldArchive().Dir("d", 0755).File("d/f", "in d\n").File("g", "at the top\n").Write(root_ / "old.zun");
  fs::create_directory(root_ / "sub");
  const std::set<std::string> tree{"d/", "d/f", "g"};
  for (const std::string target : {".", "./", "sub"}) {
    const fs::path dir = root_ / (target == "sub" ? "sub" : "");
    const std::set<std::string> before = Tree(dir);
    EngineResult x = Tool("-xvf old.zun -R " + target);
    EXPECT_EQ(x.code, 0) << target << "\n" << x.out;
    EXPECT_NE(x.out.find("QOVZUN: 2 file(s) extracted\n"), std::string::npos) << target << "\n" << x.out;
    std::set<std::string> made;
    for (const std::string& name : Tree(dir))
      if (before.count(name) == 0) made.insert(name);
    EXPECT_EQ(made, tree) << target;
    EXPECT_EQ(ReadFile(dir / "d/f"), "in d\n") << target;
    fs::remove_all(dir / "d");
    fs::remove(dir / "g");

    EngineResult t = Tool("-tsf old.zun -R " + target);
    EXPECT_EQ(t.code, 0) << target << "\n" << t.out;
    const std::string shown = target == "sub" ? "sub" : ".";
    EXPECT_NE(t.out.find("The extraction requires the following free space:\n    0 KBytes on " + shown + "\n"),
              std::string::npos)
        << target << "\n" << t.out;
  }
}

}  // namespace

// Old archives whose streams come from zlib, handed over by the tool with
// its own options.
namespace {

using legacytest::ZlibEntry;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string Warning(const std::string& option) {
  return "QOVZUN: the option " + option + " has no effect when working with old archives.\n";
}

class LegacyHandover : public LegacyTest {
 protected:
  void SetUp() override {
    LegacyTest::SetUp();
    // Hexadecimal noise: zlib packs it to about half, in dynamic blocks that
    // span several of the engine's 8 KiB input pieces.
    uint32_t x = 7;
    while (big_.size() < 40000) {
      x = x * 1103515245u + 12345u;
      char word[16];
      std::snprintf(word, sizeof word, "%08x%c", x, big_.size() % 72 == 63 ? '\n' : ' ');
      big_ += word;
    }
    big_.resize(40000);
    ASSERT_TRUE(
        legacytest::WriteZlibOldArchive(root_ / "z.zun", {{'F', "hello.txt", "hello world\nhello world\nhello world\n"},
                                                          {'D', "Sub", "", "750"},
                                                          {'F', "Sub/Big.TXT", big_, "640", 1200000000}}));
    ASSERT_TRUE(legacytest::WriteZlibOldArchive(root_ / "z2.zun",
                                                {{'F', "second.txt", "from the second old archive, second\n"}}));
    fs::create_directory(root_ / "out");
  }
  // The files the extraction left in out, as "name size" lines.
  std::string Extracted() {
    std::string list;
    for (auto it = fs::recursive_directory_iterator(root_ / "out"); it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = fs::relative(it->path(), root_ / "out").string();
      list += qovtest::Cat(rel, it->is_directory() ? std::string("/") : qovtest::Cat(" ", std::to_string(it->file_size())), "\n");
    }
    std::vector<std::string> lines;
    std::istringstream in(list);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    std::string sorted;
    for (const std::string& line : lines) sorted += line + "\n";
    return sorted;
  }
  std::string big_;
};

const char* const kAll = "Sub/\nSub/Big.TXT 40000\nhello.txt 36\n";

// Tool options on an old archive: each reaches the engine in its own words or
// not at all. Options it has no counterpart for are warned about once, and
// the command stays the one given; -V cannot be honoured and is refused.
TEST_F(LegacyHandover, ToolOptionsTable) {
  struct Case {
    const char* arguments;
    int code;
    std::vector<std::string> once;  // texts the output holds exactly once
    const char* extracted;          // what out holds afterwards
  };
  const Case cases[] = {
      {"-xf z.zun -R out", 0, {"QOVZUN: 2 file(s) extracted\n"}, kAll},
      {"-xf z.zun -R out -xkeepsbit", 0, {Warning("-xkeepsbit")}, kAll},
      {"-xf z.zun -R out -pwd secret", 0, {Warning("-pwd")}, kAll},
      {"-xf z.zun -R out -L lib", 0, {Warning("-L")}, kAll},
      {"-xf z.zun -R out -V -L lib", 59, {"QOVZUN: z.zun is not digitally signed (old archive format) (error 59)"}, ""},
      {"-xf z.zun -R out -backup",
       0,
       {"QOVZUN: option -backup only supported by UNICODE QOVZun (option ignored)\n"},
       kAll},
      {"-xf z.zun -R out -lower", 0, {Warning("-lower")}, kAll},
      {"-xf z.zun -R out -flat", 0, {Warning("-flat")}, kAll},
      {"-xf z.zun -R out -xnopvalid", 0, {"QOVZUN: 2 file(s) extracted\n"}, kAll},
      {"-xhf z.zun -R out", 0, {Warning("-h")}, kAll},
      {"-xf 'z.zun z2.zun' -R out -lower -xkeepsbit",
       0,
       {Warning("-lower"), Warning("-xkeepsbit"), "QOVZUN: 3 file(s) extracted\n"},
       "Sub/\nSub/Big.TXT 40000\nhello.txt 36\nsecond.txt 36\n"},
      {"-xf z.zun -R out missing.txt",
       40,
       {"QOVZUN: not all files could be extracted\n", "QOVZUN: 0 file(s) extracted\n"},
       ""},
      {"-xf z.zun -R out hello.txt missing.txt",
       40,
       {"QOVZUN: not all files could be extracted\n", "QOVZUN: 1 file(s) extracted\n"},
       "hello.txt 36\n"},
      {"-xf z.zun -R out Sub", 0, {"QOVZUN: 1 file(s) extracted\n"}, "Sub/\nSub/Big.TXT 40000\n"},
      {"-df z.zun missing.txt", 40, {"QOVZUN: not all files could be tested\n"}, ""},
      {"-xnf z.zun -R out", 0, {"Files processed: 2\n"}, kAll},
      {"-dnf z.zun", 0, {"Files processed: 2\n", "QOVZUN: 2 file(s) tested\n"}, ""},
      {"-tnf z.zun", 0, {"Files processed: 3\n"}, ""},
      {"-tf z.zun -R out", 0, {"   Sub/Big.TXT\n"}, ""},
  };
  for (const Case& c : cases) {
    fs::remove_all(root_ / "out");
    fs::create_directory(root_ / "out");
    EngineResult r = Tool(c.arguments);
    EXPECT_EQ(r.code, c.code) << c.arguments << "\n" << r.out;
    for (const std::string& text : c.once)
      EXPECT_EQ(Count(r.out, text), 1u) << c.arguments << ": " << text << "\n" << r.out;
    // Never a listing or a verification in place of the command given, and
    // no warning for an option given in the engine's own words.
    if (std::string(c.arguments).rfind("-x", 0) == 0) {
      EXPECT_EQ(r.out.find("Sep 09"), std::string::npos) << c.arguments << "\n" << r.out;
      EXPECT_EQ(r.out.find("file(s) tested"), std::string::npos) << c.arguments << "\n" << r.out;
    }
    size_t warnings = 0;
    for (const std::string& text : c.once) warnings += Count(text, "has no effect");
    EXPECT_EQ(Count(r.out, "has no effect"), warnings) << c.arguments << "\n" << r.out;
    EXPECT_EQ(r.out.find("secret"), std::string::npos) << c.arguments << "\n" << r.out;
    EXPECT_EQ(Extracted(), c.extracted) << c.arguments << "\n" << r.out;
  }
  // What was extracted is what zlib was given.
  Tool("-xf z.zun -R out");
  EXPECT_EQ(ReadFile(root_ / "out/Sub/Big.TXT"), big_);
  ASSERT_NO_FATAL_FAILURE(ExpectStamps(root_ / "out/Sub/Big.TXT", 0640u, 1200000000, root_ / "out/Sub", 0750u));
}

// A listing's -R places the free-space check: what the entries need is
// counted against the files below that directory, and the report names it.
TEST_F(LegacyHandover, ListFreeSpaceBelowTheTargetDirectory) {
  fs::create_directories(root_ / "out/Sub");
  WriteFile(root_ / "out/Sub/Big.TXT", big_);
  WriteFile(root_ / "out/hello.txt", std::string(36, 'h'));
  EngineResult r = Tool("-tsf z.zun -R out");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("The extraction requires the following free space:\n    0 KBytes on out\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("has no effect"), std::string::npos) << r.out;
  // Without -R the same files below the current directory are missing.
  r = Tool("-tsf z.zun");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("The extraction requires the following free space:\n    39 KBytes on .\n"), std::string::npos)
      << r.out;
}

// -tf lists an old archive as it lists a version-2 one, without -v.
TEST_F(LegacyHandover, ListWithoutVerbose) {
  ExpectOutput(Tool("-tf z.zun"),
               "-rw-------         36  Sep 09 01:46   hello.txt\n"
               "drwx------          0  Sep 09 01:46   Sub\n"
               "-rw-------      40000  Jan 10 21:20   Sub/Big.TXT\n");
}

// A list of a version-2 and old archives, in either order and with either
// separator: each archive is processed by its own engine, and the counts add up.
TEST_F(LegacyHandover, MixedListReachesEveryArchive) {
  fs::create_directory(root_ / "src");
  WriteFile(root_ / "src/v2.txt", "version two\n");
  ASSERT_EQ(Tool("-cf ../v2.zun v2.txt", "cd src && TZ=UTC").code, 0);

  for (const char* list : {"v2.zun,z.zun,z2.zun", "'z.zun v2.zun z2.zun'"}) {
    fs::remove_all(root_ / "out");
    fs::create_directory(root_ / "out");
    EngineResult r = Tool(std::string("-xnf ") + list + " -R out");
    EXPECT_EQ(r.code, 0) << list << "\n" << r.out;
    EXPECT_EQ(Extracted(), "Sub/\nSub/Big.TXT 40000\nhello.txt 36\nsecond.txt 36\nv2.txt 12\n") << list << "\n"
                                                                                                << r.out;
    EXPECT_NE(r.out.find("Files processed: 4\n"), std::string::npos) << list << "\n" << r.out;

    r = Tool(std::string("-tf ") + list);
    EXPECT_EQ(r.code, 0) << list << "\n" << r.out;
    EXPECT_EQ(Count(r.out, "   hello.txt\n"), 1u) << list << "\n" << r.out;
    EXPECT_EQ(Count(r.out, "   second.txt\n"), 1u) << list << "\n" << r.out;
    EXPECT_EQ(Count(r.out, " v2.txt\n"), 1u) << list << "\n" << r.out;

    r = Tool(std::string("-df ") + list);
    EXPECT_EQ(r.code, 0) << list << "\n" << r.out;
  }
  // A name only the version-2 archive holds is missed in the old ones.
  EngineResult r = Tool("-xf v2.zun,z.zun -R out v2.txt");
  EXPECT_EQ(r.code, 40) << r.out;
}

}  // namespace
