// Fuzz target: the block-CRC reader (heads, blocks, trailer) over either decoder.
#include "fuzz_cs_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzcs::ReserveOnce();
  if (size < 9) return 0;
  std::vector<uint8_t> stream(data, data + size);
  stream[3] &= 0x0F;
  stream[4] = (data[4] & 1) ? 0x1A : 0x19;
  stream[5] = 0x1F;
  stream[6] = 0x9D;
  size_t inStep = 1 + (data[7] & 0x3F);
  size_t outStep = 1 + size_t(data[7] >> 6) * 20000;
  std::vector<uint8_t> out;
  fuzzcs::DecodeAll(stream, inStep, outStep, out);
  return 0;
}
