// The LZH encoder's bytes are fixed by its algorithm: rewriting it for speed must not change a
// single output byte. These digests were taken from the encoder before its speed work; every
// level, several kinds and sizes of input, whole and in small pieces.
//
// QOV_CS_DIGEST_DIR=<dir> additionally prints "level digest size path" for every file under
// <dir> (first 64 KiB of each and the whole file), for comparing two builds on real data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cs_test_util.h"

namespace {

using cstest::Bytes;

uint64_t Fnv64(const Bytes& b) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint8_t x : b) {
    h ^= x;
    h *= 0x100000001b3ull;
  }
  return h;
}

class CsLzhGolden : public ::testing::Test {
 protected:
  void SetUp() override {
    cs_internal::CsResetHandleTable();
    cs_internal::cs_lzh_prefix_force = 1;
    cs_trace_level = 0;
    ASSERT_GE(CsReserveHandle(CS_HANDLE_COMPRESS), 0);
  }
  void TearDown() override {
    cs_internal::cs_lzh_prefix_force = -1;
    cs_internal::CsResetHandleTable();
  }
};

struct Sample {
  const char* name;
  Bytes data;
};

std::vector<Sample> Corpus() {
  Bytes mixed = cstest::Text(30000, 7);
  Bytes rnd = cstest::Random(20000, 8);
  mixed.insert(mixed.end(), rnd.begin(), rnd.end());
  Bytes bin = cstest::Binary(40000, 9);
  mixed.insert(mixed.end(), bin.begin(), bin.end());
  Bytes period(70000);
  for (size_t i = 0; i < period.size(); i++) period[i] = uint8_t("abcabd"[i % 6]);
  Bytes far(65536);  // repeats just inside and just beyond the match distance limit
  Bytes block = cstest::Random(4000, 10);
  for (size_t i = 0; i < far.size(); i++) far[i] = block[i % block.size()] ^ uint8_t(i / 16120);
  return {
      {"empty", {}},
      {"one", {0x41}},
      {"two", {0x41, 0x41}},
      {"zeros3", Bytes(3, 0)},
      {"text100", cstest::Text(100, 1)},
      {"text4k", cstest::Text(4096, 2)},
      {"text64k", cstest::Text(65536, 3)},
      {"text200k", cstest::Text(200000, 4)},
      {"random64k", cstest::Random(65536, 5)},
      {"random100k", cstest::Random(100000, 6)},
      {"zeros64k", Bytes(65536, 0)},
      {"zeros150k", Bytes(150000, 0)},
      {"runs64k", cstest::Runs(65536, 11)},
      {"binary64k", cstest::Binary(65536, 12)},
      {"mixed90k", mixed},
      {"period70k", period},
      {"far64k", far},
  };
}

// Digests of the encoder's output with the prefix forced to 1, levels 1..9.
struct Golden {
  const char* name;
  uint64_t digest[9];
};

// Filled from the encoder before its speed rewrite (QOV_CS_GOLDEN_PRINT=1 prints this table).
const Golden kGolden[] = {
#include "cs_lzh_golden.inc"
};

uint64_t DigestOf(const Bytes& in, int level, size_t inChunk, size_t outChunk) {
  cstest::Result r = cstest::Compress(CS_HANDLE_COMPRESS, in, CS_ALG_LZH | (level << 4), inChunk, outChunk);
  EXPECT_EQ(r.rc, CSR_STREAM_DONE);
  return Fnv64(r.out);
}

TEST_F(CsLzhGolden, EncoderBytesAreUnchanged) {
  std::vector<Sample> corpus = Corpus();
  bool print = std::getenv("QOV_CS_GOLDEN_PRINT") != nullptr;
  for (const Sample& s : corpus) {
    uint64_t d[9];
    for (int level = 1; level <= 9; level++) d[level - 1] = DigestOf(s.data, level, SIZE_MAX, 1 << 20);
    if (print) {
      std::printf("    {\"%s\", {", s.name);
      for (int i = 0; i < 9; i++) std::printf("0x%016" PRIx64 "ull%s", d[i], i < 8 ? ", " : "}},\n");
      continue;
    }
    const Golden* g = std::find_if(std::begin(kGolden), std::end(kGolden),
                                   [&](const Golden& x) { return std::string(x.name) == s.name; });
    ASSERT_NE(g, std::end(kGolden)) << s.name;
    for (int level = 1; level <= 9; level++) {
      EXPECT_EQ(d[level - 1], g->digest[level - 1]) << s.name << " level " << level;
    }
  }
}

// The same bytes when input and output come in small pieces (the overflow area and the
// resumed loop), at the level the archive tool uses and the extremes.
TEST_F(CsLzhGolden, PiecewiseFeedingGivesTheSameBytes) {
  std::vector<Sample> corpus = Corpus();
  for (const Sample& s : corpus) {
    const Golden* g = std::find_if(std::begin(kGolden), std::end(kGolden),
                                   [&](const Golden& x) { return std::string(x.name) == s.name; });
    ASSERT_NE(g, std::end(kGolden)) << s.name;
    for (int level : {1, 2, 9}) {
      EXPECT_EQ(DigestOf(s.data, level, 777, 100), g->digest[level - 1]) << s.name << " level " << level;
    }
  }
}

TEST_F(CsLzhGolden, DigestsOfADirectory) {
  const char* dir = std::getenv("QOV_CS_DIGEST_DIR");
  if (dir == nullptr) GTEST_SKIP() << "QOV_CS_DIGEST_DIR not set";
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(
           dir, std::filesystem::directory_options::skip_permission_denied, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Bytes head(b.begin(), b.begin() + long(std::min<size_t>(b.size(), 65536)));
    for (int level = 1; level <= 9; level++) {
      cstest::Result r = cstest::Compress(CS_HANDLE_COMPRESS, head, CS_ALG_LZH | (level << 4));
      std::printf("%d %016" PRIx64 " %zu %s\n", level, Fnv64(r.out), r.out.size(), f.c_str());
      if (b.size() > head.size()) {
        r = cstest::Compress(CS_HANDLE_COMPRESS, b, CS_ALG_LZH | (level << 4));
        std::printf("%d %016" PRIx64 " %zu %s (whole)\n", level, Fnv64(r.out), r.out.size(), f.c_str());
      }
    }
  }
}

}  // namespace
