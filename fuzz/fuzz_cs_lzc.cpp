// Fuzz target: the LZC decoder on arbitrary code streams (code width byte from the input),
// and the LZC coder's round trip on the same bytes.
#include "fuzz_cs_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzcs::ReserveOnce();
  if (size < 9) return 0;
  std::vector<uint8_t> stream(data, data + size);
  stream[3] &= 0x0F;
  stream[4] = 0x11;
  stream[5] = 0x1F;
  stream[6] = 0x9D;
  size_t inStep = 1 + (data[0] & 0x3F);
  size_t outStep = 1 + size_t(data[0] >> 6) * 20000;
  std::vector<uint8_t> out;
  fuzzcs::DecodeAll(stream, inStep, outStep, out);

  fuzzcs::RoundTrip(data, size, CS_OPT_NEW_STREAM | CS_ALG_LZC, inStep, outStep);
  return 0;
}
