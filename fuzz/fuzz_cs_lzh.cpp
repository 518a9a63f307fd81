// Fuzz target: the LZH decoder on arbitrary streams, and the encoder's round trip on the
// same bytes taken as original data.
#include "fuzz_cs_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzcs::ReserveOnce();
  if (size < 9) return 0;
  std::vector<uint8_t> stream(data, data + size);
  stream[3] &= 0x0F;  // keep the promised length within reach
  stream[4] = 0x12;
  stream[5] = 0x1F;
  stream[6] = 0x9D;
  size_t inStep = 1 + (data[7] & 0x3F);
  size_t outStep = 1 + size_t(data[7] >> 6) * 20000;
  std::vector<uint8_t> out;
  fuzzcs::DecodeAll(stream, inStep, outStep, out);

  // Round trip: compress the raw input, decode it, compare.
  int level = 1 + data[0] % 9;
  fuzzcs::RoundTrip(data, size, CS_OPT_NEW_STREAM | CS_ALG_LZH | (level << 4), inStep, outStep);
  return 0;
}
