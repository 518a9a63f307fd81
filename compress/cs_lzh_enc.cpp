// cs_lzh_enc.cpp: the LZH encoder (LZ77 with lazy matching, Huffman blocks in the deflate layout).
//
// The match finder and the block rules fix the compressed bytes; what is free is how fast we get
// there. So the encoder works in stream offsets instead of a sliding 32 KiB window: the chain
// holds base + offset, where base moves on with every stream, so the chain table is never
// cleared or rewritten; the 16-bit head table is cleared per stream and rebased only every
// 32 KiB of a long stream. A stream of up to 64 KiB is never moved at all. Matches are compared
// eight bytes at a time, bits collect in a 64-bit register and go straight into the caller's
// buffer; only what does not fit lands in the overflow area.
//
// The compare never runs past the bytes of the stream, and the bytes behind the end are zeroed
// when the input ends, so the output depends on the input alone, never on what a slot held.

#include <cstring>

#include "cs_internal.h"
#include "cs_lzh_tables.h"
#include "qovbytes.h"

namespace cs_internal {

int cs_lzh_prefix_force = -1;

namespace {

struct LevelRow {
  uint32_t good, lazy, chain, unused;
};
// Indexed by level: good length (quarter the chain above it), lazy limit, chain limit.
constexpr LevelRow CsLzhLevelTable[10] = {{0, 0, 0, 0},       {4, 4, 16, 0},     {6, 8, 16, 0},    {8, 16, 32, 0},
                                          {8, 32, 64, 0},     {8, 64, 128, 0},   {8, 128, 256, 0}, {8, 128, 512, 0},
                                          {32, 258, 1024, 0}, {32, 258, 4096, 0}};

uint32_t g_prng = 0x2545F491u;
uint32_t NextRandom() {
  g_prng = g_prng * 1103515245u + 12345u;
  return (g_prng >> 16) & 0x7FFF;
}

// The prefix bits of a new stream: their count and the filler, moving the generator on.
void DrawPrefix(int& n, uint32_t& filler) {
  n = cs_trace_level != 0 ? 0 : cs_lzh_prefix_force >= 0 ? (cs_lzh_prefix_force & 3) : int(NextRandom() & 3);
  filler = 0;
  if (n != 0) filler = cs_lzh_prefix_force >= 0 ? 0x7u : NextRandom();
}

struct StaticTables {
  uint8_t lenCode[256];   // match length - 3 -> length code 0..28
  uint8_t distCode[512];  // distance - 1 (< 256) or 256 + ((distance - 1) >> 7)
  uint8_t fixedLitLen[kLitSymbols];
  uint16_t fixedLitCode[kLitSymbols];
  uint8_t fixedDistLen[kDistCodes];
  uint16_t fixedDistCode[kDistCodes];
};

void CanonicalCodes(const uint8_t* lens, int n, uint16_t* codes) {
  uint16_t count[16] = {0};
  uint16_t next[16];
  for (int i = 0; i < n; i++) count[lens[i]]++;
  count[0] = 0;
  uint32_t code = 0;
  for (int bits = 1; bits < 16; bits++) {
    code = (code + count[bits - 1]) << 1;
    next[bits] = uint16_t(code);
  }
  for (int i = 0; i < n; i++) {
    if (lens[i] != 0) codes[i] = uint16_t(ReverseBits(next[lens[i]]++, lens[i]));
  }
}

StaticTables MakeTables() {
  StaticTables t{};
  for (int code = 0; code < 28; code++) {
    for (int k = 0; k < (1 << kLenExtra[code]); k++) t.lenCode[kLenBase[code] - 3 + k] = uint8_t(code);
  }
  t.lenCode[255] = 28;
  for (int d = 0; d < 16384; d++) {
    int code = 0;
    while (code < 29 && kDistBase[code + 1] <= d + 1) code++;
    if (d < 256)
      t.distCode[d] = uint8_t(code);
    else
      t.distCode[256 + (d >> 7)] = uint8_t(code);
  }
  for (int i = 0; i < kLitSymbols; i++) {
    t.fixedLitLen[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
  }
  CanonicalCodes(t.fixedLitLen, kLitSymbols, t.fixedLitCode);
  for (int i = 0; i < kDistCodes; i++) t.fixedDistLen[i] = 5;
  CanonicalCodes(t.fixedDistLen, kDistCodes, t.fixedDistCode);
  return t;
}

const StaticTables& Tables() {
  static const StaticTables t = MakeTables();
  return t;
}

inline int DistCode(const StaticTables& t, uint32_t dist) {
  uint32_t d = dist - 1;
  return d < 256 ? t.distCode[d] : t.distCode[256 + (d >> 7)];
}

// ---- Huffman construction -------------------------------------------------------------------

constexpr int kMaxElems = kLitSymbols;
constexpr int kHeapSize = 2 * kMaxElems + 1;

// A node's frequency and depth in one key, frequency << 8 | depth, so that the heap's order (the
// smaller frequency first, on equal ones the smaller depth) is one compare. Frequencies stay far
// below 2^24 (a block has at most kLzhBlockItems items).
struct TreeWork {
  uint32_t key[kHeapSize];
  uint16_t dad[kHeapSize];
  uint8_t nlen[kHeapSize];
  int heap[kHeapSize];
  int heapLen, heapMax;
};
static_assert(uint64_t(kLzhBlockItems) * 2 < (1u << 24), "a frequency must fit a tree key");

inline uint32_t KeyFreq(uint32_t key) {
  return key >> 8;
}
inline uint32_t KeyDepth(uint32_t key) {
  return key & 0xFF;
}

inline bool Smaller(const TreeWork& w, int n, int m) {
  return w.key[n] <= w.key[m];
}

void DownHeap(TreeWork& w, int k) {
  const int v = w.heap[k];
  const uint32_t vKey = w.key[v];
  int j = k << 1;
  while (j <= w.heapLen) {
    // The smaller child (the right one on a tie), chosen without a branch on the keys.
    if (j < w.heapLen) j += int(Smaller(w, w.heap[j + 1], w.heap[j]));
    const int child = w.heap[j];
    if (vKey <= w.key[child]) break;
    w.heap[k] = child;
    k = j;
    j <<= 1;
  }
  w.heap[k] = v;
}

// Builds a length-limited code for `elems` symbols. Frequencies of forced symbols are written
// back into `freq`. Returns the largest used code; adds the optimal and the fixed-code size.
int BuildTree(uint32_t* freq, int elems, int maxLen, const uint8_t* fixedLen, const uint8_t* extra, int extraBase,
              uint8_t* lens, uint16_t* codes, int64_t& optBits, int64_t& fixedBits) {
  TreeWork w;
  w.heapLen = 0;
  w.heapMax = kHeapSize;
  int maxCode = -1;
  for (int n = 0; n < elems; n++) {
    w.key[n] = freq[n] << 8;
    lens[n] = 0;
    if (freq[n] != 0) w.heap[++w.heapLen] = maxCode = n;
  }
  int64_t adjOpt = 0, adjFixed = 0;
  while (w.heapLen < 2) {
    int node = maxCode < 2 ? ++maxCode : 0;
    w.heap[++w.heapLen] = node;
    w.key[node] = 1u << 8;
    freq[node] = 1;
    adjOpt -= 1;
    if (fixedLen != nullptr) adjFixed -= fixedLen[node];
  }
  for (int n = w.heapLen / 2; n >= 1; n--) DownHeap(w, n);
  int node = elems;
  do {
    int n = w.heap[1];
    w.heap[1] = w.heap[w.heapLen--];
    DownHeap(w, 1);
    int m = w.heap[1];
    w.heap[--w.heapMax] = n;
    w.heap[--w.heapMax] = m;
    const uint32_t dn = KeyDepth(w.key[n]), dm = KeyDepth(w.key[m]);
    w.key[node] = ((KeyFreq(w.key[n]) + KeyFreq(w.key[m])) << 8) | (((dn >= dm ? dn : dm) + 1) & 0xFF);
    w.dad[n] = w.dad[m] = uint16_t(node);
    w.heap[1] = node++;
    DownHeap(w, 1);
  } while (w.heapLen >= 2);
  w.heap[--w.heapMax] = w.heap[1];

  // Lengths from the tree, capped at maxLen.
  int blCount[16] = {0};
  w.nlen[w.heap[w.heapMax]] = 0;
  int overflow = 0;
  for (int h = w.heapMax + 1; h < kHeapSize; h++) {
    int n = w.heap[h];
    int bits = w.nlen[w.dad[n]] + 1;
    if (bits > maxLen) {
      bits = maxLen;
      overflow++;
    }
    w.nlen[n] = uint8_t(bits);
    if (n > maxCode) continue;
    blCount[bits]++;
  }
  if (overflow != 0) {
    do {
      int bits = maxLen - 1;
      while (blCount[bits] == 0) bits--;
      blCount[bits]--;
      blCount[bits + 1] += 2;
      blCount[maxLen]--;
      overflow -= 2;
    } while (overflow > 0);
    int h = kHeapSize;
    for (int bits = maxLen; bits != 0; bits--) {
      int n = blCount[bits];
      while (n != 0) {
        int m = w.heap[--h];
        if (m > maxCode) continue;
        w.nlen[m] = uint8_t(bits);
        n--;
      }
    }
  }
  int64_t opt = 0, fix = 0;
  for (int n = 0; n <= maxCode; n++) {
    const uint32_t f = KeyFreq(w.key[n]);
    if (f == 0) continue;
    lens[n] = w.nlen[n];
    int xb = n >= extraBase ? extra[n - extraBase] : 0;
    opt += int64_t(f) * (lens[n] + xb);
    if (fixedLen != nullptr) fix += int64_t(f) * (fixedLen[n] + xb);
  }
  optBits += opt + adjOpt;
  fixedBits += fix + adjFixed;
  CanonicalCodes(lens, maxCode + 1, codes);
  return maxCode;
}

// ---- bit output -----------------------------------------------------------------------------

// Bytes beyond the caller's buffer wait in the overflow area, which holds the largest block
// (kLzhMaxBlockBytes). Should a flush ever outgrow it all the same, the stream fails
// (CSE_INTERNAL) rather than lose a byte.
inline void PutByte(CsLzhEncoder& e, uint8_t b) {
  if (e.outCount < e.outLen) {
    e.out[e.outCount++] = b;
  } else if (e.ovStart + e.ovCount < uint32_t(kLzhOverflowSize)) [[likely]] {
    e.overflow[e.ovStart + e.ovCount++] = b;
  } else {
    e.overrun = true;
  }
}

// The bit register is 64 bits wide, but it hands out bytes exactly as a 16-bit register would:
// whole 16-bit units, as soon as more than 16 bits are held. So 1..16 bits stay behind after
// every send, and a call ends on the same byte as the 16-bit register's would. One send takes
// up to 48 bits (a whole match). While 8 bytes of room remain, the units go out with one
// little-endian store of the whole register.
static_assert(kLzhMaxItemBits + kLzhBitRegisterCarry <= 64, "a whole match must fit the register");

struct BitSink {
  CsLzhEncoder& e;
  uint64_t buf;
  int count;
  uint32_t outCount;
  explicit BitSink(CsLzhEncoder& enc) : e(enc), buf(enc.bitBuf), count(enc.bitCount), outCount(enc.outCount) {}
  void Put(uint64_t value, int bits) {
    buf |= value << count;
    count += bits;
    if (count > 16) {
      int units = (count - 1) >> 4;
      if (outCount + 8 <= e.outLen) {
        QovStoreLE64(e.out + outCount, buf);
        outCount += uint32_t(2 * units);
      } else {
        e.outCount = outCount;
        for (int i = 0; i < 2 * units; i++) PutByte(e, uint8_t(buf >> (8 * i)));
        outCount = e.outCount;
      }
      buf >>= 16 * units;
      count -= 16 * units;
    }
  }
  void Done() {
    e.bitBuf = buf;
    e.bitCount = count;
    e.outCount = outCount;
  }
};

inline void PutBits(CsLzhEncoder& e, uint32_t value, int bits) {
  BitSink s(e);
  s.Put(value, bits);
  s.Done();
}

// ---- blocks ---------------------------------------------------------------------------------

void ClearBlock(CsLzhEncoder& e) {
  std::memset(e.litFreq, 0, sizeof e.litFreq);
  std::memset(e.distFreq, 0, sizeof e.distFreq);
  e.litFreq[256] = 1;
  e.items = 0;
  e.matches = 0;
}

// Run-length coding of one list of code lengths; `emit(symbol, extraValue)` per symbol.
template <typename Emit>
void ScanLengths(const uint8_t* lens, int maxCode, Emit emit) {
  int prevLen = -1;
  int nextLen = lens[0];
  int count = 0;
  int maxCount = 7, minCount = 4;
  if (nextLen == 0) {
    maxCount = 138;
    minCount = 3;
  }
  for (int n = 0; n <= maxCode; n++) {
    int curLen = nextLen;
    nextLen = n + 1 <= maxCode ? lens[n + 1] : -1;
    if (++count < maxCount && curLen == nextLen) continue;
    if (count < minCount) {
      do emit(curLen, -1);
      while (--count != 0);
    } else if (curLen != 0) {
      if (curLen != prevLen) {
        emit(curLen, -1);
        count--;
      }
      emit(16, count - 3);
    } else if (count <= 10) {
      emit(17, count - 3);
    } else {
      emit(18, count - 11);
    }
    count = 0;
    prevLen = curLen;
    if (nextLen == 0) {
      maxCount = 138;
      minCount = 3;
    } else if (curLen == nextLen) {
      maxCount = 6;
      minCount = 3;
    } else {
      maxCount = 7;
      minCount = 4;
    }
  }
}

// The two hot loops are built twice, the second time for processors with AVX2 and BMI2, and the
// loader picks the one the processor runs (the wider vectors for the string hashes and the short
// forms of the variable shifts make the encoder some 4 % faster there). Same source, same bytes.
// ThreadSanitizer instruments the loader's resolver, which runs before its runtime is up: that
// build takes the one default form.
#if defined(__SANITIZE_THREAD__)
#define QOV_CS_HOT
#else
#define QOV_CS_HOT __attribute__((target_clones("arch=x86-64-v3", "default")))
#endif

QOV_CS_HOT
void SendItems(CsLzhEncoder& e, const StaticTables& t, const uint8_t* litLen, const uint16_t* litCode,
               const uint8_t* distLen, const uint16_t* distCode) {
  BitSink s(e);
  // With room for the worst case (48 bits per item) the units go out without a room check
  // and without a branch on the count: up to three 16-bit units after every item, exactly
  // as Put would hand them out. Length codes with their extra bits come from a table per
  // block.
  if (uint64_t(s.outCount) + 6ull * e.items + 16 <= e.outLen && s.count >= 1) {
    uint32_t lenBits[256];
    uint8_t lenCount[256];
    for (int lc = 0; lc < 256; lc++) {
      int code = t.lenCode[lc];
      int sym = code + 257;
      lenBits[lc] = litCode[sym] | (uint32_t(lc + 3 - kLenBase[code]) << litLen[sym]);
      lenCount[lc] = uint8_t(litLen[sym] + kLenExtra[code]);
    }
    uint8_t* out = e.out;
    uint32_t oc = s.outCount;
    uint64_t buf = s.buf;
    uint32_t count = uint32_t(s.count);
    for (uint32_t i = 0; i < e.items; i++) {
      uint32_t dist = e.itemDist[i];
      uint32_t lc = e.itemLit[i];
      uint64_t v;
      uint32_t n;
      if (dist == 0) {
        v = litCode[lc];
        n = litLen[lc];
      } else {
        int dc = DistCode(t, dist);
        n = lenCount[lc];
        v = lenBits[lc] | uint64_t(distCode[dc] | ((dist - kDistBase[dc]) << distLen[dc])) << n;
        n += distLen[dc] + kDistExtra[dc];
      }
      buf |= v << count;
      count += n;
      QovStoreLE64(out + oc, buf);
      uint32_t units = (count - 1) >> 4;
      oc += 2 * units;
      buf >>= 16 * units;
      count -= 16 * units;
    }
    s.outCount = oc;
    s.buf = buf;
    s.count = int(count);
    s.Put(litCode[256], litLen[256]);
    s.Done();
    return;
  }
  for (uint32_t i = 0; i < e.items; i++) {
    uint32_t dist = e.itemDist[i];
    uint32_t lc = e.itemLit[i];
    if (dist == 0) {
      s.Put(litCode[lc], litLen[lc]);
      continue;
    }
    int code = t.lenCode[lc];
    int sym = code + 257;
    int dc = DistCode(t, dist);
    uint64_t v = litCode[sym] | (uint64_t(lc + 3 - kLenBase[code]) << litLen[sym]);
    int n = litLen[sym] + kLenExtra[code];
    v |= uint64_t(distCode[dc] | ((dist - kDistBase[dc]) << distLen[dc])) << n;
    s.Put(v, n + distLen[dc] + kDistExtra[dc]);
  }
  s.Put(litCode[256], litLen[256]);
  s.Done();
}

void FlushBlock(CsLzhEncoder& e, bool final) {
  const StaticTables& t = Tables();
  uint8_t litLen[kLitSymbols];
  uint16_t litCode[kLitSymbols];
  uint8_t distLen[kDistCodes];
  uint16_t distCode[kDistCodes];
  uint8_t clLen[kClCodes];
  uint16_t clCode[kClCodes];
  int64_t optBits = 0, fixedBits = 0;

  int litMax = BuildTree(e.litFreq, kLitCodes, 15, t.fixedLitLen, kLenExtra, 257, litLen, litCode, optBits, fixedBits);
  int distMax =
      BuildTree(e.distFreq, kDistCodes, 15, t.fixedDistLen, kDistExtra, 0, distLen, distCode, optBits, fixedBits);
  uint32_t clFreq[kClCodes] = {0};
  auto count = [&](int sym, int) { clFreq[sym]++; };
  ScanLengths(litLen, litMax, count);
  ScanLengths(distLen, distMax, count);
  int64_t unusedFixed = 0;
  BuildTree(clFreq, kClCodes, 7, nullptr, kClExtra, 0, clLen, clCode, optBits, unusedFixed);
  int maxIndex = kClCodes - 1;
  while (maxIndex >= 3 && clLen[kClOrder[maxIndex]] == 0) maxIndex--;
  optBits += 3 * (maxIndex + 1) + 14;

  if (((optBits + 10) & ~int64_t(7)) < ((fixedBits + 10) & ~int64_t(7))) {
    PutBits(e, 4 + (final ? 1 : 0), 3);
    PutBits(e, uint32_t(litMax - 256), 5);
    PutBits(e, uint32_t(distMax), 5);
    PutBits(e, uint32_t(maxIndex - 3), 4);
    for (int i = 0; i <= maxIndex; i++) PutBits(e, clLen[kClOrder[i]], 3);
    auto send = [&](int sym, int xv) {
      int xb = kClExtra[sym];
      PutBits(e, clCode[sym] | (xb != 0 ? uint32_t(xv) << clLen[sym] : 0), clLen[sym] + xb);
    };
    ScanLengths(litLen, litMax, send);
    ScanLengths(distLen, distMax, send);
    SendItems(e, t, litLen, litCode, distLen, distCode);
  } else {
    PutBits(e, 2 + (final ? 1 : 0), 3);
    SendItems(e, t, t.fixedLitLen, t.fixedLitCode, t.fixedDistLen, t.fixedDistCode);
  }
  ClearBlock(e);
  if (final) {
    while (e.bitCount > 0) {
      PutByte(e, uint8_t(e.bitBuf));
      e.bitBuf >>= 8;
      e.bitCount = e.bitCount > 8 ? e.bitCount - 8 : 0;
    }
    e.bitBuf = 0;
    PutByte(e, 0);
  }
}

// Whether the block ends after this item: from level 3 on, after every 4096th item, a block
// that codes well ends early; every block ends at the item limit (which also bounds its matches).
inline bool TallyCheck(CsLzhEncoder& e) {
  if (e.level >= 3 && (e.items & 0xFFF) == 0) {
    uint64_t outBits = uint64_t(e.items) * 8;
    for (int d = 0; d < kDistCodes; d++) outBits += uint64_t(e.distFreq[d]) * (5 + kDistExtra[d]);
    uint64_t outBytes = outBits >> 3;
    uint32_t inBytes = e.pos - e.blockMark;
    if (e.matches < e.items / 2 && outBytes < inBytes / 2) return true;
  }
  return e.items == kLzhBlockItemLimit;
}

inline bool TallyLiteral(CsLzhEncoder& e, uint8_t c) {
  e.itemLit[e.items] = c;
  e.itemDist[e.items] = 0;
  e.litFreq[c]++;
  e.items++;
  return TallyCheck(e);
}

inline bool TallyMatch(CsLzhEncoder& e, const StaticTables& t, uint32_t dist, uint32_t len) {
  e.itemLit[e.items] = uint16_t(len - 3);
  e.itemDist[e.items] = uint16_t(dist);
  e.litFreq[t.lenCode[len - 3] + 257]++;
  e.distFreq[DistCode(t, dist)]++;
  e.items++;
  e.matches++;
  return TallyCheck(e);
}

// ---- match finder ---------------------------------------------------------------------------

inline uint8_t* WinAt(CsLzhEncoder& e, uint32_t off) {
  return e.win + (off - e.winStart);
}

inline uint32_t HashAt(const uint8_t* p) {
  return ((uint32_t(p[0]) << 10) ^ (uint32_t(p[1]) << 5) ^ p[2]) & (kLzhHashSize - 1);
}

// Little-endian, so that the lowest set bit of two words' difference is in their first
// differing byte.
inline uint64_t Load64(const uint8_t* p) {
  return QovLoadLE64(p);
}

inline uint32_t CommonLength(const uint8_t* a, const uint8_t* b, uint32_t maxLen) {
  uint32_t len = 0;
  while (len + 8 <= maxLen) {
    uint64_t x = Load64(a + len) ^ Load64(b + len);
    if (x != 0) return len + (uint32_t(__builtin_ctzll(x)) >> 3);
    len += 8;
  }
  if (len < maxLen) {
    // Fewer than eight bytes left: one more word, cut at maxLen (the bytes read past it lie
    // inside the window and its margin).
    uint64_t x = Load64(a + len) ^ Load64(b + len);
    uint32_t n = x != 0 ? uint32_t(__builtin_ctzll(x)) >> 3 : 8;
    len = len + n < maxLen ? len + n : maxLen;
  }
  return len;
}

// Walks the hash chain from `candRaw` for a match strictly longer than `best` (the previous
// match). While best is below 8 the first eight bytes decide: the common prefix of one 64-bit
// compare is the match length, taken without a branch when longer. From 8 on (or once a
// candidate equals in all eight) the first eight bytes and the eight ending at best must be
// equal before the full compare. Either way a candidate wins only when strictly longer, so
// the first longest match is the one a byte-wise walk would find.
inline uint32_t LongestMatch(const uint8_t* win, uint32_t winStart, const uint32_t* chain, uint32_t base, uint32_t pos,
                             uint32_t lookahead, uint32_t candRaw, uint32_t best, uint32_t chainLimit,
                             uint32_t& matchStart) {
  uint32_t maxLen = lookahead < uint32_t(kLzhMaxMatch) ? lookahead : kLzhMaxMatch;
  if (best >= maxLen) return best;
  uint32_t stop = pos > uint32_t(kLzhMaxDist) ? pos - kLzhMaxDist : 0;
  uint32_t stopRaw = base + stop;
  const uint8_t* scan = win + (pos - winStart);
  // Hash values address the window directly: win[v - base - winStart]. The base is a multiple
  // of the chain size, so a value's chain slot is its low bits.
  const uintptr_t bias = uintptr_t(win) - uintptr_t(base) - uintptr_t(winStart);
  const uint64_t scan0 = Load64(scan);
  uint32_t found = 0;  // hash values of this stream are above base, so never 0
  if (best < 8) {
    if (maxLen < 8) {
      // The last few bytes of the stream.
      for (;;) {
        const uint8_t* m = reinterpret_cast<const uint8_t*>(bias + candRaw);
        uint32_t len = CommonLength(scan, m, maxLen);
        if (len > best) {
          found = candRaw;
          best = len;
          if (len >= maxLen) goto done;
        }
        candRaw = chain[candRaw & (kLzhHashSize - 1)];
        if (candRaw <= stopRaw || --chainLimit == 0) goto done;
      }
    }
    // Short phase: the common prefix within the first eight bytes decides, without a
    // branch, until a candidate equals in all eight.
    for (;;) {
      const uint8_t* m = reinterpret_cast<const uint8_t*>(bias + candRaw);
      uint64_t x = Load64(m) ^ scan0;
      if (x == 0) {
        found = candRaw;
        best = 8 + CommonLength(scan + 8, m + 8, maxLen - 8);
        if (best >= maxLen) goto done;
        candRaw = chain[candRaw & (kLzhHashSize - 1)];
        if (candRaw <= stopRaw || --chainLimit == 0) goto done;
        break;
      }
      uint32_t len = uint32_t(__builtin_ctzll(x)) >> 3;  // 0..7
      bool longer = len > best;
      best = longer ? len : best;
      found = longer ? candRaw : found;
      candRaw = chain[candRaw & (kLzhHashSize - 1)];
      if (candRaw <= stopRaw || --chainLimit == 0) goto done;
    }
  }
  {
    // Long phase, best >= 8: the first eight bytes and the eight ending at best must be
    // equal before the full compare.
    uint64_t scanEnd = Load64(scan + best - 7);
    for (;;) {
      const uint8_t* m = reinterpret_cast<const uint8_t*>(bias + candRaw);
      if (((Load64(m) ^ scan0) | (Load64(m + best - 7) ^ scanEnd)) == 0) {
        uint32_t len = 8 + CommonLength(scan + 8, m + 8, maxLen - 8);
        if (len > best) {
          found = candRaw;
          best = len;
          if (len >= maxLen) break;
          scanEnd = Load64(scan + best - 7);
        }
      }
      candRaw = chain[candRaw & (kLzhHashSize - 1)];
      if (candRaw <= stopRaw || --chainLimit == 0) break;
    }
  }
done:
  if (found != 0) matchStart = found - base;
  return best;
}

// Inserts the `n` strings from `p` on (stream offset `off`, head value `hv`) inside a match.
// The hashes of sixteen strings at a time are computed first (the loop vectorizes; it reads up
// to p + 17, behind the live bytes at most inside the window's margin), then the tables are
// updated in order.
inline void InsertRun(uint16_t* head, uint32_t* chain, uint32_t headBase, const uint8_t* p, uint32_t off, uint16_t hv,
                      uint32_t n) {
  for (;;) {
    uint16_t hs[16];
    for (int k = 0; k < 16; k++) hs[k] = uint16_t(HashAt(p + k));
    uint32_t m = n < 16 ? n : 16;
    for (uint32_t k = 0; k < m; k++) {
      uint32_t h = hs[k];
      chain[(off + k) & (kLzhHashSize - 1)] = headBase + head[h];
      head[h] = uint16_t(hv + k);
    }
    if (n <= 16) return;
    n -= 16;
    p += 16;
    off += 16;
    hv = uint16_t(hv + 16);
  }
}

// ---- window ---------------------------------------------------------------------------------

// Brings the lookahead to 262 bytes while input lasts. False: this call's input is used up.
bool Fill(CsLzhEncoder& e, const uint8_t* in, uint32_t inLen, uint32_t& inUsed) {
  while (e.lookahead < uint32_t(kLzhLookahead) && !e.eof) {
    uint32_t end = e.pos - e.winStart + e.lookahead;
    if (e.readTotal >= e.streamLen) {
      e.eof = true;
      std::memset(e.win + end, 0, kLzhMaxMatch + 8);
      break;
    }
    uint32_t avail = inLen - inUsed;
    if (avail == 0) return false;
    uint32_t room = kLzhWinData - end;
    if (room == 0) {
      uint32_t shift = (e.pos - kLzhWinHistory) - e.winStart;
      std::memmove(e.win, e.win + shift, kLzhWinData - shift);
      e.winStart += shift;
      end -= shift;
      room = kLzhWinData - end;
    }
    uint32_t n = e.streamLen - e.readTotal;
    if (n > avail) n = avail;
    if (n > room) n = room;
    // Head entries are 16-bit offsets from headBase. Before the offsets outgrow them, the
    // base moves on by 32768 and the entries at or below it are dropped: they lie more
    // than 16122 bytes behind the position, so no search would take them anyway.
    uint32_t headOff = e.headBase - e.base;
    if (e.readTotal + n > headOff + 65536 && e.pos - headOff > 32768 + uint32_t(kLzhMaxDist)) {
      for (uint16_t& v : e.head) v = v > 32768 ? uint16_t(v - 32768) : 0;
      e.headBase += 32768;
      headOff += 32768;
    }
    // Fill is called with fewer than 262 bytes of lookahead, so at the latest when the
    // offsets reach headOff + 65536 the move above has room and n stays above 0.
    if (e.readTotal + n > headOff + 65536) n = headOff + 65536 - e.readTotal;
    std::memcpy(e.win + end, in + inUsed, n);
    inUsed += n;
    e.readTotal += n;
    e.lookahead += n;
  }
  return true;
}

enum class Step { NeedInput, OutputFull, Done };

// The compression loop with lazy matching. The loop state lives in locals (the table stores
// could otherwise alias it) and goes back into the state block before anything that reads it.
QOV_CS_HOT
Step Deflate(CsLzhEncoder& e, const uint8_t* in, uint32_t inLen, uint32_t& inUsed) {
  const StaticTables& t = Tables();
  if (e.finalDone) return Step::Done;
  if (!Fill(e, in, inLen, inUsed)) return Step::NeedInput;
  uint16_t* const head = e.head;
  uint32_t* const chain = e.chain;
  const uint8_t* const win = e.win;
  const uint32_t base = e.base;
  uint32_t headBase = e.headBase;
  const uint32_t lazyLen = e.lazyLen, goodLen = e.goodLen, chainLen = e.chainLen;
  uint32_t winStart = e.winStart;
  uint32_t pos = e.pos, lookahead = e.lookahead;
  uint32_t matchLen = e.matchLen, matchStart = e.matchStart;
  bool literalWaiting = e.literalWaiting;
  auto save = [&] {
    e.pos = pos;
    e.lookahead = lookahead;
    e.matchLen = matchLen;
    e.matchStart = matchStart;
    e.literalWaiting = literalWaiting;
  };
  // The hash of the next position is computed (and its head entry fetched) one step ahead.
  // Its bytes lie within the lookahead, or behind the end of the input where they are zero,
  // so no fill changes them.
  uint32_t hNext = HashAt(win + (pos - winStart));
  while (lookahead != 0) {
    uint32_t h = hNext;
    hNext = HashAt(win + (pos + 1 - winStart));
    __builtin_prefetch(&head[hNext]);
    uint32_t cand = headBase + head[h];
    chain[pos & (kLzhHashSize - 1)] = cand;
    head[h] = uint16_t(base + pos - headBase);
    uint32_t prevLen = matchLen;
    uint32_t prevStart = matchStart;
    matchLen = 2;
    if (cand > base && prevLen < lazyLen && pos - (cand - base) <= uint32_t(kLzhMaxDist)) {
      uint32_t limit = prevLen >= goodLen ? chainLen >> 2 : chainLen;
      matchLen = LongestMatch(win, winStart, chain, base, pos, lookahead, cand, prevLen, limit, matchStart);
      if (matchLen > lookahead) matchLen = lookahead;
      if (matchLen == 3 && pos - matchStart > uint32_t(kLzhTooFar)) matchLen = 2;
    }
    bool flush;
    if (prevLen >= 3 && matchLen <= prevLen) {
      e.pos = pos;
      flush = TallyMatch(e, t, (pos - 1) - prevStart, prevLen);
      lookahead -= prevLen - 1;
      hNext = HashAt(win + (pos + prevLen - 1 - winStart));
      __builtin_prefetch(&head[hNext]);
      InsertRun(head, chain, headBase, win + (pos + 1 - winStart), pos + 1, uint16_t(base + pos + 1 - headBase),
                prevLen - 2);
      pos += prevLen - 2;
      literalWaiting = false;
      matchLen = 2;
    } else if (literalWaiting) {
      e.pos = pos;
      flush = TallyLiteral(e, win[pos - 1 - winStart]);
      lookahead--;
    } else {
      literalWaiting = true;
      flush = false;
      lookahead--;
    }
    if (flush) {
      save();
      FlushBlock(e, false);
      e.blockMark = pos;
      pos++;
      e.pos = pos;
      if (e.ovCount != 0) return Step::OutputFull;
    } else {
      pos++;
    }
    if (lookahead < uint32_t(kLzhLookahead) && !e.eof) {
      save();
      bool more = Fill(e, in, inLen, inUsed);
      winStart = e.winStart;
      headBase = e.headBase;
      lookahead = e.lookahead;
      if (!more) return Step::NeedInput;
    }
  }
  save();
  // End of input, all strings processed.
  if (e.literalWaiting) {
    TallyLiteral(e, *WinAt(e, e.pos - 1));
    e.literalWaiting = false;
  }
  bool final = e.ovCount == 0;
  FlushBlock(e, final);
  if (!final) return Step::OutputFull;
  e.finalDone = true;
  return e.ovCount != 0 ? Step::OutputFull : Step::Done;
}

CsRc Finish(CsLzhEncoder& e, uint32_t inUsed, unsigned* read, unsigned* written) {
  if (e.overrun) [[unlikely]]
    return CSE_INTERNAL;
  *read = inUsed;
  *written = e.outCount;
  if (e.ovCount != 0) return CSR_OUTPUT_FULL;
  if (e.readTotal < e.streamLen || !e.finalDone) return CSR_INPUT_USED;
  return CSR_STREAM_DONE;
}

}  // namespace

CsRc CsLzhCompress(CsLzhEncoder& e, int streamLength, const uint8_t* input, int inputLength, uint8_t* output,
                   int outputLength, int option, unsigned* read, unsigned* written) {
  if (inputLength < 0) return CSE_INPUT_SHORT;
  if (outputLength < 0) return CSE_OUTPUT_SHORT;
  if (output == nullptr && outputLength > 0) return CSE_NULL_BUFFER;
  if (input == nullptr) inputLength = 0;
  *read = 0;
  *written = 0;

  if (option & CS_OPT_NEW_STREAM) {
    if (outputLength < 8) return CSE_OUTPUT_SHORT;
    if (streamLength < 0) return CSE_BAD_STREAM_LEN;
    // Chain values of earlier streams are at most base + their length: a new epoch starts
    // above them, so the chain table is never cleared (a walk only ever reaches entries of
    // this stream, and any older value ends it).
    uint64_t nextBase = uint64_t(e.base) + e.streamLen + 1;
    nextBase = (nextBase + kLzhHashSize - 1) & ~uint64_t(kLzhHashSize - 1);
    if (nextBase + uint64_t(uint32_t(streamLength)) + 2 >= 0xFFFFFFFFull) nextBase = 0;
    e.base = uint32_t(nextBase);
    // The 16-bit head table (32 KiB, half the size of full offsets, so more of it stays in
    // the first-level cache) is cleared per stream; the chain table never is.
    std::memset(e.head, 0, sizeof e.head);
    e.headBase = e.base;
    e.streamLen = uint32_t(streamLength);
    e.readTotal = 0;
    e.level = option >= 16 && option <= 159 ? option / 16 : 2;
    e.goodLen = CsLzhLevelTable[e.level].good;
    e.lazyLen = CsLzhLevelTable[e.level].lazy;
    e.chainLen = CsLzhLevelTable[e.level].chain;
    QovStoreLE32(output, uint32_t(streamLength));
    output[4] = uint8_t(0x12 + (option & CS_OPT_BLOCK_CRC));
    output[5] = CS_MAGIC_0;
    output[6] = CS_MAGIC_1;
    output[7] = uint8_t(e.level);
    e.out = output;
    e.outLen = uint32_t(outputLength);
    e.outCount = 8;
    e.ovStart = 0;
    e.ovCount = 0;
    e.overrun = false;
    e.bitBuf = 0;
    e.bitCount = 0;
    int n = 0;
    uint32_t filler = 0;
    if (e.prefixPreset) {
      n = e.presetCount;
      filler = e.presetFiller;
      e.prefixPreset = false;
    } else {
      DrawPrefix(n, filler);
    }
    PutBits(e, uint32_t(n), 2);
    if (n != 0) PutBits(e, filler & ((1u << n) - 1), n);
    ClearBlock(e);
    e.winStart = 0;
    e.pos = 0;
    e.lookahead = 0;
    e.blockMark = 0;
    e.matchStart = 0;
    e.matchLen = 2;
    e.eof = false;
    e.literalWaiting = false;
    e.finalDone = false;
    if (outputLength == 8) {
      *written = 8;
      return CSR_OUTPUT_FULL;
    }
    uint32_t inLen = uint32_t(inputLength);
    if (inLen > e.streamLen) inLen = e.streamLen;
    uint32_t inUsed = 0;
    Deflate(e, input, inLen, inUsed);
    return Finish(e, inUsed, read, written);
  }

  if (e.overrun) [[unlikely]]
    return CSE_INTERNAL;
  uint32_t inLen = uint32_t(inputLength);
  if (inLen > e.streamLen - e.readTotal) inLen = e.streamLen - e.readTotal;
  e.out = output;
  e.outLen = uint32_t(outputLength);
  e.outCount = 0;
  if (e.ovCount != 0) {
    if (e.ovCount >= e.outLen) {
      if (e.outLen != 0) std::memcpy(output, e.overflow + e.ovStart, e.outLen);
      e.ovStart += e.outLen;
      e.ovCount -= e.outLen;
      if (e.ovCount == 0) e.ovStart = 0;
      *written = e.outLen;
      return CSR_OUTPUT_FULL;
    }
    std::memcpy(output, e.overflow + e.ovStart, e.ovCount);
    e.outCount = e.ovCount;
    e.ovCount = 0;
    e.ovStart = 0;
  }
  uint32_t inUsed = 0;
  Deflate(e, input, inLen, inUsed);
  return Finish(e, inUsed, read, written);
}

}  // namespace cs_internal

int CsLzhTakePrefix() {
  int n = 0;
  uint32_t filler = 0;
  cs_internal::DrawPrefix(n, filler);
  return n | int((filler & ((1u << n) - 1)) << 2);
}

int CsLzhPresetPrefix(int handle, int prefix) {
  if (handle < CS_HANDLE_FIRST || handle >= CS_HANDLE_FIRST + CS_HANDLE_COUNT) return CSE_BAD_HANDLE;
  cs_internal::CsHandleState* st = cs_internal::CsSlotState(handle);
  if (st == nullptr) return CSE_BAD_HANDLE;
  // The encoder's work area is made here when no stream has needed it yet, as a stream would.
  if (st->lzhEnc == nullptr)
    st->lzhEnc.reset(static_cast<cs_internal::CsLzhEncoder*>(std::calloc(1, sizeof(cs_internal::CsLzhEncoder))));
  if (st->lzhEnc == nullptr) return CSE_NO_MEMORY;
  st->lzhEnc->prefixPreset = true;
  st->lzhEnc->presetCount = uint8_t(prefix & 3);
  st->lzhEnc->presetFiller = uint8_t((prefix >> 2) & 7);
  return 0;
}
