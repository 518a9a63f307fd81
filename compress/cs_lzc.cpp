// cs_lzc.cpp: the LZC coder and decoder (LZW, 9- to 13-bit codes, the .Z code layout).
//
// Codes travel in groups: a group is `width` bytes holding eight codes of `width` bits; a width
// change or a CLEAR ends the group early, padded to its full length. The decoder reads codes
// through a bit register and counts the codes of the current group, so it skips the padding of
// a cut group exactly and does not care where the caller split the input.

#include <cstring>

#include "cs_internal.h"
#include "qovbytes.h"

namespace cs_internal {

namespace {

// Compresses and expands byte streams with a growing string table, resuming each call from the
// state kept in the work area. The coder extends its current string while the hash table knows it,
// then SendCode packs the code into a group, and WriteGroup moves finished groups to the output
// or, once room runs out, to a waiting buffer. The decoder reads codes with ReadCode, unwinds each
// string onto a stack and pops it into the output. Both sides must change width and clear the
// table at the same code, because the stream carries no separate mark for a width change.
constexpr int kMaxBits = 13;
constexpr int kTableLimit = 1 << kMaxBits;  // 8192
constexpr int kClear = 256;
constexpr int kFirst = 257;
constexpr uint32_t kCheckGap = 4096;

// ---- coder ----------------------------------------------------------------------------------

struct Out {
  uint8_t* p;
  uint32_t room;
  uint32_t count;  // bytes written in this call
};

// Bytes that do not fit go to the waiting buffer, which must be empty on entry because its count
// restarts at zero. outCount includes the waiting bytes, so the ratio check does not depend on how
// much room a call had.
void WriteGroup(CsLzcCoder& c, Out& o, int bytes) {
  int i = 0;
  while (i < bytes && o.room > 0) {
    o.p[o.count++] = c.group[i++];
    o.room--;
  }
  c.waitPos = 0;
  c.waitCount = 0;
  while (i < bytes) c.waiting[c.waitCount++] = c.group[i++];
  c.outCount += uint32_t(bytes);
  std::memset(c.group, 0, sizeof c.group);
  c.groupBits = 0;
}

// All or nothing: with too little room for every waiting byte, nothing is written and the state
// stays as it was, so the caller can retry with a larger buffer.
CsRc FlushWaiting(CsLzcCoder& c, Out& o) {
  if (c.waitCount == 0) return 0;
  if (o.room < uint32_t(c.waitCount)) return CSE_OUTPUT_SHORT;
  std::memcpy(o.p + o.count, c.waiting + c.waitPos, size_t(c.waitCount));
  o.count += uint32_t(c.waitCount);
  o.room -= uint32_t(c.waitCount);
  c.waitCount = 0;
  c.waitPos = 0;
  return 0;
}

CsRc SendCode(CsLzcCoder& c, Out& o, int code) {
  CsRc rc = FlushWaiting(c, o);
  if (rc != 0) return rc;
  // Codes are packed low bits first. The shift is at most 7 and a code at most 13 bits, so 20 bits
  // at most are spread over three bytes.
  uint32_t v = uint32_t(code) << (c.groupBits & 7);
  int b = c.groupBits >> 3;
  c.group[b] |= uint8_t(v);
  c.group[b + 1] |= uint8_t(v >> 8);
  c.group[b + 2] |= uint8_t(v >> 16);
  c.groupBits += c.width;
  if (c.groupBits == 8 * c.width) WriteGroup(c, o, c.width);
  // The width changes after the code is sent: with freeCode at 512 this code still takes 9 bits
  // and the next one takes 10. ReadCode makes the same test before its next code, which keeps the
  // two in step.
  if (c.freeCode > c.maxCode || c.clearFlag) {
    if (c.groupBits != 0) WriteGroup(c, o, c.width);
    if (c.clearFlag) {
      c.width = 9;
      c.maxCode = 511;
      c.clearFlag = false;
    } else {
      c.width++;
      // At 13 bits the limit is 8192 rather than 8191. freeCode stops at 8192, so this test never
      // asks for a 14th bit.
      c.maxCode = c.width == kMaxBits ? kTableLimit : (1 << c.width) - 1;
    }
  }
  return 0;
}

void ClearHash(CsLzcCoder& c) {
  for (int i = 0; i < kLzcHashSize; i++) c.htab[i] = -1;
}

}  // namespace

// A new stream needs 8 bytes of room for its header, and may be opened without input. On
// CSR_OUTPUT_FULL the input counted in read has been taken, and the next call must have room for
// all the waiting bytes before it goes on.
CsRc CsLzcCompress(CsLzcCoder& c, int streamLength, const uint8_t* input, int inputLength, uint8_t* output,
                   int outputLength, int option, unsigned* read, unsigned* written) {
  *read = 0;
  *written = 0;
  if (inputLength < 0) return CSE_INPUT_SHORT;
  if (outputLength < 0) return CSE_OUTPUT_SHORT;
  if (output == nullptr) return CSE_NULL_BUFFER;
  if (input == output) return CSE_SAME_BUFFER;
  Out o{output, uint32_t(outputLength), 0};
  if (option & CS_OPT_NEW_STREAM) {
    if (outputLength < 8) return CSE_OUTPUT_SHORT;
    if (streamLength <= 0) return CSE_BAD_STREAM_LEN;
    if (input == nullptr && inputLength > 0) return CSE_NULL_BUFFER;
    c.ratio = 0;
    c.clearFlag = false;
    c.width = 9;
    c.maxCode = 511;
    c.freeCode = kFirst;
    c.checkPoint = kCheckGap;
    ClearHash(c);
    QovStoreLE32(output, uint32_t(streamLength));
    output[4] = uint8_t(0x11 + (option & CS_OPT_BLOCK_CRC));
    output[5] = CS_MAGIC_0;
    output[6] = CS_MAGIC_1;
    // Gives 0x8D: the decoder takes the maximum width, 13, from the low five bits and the use of
    // CLEAR codes from the top bit.
    output[7] = 0x80 | kMaxBits;
    o.count = 8;
    o.room -= 8;
    std::memset(c.group, 0, sizeof c.group);
    c.groupBits = 0;
    c.waitCount = 0;
    c.waitPos = 0;
    c.endState = 0;
    c.streamLen = uint32_t(streamLength);
    c.inCount = 0;
    c.outCount = 8;
    c.curCode = -1;
    if (inputLength == 0) {
      *written = 8;
      return CSR_INPUT_USED;
    }
  } else {
    if (input == nullptr) return CSE_NULL_BUFFER;
    CsRc rc = FlushWaiting(c, o);
    if (rc != 0) return rc;
  }
  // The header promises streamLen bytes: never take more.
  uint32_t inLen = uint32_t(inputLength);
  if (inLen > c.streamLen - c.inCount) inLen = c.streamLen - c.inCount;
  uint32_t pos = 0;
  auto done = [&](CsRc rc) {
    *read = pos;
    *written = o.count;
    return rc;
  };

  // The first byte of a stream only starts the current string; there is nothing to look up yet.
  if (c.curCode == -1 && pos < inLen) {
    c.curCode = input[pos++];
    c.inCount++;
  }
  // The last call cleared the table but had no room to send the CLEAR. It must go out before any
  // other code, or the decoder would read new codes against its old table.
  if (c.endState == 1) {
    CsRc rc = SendCode(c, o, kClear);
    if (rc < 0) return rc;
    c.endState = 0;
    if (c.waitCount != 0) return done(CSR_OUTPUT_FULL);
  }
  while (pos < inLen) {
    int ch = input[pos++];
    c.inCount++;
    // A string code is below 8192, so code and byte share the key without overlap. The index also
    // stays below 8192, within the 9001 slots.
    int32_t key = c.curCode + (ch << 13);
    int idx = (ch << 5) ^ c.curCode;
    if (idx < 0) return CSE_INTERNAL;
    if (c.htab[idx] == key) {
      c.curCode = c.codetab[idx];
      continue;
    }
    bool found = false;
    if (c.htab[idx] >= 0) {
      // Collisions probe with a fixed step, wrapping at the table end: index 5 gives step 8996 and
      // visits 10, then 15. At most 7935 strings (codes 257 to 8191) are stored, so free slots
      // remain and the search ends.
      int step = idx == 0 ? 1 : kLzcHashSize - idx;
      for (;;) {
        idx -= step;
        if (idx < 0) idx += kLzcHashSize;
        if (c.htab[idx] == key) {
          c.curCode = c.codetab[idx];
          found = true;
          break;
        }
        if (c.htab[idx] <= 0) break;
      }
    }
    if (found) continue;
    CsRc rc = SendCode(c, o, c.curCode);
    if (rc < 0) return rc;
    c.curCode = ch;
    // idx is now the slot where the search stopped, so the new string goes where a later search
    // will find it.
    if (c.freeCode < kTableLimit) {
      c.codetab[idx] = uint16_t(c.freeCode++);
      c.htab[idx] = key;
    } else if (c.inCount >= c.checkPoint) {
      c.checkPoint = c.inCount + kCheckGap;
      int ratio;
      if (c.inCount <= 0x7FFFFF) {
        // The ratio has 8 fraction bits: 20000 bytes in and 10000 out give 512, meaning 2.0.
        // Larger inputs divide the output count by 256 instead, so the shifted value need not fit
        // an int.
        ratio = int((uint64_t(c.inCount) << 8) / c.outCount);
      } else {
        uint32_t rat = c.outCount >> 8;
        ratio = rat == 0 ? 0x7FFFFFFF : int(c.inCount / rat);
      }
      if (ratio > c.ratio) {
        c.ratio = ratio;
      } else {
        c.ratio = 0;
        ClearHash(c);
        c.freeCode = kFirst;
        c.clearFlag = true;
        // SendCode would fail while bytes are waiting, so the CLEAR is put off to the next call
        // through endState.
        if (c.waitCount != 0) {
          c.endState = 1;
          return done(CSR_OUTPUT_FULL);
        }
        rc = SendCode(c, o, kClear);
        if (rc < 0) return rc;
      }
    }
    if (c.waitCount != 0) return done(CSR_OUTPUT_FULL);
  }
  if (c.inCount < c.streamLen) return done(CSR_INPUT_USED);
  // The last string is sent once; endState keeps a later call, made only to collect waiting bytes,
  // from sending it again.
  if (c.endState != 3 && c.endState != 4) {
    CsRc rc = SendCode(c, o, c.curCode);
    if (rc < 0) return rc;
    c.endState = 3;
  }
  if (c.endState == 3) {
    // The final group is cut to the bytes in use: three 9-bit codes are 27 bits and take 4 bytes,
    // not 9.
    if (c.groupBits != 0) WriteGroup(c, o, (c.groupBits + 7) / 8);
    c.endState = 4;
  }
  if (c.waitCount != 0) return done(CSR_OUTPUT_FULL);
  return done(CSR_STREAM_DONE);
}

// ---- decoder --------------------------------------------------------------------------------

namespace {

struct DecRun {
  CsLzcDecoder& d;
  const uint8_t* in;
  uint32_t inLen, pos;
  uint8_t* out;
  uint32_t outLen, outPos;

  bool Fill(uint32_t bits) {
    while (d.bitCount < bits && pos < inLen) {
      d.bitBuf |= uint64_t(in[pos++]) << d.bitCount;
      d.bitCount += 8;
    }
    return d.bitCount >= bits;
  }
  // False: the input ended before the code.
  bool ReadCode(int& code) {
    if (d.groupWidth == 0 || d.clearFlag || d.codesInGroup == 8 || d.freeCode > d.maxCode) {
      // A group cut after three 13-bit codes leaves 5 * 13 = 65 bits to skip. The old group width
      // must be used here, before the width changes below.
      d.skipBits = d.groupWidth != 0 ? (8 - d.codesInGroup) * d.groupWidth : 0;
      if (d.freeCode > d.maxCode) {
        d.width++;
        d.maxCode = d.width == d.maxBits ? d.tableLimit : (1 << d.width) - 1;
      }
      if (d.clearFlag) {
        d.width = 9;
        d.maxCode = 511;
        d.clearFlag = false;
      }
      d.groupWidth = uint32_t(d.width);
      d.codesInGroup = 0;
    }
    // The padding can be longer than the register or the input at hand, so it is dropped in pieces
    // and the rest is remembered in skipBits for the next call.
    while (d.skipBits != 0) {
      if (!Fill(1)) return false;
      uint32_t n = d.skipBits < d.bitCount ? d.skipBits : d.bitCount;
      d.bitBuf >>= n;
      d.bitCount -= n;
      d.skipBits -= n;
    }
    if (!Fill(uint32_t(d.width))) return false;
    code = int(d.bitBuf & ((1u << d.width) - 1));
    d.bitBuf >>= d.width;
    d.bitCount -= uint32_t(d.width);
    d.codesInGroup++;
    return true;
  }
  // Hands out the decoded string waiting on the stack. Returns 0 to go on, else a CsRc.
  CsRc Pop() {
    while (d.stackTop != 0) {
      if (d.remaining == 0) return CSR_STREAM_DONE;
      if (outPos == outLen) return CSR_OUTPUT_FULL;
      // Strings are pushed last byte first, so popping restores their order.
      out[outPos++] = d.stack[--d.stackTop];
      d.remaining--;
    }
    return d.remaining == 0 ? CSR_STREAM_DONE : 0;
  }
};

// Finishes the string left by the previous call before reading a code, so the stack is empty
// whenever a new string is unwound onto it.
CsRc DecodeLzc(DecRun& r) {
  CsLzcDecoder& d = r.d;
  CsRc rc = r.Pop();
  if (rc != 0) return rc;
  for (;;) {
    int code;
    if (!r.ReadCode(code)) return CSR_INPUT_USED;
    if (!d.started) {
      // The first code is a byte; anything else is no stream of ours.
      if (code >= 256) return CSE_BAD_LZC_CODE;
      d.started = true;
      d.oldCode = code;
      d.finChar = code;
      d.stack[d.stackTop++] = uint8_t(code);
      rc = r.Pop();
      if (rc != 0) return rc;
      continue;
    }
    if (code == kClear && d.blockMode) {
      for (int i = 0; i < 256; i++) d.prefix[i] = 0;
      d.clearFlag = true;
      // One below the coder's 257, because the first code after a CLEAR also adds an entry here.
      // That entry lands on 256, which is read as CLEAR and never looked up, and both sides then
      // continue at 257.
      d.freeCode = 256;
      continue;
    }
    // A code may name at most the entry being made; beyond it the table holds nothing.
    if (code > d.freeCode || code > kLzcMaxCode) return CSE_BAD_LZC_CODE;
    int inCode = code;
    // The code names the entry about to be made, which is the previous string plus its own first
    // byte. For "aaa" the codes are 97 and 257: the second arrives while freeCode is 257 and
    // yields "aa".
    if (code == d.freeCode) {
      d.stack[d.stackTop++] = uint8_t(d.finChar);
      code = d.oldCode;
    }
    while (code >= 256) {
      if (d.stackTop >= uint32_t(kLzcStack) - 1) return CSE_BAD_LZC_CODE;
      d.stack[d.stackTop++] = d.suffix[code];
      code = d.prefix[code];
    }
    d.finChar = d.suffix[code];
    d.stack[d.stackTop++] = uint8_t(d.finChar);
    if (d.freeCode < d.tableLimit && d.freeCode <= kLzcMaxCode) {
      d.prefix[d.freeCode] = uint16_t(d.oldCode);
      d.suffix[d.freeCode] = uint8_t(d.finChar);
      d.freeCode++;
    }
    // code has been walked down to a single byte by now; the next entry needs the whole string as
    // its prefix.
    d.oldCode = inCode;
    rc = r.Pop();
    if (rc != 0) return rc;
  }
}

}  // namespace

// Errors found while decoding are kept in errRc and returned until a new stream starts. Such a
// call reports zero bytes written, even if some were already stored in the output.
CsRc CsLzcDecompress(CsLzcDecoder& d, const uint8_t* input, int inputLength, uint8_t* output, int outputLength,
                     int option, unsigned* read, unsigned* written) {
  *read = 0;
  *written = 0;
  if (inputLength < 0) return CSE_INPUT_SHORT;
  if (input == nullptr) return CSE_NULL_BUFFER;
  if (input == output) return CSE_SAME_BUFFER;
  uint32_t start = 0;
  if (option & CS_OPT_NEW_STREAM) {
    if (inputLength < 8) return CSE_INPUT_SHORT;
    int len = CsGetStreamLength(input);
    if (len < 0) return CSE_NOT_CS_STREAM;
    int flags = input[7];
    d.maxBits = flags & 0x1F;
    if (d.maxBits > 14) return CSE_CODE_BITS;
    d.blockMode = flags & 0x80;
    d.width = 9;
    d.maxCode = 511;
    d.tableLimit = 1 << d.maxBits;
    for (int i = 0; i < 256; i++) {
      d.suffix[i] = uint8_t(i);
      d.prefix[i] = 0;
    }
    d.remaining = uint32_t(len);
    // Without CLEAR codes, 256 is an ordinary string code.
    d.freeCode = d.blockMode ? kFirst : 256;
    d.clearFlag = false;
    d.started = false;
    d.bitBuf = 0;
    d.bitCount = 0;
    d.groupWidth = 0;
    d.codesInGroup = 0;
    d.skipBits = 0;
    d.stackTop = 0;
    d.oldCode = 0;
    d.finChar = 0;
    d.errRc = 0;
    start = 8;
    *read = 8;
    if (d.remaining == 0) return CSR_STREAM_DONE;
    // A call may pass no output just to have the header read; the 8 header bytes are already
    // counted as read.
    if (outputLength == 0) return CSR_OUTPUT_FULL;
    if (output == nullptr) return CSE_NULL_BUFFER;
    if (inputLength == 8) return CSR_INPUT_USED;
  } else {
    if (output == nullptr) return CSE_NULL_BUFFER;
    if (outputLength <= 0) return CSE_OUTPUT_SHORT;
    if (d.errRc != 0) return d.errRc;
    if (d.remaining == 0) return CSR_STREAM_DONE;
  }
  DecRun r{d, input, uint32_t(inputLength), start, output, uint32_t(outputLength), 0};
  CsRc rc = DecodeLzc(r);
  if (rc < 0) {
    d.errRc = rc;
    return rc;
  }
  *read = r.pos;
  *written = r.outPos;
  return rc;
}

}  // namespace cs_internal
