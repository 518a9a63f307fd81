// Fuzz target: revocation-list bags (-crl). A valid time-stamped signature is verified with a bag:
// the crypto library decodes it (PKCS#7 with CRLs, a DER CRL or PEM CRLs) and checks the signer's
// and the time-stamp authority's certificates against it, and the manifest code maps the outcome.
// The first input byte chooses the bag:
//   0: the rest of the input;
//   1-12: one of the key material's own bags (clean, outdated, signer revoked, authority revoked,
//         each as PKCS#7, PEM and DER), signed by the same authority as the signature, with the
//         rest written over it at an offset (two bytes);
//   13-24: the same bags cut at an offset with the rest appended.
// Any bag must end in a return code, never a crash, leak or sanitizer report.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_digsig_pki.h"

namespace {

std::vector<std::string> OwnBags() {
  std::vector<std::string> bags;
  for (const char* name : {"clean", "outdated", "signer-revoked", "tsa-revoked"}) {
    const std::string stem = fuzzpki::g_dir + "/" + name;
    if (fuzzpki::Run(std::string("openssl crl -in ") + name + ".crl -outform DER -out " + name + ".der") != 0) abort();
    for (const char* ext : {".p7s", ".crl", ".der"}) {
      bags.push_back(fuzzpki::ReadFile(stem + ext));
      if (bags.back().empty()) abort();
    }
  }
  return bags;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzzpki::Signed valid = fuzzpki::Setup();
  static const std::vector<std::string> bags = OwnBags();
  if (size < 1 || size > (1u << 16)) return 0;
  const int mode = data[0] % 25;
  std::string bag;
  if (mode == 0) {
    bag.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  } else {
    if (size < 3) return 0;
    const std::string& own = bags[(mode - 1) % 12];
    const size_t at = (static_cast<size_t>(data[1]) << 8 | data[2]) % (own.size() + 1);
    const std::string rest(reinterpret_cast<const char*>(data + 3), size - 3);
    bag = own;
    if (mode <= 12) {
      bag.replace(at, rest.size(), rest);
    } else {
      bag = bag.substr(0, at) + rest;
    }
  }
  if (bag.empty()) return 0;
  fuzzpki::Verify(valid.body, valid.signature.data(), valid.signature.size(), bag.data(), bag.size());
  return 0;
}
