// Fixtures of the legacy engine tests: a writer of old-format archives
// (text table, then the entries' streams), streams made by the compression
// library's encoder or by ncompress, a scratch directory that is also the
// current directory while a test runs, and runners for the engine and the
// built tool.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app_context.h"
#include "legacy_engine.h"
#include "log_man.h"
#include "qovcs.h"
#include "tempdir.h"

// The reporter the engine's warnings go to in these tests: the tool's console, as the hand-over
// gives it.
inline CReporter& Console() {
  return *GetLogMan();
}

namespace legacytest {

namespace fs = std::filesystem;

// The checksum of old archives, bit by bit (independent of the engine's
// table): reflected 0xEDB88320, register starting at 0, no final inversion.
inline uint32_t BitwiseCrc(const std::string& data) {
  uint32_t crc = 0;
  for (unsigned char b : data) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return crc;
}

enum class Coder { Lzc, Lzh };

// One whole stream of the compression library's encoder.
inline std::string Compress(const std::string& data, Coder coder) {
  const int handle = CsAllocHandle();
  EXPECT_GE(handle, CS_HANDLE_FIRST);
  std::vector<uint8_t> out(data.size() * 2 + 4096);
  unsigned read = 0;
  unsigned written = 0;
  const int option = CS_OPT_NEW_STREAM | (coder == Coder::Lzh ? CS_ALG_LZH : CS_ALG_LZC);
  const CsRc rc =
      CsRCompress(handle, static_cast<int>(data.size()), reinterpret_cast<const uint8_t*>(data.data()),
                  static_cast<int>(data.size()), out.data(), static_cast<int>(out.size()), option, &read, &written);
  CsFreeHandle(handle - CS_HANDLE_FIRST);
  EXPECT_EQ(rc, CSR_STREAM_DONE);
  EXPECT_EQ(read, data.size());
  return std::string(reinterpret_cast<const char*>(out.data()), written);
}

// An LZC stream made by ncompress: its output behind the length and the
// algorithm byte of the stream header.
inline std::string CompressWithNcompress(const std::string& data, const fs::path& scratch) {
  const fs::path in = scratch / "ncompress.in";
  std::ofstream(in, std::ios::binary) << data;
  FILE* p = popen(("compress -b 13 -c < '" + in.string() + "'").c_str(), "r");
  std::string z;
  if (p) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) z.append(buffer, n);
    pclose(p);
  }
  fs::remove(in);
  std::string stream;
  const uint32_t length = static_cast<uint32_t>(data.size());
  for (int i = 0; i < 4; ++i) stream.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  stream.push_back(0x11);
  return stream + z;
}

// Scrambling as old archives carry it with -K: every stream byte at a
// multiple of the period, the header excluded.
inline std::string Scramble(std::string stream) {
  for (size_t i = OLD_SCRAMBLE_PERIOD; i < stream.size(); i += OLD_SCRAMBLE_PERIOD)
    stream[i] = static_cast<char>(~static_cast<unsigned char>(stream[i]));
  return stream;
}

// Writer of old-format archives.
class OldArchive {
 public:
  // A file entry with its data compressed by the library's encoder; the
  // checksum line field is the data's checksum unless given.
  OldArchive& File(const std::string& name, const std::string& data, unsigned mode = 0644, int64_t date = 1000000000,
                   Coder coder = Coder::Lzh) {
    if (data.empty()) return Raw("F " + name + " " + Octal(mode) + " 0 0 " + std::to_string(date) + " 0");
    return Stream(name, data.size(), Compress(data, coder), mode, date, BitwiseCrc(data));
  }
  // A file entry with a given stream and checksum field.
  OldArchive& Stream(const std::string& name, size_t size, const std::string& stream, unsigned mode = 0644,
                     int64_t date = 1000000000, uint32_t checksum = 0) {
    Raw("F " + name + " " + Octal(mode) + " " + std::to_string(size) + " " + std::to_string(stream.size()) + " " +
        std::to_string(date) + " " + std::to_string(checksum));
    data_ += scrambled_ ? Scramble(stream) : stream;
    return *this;
  }
  OldArchive& Dir(const std::string& name, unsigned mode = 0755, int64_t date = 1000000000) {
    return Raw("D " + name + " " + Octal(mode) + " 0 0 " + std::to_string(date));
  }
  // A table line as it is.
  OldArchive& Raw(const std::string& line) {
    table_ += line + "\n";
    return *this;
  }
  // Data bytes appended after the table as they are.
  OldArchive& Data(const std::string& bytes) {
    data_ += bytes;
    return *this;
  }
  OldArchive& NoEndLine() {
    endLine_ = false;
    return *this;
  }
  // Streams added from here on are scrambled.
  OldArchive& Scrambled() {
    scrambled_ = true;
    return *this;
  }

  std::string Bytes() const { return "# old archive made by the tests\n" + table_ + (endLine_ ? "#\n" : "") + data_; }
  void Write(const fs::path& path) const { std::ofstream(path, std::ios::binary) << Bytes(); }

  static std::string Octal(unsigned mode) {
    std::ostringstream s;
    s << std::oct << mode;
    return s.str();
  }

 private:
  std::string table_;
  std::string data_;
  bool endLine_ = true;
  bool scrambled_ = false;
};

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const fs::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// One old-archive entry for the zlib writer of the test tools.
struct ZlibEntry {
  char type;  // 'F' or 'D'
  std::string name;
  std::string data;  // file contents (bytes)
  std::string mode = "644";
  int64_t date = 1000000000;
};

// An old archive written by tests/tools/old_archive.py: its LZH streams come
// from Python's zlib (raw deflate, 16 KiB window), not from our encoder.
inline bool WriteZlibOldArchive(const fs::path& path, const std::vector<ZlibEntry>& entries) {
  auto json = [](const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20 || c >= 0x7F) {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04x", c);  // one Latin-1 byte each
        out += escape;
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + "\"";
  };
  std::string list = "[";
  for (const ZlibEntry& e : entries) {
    if (list.size() > 1) list += ",";
    list += "{\"type\": \"" + std::string(1, e.type) + "\", \"name\": " + json(e.name) + ", \"mode\": \"" + e.mode +
            "\", \"date\": " + std::to_string(e.date) + ", \"data\": " + json(e.data) + "}";
  }
  list += "]";
  const fs::path listFile = path.string() + ".json";
  WriteFile(listFile, list);
  const std::string command = "python3 '" + std::string(QOV_TEST_SOURCE_DIR) + "/tests/tools/old_archive.py' '" +
                              path.string() + "' < '" + listFile.string() + "'";
  const int status = std::system(command.c_str());
  fs::remove(listFile);
  return status == 0;
}

// A data block that compresses and spans several 8 KiB pieces.
inline std::string Text(size_t size, unsigned seed = 1) {
  std::string data;
  uint32_t x = seed;
  while (data.size() < size) {
    x = x * 1103515245u + 12345u;
    data += "line " + std::to_string((x >> 16) % 1000) + " of the old archive\n";
  }
  data.resize(size);
  return data;
}

struct EngineResult {
  int ok = -1;
  int code = -1;
  std::string message;
  std::string out;
};

// A scratch directory, the current directory for the test's duration.
class LegacyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = qovtest::MakeTempDir("qovlegacy-");
    ASSERT_FALSE(root_.empty());
    old_ = fs::current_path();
    fs::current_path(root_);
    OldProcessedFileCount = 0;
    OldSetFreeSpaceQueryForTests(nullptr);
  }
  void TearDown() override {
    OldSetFreeSpaceQueryForTests(nullptr);
    fs::current_path(old_);
    qovtest::RemoveTree(root_);
    DestroyAppContext();
  }

  // OldRunCommand on "qovzun" and the words given, with what it printed.
  EngineResult Engine(const std::vector<std::string>& words) {
    std::vector<std::string> store{"qovzun"};
    store.insert(store.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& s : store) argv.push_back(s.data());
    argv.push_back(nullptr);
    EngineResult result;
    char* message = nullptr;
    testing::internal::CaptureStdout();
    result.ok = OldRunCommand(Console(), static_cast<int>(store.size()), argv.data(), &result.code, &message);
    result.out = testing::internal::GetCapturedStdout();
    if (message) result.message = message;
    std::free(message);
    return result;
  }

  // The built tool in the scratch directory: exit code and output.
  EngineResult Tool(const std::string& arguments, const std::string& environment = "TZ=UTC") {
    EngineResult result;
    const std::string command =
        "cd '" + root_.string() + "' && " + environment + " '" + QOVZUN_BIN + "' " + arguments + " 2>&1";
    FILE* p = popen(command.c_str(), "r");
    if (!p) return result;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) result.out.append(buffer, n);
    const int status = pclose(p);
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
  }

  // Names left in a directory (temporary files included), sorted.
  static std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path root_;
  fs::path old_;
};

}  // namespace legacytest
