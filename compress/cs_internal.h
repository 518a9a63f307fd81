// cs_internal.h: private to the compression library (and its tests, fuzzers and benchmarks).
//
// One CsHandleState per handle slot holds what every stream needs; a slot runs one stream at a
// time. Each of the four coders (LZC and LZH, each direction) has a work area of its own, made
// zeroed on the slot's first stream that uses it and kept with the slot's state block, so a slot
// that only decompresses LZH never carries the 340 KiB of the LZH encoder. Coder state is kept
// between streams: nothing in a stream may depend on what an earlier stream left behind.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <type_traits>

#include "qovcs.h"

namespace cs_internal {

// ---- LZH encoder ----------------------------------------------------------------------------
inline constexpr int kLzhMinMatch = 3;
inline constexpr int kLzhMaxMatch = 258;
inline constexpr int kLzhLookahead = 262;        // kept for a search while input lasts
inline constexpr int kLzhMaxDist = 16384 - 262;  // 16122
inline constexpr int kLzhTooFar = 4096;          // a 3-byte match farther than this is dropped
inline constexpr int kLzhHashSize = 16384;       // 14-bit hash, also the chain table size
inline constexpr int kLzhBlockItems = 16384;     // item buffer of a block
// A block ends at 16383 items, one short of the buffer. The rule's other limit, 16384 matches,
// never ends a block first: every match is an item. So only the items are counted against a
// limit.
inline constexpr uint32_t kLzhBlockItemLimit = kLzhBlockItems - 1;
inline constexpr uint32_t kLzhBlockMatchLimit = 16384;
static_assert(kLzhBlockItemLimit < kLzhBlockMatchLimit, "the item limit must end every block");

inline constexpr int kLitCodes = 286;  // literal/length codes in use
inline constexpr int kLitSymbols = 288;
inline constexpr int kDistCodes = 30;
inline constexpr int kClCodes = 19;

// The most bytes one block flush can produce. The overflow area takes what does not fit into the
// caller's buffer, and it is always empty when a flush starts (a call hands the area out before
// it compresses, and returns as soon as a flush leaves bytes in it), so one block is all it ever
// holds. Bits are counted for a dynamic block, the larger of the two kinds (a fixed block's item
// is at most 8 + 5 + 5 + 13 = 31 bits):
//  - up to 16 bits left in the bit register by earlier sends;
//  - the block head: 3 bits type, 5 + 5 + 4 bits of counts, 19 code-length lengths of 3 bits,
//    then at most one code-length symbol (7 bits, up to 7 extra bits) per code length;
//  - per item at most a 15-bit length code with 5 extra bits and a 15-bit distance code with
//    13 extra bits;
//  - the 15-bit end-of-block code;
//  - on the final block, the padding to a whole byte and one zero byte.
inline constexpr int kLzhMaxCodeBits = 15;
inline constexpr int kLzhMaxItemBits = kLzhMaxCodeBits + 5 + kLzhMaxCodeBits + 13;  // 48
inline constexpr int kLzhMaxFixedItemBits = 8 + 5 + 5 + 13;                         // 31
static_assert(kLzhMaxItemBits >= kLzhMaxFixedItemBits, "the dynamic count must bound a fixed block too");
inline constexpr int kLzhBitRegisterCarry = 16;
inline constexpr int kLzhMaxBlockHeadBits = 3 + 5 + 5 + 4 + kClCodes * 3 + (kLitCodes + kDistCodes) * (7 + 7);
inline constexpr int kLzhMaxBlockBits =
    kLzhBitRegisterCarry + kLzhMaxBlockHeadBits + int(kLzhBlockItemLimit) * kLzhMaxItemBits + kLzhMaxCodeBits;
inline constexpr int kLzhMaxBlockBytes = (kLzhMaxBlockBits + 7) / 8 + 1;  // 98866
inline constexpr int kLzhOverflowSize = kLzhMaxBlockBytes;
// Flat window: up to 64 KiB of new input behind 16 KiB of history, so a 64 KiB stream is
// never slid. The margin lets the match compare load whole words past the live bytes.
inline constexpr int kLzhWinHistory = 16384;
inline constexpr int kLzhWinData = 65536 + kLzhWinHistory + 512;
inline constexpr int kLzhWinMargin = 512;

struct CsLzhEncoder {
  uint32_t streamLen;  // original bytes of the whole stream
  uint32_t readTotal;  // bytes taken over the stream
  int level;
  uint32_t goodLen, lazyLen, chainLen;
  uint32_t base;        // chain values are base + stream offset; <= base means none
  uint32_t headBase;    // head entries hold chain value - headBase (base + a multiple of
                        // 32768), 0 meaning none
  uint32_t winStart;    // stream offset of win[0]
  uint32_t pos;         // stream offset of the current string
  uint32_t lookahead;   // bytes available at pos
  uint32_t blockMark;   // stream offset where the current block's input starts
  uint32_t matchStart;  // stream offset of the last match found
  uint32_t matchLen;
  bool eof, literalWaiting, finalDone;
  // Prefix bits taken in advance for the next new stream (CsLzhPresetPrefix), used once.
  bool prefixPreset;
  uint8_t presetCount, presetFiller;

  // current block
  uint32_t items, matches;
  uint32_t litFreq[kLitSymbols];
  uint32_t distFreq[kDistCodes];
  uint16_t itemLit[kLzhBlockItems];   // literal byte or match length - 3
  uint16_t itemDist[kLzhBlockItems];  // match distance, 0 for a literal

  // output
  uint64_t bitBuf;
  int bitCount;
  uint8_t* out;
  uint32_t outLen, outCount;
  uint32_t ovStart, ovCount;
  bool overrun;  // a flush outgrew the overflow area (kLzhMaxBlockBytes rules it out)
  uint8_t overflow[kLzhOverflowSize];

  uint16_t head[kLzhHashSize];  // newest string of each hash, see headBase
  uint32_t chain[kLzhHashSize];
  uint8_t win[kLzhWinData + kLzhWinMargin];
};

// ---- LZH decoder ----------------------------------------------------------------------------
inline constexpr int kLitRootBits = 10;
inline constexpr int kDistRootBits = 8;
inline constexpr int kClRootBits = 7;
inline constexpr int kLitTableSize = (1 << kLitRootBits) + kLitSymbols * 32;
inline constexpr int kDistTableSize = (1 << kDistRootBits) + 32 * 128;
inline constexpr int kHistSize = 16384;

struct CsLzhDecoder {
  uint32_t origLen;
  uint32_t total;  // bytes produced over the stream
  uint64_t bitBuf;
  uint32_t bitCount;
  int mode;
  CsRc errRc;  // the error a failed stream returns again on every later call
  bool lastBlock;
  bool fixedCodes;  // the current block uses the fixed codes, not the tables below
  uint32_t nlen, ndist, ncode, have;
  uint32_t clRoot;             // first-level bits of the code-length table
  uint32_t copyLen, copyDist;  // a match cut by a full output
  uint32_t litRoot, distRoot;
  uint8_t lens[kLitCodes + kDistCodes + 4];
  uint32_t clTable[1 << kClRootBits];
  uint32_t litTable[kLitTableSize];
  uint32_t distTable[kDistTableSize];
  uint8_t hist[kHistSize];  // ring of the last bytes handed out in earlier calls
};

// ---- LZC ------------------------------------------------------------------------------------
inline constexpr int kLzcHashSize = 9001;
inline constexpr int kLzcMaxCode = 9000;  // decoder tables end here
inline constexpr int kLzcStack = 14336;

struct CsLzcCoder {
  int width, maxCode, freeCode;
  bool clearFlag;
  int ratio;
  uint32_t checkPoint;
  int curCode;   // -1 before the first byte
  int endState;  // 0, 1 CLEAR held back, 3 last code sent, 4 flushed, bytes waiting
  uint32_t streamLen, inCount, outCount;
  uint8_t group[16];
  int groupBits;
  uint8_t waiting[16];
  int waitCount, waitPos;
  int32_t htab[kLzcHashSize];
  uint16_t codetab[kLzcHashSize];
};

struct CsLzcDecoder {
  int maxBits, blockMode, width, maxCode, tableLimit, freeCode;
  bool clearFlag, started;
  int oldCode, finChar;
  uint32_t remaining;  // original bytes still to produce
  uint64_t bitBuf;
  uint32_t bitCount;
  uint32_t groupWidth, codesInGroup, skipBits;
  uint32_t stackTop;  // bytes of a decoded string still waiting for room
  CsRc errRc;         // a failed stream keeps failing
  uint16_t prefix[kLzcMaxCode + 1];
  uint8_t suffix[kLzcMaxCode + 1];
  uint8_t stack[kLzcStack];
};

// ---- block-CRC mode -------------------------------------------------------------------------
struct CsCrcRecord {
  uint32_t crc;       // raw register, starts at 0xFFFFFFFF, never inverted
  uint32_t pos;       // position within the current block
  uint32_t blockLen;  // 0: no blocks
  uint32_t total;
};

// Coder work areas are plain data, made zeroed with calloc and released with free.
struct CsFreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename Coder>
using CsCoderPtr = std::unique_ptr<Coder, CsFreeDeleter>;
static_assert(std::is_trivially_copyable_v<CsLzhEncoder> && std::is_trivially_copyable_v<CsLzhDecoder> &&
                  std::is_trivially_copyable_v<CsLzcCoder> && std::is_trivially_copyable_v<CsLzcDecoder>,
              "coder work areas must be plain data: they are made zeroed by calloc");

struct CsHandleState {
  CsRc lastRc;
  // block-CRC / traced path
  bool crcActive;  // the two records below belong to a running stream
  CsCrcRecord origCrc, compCrc;
  bool bufMade;  // the block buffer belongs to a running stream
  uint8_t blockBuf[1032];
  uint32_t pendCount, pendStart;
  uint32_t pendState;  // compressor: rc of the pending bytes; decompressor: expected CRC
  uint32_t headHave;   // decompressor: head bytes collected
  bool expectDue;      // decompressor: a block head is due
  bool decoderHolds;   // decompressor: the decoder's last run filled the output and holds more
  bool trailerDone;

  // Made on first use by CsRunCompressor / CsRunDecompressor.
  CsCoderPtr<CsLzhEncoder> lzhEnc;
  CsCoderPtr<CsLzhDecoder> lzhDec;
  CsCoderPtr<CsLzcCoder> lzcEnc;
  CsCoderPtr<CsLzcDecoder> lzcDec;
};

// coders (their work area, arguments as in CsRCompress/CsRDecompress)
CsRc CsLzhCompress(CsLzhEncoder& e, int streamLength, const uint8_t* input, int inputLength, uint8_t* output,
                   int outputLength, int option, unsigned* read, unsigned* written);
CsRc CsLzhDecompress(CsLzhDecoder& d, const uint8_t* input, unsigned inputLength, uint8_t* output,
                     unsigned outputLength, int option, unsigned* read, unsigned* written);
CsRc CsLzcCompress(CsLzcCoder& c, int streamLength, const uint8_t* input, int inputLength, uint8_t* output,
                   int outputLength, int option, unsigned* read, unsigned* written);
CsRc CsLzcDecompress(CsLzcDecoder& d, const uint8_t* input, int inputLength, uint8_t* output, int outputLength,
                     int option, unsigned* read, unsigned* written);

// traced path (block-CRC mode or cs_trace_level != 0)
CsRc CsTracedCompress(int handle, CsHandleState* st, int streamLength, const uint8_t* input, int inputLength,
                      uint8_t* output, int outputLength, int option, unsigned* read, unsigned* written);
CsRc CsTracedDecompress(int handle, CsHandleState* st, const uint8_t* input, int inputLength, uint8_t* output,
                        int outputLength, int option, unsigned* read, unsigned* written);
// The direction of a call. The slot's option word says the algorithm differently for each: the
// compressor keeps bits 1-3 of its option (algorithm in bits 1-2, CS_ALG_MASK), the decompressor
// the low four bits of header byte 4 (algorithm code in bits 0-2, CS_HDR_ALG_MASK).
enum class CsDirection { Compress, Decompress };
enum class CsAlgorithm { Lzc, Lzh, Unknown };
CsAlgorithm CsSlotAlgorithm(int slotOption, CsDirection direction);

// Run the coder the slot's option word names, making its work area on first use
// (CSE_NO_MEMORY when that fails, CSE_ALGORITHM for an unknown algorithm).
CsRc CsRunCompressor(CsHandleState* st, int slotOption, int streamLength, const uint8_t* input, int inputLength,
                     uint8_t* output, int outputLength, int option, unsigned* read, unsigned* written);
CsRc CsRunDecompressor(CsHandleState* st, int slotOption, const uint8_t* input, int inputLength, uint8_t* output,
                       int outputLength, int option, unsigned* read, unsigned* written);

// CSE_NO_INPUT for a call without input to an LZH stream after a call that asked for input,
// CSE_NO_OUTPUT for a call without room after a call that asked for room; 0 otherwise.
CsRc CsMissingBuffer(const CsHandleState* st, CsRc rc, int inputLength, int outputLength, int slotOption,
                     CsDirection direction);

// CRC-32 register step (reflected 0xEDB88320, no inversion)
uint32_t CsCrcUpdate(uint32_t crc, const uint8_t* data, uint32_t length);

// handle table access for the traced path and tests
CsHandleState* CsSlotState(int handle);
int& CsSlotOption(int handle);

// Prefix bits of new LZH streams: -1 (default) draws n from the library's own generator;
// 0..3 forces n and makes the filler bits ones (tests).
extern int cs_lzh_prefix_force;

// Tests: use counts and a reset of the whole table (frees every state block).
int CsSlotUseCount(int slot);
int CsTotalUses();
void CsResetHandleTable();
// Tests: closes the trace file so the next message opens it again.
void CsTraceReset();

}  // namespace cs_internal
