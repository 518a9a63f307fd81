// Shared driver of the decoder fuzz targets: the input becomes one stream (header fields
// forced where a target wants a given path) and is decoded in pieces whose sizes come from
// the input itself, so every resume point gets exercised.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qovcs.h"

namespace fuzzcs {

inline void ReserveOnce() {
  static bool done = [] {
    CsReserveHandle(CS_HANDLE_COMPRESS);
    CsReserveHandle(CS_HANDLE_DECOMPRESS);
    return true;
  }();
  (void)done;
}

// Decodes `stream` with input pieces of `inStep` and output room of `outStep` bytes per call;
// returns the last result, the produced bytes in `out`.
inline CsRc DecodeAll(const std::vector<uint8_t>& stream, size_t inStep, size_t outStep, std::vector<uint8_t>& out) {
  std::vector<uint8_t> buf(outStep);
  size_t pos = 0;
  int option = CS_OPT_NEW_STREAM;
  CsRc rc = 0;
  for (int calls = 0; calls < 1 << 20; calls++) {
    size_t piece = stream.size() - pos;
    if (piece > inStep && !(option & CS_OPT_NEW_STREAM)) piece = inStep;
    unsigned rd = 0, wr = 0;
    rc = CsRDecompress(CS_HANDLE_DECOMPRESS, stream.data() + pos, int(piece), buf.data(), int(outStep), option, &rd,
                       &wr);
    if (rc < 0) return rc;
    if (rd > piece || wr > outStep) std::abort();  // the library must never claim more
    out.insert(out.end(), buf.begin(), buf.begin() + wr);
    if (out.size() > (64u << 20)) return rc;
    pos += rd;
    option = 0;
    if (rc == CSR_STREAM_DONE) return rc;
    if (rd == 0 && wr == 0 && pos >= stream.size()) return rc;  // waits for input we lack
  }
  return rc;
}

// Compresses `data` whole with `option`, decodes the stream in the given pieces and aborts unless
// the same bytes come back.
inline void RoundTrip(const uint8_t* data, size_t size, int option, size_t inStep, size_t outStep) {
  std::vector<uint8_t> packed(size * 2 + 1024);
  unsigned rd = 0, wr = 0;
  CsRc rc =
      CsRCompress(CS_HANDLE_COMPRESS, int(size), data, int(size), packed.data(), int(packed.size()), option, &rd, &wr);
  if (rc != CSR_STREAM_DONE) std::abort();
  packed.resize(wr);
  std::vector<uint8_t> back;
  rc = DecodeAll(packed, inStep, outStep, back);
  if (rc != CSR_STREAM_DONE || back.size() != size || std::memcmp(back.data(), data, size) != 0) {
    std::abort();
  }
}

}  // namespace fuzzcs
