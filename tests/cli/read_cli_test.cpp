// The built qovzun on the read road: a round trip of a varied tree judged by
// diff -r and stat, verification, and damaged archives through the binary.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../zun/read_fixture.h"
#include "fileio.h"
#include "tempdir.h"

namespace {

namespace fs = std::filesystem;

struct Shell {
  int code = -1;
  std::string out;
};

Shell RunShell(const std::string& command) {
  Shell result;
  FILE* p = popen(("(" + command + ") 2>&1").c_str(), "r");
  if (!p) return result;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) result.out.append(buffer, n);
  int status = pclose(p);
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

const std::string kTool = QOVZUN_BIN;

class ReadCli : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = qovtest::MakeTempDir("qovreadcli-");
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override { qovtest::RemoveTree(root_); }
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }
  std::string root_;
};

void Put(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Every file's mode, mtime, size and name, as stat(1) reports them.
std::string StatTree(const std::string& dir) {
  return RunShell("cd " + Quote(dir) + " && find . -mindepth 1 -print0 | sort -z | xargs -0 stat -c '%a %Y %F %n'").out;
}

TEST_F(ReadCli, VariedTreeRoundTrip) {
  const std::string src = Path("src");
  std::string pseudo;
  pseudo.reserve(5 * 1024 * 1024);
  uint32_t x = 12345;
  for (size_t i = 0; i < 5 * 1024 * 1024; ++i) {
    x = x * 1103515245u + 12345u;
    // Half random bytes, half text: some blocks compress, some do not.
    pseudo.push_back(i % 131072 < 65536 ? static_cast<char>(x >> 24) : "zun archive "[i % 12]);
  }
  Put(src + "/empty", "");
  Put(src + "/exact64k", std::string(65536, 'a'));
  Put(src + "/exact64k+1", std::string(65537, 'b'));
  Put(src + "/five_mb", pseudo);
  Put(src + "/random64k", pseudo.substr(0, 65536));
  std::string deep = src;
  for (int i = 0; i < 24; ++i) deep += "/level" + std::to_string(i);
  Put(deep + "/leaf", "deep");
  Put(src + "/caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt", "utf-8 names");
  Put(src + "/\xce\xa9mega", "omega");
  Put(src + "/emptydir/.keep", "");
  fs::remove(src + "/emptydir/.keep");
  const unsigned modes[] = {0400, 0440, 0444, 0500, 0555, 0600, 0640, 0644, 0700, 0750, 0755, 0777};
  for (unsigned m : modes) {
    std::string name = src + "/mode" + std::to_string(m);
    Put(name, "mode " + std::to_string(m));
    chmod(name.c_str(), m);
  }
  // Old and future dates, files and directories.
  ASSERT_EQ(RunShell("touch -h -d @86400 " + Quote(src + "/empty") + " && touch -d @4102444800 " +
                     Quote(src + "/exact64k") + " && touch -d @315532800 " + Quote(src + "/emptydir") +
                     " && touch -d @2000000000 " + Quote(src + "/caf\xc3\xa9"))
                .code,
            0);
  chmod((src + "/emptydir").c_str(), 0750);

  Shell create = RunShell(kTool + " -cvf " + Quote(Path("a.zun")) + " -C " + Quote(src) + " .");
  ASSERT_EQ(create.code, 0) << create.out;
  ASSERT_EQ(mkdir(Path("out").c_str(), 0755), 0);
  Shell extract = RunShell(kTool + " -xvf " + Quote(Path("a.zun")) + " -R " + Quote(Path("out")));
  ASSERT_EQ(extract.code, 0) << extract.out;
  EXPECT_NE(extract.out.find("file(s) extracted"), std::string::npos);

  Shell diff = RunShell("diff -r " + Quote(src) + " " + Quote(Path("out")));
  EXPECT_EQ(diff.code, 0) << diff.out;
  EXPECT_EQ(diff.out, "");
  EXPECT_EQ(StatTree(src), StatTree(Path("out")));
  // No temporary file anywhere.
  EXPECT_EQ(RunShell("find " + Quote(Path("out")) + " | wc -l").out, RunShell("find " + Quote(src) + " | wc -l").out);

  Shell verify = RunShell(kTool + " -dvf " + Quote(Path("a.zun")));
  EXPECT_EQ(verify.code, 0) << verify.out;
  EXPECT_NE(verify.out.find("file(s) tested"), std::string::npos);

  // Extracting again over the first result replaces every file in place.
  Shell again = RunShell(kTool + " -xf " + Quote(Path("a.zun")) + " -R " + Quote(Path("out")));
  EXPECT_EQ(again.code, 0) << again.out;
  EXPECT_EQ(StatTree(src), StatTree(Path("out")));
}

// With -r links are stored as links: the listing shows "name -> target",
// extraction makes them as symbolic links after every other entry, and
// names with colons, inner dots and 255-byte components come back as they
// were; a sticky directory keeps its sticky bit.
TEST_F(ReadCli, LinksAndUnusualNamesRoundTrip) {
  const std::string src = Path("src");
  Put(src + "/logs/12:00.txt", "noon");
  Put(src + "/logs/13:00.txt", "one");
  Put(src + "/v1./n", "dot");
  Put(src + "/" + std::string(255, 'L'), "long");
  Put(src + "/shared/f", "in a sticky directory");
  chmod((src + "/shared").c_str(), 01777);
  ASSERT_EQ(symlink("logs/12:00.txt", (src + "/to_file").c_str()), 0);
  ASSERT_EQ(symlink("shared", (src + "/to_dir").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (src + "/dangling").c_str()), 0);
  // A link inside the archive that later entries could be written through
  // if it were made first.
  ASSERT_EQ(symlink("/tmp", (src + "/shared/escape").c_str()), 0);

  Shell create = RunShell(kTool + " -crf " + Quote(Path("a.zun")) + " -C " + Quote(src) + " .");
  ASSERT_EQ(create.code, 0) << create.out;
  Shell list = RunShell(kTool + " -tf " + Quote(Path("a.zun")));
  EXPECT_EQ(list.code, 0) << list.out;
  for (const char* line :
       {"to_file -> logs/12:00.txt", "to_dir -> shared", "dangling -> nowhere", "shared/escape -> /tmp"})
    EXPECT_NE(list.out.find(line), std::string::npos) << line << "\n" << list.out;

  ASSERT_EQ(mkdir(Path("out").c_str(), 0755), 0);
  Shell extract = RunShell(kTool + " -xf " + Quote(Path("a.zun")) + " -R " + Quote(Path("out")));
  ASSERT_EQ(extract.code, 0) << extract.out;
  Shell diff = RunShell("diff -r --no-dereference " + Quote(src) + " " + Quote(Path("out")));
  EXPECT_EQ(diff.code, 0) << diff.out;
  // Types, link targets and modes of everything but the links themselves.
  const std::string listing =
      "find . -mindepth 1 -printf '%y %p %l\\n' | sort; "
      "find . -mindepth 1 ! -type l -printf '%m %p\\n' | sort";
  EXPECT_EQ(RunShell("cd " + Quote(src) + " && " + listing).out,
            RunShell("cd " + Quote(Path("out")) + " && " + listing).out);
  EXPECT_EQ(RunShell("stat -c %a " + Quote(Path("out/shared"))).out, "1777\n");

  // Without -r the links are followed as before.
  Shell followed = RunShell(kTool + " -cf " + Quote(Path("b.zun")) + " -C " + Quote(src) + " to_file");
  EXPECT_EQ(followed.code, 0) << followed.out;
  Shell plain = RunShell(kTool + " -tf " + Quote(Path("b.zun")));
  EXPECT_EQ(plain.out.find("->"), std::string::npos) << plain.out;
}

// Names with control characters are shown escaped wherever they are printed (listing, -v lines,
// messages, the processing line), so no name can forge a line or steer the terminal; ordinary
// names, UTF-8 included, are shown byte for byte, and every file keeps its name on disk.
TEST_F(ReadCli, NamesAreShownWithTheirControlCharactersEscaped) {
  const std::string src = Path("src");
  struct Name {
    std::string disk;
    std::string shown;
  };
  const Name names[] = {
      {"nl\nQOVZUN: 0 file(s) extracted", "nl\\nQOVZUN: 0 file(s) extracted"},
      {"cr\rgone", "cr\\rgone"},
      {"tab\tesc\x1b[2Jdel\x7f", "tab\\tesc\\x1B[2Jdel\\x7F"},
      {"csi\xc2\x9b" "31m", "csi\\xC2\\x9B31m"},
      {"\xc3\xbcn\xc3\xaf \xe5\x90\x8d \xf0\x9f\x93\x81", "\xc3\xbcn\xc3\xaf \xe5\x90\x8d \xf0\x9f\x93\x81"},
  };
  for (const Name& n : names) Put(src + "/" + n.disk, "data of " + n.disk);
  // Not a blank or a line end, which would split the -f value.
  const std::string archive = "ar\x1b" "ch.zun";
  const std::string shownArchive = "ar\\x1Bch.zun";
  auto run = [&](const std::string& arguments) {
    return RunShell("cd " + Quote(root_) + " && " + kTool + " " + arguments);
  };
  // Every line of the output is one of the expected lines.
  auto expectLines = [](const Shell& r, const std::vector<std::string>& lines) {
    std::string expected;
    for (const std::string& line : lines) expected += line + "\n";
    std::vector<std::string> got;
    for (size_t start = 0; start < r.out.size();) {
      size_t end = r.out.find('\n', start);
      if (end == std::string::npos) end = r.out.size();
      got.push_back(r.out.substr(start, end - start));
      start = end + 1;
    }
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = lines;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << r.out;
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  };

  Shell create = run("-cvf " + Quote(archive) + " -C src .");
  ASSERT_EQ(create.code, 0) << create.out;
  std::vector<std::string> added;
  for (const Name& n : names) added.push_back("a " + n.shown);
  expectLines(create, added);

  Shell list = run("-tf " + Quote(archive));
  ASSERT_EQ(list.code, 0) << list.out;
  ASSERT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 1 + static_cast<long>(std::size(names))) << list.out;
  EXPECT_EQ(list.out.find("QOVZUN: processing archive " + shownArchive + " (version 2.01)\n"), 0u) << list.out;
  for (const Name& n : names) EXPECT_NE(list.out.find(" " + n.shown + "\n"), std::string::npos) << n.shown;
  // -tvf prints what -tf prints.
  EXPECT_EQ(run("-tvf " + Quote(archive)).out, list.out);

  std::vector<std::string> tested{"QOVZUN: processing archive " + shownArchive + " (version 2.01)",
                                  "QOVZUN: " + std::to_string(std::size(names)) + " file(s) tested"};
  for (const Name& n : names) tested.push_back("d " + n.shown);
  expectLines(run("-dvf " + Quote(archive)), tested);

  ASSERT_EQ(mkdir(Path("out").c_str(), 0755), 0);
  Shell extract = run("-xvf " + Quote(archive) + " -R out");
  ASSERT_EQ(extract.code, 0) << extract.out;
  std::vector<std::string> extracted{"QOVZUN: processing archive " + shownArchive + " (version 2.01)",
                                     "QOVZUN: " + std::to_string(std::size(names)) + " file(s) extracted"};
  for (const Name& n : names) extracted.push_back("x " + n.shown);
  expectLines(extract, extracted);
  for (const Name& n : names) {
    std::ifstream in(Path("out/" + n.disk), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(data, "data of " + n.disk) << n.shown;
  }

  // A message that names a local file: a FIFO is inaccessible.
  ASSERT_EQ(mkdir(Path("src2").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(Path("src2/fi\nfo\x1b[2J").c_str(), 0600), 0);
  Shell fifo = run("-cif fifo.zun -C src2 .");
  EXPECT_EQ(fifo.code, 44) << fifo.out;
  EXPECT_NE(fifo.out.find("QOVZUN: file 'fi\\nfo\\x1B[2J' is inaccessible"), std::string::npos) << fifo.out;
  EXPECT_EQ(fifo.out.find('\x1b'), std::string::npos) << fifo.out;
}

// A source tree's shape: many small text files in many directories, generated
// so the test does not hang on whatever the host has installed.
TEST_F(ReadCli, ManySmallFilesRoundTrip) {
  const std::string src = Path("tree");
  const char* words[] = {"int ",   "return ", "struct ", "{\n", "}\n",         "const ",
                         "char* ", "size_t ", "if (",    ") ",  "/* note */ ", "#include <x.h>\n",
                         "0x7f, ", "buffer",  "length",  ";\n"};
  uint32_t x = 2024;
  for (int d = 0; d < 40; ++d) {
    for (int f = 0; f < 40; ++f) {
      x = x * 1103515245u + 12345u;
      std::string text;
      const size_t size = (x >> 16) % 12000;  // 0 to about 12 KB, some empty
      while (text.size() < size) {
        x = x * 1103515245u + 12345u;
        text += words[(x >> 20) % 16];
      }
      Put(src + "/dir" + std::to_string(d) + "/sub" + std::to_string(f % 4) + "/file" + std::to_string(f) + ".h",
          text.substr(0, size));
    }
  }
  Shell create = RunShell(kTool + " -cf " + Quote(Path("a.zun")) + " -C " + Quote(src) + " .");
  ASSERT_EQ(create.code, 0) << create.out.substr(0, 2000);
  ASSERT_EQ(mkdir(Path("out").c_str(), 0755), 0);
  Shell extract = RunShell(kTool + " -xf " + Quote(Path("a.zun")) + " -R " + Quote(Path("out")));
  ASSERT_EQ(extract.code, 0) << extract.out.substr(0, 2000);
  Shell diff = RunShell("diff -r " + Quote(src) + " " + Quote(Path("out")));
  EXPECT_EQ(diff.code, 0) << diff.out.substr(0, 2000);
  EXPECT_EQ(diff.out, "");
  EXPECT_EQ(RunShell(kTool + " -df " + Quote(Path("a.zun"))).code, 0);
}

TEST_F(ReadCli, DamagedArchivesExitWithTheirMessage) {
  using zunfix::Head;
  using zunfix::Writer;
  Head f;
  f.name = "f";
  f.size_low = 3;
  Head sv = f;
  sv.type = "SV";
  Head empty = f;
  empty.size_low = 0;
  struct Case {
    const char* label;
    std::string bytes;
    int code;
    const char* message;
  } cases[] = {
      {"truncated header", "ZUN 2", 5, "QOVZUN: error reading from "},
      {"truncated block", Writer().Header(f).BlockHead("UE", 3).Raw("a").Bytes(), 5, "QOVZUN: error reading from "},
      {"wrong checksum", Writer().Header(f).Block("UE", "abc").Checksum(9).Bytes(), 12, "QOVZUN: checksum error in "},
      // Damage that no system call reported: the code suffix ends the line, never the text of an
      // older failure (such as the -R directory that was not there yet).
      {"unknown block", Writer().Header(f).Block("QQ", "abc").Checksum(0).Bytes(), 100,
       "QOVZUN: error in GetEntryData(); unknown block type (error 100). \n"},
      {"type SV", Writer().Header(sv).Bytes(), 100, "QOVZUN: unknown entry type encountered (error 100). \n"},
      {"not an archive", "just some text\n", 12, "QOVZUN: invalid archive d.zun: format error in header\n"},
      {"version 2.02", Writer("ZUN ", "2.02").Bytes(), 1, "archive version 2.02 is not supported"},
      // A header is held against its data, by every command that reads it.
      {"size 0 with data", Writer().Header(empty).Block("UE", "abc").Checksum(0).Bytes(), 5,
       "QOVZUN: error reading from "},
      {"size 3 with 2 bytes stored", Writer().Header(f).Block("UE", "ab").Checksum(0).Bytes(), 5,
       "QOVZUN: error reading from "},
  };
  for (const Case& c : cases) {
    std::ofstream(Path("d.zun"), std::ios::binary | std::ios::trunc) << c.bytes;
    fs::remove_all(Path("out"));
    for (const char* command : {" -xf ", " -df ", " -tf "}) {
      if (c.code == 12 && std::string(command) == " -tf ") continue;  // listing reads no data
      std::string extra = std::string(command) == " -xf " ? " -R " + Quote(Path("out")) : "";
      Shell r = RunShell("cd " + Quote(root_) + " && " + kTool + command + "d.zun" + extra);
      if (std::string(command) == " -tf ") {
        // Listing skips blocks unread: it sees the damage as a broken chain.
        EXPECT_NE(r.code, 0) << c.label << command << "\n" << r.out;
        continue;
      }
      EXPECT_EQ(r.code, c.code) << c.label << command << "\n" << r.out;
      EXPECT_NE(r.out.find(c.message), std::string::npos) << c.label << command << "\n" << r.out;
    }
    if (c.code == 5) {
      // Merge and append refuse it before a byte is written.
      const std::string before = qovtest::Slurp(Path("d.zun"));
      Shell m = RunShell("cd " + Quote(root_) + " && echo n > n && " + kTool + " -cf g.zun n && " + kTool +
                         " -mf g.zun,d.zun; echo rc=$?; " + kTool + " -af d.zun n; echo rc=$?; rm -f n g.zun");
      EXPECT_EQ(m.out.find("rc=0"), std::string::npos) << c.label << "\n" << m.out;
      EXPECT_EQ(qovtest::Slurp(Path("d.zun")), before) << c.label;
    }
    EXPECT_EQ(RunShell("find " + Quote(root_) + " -mindepth 1 -not -name d.zun -not -path '*/out' | wc -l").out, "0\n")
        << c.label;
  }
}

}  // namespace
