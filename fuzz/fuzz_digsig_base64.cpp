// Fuzz target: the Base64 and hexadecimal decoders of the hash library, which read the signature
// block and the digest text of a manifest. Decoding goes into exact-size and short buffers (a
// write past them is caught), in place, and what decodes must encode and decode to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qovhash.h"

namespace {

bool Same(const char* a, const char* b, size_t n) {
  return n == 0 || std::memcmp(a, b, n) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const char* text = reinterpret_cast<const char*>(data);

  // Room for every possible result, then exactly the result, then one byte short.
  std::vector<char> out(size / 4 * 3 + 3);
  size_t length = 0;
  int rc = haDecBase64(text, size, nullptr, nullptr, out.data(), out.size(), &length);
  if (rc != 0 && rc != -3 && rc != -5) std::abort();
  if (rc == 0) {
    if (length > out.size()) std::abort();
    std::vector<char> exact(length);
    size_t again = 0;
    if (haDecBase64(text, size, nullptr, nullptr, exact.data(), exact.size(), &again) != 0 || again != length ||
        !Same(exact.data(), out.data(), length))
      std::abort();
    if (length != 0) {
      std::vector<char> shorter(length - 1);
      if (haDecBase64(text, size, nullptr, nullptr, shorter.data(), shorter.size(), &again) != -3) std::abort();
    }
    // Round trip through the encoder, with and without line breaks.
    for (int lineBreak = 0; lineBreak < 2; ++lineBreak) {
      std::vector<char> encoded(haEncBase64Size(length, lineBreak));
      size_t encodedLength = 0;
      if (haEncBase64UC(out.data(), length, encoded.data(), encoded.size(), &encodedLength, lineBreak) != 0)
        std::abort();
      std::vector<char> back(length + 3);
      size_t backLength = 0;
      if (haDecBase64(encoded.data(), encodedLength, nullptr, nullptr, back.data(), back.size(), &backLength) != 0 ||
          backLength != length || !Same(back.data(), out.data(), length))
        std::abort();
    }
    // In place: the output starts where the input does.
    std::vector<char> inPlace(text, text + size);
    size_t inPlaceLength = 0;
    if (haDecBase64(inPlace.data(), inPlace.size(), nullptr, nullptr, inPlace.data(), inPlace.size(), &inPlaceLength) !=
            0 ||
        inPlaceLength != length || !Same(inPlace.data(), out.data(), length))
      std::abort();
  }

  // Digest text: two hexadecimal characters per byte.
  std::vector<unsigned char> bytes(size / 2);
  haHexDecode(text, bytes.size(), bytes.data());
  return 0;
}
