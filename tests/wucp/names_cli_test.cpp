// Entry names through the archive tool: valid UTF-8 names are stored and
// extracted byte for byte; a name that is not valid UTF-8 is stored as the
// UTF-8 form of its Latin-1 reading.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "cat.h"
#include "wucp_iconv_util.h"
#include "tempdir.h"

namespace fs = std::filesystem;

namespace {

using wucptest::utf8_of;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

int run(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str());
}

TEST(NamesCliTest, RoundTripOfNonAsciiNames) {
  qovtest::TempDir tmp("wucp_names_");
  ASSERT_TRUE(tmp.ok());
  fs::path dir = tmp.Path();
  fs::create_directories(dir / "src");
  std::set<std::string> names;
  for (uint32_t c = 0x80; c <= 0xFF; ++c) names.insert(qovtest::Cat("l", utf8_of(c)));
  names.insert("\xE4\xB8\xAD\xE6\x96\x87.txt");  // CJK
  names.insert("smile" + utf8_of(0x1F600));      // emoji
  for (const std::string& n : names) std::ofstream(dir / "src" / n) << n;
  const std::string latin1 = "raw\xE9\xFF";  // not valid UTF-8
  std::ofstream(dir / "src" / latin1) << "raw";

  std::string bin = QOVZUN_BIN;
  std::string cd = "cd '" + dir.string() + "' && ";
  ASSERT_EQ(0, run(cd + "'" + bin + "' -cf a.zun src"));
  std::string archive = slurp(dir / "a.zun");
  for (const std::string& n : names) EXPECT_NE(std::string::npos, archive.find("src/" + n)) << n;
  EXPECT_EQ(std::string::npos, archive.find(latin1));
  EXPECT_NE(std::string::npos, archive.find("src/raw\xC3\xA9\xC3\xBF"));

  ASSERT_EQ(0, run(cd + "mkdir out && '" + bin + "' -xf a.zun -R out"));
  std::set<std::string> got;
  for (const auto& e : fs::directory_iterator(dir / "out" / "src")) got.insert(e.path().filename().string());
  for (const std::string& n : names) {
    EXPECT_EQ(1u, got.count(n)) << n;
    EXPECT_EQ(n, slurp(dir / "out" / "src" / n));
  }
  EXPECT_EQ(1u, got.count("raw\xC3\xA9\xC3\xBF"));
}

}  // namespace
