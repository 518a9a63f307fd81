// Fuzz target: signature verification (the crypto library's ZrpVerify behind the manifest code's
// ValidateManifestSignature), the road of every signed archive that is listed, verified or
// extracted. The first input byte chooses what is verified:
//   0: the rest of the input is the DER signature;
//   1: a valid time-stamped signature with the rest written over it at an offset (two bytes);
//   2: the valid signature cut at an offset (two bytes) with the rest appended.
// The verification must end in a return code, never a crash, leak or sanitizer report.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_digsig_pki.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzzpki::Signed valid = fuzzpki::Setup();
  // The untouched signature counts as good (its signer is trusted through the built-in key files).
  static const fuzzpki::Outcome good = [] {
    fuzzpki::Outcome o = fuzzpki::Verify(valid.body, valid.signature.data(), valid.signature.size(), nullptr, 0);
    if (o.category == MANIFEST_CAT_ERROR) abort();
    return o;
  }();
  if (size < 1 || size > (1u << 16)) return 0;
  const int mode = data[0] % 3;
  std::string signature;
  if (mode == 0) {
    signature.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  } else {
    if (size < 3) return 0;
    const size_t at = (static_cast<size_t>(data[1]) << 8 | data[2]) % (valid.signature.size() + 1);
    const std::string rest(reinterpret_cast<const char*>(data + 3), size - 3);
    signature = valid.signature;
    if (mode == 1) {
      signature.replace(at, rest.size(), rest);
    } else {
      signature = signature.substr(0, at) + rest;
    }
  }
  const fuzzpki::Outcome outcome = fuzzpki::Verify(valid.body, signature.data(), signature.size(), nullptr, 0);
  // The untouched signature must give the same answer again; anything else may fail but not crash.
  if (signature == valid.signature && !(outcome == good)) abort();
  return 0;
}
