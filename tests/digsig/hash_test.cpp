// hash_test.cpp: the digest cores against coreutils and zlib, incremental use,
// result codes and algorithm names.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "cat.h"
#include "digsig_test_util.h"
#include "hacore_internal.h"
#include "qovhash.h"

using namespace digsig_test;

namespace {

struct Alg {
  int id;
  const char* tool;
};
// CRC32 is not in this list; it is checked against zlib in a test of its own.
const Alg kTools[] = {{HA_ALG_MD5, "md5sum"},
                      {HA_ALG_SHA1, "sha1sum"},
                      {HA_ALG_SHA256, "sha256sum"},
                      {HA_ALG_SHA384, "sha384sum"},
                      {HA_ALG_SHA512, "sha512sum"}};

// Feeds the data in random pieces, so the digest must not depend on where the updates are cut.
// Empty data gets no update at all, only init and final.
std::string DigestSplit(int id, const std::string& data, std::mt19937_64& rng) {
  haCtx ctx;
  EXPECT_EQ(haInit(&ctx, id), 0);
  size_t pos = 0;
  while (pos < data.size()) {
    // block sizes from 0 to a few blocks, with an occasional large one
    size_t n = (rng() % 8 == 0) ? rng() % 5000 : rng() % 300;
    // Trims the last piece to what is left. A piece of length 0 is allowed and simply leads to
    // another draw.
    if (n > data.size() - pos) n = data.size() - pos;
    EXPECT_EQ(haUpdate(&ctx, data.data() + pos, (unsigned)n), 0);
    pos += n;
  }
  EXPECT_EQ(haFinal(&ctx), 0);
  return Hex(ctx.digest, (size_t)ctx.digestSize);
}

// Runs each test twice, once per value of the acceleration switch, so both cores must give the
// same results as the outside reference.
class HashCoreTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { haSetAccel(GetParam()); }
  // The switch outlives the test, so it is turned on again for whatever runs next.
  void TearDown() override { haSetAccel(true); }
};

TEST_P(HashCoreTest, MatchesCoreutilsOverRandomSizesAndSplits) {
  qovtest::TempDir dir{"digsig"};
  std::mt19937_64 rng(GetParam() ? 11 : 12);
  // The sizes surround the padding limits. With 64-byte blocks, 55 bytes plus the 0x80 byte and an
  // 8-byte length fill a block exactly, and 56 needs another; with 128-byte blocks and a 16-byte
  // length the same happens at 111 and 112. 119 and 120 repeat the first case one block later.
  std::vector<size_t> sizes = {0, 1, 55, 56, 63, 64, 65, 111, 112, 119, 120, 127, 128, 129, 1000};
  for (int i = 0; i < 12; ++i) sizes.push_back(rng() % 200000);
  std::vector<std::string> data;
  std::string files;
  for (size_t k = 0; k < sizes.size(); ++k) {
    data.push_back(RandomBytes(rng, sizes[k]));
    auto file = std::filesystem::path(dir.Path()) / ("data" + std::to_string(k) + ".bin");
    WriteFile(file, data.back());
    files += qovtest::Cat(" ", ShellQuote(file.string()));
  }
  // One run of each tool over every file: its lines come in the order of the names.
  for (const Alg& a : kTools) {
    std::string out = RunCommand(std::string(a.tool) + " -b" + files);
    size_t pos = 0;
    for (size_t k = 0; k < sizes.size(); ++k) {
      size_t eol = out.find('\n', pos);
      // Stops the test if the tool printed fewer lines than there are files, and shows its output.
      ASSERT_NE(eol, std::string::npos) << a.tool << ": " << out;
      std::string line = out.substr(pos, eol - pos);
      pos = eol + 1;
      // The digest is everything before the first space of the line; the mode mark and the file
      // name follow it.
      EXPECT_EQ(DigestSplit(a.id, data[k], rng), line.substr(0, line.find(' '))) << a.tool << " size " << sizes[k];
    }
  }
}

TEST_P(HashCoreTest, Crc32MatchesZlib) {
  std::mt19937_64 rng(3);
  for (int i = 0; i < 40; ++i) {
    // Covers every length from 0 to 19, then random ones below 100000.
    size_t size = (i < 20) ? (size_t)i : rng() % 100000;
    std::string data = RandomBytes(rng, size);
    uLong z = crc32(0L, reinterpret_cast<const Bytef*>(data.data()), (uInt)data.size());
    char expect[9];
    // Eight digits with leading zeros, most significant first, which is also the byte order
    // expected in ctx.digest. The ninth char is for the terminator.
    snprintf(expect, sizeof expect, "%08lx", z);
    EXPECT_EQ(DigestSplit(HA_ALG_CRC32, data, rng), expect) << size;
  }
}

INSTANTIATE_TEST_SUITE_P(Cores, HashCoreTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "accelerated" : "portable"; });

// Hashes the string in a single update, in contrast to DigestSplit, and does not look at the
// result codes.
std::string DigestOf(int id, const std::string& s) {
  haCtx ctx;
  haInit(&ctx, id);
  haUpdate(&ctx, s.data(), (unsigned)s.size());
  haFinal(&ctx);
  return Hex(ctx.digest, (size_t)ctx.digestSize);
}

TEST(HashLibrary, KnownVectors) {
  EXPECT_EQ(DigestOf(HA_ALG_SHA256, ""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(DigestOf(HA_ALG_CRC32, ""), "00000000");
  EXPECT_EQ(DigestOf(HA_ALG_CRC32, "123456789"), "cbf43926");
  EXPECT_EQ(DigestOf(HA_ALG_MD5, "abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(DigestOf(HA_ALG_SHA1, "abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(DigestOf(HA_ALG_SHA384, "abc"),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
            "8086072ba1e7cc2358baeca134c825a7");
}

TEST(HashLibrary, ResultCodes) {
  haCtx ctx;
  EXPECT_EQ(haInit(nullptr, HA_ALG_SHA256), 1);
  EXPECT_EQ(haInit(&ctx, 0x1234), 4);
  // The failed haInit is remembered in the context, so haFinal answers with the same code 4.
  EXPECT_EQ(haFinal(&ctx), 4);
  // A length of 0 succeeds whatever the other arguments are, even with a null context or one whose
  // init failed. Only a nonzero length makes a null pointer an error.
  EXPECT_EQ(haUpdate(&ctx, nullptr, 0), 0);
  EXPECT_EQ(haUpdate(nullptr, nullptr, 0), 0);
  EXPECT_EQ(haUpdate(nullptr, "x", 1), 1);
  ASSERT_EQ(haInit(&ctx, HA_ALG_SHA256), 0);
  EXPECT_EQ(haUpdate(&ctx, nullptr, 1), 1);
  EXPECT_EQ(haFinal(nullptr), 1);
}

TEST(HashLibrary, ShaDataAfterFinalIsSticky) {
  for (int id : {HA_ALG_SHA1, HA_ALG_SHA256, HA_ALG_SHA384, HA_ALG_SHA512}) {
    haCtx ctx;
    ASSERT_EQ(haInit(&ctx, id), 0);
    ASSERT_EQ(haUpdate(&ctx, "abc", 3), 0);
    ASSERT_EQ(haFinal(&ctx), 0);
    std::string first = Hex(ctx.digest, (size_t)ctx.digestSize);
    ASSERT_EQ(haFinal(&ctx), 0);  // again: the same digest
    EXPECT_EQ(Hex(ctx.digest, (size_t)ctx.digestSize), first);
    // Data after haFinal gives 3 and spoils the context: the next haFinal, which returned 0
    // before, now returns 3 too.
    EXPECT_EQ(haUpdate(&ctx, "d", 1), 3);
    EXPECT_EQ(haUpdate(&ctx, "d", 1), 3);
    EXPECT_EQ(haFinal(&ctx), 3);
  }
}

TEST(HashLibrary, LengthCounterOverflowIsSticky) {
  haCtx ctx;
  ASSERT_EQ(haInit(&ctx, HA_ALG_SHA256), 0);
  ctx.lengthLow = (1ULL << 61) - 2;  // 2 bytes short of 2^64 bits
  // lengthLow counts bytes. Two more make 2^61 bytes, or 2^64 bits, one more than a 64-bit bit
  // count can hold.
  EXPECT_EQ(haUpdate(&ctx, "ab", 2), 1);
  // Once the counter has overflowed, further updates and haFinal keep returning 1; only a new
  // haInit clears it.
  EXPECT_EQ(haUpdate(&ctx, "a", 1), 1);
  EXPECT_EQ(haFinal(&ctx), 1);
  ASSERT_EQ(haInit(&ctx, HA_ALG_SHA512), 0);
  // All ones in the low half: adding two bytes wraps it, and for SHA-512 that is a carry and not
  // an error.
  ctx.lengthLow = ~0ULL;
  EXPECT_EQ(haUpdate(&ctx, "ab", 2), 0);  // carries into the high half
  EXPECT_EQ(ctx.lengthHigh, 1u);
}

TEST(HashLibrary, Md5SecondFinalDiffers) {
  haCtx ctx;
  haInit(&ctx, HA_ALG_MD5);
  haUpdate(&ctx, "abc", 3);
  haFinal(&ctx);
  std::string first = Hex(ctx.digest, 16);
  haFinal(&ctx);
  // MD5 does not keep its result as the SHA algorithms do: a second haFinal changes the digest, so
  // it must be read after the first.
  EXPECT_NE(Hex(ctx.digest, 16), first);
}

TEST(HashLibrary, Crc32FinalAgain) {
  haCtx ctx;
  haInit(&ctx, HA_ALG_CRC32);
  haUpdate(&ctx, "123456789", 9);
  haFinal(&ctx);
  haFinal(&ctx);
  // For CRC32 a repeated haFinal leaves the digest as it was.
  EXPECT_EQ(Hex(ctx.digest, 4), "cbf43926");
}

TEST(HashLibrary, AlgorithmNames) {
  // Upper and lower case are equal, and one hyphen is accepted between the letters and the number.
  // A hyphen elsewhere, a doubled one, a trailing space or an incomplete name gives 0, the value
  // for an unknown algorithm.
  struct Case {
    const char* name;
    int id;
  } cases[] = {
      {"SHA256", HA_ALG_SHA256},
      {"sha256", HA_ALG_SHA256},
      {"Sha-256", HA_ALG_SHA256},
      {"sha-256", HA_ALG_SHA256},
      {"MD5", HA_ALG_MD5},
      {"md-5", HA_ALG_MD5},
      {"SHA1", HA_ALG_SHA1},
      {"sha-1", HA_ALG_SHA1},
      {"SHA384", HA_ALG_SHA384},
      {"SHA512", HA_ALG_SHA512},
      {"crc32", HA_ALG_CRC32},
      {"CRC-32", HA_ALG_CRC32},
      {"SHA-2-56", 0},
      {"SHA25-6", 0},
      {"SHA256 ", 0},
      {"SHA", 0},
      {"SHA--256", 0},
      {"SHA224", 0},
      {"", 0},
      {"MD", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(haAlgFromName(c.name, strlen(c.name)), c.id) << c.name;
  EXPECT_EQ(haAlgFromName("SHA256xyz", 6), HA_ALG_SHA256);  // exactly the given length
  EXPECT_EQ(haAlgFromName(nullptr, 6), 0);
  EXPECT_STREQ(haAlgName(HA_ALG_SHA512), "SHA512");
  EXPECT_STREQ(haAlgName(HA_ALG_CRC32), "CRC32");
  // An unknown id has no name and gives a null pointer, so the result must be checked before it is
  // used as a string.
  EXPECT_EQ(haAlgName(0), nullptr);
}

}  // namespace
