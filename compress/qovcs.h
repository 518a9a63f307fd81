// Compression library: the stream compressor and decompressor behind one call pair.
//
// A stream of known length is compressed or decompressed piece by piece on a handle. The
// caller passes any amount of input and any output buffer per call; each call says how much
// it read and wrote and whether the stream is finished (CSR_STREAM_DONE), wants more output
// room (CSR_OUTPUT_FULL) or more input (CSR_INPUT_USED). Failures are negative CsRc values.
//
// Two algorithms sit behind the calls: LZC (LZW in the .Z layout, 9..13-bit codes) and LZH
// (LZ77 with Huffman codes in the deflate bit layout, 16 KiB window, levels 1..9). Every
// stream starts with the 8-byte CsStreamHeader below.
//
// How the archive tool uses it:
//   compress, one stream per data block, handle 300:
//     CsReserveHandle(CS_HANDLE_COMPRESS);                 // >= 0: fine (1 = state made now)
//     rc = CsRCompress(CS_HANDLE_COMPRESS, n, data, n, out, 65536, 0x23, &rd, &wr);
//     rc == CSR_STREAM_DONE: the block compressed into `wr` bytes; any other rc >= 0: it did
//     not fit, store the block; rc < 0: error. Option 0x23 = new stream, LZH, level 2;
//     backup streams pass 3 (new stream, LZH, default level 2).
//   decompress, handle 301:
//     CsReserveHandle(CS_HANDLE_DECOMPRESS);
//     rc = CsRDecompress(CS_HANDLE_DECOMPRESS, in, inLen, out, 65536, CS_OPT_NEW_STREAM, &rd, &wr);
//     then option 0 for the calls that continue the stream, passing the input not yet read;
//     1 = done, 2 = output full (call again with the rest of the input), 3 = more input, < 0 error.
//   Before the first call, install the trace writer when none is set:
//     if (cs_trace_func == nullptr) cs_trace_func = CsTraceToFile;
//
// Handles are process-wide; a handle carries one stream at a time and is used from one thread
// at a time. The handle table takes its lock only once thr_enabled is set.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- return codes ---------------------------------------------------------------------------
using CsRc = int;

inline constexpr CsRc CSR_CONTINUE = 0;     // step done, stream not finished (block-CRC/trace path)
inline constexpr CsRc CSR_STREAM_DONE = 1;  // end of stream reached and all output handed out
inline constexpr CsRc CSR_OUTPUT_FULL = 2;  // output buffer full; call again with output room
inline constexpr CsRc CSR_INPUT_USED = 3;   // input of this call used up; call again with more input

inline constexpr CsRc CSE_NO_OUTPUT = -2;        // previous call returned 2, this one has no output room
inline constexpr CsRc CSE_NO_INPUT = -3;         // LZH: previous call returned 3, this one brings no input
inline constexpr CsRc CSE_OUTPUT_SHORT = -10;    // output length too small or negative
inline constexpr CsRc CSE_INPUT_SHORT = -11;     // input length negative, or < 8 on a new decompression
inline constexpr CsRc CSE_BAD_STREAM_LEN = -13;  // stream length not positive (LZC) or negative (LZH)
inline constexpr CsRc CSE_SAME_BUFFER = -14;     // LZC: input and output are the same buffer
inline constexpr CsRc CSE_NULL_BUFFER = -15;     // LZC: a null buffer pointer
inline constexpr CsRc CSE_INTERNAL = -19;        // LZC: hash index negative
inline constexpr CsRc CSE_NO_DATA = -20;         // LZH decoder called with neither input nor output
inline constexpr CsRc CSE_ALGORITHM = -21;       // algorithm bits 4 or 6, or header algorithm not 1/2
inline constexpr CsRc CSE_BAD_BLOCK_TYPE = -22;  // LZH block of type 0 (stored) or 3
inline constexpr CsRc CSE_NOT_CS_STREAM = -50;   // header bytes 5-6 not 0x1F 0x9D, or length bit 31 set
inline constexpr CsRc CSE_CODE_BITS = -51;       // LZC header asks for more than 14 code bits
inline constexpr CsRc CSE_BAD_CODE_TABLE = -52;  // LZH code lengths over-subscribed, incomplete, all zero
inline constexpr CsRc CSE_TABLE_FULL = -53;      // LZH decoding tables need more than the pool
inline constexpr CsRc CSE_BAD_CODE = -54;        // invalid LZH code, repeat past the count, bad distance
inline constexpr CsRc CSE_BAD_BLOCK = -55;       // LZH dynamic block declares > 286 or > 30 codes
inline constexpr CsRc CSE_CRC = -56;             // block-CRC mode: a CRC does not match
inline constexpr CsRc CSE_BAD_LZC_CODE = -60;    // LZC code invalid or decoded string too long
inline constexpr CsRc CSE_NO_BUFFER = -71;       // block-CRC mode: stream was never started
inline constexpr CsRc CSE_BAD_HANDLE = -81;      // handle out of range, not in use, or without state
inline constexpr CsRc CSE_NO_MEMORY = -82;       // a state block or buffer could not be allocated
inline constexpr CsRc CSE_LOCK = -83;            // the handle-table lock could not be set up
inline constexpr CsRc CSE_UNLOCK = -84;          // unlock without thread support or lock
inline constexpr CsRc CSE_NO_FREE_HANDLE = -85;  // all dynamic handles are in use

// ---- option word ----------------------------------------------------------------------------
// Bit 0 starts a stream; bits 1-2 choose the algorithm (compression only); bit 3 block-CRC mode
// (compression only); an option word from 16 to 159 gives LZH level option/16, any other level 2.
using CsOption = int;

inline constexpr CsOption CS_OPT_NEW_STREAM = 0x01;
inline constexpr CsOption CS_ALG_LZC = 0x00;
inline constexpr CsOption CS_ALG_LZH = 0x02;
inline constexpr CsOption CS_OPT_BLOCK_CRC = 0x08;
inline constexpr CsOption CS_ALG_MASK = 0x06;

// ---- handles --------------------------------------------------------------------------------
inline constexpr int CS_HANDLE_FIRST = 300;       // slot 0
inline constexpr int CS_HANDLE_COUNT = 1000;      // handles 300..1299
inline constexpr int CS_HANDLE_COMPRESS = 300;    // fixed handle of the archive writer
inline constexpr int CS_HANDLE_DECOMPRESS = 301;  // fixed handle of the archive readers

// ---- stream layout --------------------------------------------------------------------------
// Byte 0-3: original length (u32 LE, < 2^31); byte 4: 0x10 + algorithm code (1 LZC, 2 LZH)
// + 8 in block-CRC mode; bytes 5-6: 0x1F 0x9D; byte 7: LZC 0x8D, LZH the level.
struct CsStreamHeader {
  uint8_t length[4];
  uint8_t algorithm;
  uint8_t magic[2];
  uint8_t flags;
};
static_assert(sizeof(CsStreamHeader) == 8);

inline constexpr int CS_HEADER_SIZE = 8;
inline constexpr uint8_t CS_MAGIC_0 = 0x1F;
inline constexpr uint8_t CS_MAGIC_1 = 0x9D;
inline constexpr uint8_t CS_HDR_ALG_LZC = 1;  // header byte 4, low bits
inline constexpr uint8_t CS_HDR_ALG_LZH = 2;
inline constexpr uint8_t CS_HDR_ALG_MASK = 0x07;  // the algorithm code within header byte 4

// Block-CRC layout: header, then per block a CsBlockHead (length, CRC register of all coder
// output so far, both u32 LE) and the block's bytes; after the last block a CsStreamTrailer
// (original length, CRC register of the original data). Registers are not inverted.
struct CsBlockHead {
  uint8_t length[4];
  uint8_t crc[4];
};
struct CsStreamTrailer {
  uint8_t length[4];
  uint8_t crc[4];
};
static_assert(sizeof(CsBlockHead) == 8 && sizeof(CsStreamTrailer) == 8);

// ---- calls ----------------------------------------------------------------------------------
// Reserves a fixed handle (300..1299; callers use 300 and 301). 1 = state block made now,
// 0 = already reserved or state existed, negative = error (CSE_BAD_HANDLE out of range).
int CsReserveHandle(int handle);
// Takes the lowest free dynamic handle (302..1299), or CSE_NO_FREE_HANDLE / CSE_NO_MEMORY.
int CsAllocHandle();
// Releases a SLOT (handle - 300), 0..999; larger values are ignored.
void CsFreeHandle(int slot);

// Compresses the next piece of a stream. streamLength counts the original bytes of the whole
// stream (read on the new-stream call only). *read and *written are set whenever rc >= 0.
CsRc CsRCompress(int handle, int streamLength, const uint8_t* input, int inputLength, uint8_t* output, int outputLength,
                 int option, unsigned* read, unsigned* written);
// Decompresses the next piece; only CS_OPT_NEW_STREAM of the option is used.
CsRc CsRDecompress(int handle, const uint8_t* input, int inputLength, uint8_t* output, int outputLength, int option,
                   unsigned* read, unsigned* written);
// The prefix bits a new LZH stream would take now: bits 0-1 their count n, bits 2-4 the n filler
// bits. The library's generator moves on exactly as for a new stream, so streams compressed in
// any order on other threads (each given its prefix with CsLzhPresetPrefix) come out as they
// would one after another. Not for concurrent use.
int CsLzhTakePrefix();
// The next new LZH stream on the handle uses this prefix (from CsLzhTakePrefix) instead of
// drawing one. 0, or CSE_BAD_HANDLE for a handle without state.
int CsLzhPresetPrefix(int handle, int prefix);
// Original length of a stream from its first 8 bytes, or CSE_NOT_CS_STREAM.
int CsGetStreamLength(const uint8_t* header);

// ---- trace ----------------------------------------------------------------------------------
// cs_trace_level bits: 1 call lines, 2 early-decompress self-check, 4 hex dumps; 16 lets the
// callers print their own call lines. 0 in this program.
using CsTraceFunc = int (*)(const char* format, ...);
extern int cs_trace_level;
extern CsTraceFunc cs_trace_func;

// Default writer: writes to "cstrace.trc" in the current directory. The first message of a
// process opens the file afresh (an older trace there is emptied, never followed through a
// symbolic link); later messages of the same process add to it, and the file stays open.
int CsTraceToFile(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
void CsTraceHexDump(const uint8_t* data, unsigned length, unsigned endPosition);
