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
    std::vector<uint8_t> packed(size * 2 + 1024);
    unsigned rd = 0, wr = 0;
    CsRc rc = CsRCompress(CS_HANDLE_COMPRESS, int(size), data, int(size), packed.data(),
                          int(packed.size()), CS_OPT_NEW_STREAM | CS_ALG_LZH | (level << 4), &rd, &wr);
    if (rc != CSR_STREAM_DONE) std::abort();
    packed.resize(wr);
    std::vector<uint8_t> back;
    rc = fuzzcs::DecodeAll(packed, inStep, outStep, back);
    if (rc != CSR_STREAM_DONE || back.size() != size || std::memcmp(back.data(), data, size) != 0) {
        std::abort();
    }
    return 0;
}
