// hacore.cpp: the digest cores (MD5, SHA-1, SHA-256, SHA-384/512, CRC-32) and the
// incremental interface over them.
//
// Data is consumed in whole blocks straight from the caller's buffer; only the
// head and tail of a call pass through the partial-block buffer. SHA-1 and
// SHA-256 use the processor's SHA instructions when it has them (hashani.cpp),
// since digests sit on the read path of every signed archive.
#include "qovhash.h"
#include "hacore_internal.h"
#include "qovcrc.h"
#include "qovbytes.h"

#include <cstring>

namespace {

// Keeps a running digest in a haCtx owned by the caller: haInit selects the algorithm and loads
// its start values, haUpdate takes the data, and haFinal pads it and leaves the result in
// ctx->digest. The last two hand whole blocks to run_blocks, which picks the compression function
// by algId; CRC-32 bypasses it and needs no padding. The kAlgs table supplies sizes and names to
// these calls and to the lookups. A SHA context that receives data after haFinal stays in error
// until the next haInit.
inline uint32_t rol32(uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

// ---------------------------------------------------------------- MD5

void md5_blocks(uint32_t* h, const unsigned char* p, size_t nblocks) {
  static const uint32_t K[64] = {
      0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
      0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
      0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
      0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
      0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
      0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
      0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
      0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
  static const int S[64] = {7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
                            14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
                            4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21};
  // Each block starts from the chaining values in h and adds its result back to them, so blocks
  // must be processed in message order.
  for (; nblocks > 0; --nblocks, p += 64) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = QovLoadLE32(p + 4 * i);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
#pragma GCC unroll 64
    // Unrolled in full, i is a constant in each copy of the body, so the branches on it can be
    // folded away.
    for (int i = 0; i < 64; ++i) {
      uint32_t f;
      int g;
      if (i < 16) {
        // Same result as (b & c) | (~b & d) with one operation less: where a bit of b is set the
        // bit comes from c, otherwise from d.
        f = d ^ (b & (c ^ d));
        g = i;
      } else if (i < 32) {
        f = c ^ (d & (b ^ c));
        // Each round reads the 16 words in its own order: i = 16 starts with word 81 & 15 = 1, i =
        // 32 with 101 & 15 = 5 and i = 48 with 336 & 15 = 0.
        g = (5 * i + 1) & 15;
      } else if (i < 48) {
        f = b ^ c ^ d;
        g = (3 * i + 5) & 15;
      } else {
        f = c ^ (b | ~d);
        g = (7 * i) & 15;
      }
      // The old d is saved first because it becomes the new a, while the old a is still needed in
      // the sum for b.
      uint32_t t = d;
      d = c;
      c = b;
      b = b + rol32(a + f + K[i] + m[g], S[i]);
      a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
  }
}

// ---------------------------------------------------------------- SHA-1

void sha1_blocks_portable(uint32_t* h, const unsigned char* p, size_t nblocks) {
  for (; nblocks > 0; --nblocks, p += 64) {
    // Only the last 16 schedule words are ever needed, so the array is used as a ring instead of
    // holding all 80.
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = QovLoadBE32(p + 4 * i);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
#pragma GCC unroll 80
    for (int i = 0; i < 80; ++i) {
      uint32_t wi;
      if (i < 16) {
        wi = w[i];
      } else {
        // The ring offsets stand for the words 3, 8, 14 and 16 steps back: at i = 16 they are 13,
        // 8, 2 and 0. Slot i & 15 holds the oldest word, which can be overwritten once it has been
        // used.
        wi = rol32(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15], 1);
        w[i & 15] = wi;
      }
      uint32_t f, k;
      if (i < 20) {
        f = d ^ (b & (c ^ d));
        k = 0x5a827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ed9eba1;
      } else if (i < 60) {
        f = (b & c) | (d & (b | c));
        k = 0x8f1bbcdc;
      } else {
        f = b ^ c ^ d;
        k = 0xca62c1d6;
      }
      uint32_t t = rol32(a, 5) + f + e + k + wi;
      e = d;
      d = c;
      c = rol32(b, 30);
      b = a;
      a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
}

// ---------------------------------------------------------------- SHA-2

template <typename W>
inline W ror(W x, int n) {
  // n must lie between 1 and the word width minus 1; with 0 the left shift would be by the full
  // width, which is undefined.
  return (x >> n) | (x << (8 * sizeof(W) - n));
}

// SHA-256 and SHA-512 share one compression function; they differ in word size, round count,
// constants and rotation amounts.
struct Sha256Params {
  using Word = uint32_t;
  // In the kSigma arrays the first two numbers are rotations and the third is a plain shift; in
  // the kSum arrays all three are rotations.
  static constexpr int kRounds = 64;
  static constexpr int kSigma0[3] = {7, 18, 3}, kSigma1[3] = {17, 19, 10};
  static constexpr int kSum0[3] = {2, 13, 22}, kSum1[3] = {6, 11, 25};
  static const Word* K() { return haSha256K; }
};

const uint64_t K512[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL, 0x3956c25bf348b538ULL,
    0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL, 0xd807aa98a3030242ULL, 0x12835b0145706fbeULL,
    0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL, 0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL,
    0xc19bf174cf692694ULL, 0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL, 0x983e5152ee66dfabULL,
    0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL, 0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL,
    0x06ca6351e003826fULL, 0x142929670a0e6e70ULL, 0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL,
    0x53380d139d95b3dfULL, 0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL, 0xd192e819d6ef5218ULL,
    0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL, 0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL,
    0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL, 0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL,
    0x682e6ff3d6b2b8a3ULL, 0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL, 0xca273eceea26619cULL,
    0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL, 0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL,
    0x113f9804bef90daeULL, 0x1b710b35131c471bULL, 0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL,
    0x431d67c49c100d4cULL, 0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL};

struct Sha512Params {
  using Word = uint64_t;
  static constexpr int kRounds = 80;
  static constexpr int kSigma0[3] = {1, 8, 7}, kSigma1[3] = {19, 61, 6};
  static constexpr int kSum0[3] = {28, 34, 39}, kSum1[3] = {14, 18, 41};
  static const Word* K() { return K512; }
};

// h holds eight words and a block is 16 words, so p advances by 64 bytes for SHA-256 and by 128
// for SHA-512. SHA-384 runs through here with the SHA-512 parameters and differs only in its start
// values and digest length.
template <typename P>
void sha2_blocks(typename P::Word* h, const unsigned char* p, size_t nblocks) {
  using W = typename P::Word;
  const W* K = P::K();
  for (; nblocks > 0; --nblocks, p += 16 * sizeof(W)) {
    W w[16];
    for (int i = 0; i < 16; ++i) {
      // if constexpr drops the unused branch for each word size, so the 64-bit load is never
      // instantiated with a 32-bit word.
      if constexpr (sizeof(W) == 4)
        w[i] = QovLoadBE32(p + 4 * i);
      else
        w[i] = QovLoadBE64(p + 8 * i);
    }
    W a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
#pragma GCC unroll 80
    for (int i = 0; i < P::kRounds; ++i) {
      W wi;
      if (i < 16) {
        wi = w[i];
      } else {
        // The schedule is a ring of 16 words here too: i + 1, i + 14 and i + 9 stand for 15, 2 and
        // 7 steps back. At i = 16 that is w[1], w[14] and w[9], with w[0] as the word 16 back.
        W w15 = w[(i + 1) & 15], w2 = w[(i + 14) & 15];
        W s0 = ror(w15, P::kSigma0[0]) ^ ror(w15, P::kSigma0[1]) ^ (w15 >> P::kSigma0[2]);
        W s1 = ror(w2, P::kSigma1[0]) ^ ror(w2, P::kSigma1[1]) ^ (w2 >> P::kSigma1[2]);
        wi = w[i & 15] + s0 + w[(i + 9) & 15] + s1;
        w[i & 15] = wi;
      }
      W S1 = ror(e, P::kSum1[0]) ^ ror(e, P::kSum1[1]) ^ ror(e, P::kSum1[2]);
      W ch = g ^ (e & (f ^ g));
      W t1 = hh + S1 + ch + K[i] + wi;
      W S0 = ror(a, P::kSum0[0]) ^ ror(a, P::kSum0[1]) ^ ror(a, P::kSum0[2]);
      // Bitwise majority of a, b and c: a bit is set when at least two of the three have it.
      W maj = (a & b) | (c & (a | b));
      W t2 = S0 + maj;
      // The shift runs from the last variable to the first so that each takes its neighbour's old
      // value; e needs the old d, and a comes last from both sums.
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
  }
}

// ---------------------------------------------------------------- CRC-32

// The hash library keeps the usual CRC-32's inverted register; the step is the shared one.
uint32_t crc32_update(uint32_t crc, const unsigned char* p, size_t n) {
  return QovCrc32Update(crc, p, n);
}

// ---------------------------------------------------------------- dispatch

bool g_useAccel = true;

// Marks the algorithms whose contexts enforce the length limit and the rule against data after
// haFinal; MD5 and CRC-32 are left out.
bool isSha(int id) {
  return id == HA_ALG_SHA1 || id == HA_ALG_SHA256 || id == HA_ALG_SHA384 || id == HA_ALG_SHA512;
}

// The acceleration switch is read on each call, so a change takes effect from the next run of
// blocks.
void run_blocks(haCtx* ctx, const unsigned char* p, size_t nblocks) {
  switch (ctx->algId) {
    case HA_ALG_MD5:
      md5_blocks(ctx->state.w32, p, nblocks);
      break;
    case HA_ALG_SHA1:
      if (g_useAccel && haShaNiAvailable())
        haSha1BlocksShaNi(ctx->state.w32, p, nblocks);
      else
        sha1_blocks_portable(ctx->state.w32, p, nblocks);
      break;
    case HA_ALG_SHA256:
      if (g_useAccel && haShaNiAvailable())
        haSha256BlocksShaNi(ctx->state.w32, p, nblocks);
      else
        sha2_blocks<Sha256Params>(ctx->state.w32, p, nblocks);
      break;
    // SHA-384 and SHA-512 end up here. CRC-32 would too, but haUpdate and haFinal return before
    // calling this for it.
    default:
      sha2_blocks<Sha512Params>(ctx->state.w64, p, nblocks);
      break;
  }
}

struct AlgInfo {
  int id;
  int blockSize;
  int digestSize;
  const char* name;
};
// A new algorithm needs a row here, start values in haInit and a case in run_blocks. haAlgFromName
// relies on names of upper-case letters followed by digits.
const AlgInfo kAlgs[] = {
    {HA_ALG_MD5, 64, 16, "MD5"},        {HA_ALG_SHA1, 64, 20, "SHA1"},      {HA_ALG_SHA256, 64, 32, "SHA256"},
    {HA_ALG_SHA512, 128, 64, "SHA512"}, {HA_ALG_SHA384, 128, 48, "SHA384"}, {HA_ALG_CRC32, 4, 4, "CRC32"},
};

const AlgInfo* find_alg(int id) {
  for (const AlgInfo& a : kAlgs)
    if (a.id == id) return &a;
  return nullptr;
}

}  // namespace

// Lies outside the unnamed namespace, unlike K512, so that other source files can use it. Each
// entry equals the upper half of the K512 entry with the same index, which helps to check an edit.
const uint32_t haSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

void haSetAccel(bool on) {
  g_useAccel = on;
}
// True only if the switch is on and the processor has the instructions; these are the same two
// conditions that run_blocks tests.
bool haAccelInUse() {
  return g_useAccel && haShaNiAvailable();
}

int haInit(haCtx* ctx, int id) {
  if (ctx == nullptr) return HA_ENULL;
  // Clears counters, buffered bytes and the computed and corrupted marks, so a used context can be
  // started again. This happens before the id is looked up, so an unknown id also loses the old
  // contents.
  std::memset(ctx, 0, sizeof *ctx);
  const AlgInfo* a = find_alg(id);
  if (a == nullptr) return HA_EALGID;
  ctx->blockSize = a->blockSize;
  ctx->digestSize = a->digestSize;
  ctx->algId = id;
  uint32_t* h = ctx->state.w32;
  uint64_t* H = ctx->state.w64;
  switch (id) {
    case HA_ALG_MD5:
      h[0] = 0x67452301;
      h[1] = 0xefcdab89;
      h[2] = 0x98badcfe;
      h[3] = 0x10325476;
      break;
    case HA_ALG_SHA1:
      h[0] = 0x67452301;
      h[1] = 0xefcdab89;
      h[2] = 0x98badcfe;
      h[3] = 0x10325476;
      h[4] = 0xc3d2e1f0;
      break;
    case HA_ALG_SHA256:
      h[0] = 0x6a09e667;
      h[1] = 0xbb67ae85;
      h[2] = 0x3c6ef372;
      h[3] = 0xa54ff53a;
      h[4] = 0x510e527f;
      h[5] = 0x9b05688c;
      h[6] = 0x1f83d9ab;
      h[7] = 0x5be0cd19;
      break;
    case HA_ALG_SHA512:
      H[0] = 0x6a09e667f3bcc908ULL;
      H[1] = 0xbb67ae8584caa73bULL;
      H[2] = 0x3c6ef372fe94f82bULL;
      H[3] = 0xa54ff53a5f1d36f1ULL;
      H[4] = 0x510e527fade682d1ULL;
      H[5] = 0x9b05688c2b3e6c1fULL;
      H[6] = 0x1f83d9abfb41bd6bULL;
      H[7] = 0x5be0cd19137e2179ULL;
      break;
    case HA_ALG_SHA384:
      H[0] = 0xcbbb9d5dc1059ed8ULL;
      H[1] = 0x629a292a367cd507ULL;
      H[2] = 0x9159015a3070dd17ULL;
      H[3] = 0x152fecd8f70e5939ULL;
      H[4] = 0x67332667ffc00b31ULL;
      H[5] = 0x8eb44a8768581511ULL;
      H[6] = 0xdb0c2e0d64f98fa7ULL;
      H[7] = 0x47b5481dbefa4fa4ULL;
      break;
    case HA_ALG_CRC32:
      // haFinal inverts the register again, so empty input yields a CRC of 0.
      h[0] = 0xFFFFFFFFu;
      break;
  }
  return HA_OK;
}

int haUpdate(haCtx* ctx, const void* data, unsigned length) {
  // Comes before the other checks: an empty update succeeds even with null pointers or on a
  // finished context, and changes nothing.
  if (length == 0) return HA_OK;
  if (ctx == nullptr || data == nullptr) return HA_ENULL;
  const AlgInfo* a = find_alg(ctx->algId);
  if (a == nullptr) return HA_EALGID;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  if (ctx->algId == HA_ALG_CRC32) {
    ctx->state.w32[0] = crc32_update(ctx->state.w32[0], p, length);
    return HA_OK;
  }
  if (isSha(ctx->algId)) {
    // The error is sticky: once corrupted is set, later updates and haFinal return it instead of a
    // digest over the wrong data.
    if (ctx->corrupted) return ctx->corrupted;
    if (ctx->computed) {
      ctx->corrupted = HA_ECORRUPTED;
      return HA_ECORRUPTED;
    }
  }
  // Message length in bytes as a 128-bit counter; the bit count must stay below
  // 2^64 (SHA-1, SHA-256) or 2^128 (SHA-384, SHA-512).
  uint64_t lo = ctx->lengthLow + length;
  // An unsigned sum smaller than one of its operands has wrapped, which is the carry into the high
  // half.
  uint64_t hi = ctx->lengthHigh + (lo < ctx->lengthLow ? 1 : 0);
  if (isSha(ctx->algId)) {
    // The counters hold bytes, so the limits are 3 bits lower: 2^61 bytes are 2^64 bits. For the
    // 128-byte blocks the same test applies to the high half.
    bool overflow = ctx->blockSize == 64 ? (hi != 0 || (lo >> 61) != 0) : (hi >> 61) != 0;
    if (overflow) {
      ctx->corrupted = HA_ENULL;
      return HA_ENULL;
    }
  }
  // Stored only after the limit check, so a refused update leaves the counters as they were.
  ctx->lengthLow = lo;
  ctx->lengthHigh = hi;

  const size_t bs = (size_t)ctx->blockSize;
  size_t n = length;
  // Between calls partialLength is below the block size. With 60 bytes held and 100 arriving for a
  // 64-byte block, 4 complete the block, 64 are hashed in place and 32 are kept for the next call.
  if (ctx->partialLength > 0) {
    size_t take = bs - ctx->partialLength;
    if (take > n) take = n;
    std::memcpy(ctx->partial + ctx->partialLength, p, take);
    ctx->partialLength += (uint32_t)take;
    p += take;
    n -= take;
    // The data ran out before the block was full, so there is nothing to hash yet.
    if (ctx->partialLength < bs) return HA_OK;
    run_blocks(ctx, ctx->partial, 1);
    ctx->partialLength = 0;
  }
  if (n >= bs) {
    size_t nblocks = n / bs;
    run_blocks(ctx, p, nblocks);
    p += nblocks * bs;
    n -= nblocks * bs;
  }
  if (n > 0) {
    std::memcpy(ctx->partial, p, n);
    ctx->partialLength = (uint32_t)n;
  }
  return HA_OK;
}

int haFinal(haCtx* ctx) {
  if (ctx == nullptr) return HA_ENULL;
  const AlgInfo* a = find_alg(ctx->algId);
  if (a == nullptr) return HA_EALGID;
  if (ctx->algId == HA_ALG_CRC32) {
    // Stored high byte first, like the SHA digests. The register itself is not changed, so calling
    // this again gives the same value.
    QovStoreBE32(ctx->digest, ~ctx->state.w32[0]);
    ctx->computed = 1;
    return HA_OK;
  }
  if (isSha(ctx->algId)) {
    if (ctx->corrupted) return ctx->corrupted;
    if (ctx->computed) return HA_OK;  // same digest again
  }
  const size_t bs = (size_t)ctx->blockSize;
  const size_t lenField = bs == 128 ? 16 : 8;
  // Two blocks are the most the padding can need: fewer than one block of held bytes, the 0x80
  // mark, zeros and the length field.
  unsigned char pad[2 * HA_MAX_BLOCK];
  size_t used = ctx->partialLength;
  std::memcpy(pad, ctx->partial, used);
  pad[used++] = 0x80;
  // With 64-byte blocks, 55 held bytes plus the mark and the 8-byte length fill one block exactly;
  // with 56 the length no longer fits and a second block is added.
  size_t total = (used + lenField <= bs) ? bs : 2 * bs;
  std::memset(pad + used, 0, total - used);
  uint64_t bitsLo = ctx->lengthLow << 3;
  // Bytes to bits is a shift by 3, and the top 3 bits of the low half move into the high half.
  uint64_t bitsHi = (ctx->lengthHigh << 3) | (ctx->lengthLow >> 61);
  if (ctx->algId == HA_ALG_MD5) {
    // MD5 stores the length low byte first, the SHA family high byte first. For a 3-byte message
    // the 24 bits appear as 0x18 in the first byte of the field here and in the last byte there.
    QovStoreLE32(pad + total - 8, (uint32_t)bitsLo);
    QovStoreLE32(pad + total - 4, (uint32_t)(bitsLo >> 32));
  } else if (lenField == 8) {
    QovStoreBE64(pad + total - 8, bitsLo);
  } else {
    QovStoreBE64(pad + total - 16, bitsHi);
    QovStoreBE64(pad + total - 8, bitsLo);
  }
  // Called directly and not through haUpdate, which would add the padding to the message length.
  run_blocks(ctx, pad, total / bs);
  switch (ctx->algId) {
    case HA_ALG_MD5:
      for (int i = 0; i < 4; ++i) QovStoreLE32(ctx->digest + 4 * i, ctx->state.w32[i]);
      // MD5 wipes its working state once the digest is out.
      std::memset(&ctx->state, 0, sizeof ctx->state);
      ctx->lengthLow = ctx->lengthHigh = 0;
      std::memset(ctx->partial, 0, sizeof ctx->partial);
      ctx->partialLength = 0;
      break;
    case HA_ALG_SHA1:
    case HA_ALG_SHA256:
      // digestSize selects how much of the state is put out: 5 words for SHA-1 and 8 for SHA-256.
      for (int i = 0; i < ctx->digestSize / 4; ++i) QovStoreBE32(ctx->digest + 4 * i, ctx->state.w32[i]);
      break;
    default:
      // SHA-384 puts out 48 / 8 = 6 of its eight state words, SHA-512 all of them.
      for (int i = 0; i < ctx->digestSize / 8; ++i) QovStoreBE64(ctx->digest + 8 * i, ctx->state.w64[i]);
      break;
  }
  ctx->computed = 1;
  return HA_OK;
}

// Accepts a table name in any mix of case, with or without one hyphen before the digits: "SHA256",
// "sha-256" and "Md5" match, "SHA2-56" does not. name needs no terminating zero, since length
// bounds every read. 0 means no match.
int haAlgFromName(const char* name, size_t length) {
  if (name == nullptr || length < 3) return 0;
  for (const AlgInfo& a : kAlgs) {
    const size_t n = std::strlen(a.name);
    // letters part: everything before the first digit
    size_t letters = 0;
    while (letters < n && !(a.name[letters] >= '0' && a.name[letters] <= '9')) ++letters;
    bool hyphen;
    // The length alone decides whether a hyphen is expected, and any other length rules this entry
    // out. This also keeps name[j] within length in the loop below.
    if (length == n)
      hyphen = false;
    else if (length == n + 1)
      hyphen = true;
    else
      continue;
    size_t j = 0;
    bool ok = true;
    for (size_t i = 0; i < n && ok; ++i, ++j) {
      // i runs over the table name and j over the input, so stepping over the hyphen moves only j.
      // For "sha-256" this happens at i = 3.
      if (hyphen && i == letters) {
        if (name[j] != '-') {
          ok = false;
          break;
        }
        ++j;
      }
      char c = name[j];
      char want = a.name[i];
      if (want >= 'A' && want <= 'Z')
        ok = (c == want || c == want + ('a' - 'A'));
      else
        ok = (c == want);
    }
    if (ok && j == length) return a.id;
  }
  return 0;
}

const char* haAlgName(int id) {
  const AlgInfo* a = find_alg(id);
  return a ? a->name : nullptr;
}

int haAlgDigestSize(int id) {
  const AlgInfo* a = find_alg(id);
  // An unknown id gives 0 here and a null name in haAlgName, so callers must test before using
  // either.
  return a ? a->digestSize : 0;
}
