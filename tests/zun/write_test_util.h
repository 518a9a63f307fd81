// Helpers of the archive-writing tests: a temporary working directory, running a command line
// in-process, and a byte-level archive reader written from the format tables, independent of
// ArchiveFile.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_context.h"
#include "command.h"
#include "compress_strategy.h"
#include "cs_internal.h"
#include "dir_entry.h"
#include "except.h"
#include "file_stream.h"
#include "log_man.h"
#include "options.h"
#include "tempdir.h"

namespace writetest {

inline std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every path below root (files, links, directories), sorted, one per line, with file contents'
// sizes: what an extraction left on disk.
inline std::string TreeListing(const std::string& root) {
  std::string command = "cd '" + root + "' 2>/dev/null && find . -printf '%p %y %s\\n' | LC_ALL=C sort";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

inline void SetMtime(const std::string& path, int64_t seconds) {
  struct timespec times[2];
  times[0].tv_sec = seconds;
  times[0].tv_nsec = 0;
  times[1] = times[0];
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << path;
}

// Every test runs in a fresh directory with fresh process state.
class WriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char buffer[4096];
    ASSERT_NE(nullptr, getcwd(buffer, sizeof buffer));
    oldCwd_ = buffer;
    dir_ = qovtest::MakeTempDir("qovzun_write_");
    ASSERT_FALSE(dir_.empty());
    ASSERT_EQ(0, chdir(dir_.c_str()));
    ResetState();
    SetBlockCompressionEnabled(false);
  }
  void TearDown() override {
    SetFileOpenHookForTest(nullptr);
    SetBlockCompressionEnabled(true);
    ResetState();
    ASSERT_EQ(0, chdir(oldCwd_.c_str()));
    qovtest::RemoveTree(dir_);
  }
  static void ResetState() {
    DestroyAppContext();
    ResetDispatcherState();
  }

  // Runs one command line in-process (without the program name); returns the exit code.
  // Output printed on the way is kept in output_.
  int Run(const std::vector<std::string>& args, void (*adjust)(COptions*) = nullptr) {
    ResetState();
    std::vector<std::string> words;
    words.push_back("qovzun");
    words.insert(words.end(), args.begin(), args.end());
    argvStorage_ = words;
    std::vector<char*> argv;
    for (std::string& w : argvStorage_) argv.push_back(w.data());
    argv.push_back(nullptr);
    CAppContext* context = GetAppContext();
    testing::internal::CaptureStdout();
    try {
      COptions* options = GetOptions();
      options->argc = static_cast<int>(words.size());
      options->argv = argv.data();
      ParseCommandLine(options, static_cast<int>(words.size()), argv.data());
      if (adjust != nullptr) adjust(options);
      RunCommand(context);
    } catch (const CExcept& e) {
      GetLogMan()->Report(e);
    }
    output_ = testing::internal::GetCapturedStdout();
    int code = static_cast<int>(GetAppContext()->exitCode);
    char buffer[4096];
    if (getcwd(buffer, sizeof buffer) == nullptr || dir_ != buffer) (void)!chdir(dir_.c_str());
    return code;
  }

  std::string dir_;
  std::string oldCwd_;
  std::string output_;
  std::vector<std::string> argvStorage_;
};

// Runs with real block compression and a fixed worker count (QOVZUN_WORKERS; 0 is the
// single-threaded road the others are compared with). The prefix bits are fixed, so that two
// runs in one process give the same bytes.
class WorkerCountTest : public WriteTest {
 protected:
  void SetUp() override {
    WriteTest::SetUp();
    SetBlockCompressionEnabled(true);
    cs_internal::cs_lzh_prefix_force = 2;
  }
  void TearDown() override {
    cs_internal::cs_lzh_prefix_force = -1;
    unsetenv("QOVZUN_WORKERS");
    WriteTest::TearDown();
  }
  int RunWith(int workers, const std::vector<std::string>& args) {
    setenv("QOVZUN_WORKERS", std::to_string(workers).c_str(), 1);
    return Run(args);
  }

  // What one run left behind: its exit code, its output and the tree in "out".
  struct Outcome {
    int code = -1;
    std::string output;
    std::string tree;
  };
  // Runs `run` (given the worker count) at 0, 1, 2 and 8 workers, each into a fresh "out"; every
  // run must give the outcome of the first, the single-threaded one, which is returned. `check`
  // looks at each run besides.
  template <typename Run, typename Check>
  Outcome SameOutcomeAtEveryWorkerCount(const std::string& label, Run run, Check check) {
    Outcome first;
    for (int workers : {0, 1, 2, 8}) {
      SCOPED_TRACE(label + ", " + std::to_string(workers) + " workers");
      EXPECT_EQ(0, system("rm -rf out && mkdir out"));
      Outcome now;
      now.code = run(workers);
      now.output = output_;
      now.tree = TreeListing("out");
      if (workers == 0) first = now;
      EXPECT_EQ(first.code, now.code);
      EXPECT_EQ(first.output, now.output);
      EXPECT_EQ(first.tree, now.tree);
      EXPECT_EQ(std::string::npos, now.tree.find(".qovtmp")) << now.tree;
      check(now);
    }
    return first;
  }
};

// ---- the independent reader ----

inline uint32_t Le32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}
inline uint16_t Le16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}

// The archive checksum, bit by bit (no table): reflected polynomial, start 0, no inversion.
inline uint32_t BitwiseChecksum(const std::string& data) {
  uint32_t crc = 0;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return crc;
}

struct RawEntry {
  std::string type;
  uint32_t mode = 0;
  uint32_t sizeLow = 0;
  uint32_t sizeZero = 0;
  uint32_t sizeHigh = 0;
  uint32_t date = 0;
  uint32_t dateHigh = 0;
  uint32_t reserved = 0;
  uint16_t userInfoLength = 0;
  uint16_t nameLength = 0;
  std::string name;  // without the NUL
  std::vector<std::string> blockCodes;
  std::vector<uint32_t> blockLengths;
  std::string storedData;  // concatenated data of stored blocks
  bool anyCompressed = false;
  bool hasChecksum = false;
  uint32_t checksum = 0;
  uint64_t Size() const { return (static_cast<uint64_t>(sizeHigh) << 32) + sizeLow; }
};

struct RawArchive {
  std::string magic;
  std::string version;
  std::vector<RawEntry> entries;
  std::string error;  // empty when the whole file parsed
};

inline RawArchive ParseArchive(const std::string& b) {
  RawArchive a;
  if (b.size() < 8) {
    a.error = "short header";
    return a;
  }
  a.magic = b.substr(0, 4);
  a.version = b.substr(4, 4);
  size_t at = 8;
  while (at < b.size()) {
    if (b.size() - at < 34) {
      a.error = "short entry header at " + std::to_string(at);
      return a;
    }
    RawEntry e;
    e.type = b.substr(at, 2);
    e.mode = Le32(b, at + 2);
    e.sizeLow = Le32(b, at + 6);
    e.sizeZero = Le32(b, at + 10);
    e.sizeHigh = Le32(b, at + 14);
    e.date = Le32(b, at + 18);
    e.dateHigh = Le32(b, at + 22);
    e.reserved = Le32(b, at + 26);
    e.userInfoLength = Le16(b, at + 30);
    e.nameLength = Le16(b, at + 32);
    at += 34;
    if (e.nameLength == 0 || b.size() - at < e.nameLength) {
      a.error = "bad name length";
      return a;
    }
    if (b[at + e.nameLength - 1] != '\0') {
      a.error = "name without NUL";
      return a;
    }
    e.name = b.substr(at, e.nameLength - 1);
    at += e.nameLength + e.userInfoLength;
    bool hasBlocks = e.Size() != 0 && ((e.mode & 0xF000) != 0x4000 || e.mode == 0x4180);
    if (hasBlocks) {
      for (;;) {
        if (b.size() - at < 6) {
          a.error = "short block header";
          return a;
        }
        std::string code = b.substr(at, 2);
        uint32_t length = Le32(b, at + 2);
        at += 6;
        if (b.size() - at < length) {
          a.error = "short block";
          return a;
        }
        e.blockCodes.push_back(code);
        e.blockLengths.push_back(length);
        if (code == "UD" || code == "UE") {
          e.storedData += b.substr(at, length);
        } else if (code == "DA" || code == "ED") {
          e.anyCompressed = true;
        } else {
          a.error = "unknown block code " + code;
          return a;
        }
        at += length;
        if (code == "UE" || code == "ED") {
          if (b.size() - at < 4) {
            a.error = "short checksum";
            return a;
          }
          e.hasChecksum = true;
          e.checksum = Le32(b, at);
          at += 4;
          break;
        }
      }
    }
    a.entries.push_back(e);
  }
  return a;
}

inline RawArchive ParseArchiveFile(const std::string& path) {
  return ParseArchive(ReadFileBytes(path));
}

inline const RawEntry* FindEntry(const RawArchive& a, const std::string& name) {
  for (const RawEntry& e : a.entries)
    if (e.name == name) return &e;
  return nullptr;
}

inline std::vector<std::string> EntryNames(const RawArchive& a) {
  std::vector<std::string> names;
  for (const RawEntry& e : a.entries) names.push_back(e.name);
  return names;
}

}  // namespace writetest
