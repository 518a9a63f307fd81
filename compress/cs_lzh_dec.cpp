// cs_lzh_dec.cpp: the LZH decoder, resumable after any input byte and any output byte.
//
// Each step of the decoder (a block head, one code length, one literal or match) is taken only
// when all its bits are in the 64-bit bit register, so a call that runs out of input simply
// stops before the step and the next call repeats it. Decoded bytes go straight into the
// caller's buffer; a 16 KiB ring keeps the bytes of earlier calls for matches that reach back
// across a call. While at least 8 input bytes and 274 bytes of room remain (kFastInBytes,
// kFastOutRoom below), a fast loop refills the register with one 64-bit load and decodes without
// further checks.
//
// Damaged streams are refused, never decoded into stale bytes: a distance beyond 16384 or
// before the first byte, an incomplete or over-subscribed code, more bytes than the header
// promises, or a final block that ends short of it.

#include <cstring>

#include "cs_internal.h"
#include "cs_lzh_tables.h"
#include "qovbytes.h"

namespace cs_internal {

namespace {

enum Mode {
  kNone = 0,  // no stream started
  kPrefix,    // 2 bits n, then n filler bits
  kBlock,     // final bit and block type
  kDynHead,   // HLIT, HDIST, HCLEN
  kClLens,    // code-length code lengths
  kLens,      // literal/length and distance code lengths
  kCodes,     // literals and matches
  kCopy,      // a match cut by a full output
  kDone,
  kError,
};

// Table entry: bits 0-7 code length, 8-15 operation, 16-31 value. The operations are ordered so
// that one comparison sorts an entry: up to kOpMaxExtra a length or distance base with that many
// extra bits; then the end of block, a literal and an invalid code; from kOpLink on a link to a
// second-level table indexed by (operation - kOpLink) further bits.
constexpr uint32_t kOpMaxExtra = 13;
constexpr uint32_t kOpEob = 15;
constexpr uint32_t kOpLit = 16;
constexpr uint32_t kOpBad = 17;
constexpr uint32_t kOpLink = 32;
constexpr uint32_t kMaxCodeBits = kLzhMaxCodeBits;

constexpr uint8_t MaxOf(const uint8_t* values, int n) {
  uint8_t m = 0;
  for (int i = 0; i < n; i++) m = values[i] > m ? values[i] : m;
  return m;
}
static_assert(MaxOf(kLenExtra, 29) <= kOpMaxExtra && MaxOf(kDistExtra, 30) == kOpMaxExtra,
              "every extra-bit count must read as a length or distance operation");
static_assert(kOpMaxExtra < kOpEob && kOpEob < kOpLink && kOpLit < kOpLink && kOpBad < kOpLink &&
                  kOpLink + kMaxCodeBits <= 0xFF,
              "operations must sort in this order and fit their byte");

inline bool IsBase(uint32_t op) {
  return op <= kOpMaxExtra;
}
inline bool IsLink(uint32_t op) {
  return op >= kOpLink;
}

constexpr uint32_t Entry(uint32_t value, uint32_t op, uint32_t bits) {
  return bits | (op << 8) | (value << 16);
}
inline uint32_t EBits(uint32_t e) {
  return e & 0xFF;
}
inline uint32_t EOp(uint32_t e) {
  return (e >> 8) & 0xFF;
}
inline uint32_t EVal(uint32_t e) {
  return e >> 16;
}

enum class Kind { CodeLengths, LitLen, Dist };

uint32_t SymbolEntry(Kind kind, int sym, uint32_t bits) {
  switch (kind) {
    case Kind::CodeLengths:
      return Entry(uint32_t(sym), kOpLit, bits);
    case Kind::LitLen:
      if (sym < 256) return Entry(uint32_t(sym), kOpLit, bits);
      if (sym == 256) return Entry(0, kOpEob, bits);
      if (sym < 286) return Entry(kLenBase[sym - 257], kLenExtra[sym - 257], bits);
      return Entry(0, kOpBad, bits);
    case Kind::Dist:
      if (sym < 30) return Entry(kDistBase[sym], kDistExtra[sym], bits);
      return Entry(0, kOpBad, bits);
  }
  return Entry(0, kOpBad, bits);
}

// Builds a two-level decoding table. `rootBits` is the wanted first level, lowered to the longest
// code. Unused code space decodes as invalid. An incomplete code is accepted only where
// `allowIncomplete` says so (the fixed distance code, a distance code of one symbol).
CsRc BuildTable(const uint8_t* lens, int n, int rootBits, Kind kind, bool fixedCode, uint32_t* table, int tableCap,
                uint32_t& rootOut) {
  int count[16] = {0};
  int used = 0;
  for (int i = 0; i < n; i++) {
    if (lens[i] > 15) return CSE_BAD_CODE_TABLE;
    count[lens[i]]++;
    if (lens[i] != 0) used++;
  }
  if (used == 0) return CSE_BAD_CODE_TABLE;
  int maxLen = 15;
  while (count[maxLen] == 0) maxLen--;
  int left = 1;
  for (int len = 1; len <= 15; len++) {
    left <<= 1;
    left -= count[len];
    if (left < 0) return CSE_BAD_CODE_TABLE;
  }
  if (left > 0 && !fixedCode && !(kind == Kind::Dist && used == 1)) return CSE_BAD_CODE_TABLE;

  int root = rootBits < maxLen ? rootBits : maxLen;
  int rootSize = 1 << root;
  if (rootSize > tableCap) return CSE_TABLE_FULL;
  for (int i = 0; i < rootSize; i++) table[i] = Entry(0, kOpBad, uint32_t(root));

  uint16_t next[16];
  uint32_t code = 0;
  count[0] = 0;
  for (int bits = 1; bits <= 15; bits++) {
    code = (code + uint32_t(count[bits - 1])) << 1;
    next[bits] = uint16_t(code);
  }
  uint16_t codes[kLitSymbols];
  uint8_t subMax[1 << kLitRootBits] = {0};
  for (int s = 0; s < n; s++) {
    int len = lens[s];
    if (len == 0) continue;
    codes[s] = uint16_t(ReverseBits(next[len]++, len));
    if (len > root) {
      int idx = codes[s] & (rootSize - 1);
      if (subMax[idx] < len) subMax[idx] = uint8_t(len);
    }
  }
  int used_entries = rootSize;
  for (int idx = 0; idx < rootSize; idx++) {
    if (subMax[idx] == 0) continue;
    int k = subMax[idx] - root;
    if (used_entries + (1 << k) > tableCap) return CSE_TABLE_FULL;
    table[idx] = Entry(uint32_t(used_entries), kOpLink + uint32_t(k), uint32_t(root));
    for (int j = 0; j < (1 << k); j++) table[used_entries + j] = Entry(0, kOpBad, uint32_t(subMax[idx]));
    used_entries += 1 << k;
  }
  for (int s = 0; s < n; s++) {
    int len = lens[s];
    if (len == 0) continue;
    uint32_t e = SymbolEntry(kind, s, uint32_t(len));
    uint32_t r = codes[s];
    if (len <= root) {
      for (uint32_t i = r; i < uint32_t(rootSize); i += 1u << len) table[i] = e;
    } else {
      uint32_t link = table[r & uint32_t(rootSize - 1)];
      uint32_t k = EOp(link) - kOpLink;
      uint32_t base = EVal(link);
      for (uint32_t i = r >> root; i < (1u << k); i += 1u << (len - root)) table[base + i] = e;
    }
  }
  rootOut = uint32_t(root);
  return 0;
}

struct FixedTables {
  uint32_t lit[1 << 9];
  uint32_t dist[1 << 5];
  uint32_t litRoot, distRoot;
};

const FixedTables& Fixed() {
  static const FixedTables f = [] {
    FixedTables t{};
    uint8_t lens[kLitSymbols];
    for (int i = 0; i < kLitSymbols; i++) lens[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    BuildTable(lens, kLitSymbols, 9, Kind::LitLen, true, t.lit, 1 << 9, t.litRoot);
    uint8_t dl[32];
    for (int i = 0; i < 32; i++) dl[i] = 5;
    BuildTable(dl, 30, 5, Kind::Dist, true, t.dist, 1 << 5, t.distRoot);
    return t;
  }();
  return f;
}

// The fast loop's budget. One iteration refills the register from one 64-bit load to
// kFastRefillBits or more, then takes two literals or one match. A match reads at most a 15-bit
// length code, 5 extra bits, a 15-bit distance code and 13 extra bits; a second literal is looked
// up in the first level only, after a first literal of at most 15 bits. A match writes its length
// rounded up to the 16-byte copy unit (or the 8-byte one for near distances): the copies run past
// its end, into room that later bytes overwrite.
constexpr int kFastInBytes = 8;
constexpr uint32_t kFastRefillBits = 56;  // 64 - 8: "count |= 56" is the count after whole bytes
constexpr uint32_t kCopyUnit = 16;
constexpr int kFastOutRoom = kLzhMaxMatch + int(kCopyUnit);  // 274
static_assert(kFastRefillBits == 64 - 8, "the refill ORs the count with this value");
static_assert(kMaxCodeBits + 5 + kMaxCodeBits + kOpMaxExtra <= kFastRefillBits, "a match must fit one refill");
static_assert(kFastRefillBits - kMaxCodeBits >= uint32_t(kLitRootBits), "two literals must fit one refill");
static_assert((kLzhMaxMatch + kCopyUnit - 1) / kCopyUnit * kCopyUnit <= uint32_t(kFastOutRoom),
              "the over-copy of a match must stay within the room");

inline void Copy16(uint8_t* dst, const uint8_t* src) {
  uint8_t t[kCopyUnit];
  std::memcpy(t, src, kCopyUnit);
  std::memcpy(dst, t, kCopyUnit);
}

inline uint64_t Mask(uint32_t bits) {
  return bits >= 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
}
// For counts below 32 (extra bits, table widths): no branch.
inline uint32_t SmallMask(uint32_t bits) {
  return (1u << bits) - 1;
}

// One decoding run over the caller's buffers.
struct Run {
  CsLzhDecoder& d;
  const uint8_t* in;
  const uint8_t* inEnd;
  uint8_t* outStart;
  uint8_t* out;
  uint8_t* outEnd;
  uint64_t bb;
  uint32_t bc;
  const uint32_t* lit;
  const uint32_t* dist;
  uint32_t litRoot, distRoot;

  void Refill() {
    while (bc < 56 && in < inEnd) {  // at most 63 bits: the fast refill shifts by the count
      bb |= uint64_t(*in++) << bc;
      bc += 8;
    }
  }
  bool Need(uint32_t n) {
    if (bc < n) Refill();
    return bc >= n;
  }
  void Drop(uint32_t n) {
    bb >>= n;
    bc -= n;
  }
  uint32_t Produced() const { return d.total + uint32_t(out - outStart); }

  // Looks up a code; false when its bits are not all there yet.
  bool Peek(const uint32_t* table, uint32_t root, uint32_t& e) {
    Refill();
    e = table[bb & Mask(root)];
    if (IsLink(EOp(e))) {
      uint32_t k = EOp(e) - kOpLink;
      e = table[EVal(e) + ((bb >> root) & Mask(k))];
    }
    return EBits(e) <= bc;
  }

  // Copies up to `len` bytes of a match at distance `dist` into the output; returns the count.
  uint32_t CopyMatch(uint32_t distance, uint32_t len) {
    uint32_t done = 0;
    uint32_t room = uint32_t(outEnd - out);
    if (len > room) len = room;
    while (done < len) {
      uint32_t outPos = uint32_t(out - outStart);
      if (distance > outPos) {
        uint32_t back = distance - outPos;
        uint32_t idx = (d.total - back) & (kHistSize - 1);
        uint32_t n = len - done;
        if (n > back) n = back;
        if (n > uint32_t(kHistSize) - idx) n = uint32_t(kHistSize) - idx;
        std::memcpy(out, d.hist + idx, n);
        out += n;
        done += n;
      } else {
        const uint8_t* src = out - distance;
        uint32_t n = len - done;
        for (uint32_t i = 0; i < n; i++) out[i] = src[i];
        out += n;
        done += n;
      }
    }
    return done;
  }
};

CsRc Fail(CsLzhDecoder& d, CsRc rc) {
  d.mode = kError;
  d.errRc = rc;
  return rc;
}

// Keeps the last bytes of this call in the ring for matches of later calls.
void UpdateHistory(CsLzhDecoder& d, const uint8_t* start, uint32_t produced) {
  uint32_t n = produced < uint32_t(kHistSize) ? produced : kHistSize;
  const uint8_t* src = start + produced - n;
  uint32_t pos = (d.total + produced - n) & (kHistSize - 1);
  uint32_t first = uint32_t(kHistSize) - pos;
  if (first > n) first = n;
  std::memcpy(d.hist + pos, src, first);
  std::memcpy(d.hist, src + first, n - first);
  d.total += produced;
}

CsRc Decode(Run& r) {
  CsLzhDecoder& d = r.d;
  for (;;) {
    switch (d.mode) {
      case kPrefix: {
        if (!r.Need(2)) return CSR_INPUT_USED;
        uint32_t n = uint32_t(r.bb & 3);
        if (!r.Need(2 + n)) return CSR_INPUT_USED;
        r.Drop(2 + n);
        d.mode = kBlock;
        break;
      }
      case kBlock: {
        if (!r.Need(3)) return CSR_INPUT_USED;
        d.lastBlock = (r.bb & 1) != 0;
        uint32_t type = uint32_t(r.bb >> 1) & 3;
        if (type == 1) {
          r.Drop(3);
          const FixedTables& f = Fixed();
          r.lit = f.lit;
          r.litRoot = f.litRoot;
          r.dist = f.dist;
          r.distRoot = f.distRoot;
          d.fixedCodes = true;
          d.mode = kCodes;
        } else if (type == 2) {
          r.Drop(3);
          d.mode = kDynHead;
        } else {
          return Fail(d, CSE_BAD_BLOCK_TYPE);
        }
        break;
      }
      case kDynHead: {
        if (!r.Need(14)) return CSR_INPUT_USED;
        d.nlen = uint32_t(r.bb & 31) + 257;
        d.ndist = uint32_t(r.bb >> 5 & 31) + 1;
        d.ncode = uint32_t(r.bb >> 10 & 15) + 4;
        if (d.nlen > 286 || d.ndist > 30) return Fail(d, CSE_BAD_BLOCK);
        r.Drop(14);
        d.have = 0;
        std::memset(d.lens, 0, sizeof d.lens);
        d.mode = kClLens;
        break;
      }
      case kClLens: {
        while (d.have < d.ncode) {
          if (!r.Need(3)) return CSR_INPUT_USED;
          d.lens[kClOrder[d.have++]] = uint8_t(r.bb & 7);
          r.Drop(3);
        }
        CsRc rc =
            BuildTable(d.lens, kClCodes, kClRootBits, Kind::CodeLengths, false, d.clTable, 1 << kClRootBits, d.clRoot);
        if (rc != 0) return Fail(d, rc);
        std::memset(d.lens, 0, sizeof d.lens);
        d.have = 0;
        d.mode = kLens;
        break;
      }
      case kLens: {
        uint32_t total = d.nlen + d.ndist;
        while (d.have < total) {
          uint32_t e;
          if (!r.Peek(d.clTable, d.clRoot, e)) return CSR_INPUT_USED;
          if (EOp(e) != kOpLit) return Fail(d, CSE_BAD_CODE);
          uint32_t sym = EVal(e);
          uint32_t bits = EBits(e);
          if (sym < 16) {
            r.Drop(bits);
            d.lens[d.have++] = uint8_t(sym);
            continue;
          }
          uint32_t xb = sym == 16 ? 2 : sym == 17 ? 3 : 7;
          if (!r.Need(bits + xb)) return CSR_INPUT_USED;
          uint32_t xv = uint32_t(r.bb >> bits) & ((1u << xb) - 1);
          r.Drop(bits + xb);
          uint32_t rep;
          uint8_t value = 0;
          if (sym == 16) {
            rep = 3 + xv;
            value = d.have > 0 ? d.lens[d.have - 1] : 0;
          } else if (sym == 17) {
            rep = 3 + xv;
          } else {
            rep = 11 + xv;
          }
          if (d.have + rep > total) return Fail(d, CSE_BAD_CODE);
          while (rep-- != 0) d.lens[d.have++] = value;
        }
        CsRc rc =
            BuildTable(d.lens, int(d.nlen), kLitRootBits, Kind::LitLen, false, d.litTable, kLitTableSize, d.litRoot);
        if (rc != 0) return Fail(d, rc);
        rc = BuildTable(d.lens + d.nlen, int(d.ndist), kDistRootBits, Kind::Dist, false, d.distTable, kDistTableSize,
                        d.distRoot);
        if (rc != 0) return Fail(d, rc);
        r.lit = d.litTable;
        r.litRoot = d.litRoot;
        r.dist = d.distTable;
        r.distRoot = d.distRoot;
        d.fixedCodes = false;
        d.mode = kCodes;
        break;
      }
      case kCopy: {
        uint32_t n = r.CopyMatch(d.copyDist, d.copyLen);
        d.copyLen -= n;
        if (d.copyLen != 0) return CSR_OUTPUT_FULL;
        d.mode = kCodes;
        break;
      }
      case kCodes: {
        uint32_t lmask = uint32_t(Mask(r.litRoot)), dmask = uint32_t(Mask(r.distRoot));
        const uint32_t* lit = r.lit;
        const uint32_t* dst = r.dist;
        for (;;) {
          // Fast loop: kFastInBytes of input and kFastOutRoom of room within both the
          // buffer and the stream length. The refill takes whole bytes up to 56..63 bits
          // with one load: bits above the count are always the input's next bits, so
          // loading them again changes nothing.
          uint32_t remaining = d.origLen - r.Produced();
          uint8_t* limit = r.outEnd;
          if (uint32_t(limit - r.out) > remaining) limit = r.out + remaining;
          while (r.inEnd - r.in >= kFastInBytes && limit - r.out >= kFastOutRoom) {
            r.bb |= QovLoadLE64(r.in) << r.bc;
            r.in += (63 - r.bc) >> 3;
            r.bc |= kFastRefillBits;
            uint32_t e = lit[r.bb & lmask];
            if (IsLink(EOp(e))) {
              e = lit[EVal(e) + (uint32_t(r.bb >> r.litRoot) & SmallMask(EOp(e) - kOpLink))];
            }
            uint32_t op = EOp(e);
            if (op == kOpLit) {
              // A second first-level literal fits in what the first left (see
              // kFastRefillBits).
              r.Drop(EBits(e));
              *r.out++ = uint8_t(EVal(e));
              e = lit[r.bb & lmask];
              if (EOp(e) == kOpLit) {
                r.Drop(EBits(e));
                *r.out++ = uint8_t(EVal(e));
              }
              continue;
            }
            if (!IsBase(op)) break;  // end of block or invalid: the careful path decides
            r.Drop(EBits(e));
            uint32_t len = EVal(e) + (uint32_t(r.bb) & SmallMask(op));
            r.Drop(op);
            uint32_t de = dst[r.bb & dmask];
            if (IsLink(EOp(de))) {
              de = dst[EVal(de) + (uint32_t(r.bb >> r.distRoot) & SmallMask(EOp(de) - kOpLink))];
            }
            uint32_t dop = EOp(de);
            if (!IsBase(dop)) return Fail(d, CSE_BAD_CODE);
            r.Drop(EBits(de));
            uint32_t distance = EVal(de) + (uint32_t(r.bb) & SmallMask(dop));
            r.Drop(dop);
            uint32_t outPos = uint32_t(r.out - r.outStart);
            if (distance > uint32_t(kHistSize) || distance > d.total + outPos) {
              return Fail(d, CSE_BAD_CODE);
            }
            if (distance <= outPos) {
              uint8_t* o = r.out;
              const uint8_t* s = o - distance;
              if (distance >= kCopyUnit) {
                Copy16(o, s);
                for (uint32_t i = kCopyUnit; i < len; i += kCopyUnit) Copy16(o + i, s + i);
              } else if (distance >= 8) {
                for (uint32_t i = 0; i < len; i += 8) std::memcpy(o + i, s + i, 8);
              } else if (distance == 1) {
                std::memset(o, s[0], len);
              } else {
                for (uint32_t i = 0; i < len; i++) o[i] = s[i];
              }
              r.out += len;
            } else {
              r.CopyMatch(distance, len);
            }
          }
          // Careful path: one symbol with every check.
          uint32_t e;
          if (!r.Peek(lit, r.litRoot, e)) return CSR_INPUT_USED;
          uint32_t op = EOp(e);
          if (op == kOpEob) {
            r.Drop(EBits(e));
            break;
          }
          if (op == kOpBad) return Fail(d, CSE_BAD_CODE);
          if (r.Produced() >= d.origLen) return Fail(d, CSE_BAD_CODE);
          if (r.out == r.outEnd) return CSR_OUTPUT_FULL;
          if (op == kOpLit) {
            r.Drop(EBits(e));
            *r.out++ = uint8_t(EVal(e));
            continue;
          }
          uint32_t lbits = EBits(e);
          if (!r.Need(lbits + op)) return CSR_INPUT_USED;
          uint32_t len = EVal(e) + uint32_t((r.bb >> lbits) & Mask(op));
          // The distance code follows; take the match only when all of it is there.
          uint32_t skip = lbits + op;
          r.Refill();
          uint64_t b2 = r.bb >> skip;
          uint32_t c2 = r.bc - skip;
          uint32_t de = dst[b2 & dmask];
          if (IsLink(EOp(de))) {
            de = dst[EVal(de) + ((b2 >> r.distRoot) & Mask(EOp(de) - kOpLink))];
          }
          if (EBits(de) > c2) return CSR_INPUT_USED;
          uint32_t dop = EOp(de);
          if (!IsBase(dop)) return Fail(d, CSE_BAD_CODE);
          if (EBits(de) + dop > c2) return CSR_INPUT_USED;
          uint32_t distance = EVal(de) + uint32_t((b2 >> EBits(de)) & Mask(dop));
          r.Drop(skip + EBits(de) + dop);
          uint32_t outPos = uint32_t(r.out - r.outStart);
          if (distance > uint32_t(kHistSize) || distance > d.total + outPos) {
            return Fail(d, CSE_BAD_CODE);
          }
          if (len > d.origLen - r.Produced()) return Fail(d, CSE_BAD_CODE);
          uint32_t n = r.CopyMatch(distance, len);
          if (n < len) {
            d.copyLen = len - n;
            d.copyDist = distance;
            d.mode = kCopy;
            return CSR_OUTPUT_FULL;
          }
        }
        // End of block.
        if (d.lastBlock) {
          if (r.Produced() != d.origLen) return Fail(d, CSE_BAD_CODE);
          d.mode = kDone;
          return CSR_STREAM_DONE;
        }
        d.mode = kBlock;
        break;
      }
      case kDone:
        return CSR_STREAM_DONE;
      default:
        return Fail(d, CSE_BAD_CODE);
    }
  }
}

}  // namespace

CsRc CsLzhDecompress(CsLzhDecoder& d, const uint8_t* input, unsigned inputLength, uint8_t* output,
                     unsigned outputLength, int option, unsigned* read, unsigned* written) {
  *read = 0;
  *written = 0;
  if (inputLength == 0 && outputLength == 0) return CSE_NO_DATA;
  if (input == nullptr) inputLength = 0;
  if (output == nullptr) outputLength = 0;
  unsigned start = 0;
  if (option & CS_OPT_NEW_STREAM) {
    d.mode = kNone;
    if (inputLength < 8) return CSE_INPUT_SHORT;
    int len = CsGetStreamLength(input);
    if (len < 0) return CSE_NOT_CS_STREAM;
    d.origLen = uint32_t(len);
    d.total = 0;
    d.bitBuf = 0;
    d.bitCount = 0;
    d.copyLen = 0;
    d.errRc = 0;
    d.lastBlock = false;
    d.mode = kPrefix;
    start = 8;
    if (inputLength == 8) {
      *read = 8;
      return CSR_INPUT_USED;
    }
  }
  if (d.mode == kError) return d.errRc;
  if (d.mode == kNone) return CSE_NOT_CS_STREAM;
  if (d.mode == kDone) {
    *read = inputLength;
    return CSR_STREAM_DONE;
  }

  Run r{d,
        input + start,
        input + inputLength,
        output,
        output,
        output + outputLength,
        d.bitBuf,
        d.bitCount,
        nullptr,
        nullptr,
        0,
        0};
  if (d.mode == kCodes || d.mode == kCopy) {
    if (d.fixedCodes) {
      const FixedTables& f = Fixed();
      r.lit = f.lit;
      r.litRoot = f.litRoot;
      r.dist = f.dist;
      r.distRoot = f.distRoot;
    } else {
      r.lit = d.litTable;
      r.litRoot = d.litRoot;
      r.dist = d.distTable;
      r.distRoot = d.distRoot;
    }
  }
  CsRc rc = Decode(r);
  uint32_t produced = uint32_t(r.out - r.outStart);
  if (produced != 0) UpdateHistory(d, r.outStart, produced);
  // Bits above the count may hold bytes a 64-bit load saw but did not take; drop them.
  d.bitBuf = r.bb & Mask(r.bc);
  d.bitCount = r.bc;
  if (rc < 0) return rc;
  *written = produced;
  *read = rc == CSR_STREAM_DONE ? inputLength : unsigned(r.in - input);
  return rc;
}

}  // namespace cs_internal
