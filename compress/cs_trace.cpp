// cs_trace.cpp: the traced path of the stream calls (block-CRC mode, trace lines, self-check),
// the library's trace file and its hex dump.
//
// In block-CRC mode every compressing call after the first wraps its coder output in a block
// head (length, CRC register of all coder output so far); the stream ends with a trailer
// (original length, CRC register of the original data). The decompressor checks each block's
// CRC before it decodes the block when the whole block is at hand, so damaged bytes never reach
// the decoder in that case.

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cs_internal.h"
#include "qovcrc.h"
#include "qovbytes.h"
#include "qovcs.h"
#include "qovplat.h"

int cs_trace_level = 0;
CsTraceFunc cs_trace_func = nullptr;

namespace cs_internal {

namespace {

FILE* g_traceFile = nullptr;
int g_checkHandle = 0;

void CrcAdvance(CsCrcRecord& r, const uint8_t* data, uint32_t n) {
  if (r.blockLen != 0) r.pos = uint32_t((uint64_t(r.pos) + n) % r.blockLen);
  r.total += n;
  r.crc = CsCrcUpdate(r.crc, data, n);
}

bool T1() {
  return (cs_trace_level & 1) != 0 && cs_trace_func != nullptr;
}

void StartRecords(CsHandleState* st) {
  st->origCrc = CsCrcRecord{0xFFFFFFFFu, 0, 65536, 0};
  st->compCrc = CsCrcRecord{0xFFFFFFFFu, 0, 1024, 0};
  st->crcActive = true;
}

void EndStream(CsHandleState* st, const char* who) {
  if (T1()) {
    cs_trace_func("<<%s: end of stream: original CRC = %8x (pos %d)\n", who, st->origCrc.crc, int(st->origCrc.pos));
    cs_trace_func("%*scompress CRC = %8x (pos %d)\n", int(std::strlen(who)) + 20, "", st->compCrc.crc,
                  int(st->compCrc.pos));
  }
  st->crcActive = false;
  st->bufMade = false;
  st->pendCount = 0;
  st->trailerDone = false;
}

// Hands out bytes waiting in the compressor's block buffer.
CsRc HandOutPending(CsHandleState* st, uint8_t* output, uint32_t outLen, uint32_t readNow, bool wholeInputRead,
                    unsigned* written) {
  uint8_t* buf = st->blockBuf + st->pendStart;
  if (st->pendCount > outLen) {
    if (outLen != 0) std::memcpy(output, buf, outLen);
    st->pendStart += outLen;
    st->pendCount -= outLen;
    *written = outLen;
    (void)readNow;
    return CSR_OUTPUT_FULL;
  }
  uint32_t n = st->pendCount;
  if (n != 0) std::memcpy(output, buf, n);
  *written = n;
  uint32_t state = st->pendState;
  st->pendCount = 0;
  st->pendStart = 0;
  st->pendState = 0;
  if (state == uint32_t(CSR_STREAM_DONE)) return CSR_STREAM_DONE;
  if (wholeInputRead) return CSR_INPUT_USED;
  if (n == outLen) return CSR_OUTPUT_FULL;
  return CSR_CONTINUE;
}

CsRc EarlyDecompress(int option, const uint8_t* data, unsigned length) {
  uint8_t* buf = static_cast<uint8_t*>(std::malloc(100000));
  if (buf == nullptr) {
    if (cs_trace_func != nullptr) {
      cs_trace_func("%s", "\nERROR: CsRCompress: early decompress: Could not allocate internal buffer");
    }
    return CSE_NO_MEMORY;
  }
  if (option & CS_OPT_NEW_STREAM) {
    if (g_checkHandle != 0) CsFreeHandle(g_checkHandle - CS_HANDLE_FIRST);
    g_checkHandle = CsAllocHandle();
    if (g_checkHandle < CS_HANDLE_FIRST) {
      if (T1()) cs_trace_func("%s", "\nERROR: CsRCompress: early decompress: Invalid handle\n");
      g_checkHandle = 0;
      std::free(buf);
      return CSE_BAD_HANDLE;
    }
  }
  if (g_checkHandle == 0) {
    std::free(buf);
    return 0;
  }
  int savedLevel = cs_trace_level;
  cs_trace_level = 0;
  unsigned rd = 0, wr = 0;
  CsRc rc = CsRDecompress(g_checkHandle, data, int(length), buf, 8, option, &rd, &wr);
  cs_trace_level = savedLevel;
  std::free(buf);
  if (rc == CSR_STREAM_DONE) {
    CsFreeHandle(g_checkHandle - CS_HANDLE_FIRST);
    g_checkHandle = 0;
  }
  if (T1()) cs_trace_func("    early decompress: rc = %d\n", rc);
  return rc < 0 ? rc : 0;
}

// What the bytes behind the decoder's final block brought, see ReadTail.
enum class Tail { More, Done, BadBlock, BadData };

// Reads what follows the decoder's last block: the rest of the block it ended in, then the
// trailer. The encoder adds its padding and a closing zero byte behind its final block, and when
// the output room ran out just before that byte it went out in a block of its own; such blocks
// are checked against their CRC and skipped, as the decoder needs none of their bytes. A head
// tells the trailer apart by what the trailer holds: the original length or the CRC of the data
// handed out. Such a block of ours holds the one zero byte, and a stream of one original byte fits
// into a single block, so its length word is never the original length.
Tail ReadTail(CsHandleState* st, const uint8_t* input, uint32_t inLen, uint32_t& pos) {
  for (;;) {
    if (!st->expectDue) {
      uint32_t blockRest = st->compCrc.blockLen - st->compCrc.pos;
      uint32_t n = inLen - pos < blockRest ? inLen - pos : blockRest;
      CrcAdvance(st->compCrc, input + pos, n);
      pos += n;
      if (n < blockRest) return Tail::More;
      if (st->compCrc.crc != st->pendState) {
        if (T1()) cs_trace_func("\n>>ERROR: CsRDecompress: CRC check failed: segment CRC = %8x\n", st->compCrc.crc);
        return Tail::BadBlock;
      }
      st->expectDue = true;
      st->headHave = 0;
    }
    while (st->headHave < 8 && pos < inLen) st->blockBuf[st->headHave++] = input[pos++];
    if (st->headHave < 8) return Tail::More;
    st->headHave = 0;
    st->expectDue = false;
    uint32_t len = QovLoadLE32(st->blockBuf);
    uint32_t crc = QovLoadLE32(st->blockBuf + 4);
    if (len == st->origCrc.total || crc == st->origCrc.crc) {
      if (crc == st->origCrc.crc) return Tail::Done;
      if (T1())
        cs_trace_func("\n>>ERROR: CsRDecompress: CRC check for original data failed: data CRC = %8x\n",
                      st->origCrc.crc);
      return Tail::BadData;
    }
    if (len == 0) return Tail::BadBlock;
    st->compCrc.blockLen = len;
    st->compCrc.pos = 0;
    st->compCrc.total += 8;
    st->pendState = crc;
    if (T1()) cs_trace_func("    new block:  length = %5d  crc = %8x\n", int(len), crc);
  }
}

// What sets the two traced calls apart in their trace lines and their data: the compressor reads
// original data and writes compressed data, the decompressor the other way round.
struct TracedCall {
  CsDirection direction;
  const char* name;     // "CsRCompress"
  const char* verb;     // "compress", in the count line
  const char* dumpTag;  // "compr", in the hex dump titles
  int handleWidth;      // of the entry line
  int countWidth;       // of the position and count lines
};
constexpr TracedCall kCompressCall{CsDirection::Compress, "CsRCompress", "compress", "compr", 3, 6};
constexpr TracedCall kDecompressCall{CsDirection::Decompress, "CsRDecompress", "decompress", "decompr", 4, 5};

void TraceEntry(const TracedCall& c, int handle, int option, int inputLength, int outputLength) {
  if (!T1()) return;
  cs_trace_func("\n>>%s: handle = %*d   options = %x\n", c.name, c.handleWidth, handle, option);
  cs_trace_func("    user: inlen = %d    outlen = %d\n", inputLength, outputLength);
}

// The end of a traced call, the same for both directions once the coder has run: a call without
// the buffer the previous one asked for is refused; then the CRC lines, the counts or the hex
// dumps of both sides, the early-decompress check, and the end of the stream.
CsRc FinishTraced(const TracedCall& c, CsHandleState* st, CsRc rc, int slotOption, int option, const uint8_t* input,
                  int inputLength, const uint8_t* output, int outputLength, const unsigned* read,
                  const unsigned* written) {
  const CsRc missing = CsMissingBuffer(st, rc, inputLength, outputLength, slotOption, c.direction);
  if (missing != 0) {
    if (cs_trace_func != nullptr) {
      cs_trace_func("\nERROR: %s: %s", c.name,
                    missing == CSE_NO_INPUT ? "Expect input but not provided." : "Expect out buffer but not provided.");
    }
    return missing;
  }
  if (T1()) {
    cs_trace_func("    original data: pos = %*d   CRC = %8x\n", c.countWidth, int(st->origCrc.pos), st->origCrc.crc);
    cs_trace_func("    compress data: pos = %*d   CRC = %8x\n", c.countWidth, int(st->compCrc.pos), st->compCrc.crc);
  }
  if ((cs_trace_level & 4) != 0 && cs_trace_func != nullptr) {
    const bool compress = c.direction == CsDirection::Compress;
    const CsCrcRecord& inRec = compress ? st->origCrc : st->compCrc;
    const CsCrcRecord& outRec = compress ? st->compCrc : st->origCrc;
    cs_trace_func("\n    %s: %s data: len = %d\n", c.dumpTag, compress ? "original" : "compress", int(*read));
    CsTraceHexDump(input, *read, inRec.total);
    cs_trace_func("\n    %s: %s data: len = %d\n", c.dumpTag, compress ? "compress" : "original", int(*written));
    CsTraceHexDump(output, *written, outRec.total);
  } else if (T1()) {
    cs_trace_func("    %s: read = %*d     written = %*d\n", c.verb, c.countWidth, int(*read), c.countWidth,
                  int(*written));
  }
  if (c.direction == CsDirection::Compress && (cs_trace_level & 2) != 0 && *written != 0) {
    CsRc erc = EarlyDecompress(option, output, *written);
    if (erc < 0) return erc;
  }
  if (rc == CSR_STREAM_DONE) {
    EndStream(st, c.name);
  } else if (T1()) {
    cs_trace_func("<<%s: rc = %d\n", c.name, rc);
  }
  st->lastRc = rc;
  return rc;
}

}  // namespace

uint32_t CsCrcUpdate(uint32_t crc, const uint8_t* data, uint32_t length) {
  return QovCrc32Update(crc, data, length);
}

void CsTraceReset() {
  if (g_traceFile != nullptr) std::fclose(g_traceFile);
  g_traceFile = nullptr;
}

CsRc CsTracedCompress(int handle, CsHandleState* st, int streamLength, const uint8_t* input, int inputLength,
                      uint8_t* output, int outputLength, int option, unsigned* read, unsigned* written) {
  int slotOption = CsSlotOption(handle);
  bool blockCrc = (slotOption & CS_OPT_BLOCK_CRC) != 0;
  bool newStream = (option & CS_OPT_NEW_STREAM) != 0;
  *read = 0;
  *written = 0;
  TraceEntry(kCompressCall, handle, option, inputLength, outputLength);
  if (newStream) {
    StartRecords(st);
    if (T1()) cs_trace_func("    stream length = %d\n", streamLength);
    if (blockCrc) {
      st->bufMade = true;
      st->pendCount = 0;
      st->pendStart = 0;
      st->pendState = 0;
      st->compCrc.blockLen = 8;
    }
  } else if (blockCrc && !st->bufMade) {
    if (cs_trace_func != nullptr) {
      cs_trace_func("%s", "\nERROR: CsRCompress: internal buffer is not initialised");
    }
    return CSE_NO_BUFFER;
  } else if (!st->crcActive) {
    StartRecords(st);
  }
  if (inputLength < 0) return CSE_INPUT_SHORT;
  if (outputLength < 0) return CSE_OUTPUT_SHORT;

  CsRc rc;
  unsigned rd = 0, wr = 0;
  if (blockCrc && !newStream) {
    if (st->pendCount != 0) {
      rc = HandOutPending(st, output, uint32_t(outputLength), 0, inputLength == 0, written);
      if (rc == CSR_STREAM_DONE) EndStream(st, "CsRCompress");
      st->lastRc = rc;
      return rc;
    }
    if (output == nullptr && outputLength > 0) return CSE_NULL_BUFFER;
    bool internal = outputLength < 1024;
    if (internal && T1()) cs_trace_func("%s", "    using temporary buffer... \n");
    uint8_t* target = internal ? st->blockBuf + 8 : output + 8;
    int room = internal ? 1016 : outputLength - 8;
    rc = CsRunCompressor(st, slotOption, streamLength, input, inputLength, target, room, option, &rd, &wr);
    if (rc < 0) {
      if (T1()) cs_trace_func("\n>>ERROR: CsRCompress: return value = %d\n", rc);
      return rc;
    }
    CrcAdvance(st->origCrc, input, rd);
    uint32_t total = 0;
    if (wr != 0) {
      CrcAdvance(st->compCrc, target, wr);
      QovStoreLE32(target - 8, wr);
      QovStoreLE32(target - 4, st->compCrc.crc);
      st->compCrc.total += 8;
      total = wr + 8;
      if (T1()) cs_trace_func("    new block:  length = %5d  crc = %8x\n", int(wr), st->compCrc.crc);
    }
    uint8_t trailer[8];
    QovStoreLE32(trailer, st->origCrc.total);
    QovStoreLE32(trailer + 4, st->origCrc.crc);
    if (internal) {
      if (rc == CSR_STREAM_DONE) {
        std::memcpy(st->blockBuf + total, trailer, 8);
        total += 8;
        st->compCrc.total += 8;
      }
      st->pendStart = 0;
      st->pendCount = total;
      st->pendState = uint32_t(rc);
      *read = rd;
      rc = HandOutPending(st, output, uint32_t(outputLength), rd, rd == unsigned(inputLength), written);
    } else {
      *read = rd;
      *written = total;
      if (rc == CSR_STREAM_DONE) {
        st->compCrc.total += 8;
        if (uint32_t(outputLength) - total >= 8) {
          std::memcpy(output + total, trailer, 8);
          *written = total + 8;
        } else {
          // No room for the trailer: it waits in the block buffer for the next call.
          std::memcpy(st->blockBuf, trailer, 8);
          st->pendStart = 0;
          st->pendCount = 8;
          st->pendState = uint32_t(CSR_STREAM_DONE);
          rc = CSR_OUTPUT_FULL;
        }
      }
    }
  } else {
    // The first call of a block-CRC stream gives the stream header alone. When it holds the
    // whole stream's input (always so for an LZH stream of length 0) the coder could end the
    // stream at once, without block heads: it gets room for the header only and ends the
    // stream in the calls that follow.
    const bool wholeStream = blockCrc && inputLength >= streamLength;
    const int room = wholeStream && outputLength > CS_HEADER_SIZE ? CS_HEADER_SIZE : outputLength;
    rc = CsRunCompressor(st, slotOption, streamLength, input, inputLength, output, room, option, &rd, &wr);
    if (rc < 0) {
      if (T1()) cs_trace_func("\n>>ERROR: CsRCompress: return value = %d\n", rc);
      return rc;
    }
    CrcAdvance(st->origCrc, input, rd);
    CrcAdvance(st->compCrc, output, wr);
    *read = rd;
    *written = wr;
  }
  return FinishTraced(kCompressCall, st, rc, slotOption, option, input, inputLength, output, outputLength, read,
                      written);
}

CsRc CsTracedDecompress(int handle, CsHandleState* st, const uint8_t* input, int inputLength, uint8_t* output,
                        int outputLength, int option, unsigned* read, unsigned* written) {
  int slotOption = CsSlotOption(handle);
  bool blockCrc = (slotOption & CS_OPT_BLOCK_CRC) != 0;
  bool newStream = (option & CS_OPT_NEW_STREAM) != 0;
  *read = 0;
  *written = 0;
  TraceEntry(kDecompressCall, handle, option, inputLength, outputLength);
  if (inputLength < 0) return CSE_INPUT_SHORT;
  if (input == nullptr && inputLength > 0) return CSE_NULL_BUFFER;
  if (newStream) {
    StartRecords(st);
    if (T1()) cs_trace_func("    stream length = %d\n", CsGetStreamLength(input));
    if (blockCrc) {
      st->bufMade = true;
      st->headHave = 0;
      st->pendState = 0xFFFFFFFFu;
      st->expectDue = false;
      st->decoderHolds = false;
      st->trailerDone = false;
      st->compCrc.blockLen = 8;
    }
  } else if (blockCrc && !st->bufMade) {
    if (cs_trace_func != nullptr) {
      cs_trace_func("%s", "\nERROR: CsRDecompress: internal buffer is not initialised");
    }
    return CSE_NO_BUFFER;
  } else if (!st->crcActive) {
    StartRecords(st);
  }

  CsRc rc;
  unsigned rd = 0, wr = 0;
  if (blockCrc) {
    uint32_t pos = 0;
    uint32_t inLen = uint32_t(inputLength);
    if (!newStream && st->expectDue && st->decoderHolds) {
      // The decoder read its block to the end but still holds output. Whether a block head or
      // the trailer comes next is known only once it has handed that output out, so it does so
      // first, without input.
      if (outputLength <= 0) return CSE_NO_OUTPUT;
      rc = CsRunDecompressor(st, slotOption, input, 0, output, outputLength, 0, &rd, &wr);
      if (rc < 0) {
        if (T1()) cs_trace_func("ERROR: CsRDecompress: return value = %d\n", rc);
        st->bufMade = false;
        return rc;
      }
      st->decoderHolds = rc == CSR_OUTPUT_FULL;
      CrcAdvance(st->origCrc, output, wr);
      *written = wr;
      if (rc == CSR_STREAM_DONE) {
        // The trailer follows the last block: taken below as a head of its own.
        st->trailerDone = true;
        st->headHave = 0;
      } else if (rc == CSR_OUTPUT_FULL || wr != 0) {
        if (rc == CSR_INPUT_USED && inLen != 0) rc = CSR_CONTINUE;
        return FinishTraced(kDecompressCall, st, rc, slotOption, option, input, inputLength, output, outputLength,
                            read, written);
      }
    }
    if (!newStream && st->trailerDone) {
      const Tail tail = ReadTail(st, input, inLen, pos);
      *read = pos;
      if (tail == Tail::BadBlock || tail == Tail::BadData) {
        st->bufMade = false;
        return CSE_CRC;
      }
      if (tail == Tail::Done) {
        EndStream(st, "CsRDecompress");
        st->lastRc = CSR_STREAM_DONE;
        return CSR_STREAM_DONE;
      }
      st->lastRc = CSR_INPUT_USED;
      return CSR_INPUT_USED;
    }
    if (!newStream && st->expectDue) {
      while (st->headHave < 8 && pos < inLen) st->blockBuf[st->headHave++] = input[pos++];
      if (st->headHave < 8) {
        *read = pos;
        st->lastRc = CSR_INPUT_USED;
        return CSR_INPUT_USED;
      }
      st->headHave = 0;
      st->expectDue = false;
      uint32_t len = QovLoadLE32(st->blockBuf);
      uint32_t crc = QovLoadLE32(st->blockBuf + 4);
      if (len == 0) {
        st->bufMade = false;
        return CSE_CRC;
      }
      st->compCrc.blockLen = len;
      st->compCrc.pos = 0;
      st->compCrc.total += 8;
      st->pendState = crc;
      if (T1()) cs_trace_func("    new block:  length = %5d  crc = %8x\n", int(len), crc);
    }
    uint32_t avail = inLen - pos;
    if (newStream && avail > 8) avail = 8;
    uint32_t blockRest = st->compCrc.blockLen - st->compCrc.pos;
    uint32_t n = avail < blockRest ? avail : blockRest;
    bool checked = false;
    if (!newStream && n == blockRest) {
      uint32_t crc = CsCrcUpdate(st->compCrc.crc, input + pos, n);
      if (crc != st->pendState) {
        if (T1()) cs_trace_func("\n>>ERROR: CsRDecompress: CRC check failed: segment CRC = %8x\n", crc);
        st->bufMade = false;
        return CSE_CRC;
      }
      checked = true;
    }
    rc = CsRunDecompressor(st, slotOption, input + pos, int(n), output, outputLength, newStream ? CS_OPT_NEW_STREAM : 0,
                           &rd, &wr);
    if (rc < 0) {
      if (T1()) cs_trace_func("ERROR: CsRDecompress: return value = %d\n", rc);
      st->bufMade = false;
      return rc;
    }
    if (rd > n || rc == CSR_STREAM_DONE) rd = n;
    st->decoderHolds = rc == CSR_OUTPUT_FULL;
    CrcAdvance(st->compCrc, input + pos, rd);
    if (st->compCrc.pos == 0 && rd != 0) {
      if (!checked && !newStream && st->compCrc.crc != st->pendState) {
        if (T1()) cs_trace_func("\n>>ERROR: CsRDecompress: CRC check failed: segment CRC = %8x\n", st->compCrc.crc);
        st->bufMade = false;
        return CSE_CRC;
      }
      st->expectDue = true;
    }
    CrcAdvance(st->origCrc, output, wr);
    *written = wr;
    uint32_t readTotal = pos + rd;
    if (rc == CSR_STREAM_DONE) {
      // The trailer follows, maybe after blocks the decoder no longer needs; in later calls
      // when this one ends before it.
      st->trailerDone = true;
      const Tail tail = ReadTail(st, input, inLen, readTotal);
      if (tail == Tail::BadBlock || tail == Tail::BadData) {
        st->bufMade = false;
        return CSE_CRC;
      }
      if (tail == Tail::More) rc = CSR_INPUT_USED;
    } else if (rc == CSR_INPUT_USED && readTotal < inLen) {
      rc = CSR_CONTINUE;
    }
    *read = readTotal;
  } else {
    rc = CsRunDecompressor(st, slotOption, input, inputLength, output, outputLength, option, &rd, &wr);
    if (rc < 0) {
      if (T1()) cs_trace_func("ERROR: CsRDecompress: return value = %d\n", rc);
      return rc;
    }
    CrcAdvance(st->compCrc, input, rd);
    CrcAdvance(st->origCrc, output, wr);
    *read = rd;
    *written = wr;
  }
  return FinishTraced(kDecompressCall, st, rc, slotOption, option, input, inputLength, output, outputLength, read,
                      written);
}

}  // namespace cs_internal

int CsTraceToFile(const char* format, ...) {
  using cs_internal::g_traceFile;
  if (g_traceFile == nullptr) {
    // Never through a symbolic link: the file sits in whatever directory the user is in.
    g_traceFile = PlatOpenLogStream("cstrace.trc", false);
    if (g_traceFile == nullptr) {
      std::fputs("\nError:trace file could not be opened\n", stdout);
      return 0;
    }
  }
  va_list args;
  va_start(args, format);
  int n = std::vfprintf(g_traceFile, format, args);
  va_end(args);
  std::fflush(g_traceFile);
  return n;
}

void CsTraceHexDump(const uint8_t* data, unsigned length, unsigned endPosition) {
  if (cs_trace_func == nullptr || data == nullptr) return;
  unsigned startPos = endPosition >= length ? endPosition - length : 0;
  unsigned col = startPos % 20;
  unsigned i = 0;
  unsigned lineStart = startPos - col;
  while (i < length) {
    char hex[20 * 3 + 8] = {0};
    char chars[21] = {0};
    size_t h = 0;
    for (unsigned c = 0; c < 20; c++) {
      if (c != 0 && c % 5 == 0) hex[h++] = ' ';
      if (c < col || i >= length) {
        hex[h++] = ' ';
        hex[h++] = ' ';
        chars[c] = ' ';
      } else {
        std::snprintf(hex + h, 3, "%02x", data[i]);
        h += 2;
        chars[c] = data[i] < 32 ? '.' : char(data[i]);
        i++;
      }
    }
    hex[h] = '\0';
    cs_trace_func("%10u | %s | %s\n", lineStart, hex, chars);
    lineStart += 20;
    col = 0;
  }
}
