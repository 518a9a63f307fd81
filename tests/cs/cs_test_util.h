// Helpers of the compression tests: whole-stream drivers at any feeding granularity, sample
// inputs, a bit writer for hand-made streams, and the zlib and ncompress judges.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "cs_internal.h"
#include "tempdir.h"
#include "qovcs.h"

namespace cstest {

using Bytes = std::vector<uint8_t>;

struct Result {
  CsRc rc = 0;
  Bytes out;
  int calls = 0;
};

// Compresses `in` as one stream on `handle`, offering at most `inChunk` input bytes and
// `outChunk` output bytes per call (the first call gets at least 8 bytes of room).
inline Result Compress(int handle, const Bytes& in, int option, size_t inChunk = SIZE_MAX, size_t outChunk = 1 << 20) {
  Result r;
  size_t pos = 0;
  int opt = option | CS_OPT_NEW_STREAM;
  Bytes buf(std::max<size_t>(8, outChunk) + 1);
  for (int guard = 0; guard < 50000000; guard++) {
    size_t piece = std::min(inChunk, in.size() - pos);
    size_t room = std::max<size_t>(opt & CS_OPT_NEW_STREAM ? 8 : 1, outChunk);
    unsigned rd = 0, wr = 0;
    CsRc rc = CsRCompress(handle, int(in.size()), in.data() + pos, int(piece), buf.data(), int(room), opt, &rd, &wr);
    r.calls++;
    r.rc = rc;
    if (rc < 0) return r;
    r.out.insert(r.out.end(), buf.begin(), buf.begin() + wr);
    pos += rd;
    opt = option & ~CS_OPT_NEW_STREAM;
    if (rc == CSR_STREAM_DONE) return r;
  }
  r.rc = -999;
  return r;
}

// Decompresses one stream, at most `inChunk` input and `outChunk` output bytes per call.
inline Result Decompress(int handle, const Bytes& in, size_t inChunk = SIZE_MAX, size_t outChunk = 1 << 20) {
  Result r;
  size_t pos = 0;
  int opt = CS_OPT_NEW_STREAM;
  Bytes buf(outChunk + 1);
  for (int guard = 0; guard < 50000000; guard++) {
    size_t piece = std::min(inChunk, in.size() - pos);
    if (opt & CS_OPT_NEW_STREAM) piece = std::max<size_t>(piece, std::min<size_t>(8, in.size()));
    unsigned rd = 0, wr = 0;
    CsRc rc = CsRDecompress(handle, in.data() + pos, int(piece), buf.data(), int(outChunk), opt, &rd, &wr);
    r.calls++;
    r.rc = rc;
    if (rc < 0) return r;
    r.out.insert(r.out.end(), buf.begin(), buf.begin() + wr);
    pos += rd;
    opt = 0;
    if (rc == CSR_STREAM_DONE) return r;
    if (pos >= in.size() && rc == CSR_INPUT_USED && piece == 0) return r;
  }
  r.rc = -999;
  return r;
}

// ---- sample inputs --------------------------------------------------------------------------

inline Bytes Random(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  Bytes b(n);
  for (auto& x : b) x = uint8_t(g());
  return b;
}

// Text-like data: words from a small vocabulary, so it has matches at all distances.
inline Bytes Text(size_t n, uint32_t seed) {
  static const char* words[] = {"the ",  "archive ", "stream ", "block ",  "of ",   "and ",
                                "data ", "header ",  "entry ",  "file ",   "name ", "\n",
                                "size ", "window ",  "code ",   "length ", "a ",    "compress "};
  std::mt19937 g(seed);
  Bytes b;
  while (b.size() < n) {
    const char* w = words[g() % (sizeof words / sizeof *words)];
    for (const char* p = w; *p != 0 && b.size() < n; p++) b.push_back(uint8_t(*p));
    if (g() % 17 == 0 && b.size() < n) b.push_back(uint8_t('0' + g() % 10));
  }
  return b;
}

inline Bytes Runs(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  Bytes b;
  while (b.size() < n) {
    uint8_t v = uint8_t(g() % 4);
    size_t len = 1 + g() % 300;
    for (size_t i = 0; i < len && b.size() < n; i++) b.push_back(v);
  }
  return b;
}

// Structured binary: records with counters and repeated fields.
inline Bytes Binary(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  Bytes b;
  uint32_t counter = 0;
  while (b.size() < n) {
    uint8_t rec[16] = {
        0x7F, 'E',  'L',          'F', uint8_t(counter), uint8_t(counter >> 8), 0, 0, uint8_t(g() % 3), 0, 0, 0,
        0x10, 0x20, uint8_t(g()), 0};
    counter += 1 + g() % 3;
    for (uint8_t x : rec)
      if (b.size() < n) b.push_back(x);
  }
  return b;
}

// ---- bit writer for hand-made streams -------------------------------------------------------

struct BitWriter {
  Bytes bytes;
  uint32_t acc = 0;
  int count = 0;
  void Put(uint32_t value, int bits) {
    for (int i = 0; i < bits; i++) {
      acc |= ((value >> i) & 1u) << count;
      if (++count == 8) {
        bytes.push_back(uint8_t(acc));
        acc = 0;
        count = 0;
      }
    }
  }
  // A Huffman code, most significant bit first.
  void PutCode(uint32_t code, int len) {
    for (int i = len - 1; i >= 0; i--) Put((code >> i) & 1u, 1);
  }
  Bytes Finish() {
    if (count != 0) bytes.push_back(uint8_t(acc));
    acc = 0;
    count = 0;
    return bytes;
  }
};

inline Bytes Header(uint32_t length, uint8_t alg, uint8_t flags) {
  return Bytes{
      uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16), uint8_t(length >> 24), alg, 0x1F, 0x9D, flags};
}

// An LZH stream from raw deflate bits: header, prefix count n with filler, the bits, a 0 byte.
inline Bytes WrapDeflate(const Bytes& raw, uint32_t length, int n, uint32_t filler = 0x5) {
  BitWriter w;
  w.Put(uint32_t(n), 2);
  if (n != 0) w.Put(filler & ((1u << n) - 1), n);
  for (uint8_t b : raw) w.Put(b, 8);
  Bytes body = w.Finish();
  Bytes s = Header(length, 0x12, 2);
  s.insert(s.end(), body.begin(), body.end());
  s.push_back(0);
  return s;
}

// Fixed-code helpers (RFC 1951 fixed Huffman table).
inline void FixedLiteral(BitWriter& w, int lit) {
  if (lit < 144)
    w.PutCode(0x30 + uint32_t(lit), 8);
  else
    w.PutCode(0x190 + uint32_t(lit - 144), 9);
}
inline void FixedSymbol(BitWriter& w, int sym) {  // 256..287
  if (sym < 280)
    w.PutCode(uint32_t(sym - 256), 7);
  else
    w.PutCode(0xC0 + uint32_t(sym - 280), 8);
}

// ---- trace capture ------------------------------------------------------------------------

inline std::string g_trace;
inline int CaptureTrace(const char* fmt, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  g_trace += buf;
  return n;
}

// ---- judges ---------------------------------------------------------------------------------

// Raw-inflates an LZH stream after its header and prefix bits with zlib. `outStep` limits the
// output per inflate call. Returns the zlib result; `rest` gets the bytes zlib left unread.
inline int ZlibInflateLzh(const Bytes& s, int windowBits, Bytes& out, size_t outStep, Bytes& rest) {
  out.clear();
  if (s.size() < 10) return Z_DATA_ERROR;
  z_stream z{};
  if (inflateInit2(&z, windowBits) != Z_OK) return Z_MEM_ERROR;
  uint8_t b = s[8];
  int n = b & 3;
  inflatePrime(&z, 6 - n, b >> (2 + n));
  z.next_in = const_cast<Bytef*>(s.data() + 9);
  z.avail_in = uInt(s.size() - 9);
  int rc = Z_OK;
  Bytes buf(outStep);
  while (rc == Z_OK) {
    z.next_out = buf.data();
    z.avail_out = uInt(outStep);
    rc = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buf.data(), buf.data() + (outStep - z.avail_out));
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
    if (rc == Z_BUF_ERROR) rc = Z_OK;
  }
  rest.assign(z.next_in, z.next_in + z.avail_in);
  inflateEnd(&z);
  return rc;
}

inline Bytes ZlibDeflateRaw(const Bytes& in, int level, int windowBits, int strategy) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, windowBits, 8, strategy);
  Bytes out(deflateBound(&z, uLong(in.size())) + 64);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = uInt(in.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline bool WriteFile(const std::string& path, const Bytes& b) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
  return std::fclose(f) == 0 && ok;
}

inline Bytes ReadFile(const std::string& path) {
  Bytes b;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return b;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
  std::fclose(f);
  return b;
}

}  // namespace cstest
