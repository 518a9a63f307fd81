// Shared set-up of the signature fuzz targets: the test key material made by the crypto tests'
// script in a temporary directory, the crypto stand-in loaded through the manifest code, and one
// valid time-stamped signature over a small manifest (its time stamp answered by `openssl ts
// -reply`, as in the crypto tests). Done once per fuzzing process.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "qovhash.h"
#include "qovmanifest.h"
#include "vkm_crypto.h"
#include "vkm_internal.h"

namespace fuzzpki {

inline std::string g_dir;

inline int Run(const std::string& command) {
  std::string line = "cd '" + g_dir + "' && " + command + " >/dev/null 2>&1";
  int rc = std::system(line.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// The time-stamp service: the query answered by the test authority.
inline int LocalTsa(VkmUtilErrorText*, const char*, const char*, const char*, uint64_t bodyLength,
                    const unsigned char* body, const char*, unsigned char** reply, uint64_t* replyLength) {
  WriteFile(g_dir + "/q.tsq", std::string(reinterpret_cast<const char*>(body), bodyLength));
  if (Run("openssl ts -reply -config tsa.cnf -queryfile q.tsq -out r.tsr") != 0) return 6;
  std::string r = ReadFile(g_dir + "/r.tsr");
  auto* block = static_cast<unsigned char*>(VkmUtilAlloc(0, r.size(), 0, __LINE__));
  std::memcpy(block, r.data(), r.size());
  *reply = block;
  *replyLength = r.size();
  return 0;
}

struct Signed {
  std::string body;       // the signed bytes of the manifest
  std::string signature;  // its DER signature with the embedded time stamp
};

// Makes the key material and a valid signature; aborts when that fails (the harness is broken).
inline Signed Setup() {
  char tmpl[] = "/tmp/qovfuzz-pki-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) abort();
  g_dir = tmpl;
  // The key material goes with the process.
  std::atexit([] { std::system(("rm -rf '" + g_dir + "'").c_str()); });
  if (Run("bash '" QOV_FUZZ_SOURCE_DIR "/tests/crypto/make_pki.sh'") != 0) abort();
  setenv("VELTDIR", g_dir.c_str(), 1);
  VkmUtilSetPostForTests(LocalTsa);

  ManifestContext* c = new ManifestContext();
  if (ManifestInit(c, QOVCRYPTO_LIB, nullptr, nullptr, nullptr) != VKM_OK) abort();
  for (const char* name : {"a.txt", "dir/b.txt"}) {
    ManifestFile f;
    if (ManifestOpenFile(c, &f, name, (unsigned)std::strlen(name)) != VKM_OK) abort();
    if (ManifestUpdateFile(&f, name, (unsigned)std::strlen(name)) != VKM_OK) abort();
    if (ManifestCloseFile(&f) != VKM_OK) abort();
  }
  if (ManifestSign(c, (g_dir + "/signer.pse").c_str(), "secret", "http://127.0.0.1:9/ts", nullptr) != VKM_OK) {
    fprintf(stderr, "signing failed: %s\n", ManifestLastErrorText(c));
    abort();
  }
  std::string text(c->text, (size_t)c->usedLength);
  ManifestFree(c);
  delete c;

  Signed s;
  size_t begin = text.find("-----BEGIN SIGNATURE-----\n");
  size_t end = text.rfind("\n-----END SIGNATURE-----");
  if (begin == std::string::npos || end == std::string::npos) abort();
  s.body = text.substr(0, begin);
  std::string b64 = text.substr(begin + 26, end + 1 - (begin + 26));
  s.signature.assign(b64.size(), '\0');
  size_t n = 0;
  if (haDecBase64(b64.data(), b64.size(), nullptr, nullptr, s.signature.data(), s.signature.size(), &n) != 0) abort();
  s.signature.resize(n);
  return s;
}

struct Outcome {
  VkmRc rc;
  int category;
  bool operator==(const Outcome& o) const { return rc == o.rc && category == o.category; }
};

// Verifies `signature` over `body` the way the archive tool does (built-in key files), with an
// optional revocation-list bag. Returns the manifest code and error category.
inline Outcome Verify(const std::string& body, const void* signature, size_t signatureLength, const void* crl,
                      size_t crlLength) {
  ManifestContext* c = new ManifestContext();
  VkmRc rc = ManifestInit(c, QOVCRYPTO_LIB, nullptr, "PKCS7-TSTAMP", nullptr);
  if (rc == VKM_OK) {
    char* subject = nullptr;
    char* issuer = nullptr;
    int sl = 0, il = 0;
    rc = ValidateManifestSignature(c, body.data(), (unsigned)body.size(), signature, (unsigned)signatureLength,
                                   ZrpTable(), nullptr, nullptr, crl, (int)crlLength, &subject, &sl, &issuer, &il);
    free(subject);
    free(issuer);
  }
  Outcome outcome{rc, c->errorCategory};
  ManifestFree(c);
  delete c;
  return outcome;
}

}  // namespace fuzzpki
