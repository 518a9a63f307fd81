// crypto_test_util.h: key material, a local time-stamp service and helpers for
// the tests that run the manifest code against the crypto library.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "qovmanifest.h"
#include "tempdir.h"
#include "qovvelt.h"
#include "vkm_crypto.h"
#include "vkm_internal.h"

namespace crypto_test {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), (std::streamsize)data.size());
}

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs a shell command in a directory; its exit status.
inline int Sh(const std::string& dir, const std::string& cmd, std::string* out = nullptr) {
  std::string full = "cd " + Quote(dir) + " && { " + cmd + " ; } 2>&1";
  FILE* p = popen(full.c_str(), "r");
  if (p == nullptr) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int st = pclose(p);
  if (out) *out = text;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The test key material, made once a day in the build tree by make_pki.sh (and again when the
// script changed).
inline const std::string& Pki() {
  static std::string dir = [] {
    char day[16];
    time_t now = time(nullptr);
    strftime(day, sizeof day, "%Y%m%d", gmtime(&now));
    std::string base = std::string(QOV_TEST_BINARY_DIR) + "/tests/crypto";
    std::ifstream script(std::string(QOV_TEST_SOURCE_DIR) + "/tests/crypto/make_pki.sh", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(script)), std::istreambuf_iterator<char>());
    std::string want = base + "/pki-" + day + "-" + std::to_string(std::hash<std::string>{}(text) % 1000000007u);
    struct stat st;
    if (stat((want + "/tsa.cnf").c_str(), &st) == 0) return want;
    std::string tmp = base + "/pki-tmp-" + std::to_string(getpid());
    Sh(base, "rm -rf " + Quote(tmp) + " && mkdir -p " + Quote(tmp));
    std::string out;
    int rc = Sh(tmp, "bash " + Quote(std::string(QOV_TEST_SOURCE_DIR) + "/tests/crypto/make_pki.sh"), &out);
    EXPECT_EQ(rc, 0) << out;
    if (rename(tmp.c_str(), want.c_str()) != 0) Sh(base, "rm -rf " + Quote(tmp));  // another test was first
    return want;
  }();
  return dir;
}

// Time stamps without a network: the query is answered by `openssl ts -reply`
// in the test's directory, with the test authority's configuration.
inline std::string g_tsaDir;
inline int g_tsaCalls = 0;
inline int LocalTsa(VkmUtilErrorText* et, const char*, const char*, const char*, uint64_t bodyLength,
                    const unsigned char* body, const char*, unsigned char** reply, uint64_t* replyLength) {
  ++g_tsaCalls;
  WriteFile(g_tsaDir + "/q.tsq", std::string(reinterpret_cast<const char*>(body), (size_t)bodyLength));
  std::string out;
  if (Sh(g_tsaDir, "openssl ts -reply -config tsa.cnf -queryfile q.tsq -out r.tsr", &out) != 0) {
    VkmUtilTrace(0, et, __FILE__, __LINE__, "local time-stamp service failed: %s", out.c_str());
    return 6;
  }
  std::string r = ReadFile(g_tsaDir + "/r.tsr");
  auto* block = static_cast<unsigned char*>(VkmUtilAlloc(0, r.size(), 0, __LINE__));
  memcpy(block, r.data(), r.size());
  *reply = block;
  *replyLength = r.size();
  return 0;
}

// The test time-stamp service (tests/tools/tsa_responder.py) started in `dir`, serving `count`
// connections; `options` go to it as they stand ("--tls CERT KEY", "--client-ca FILE", "--proxy").
// The port of the service, and of its CONNECT proxy with "--proxy"; empty when it did not start.
struct Responder {
  FILE* pipe = nullptr;
  std::string port, proxy_port;
  Responder(const std::string& dir, int count, const std::string& options = "") {
    std::string cmd = "cd " + Quote(dir) + " && exec python3 " +
                      Quote(std::string(QOV_TEST_SOURCE_DIR) + "/tests/tools/tsa_responder.py") + " " + Quote(dir) +
                      " " + std::to_string(count) + " " + options;
    pipe = popen(cmd.c_str(), "r");
    port = Line();
    if (options.find("--proxy") != std::string::npos) proxy_port = Line();
  }
  ~Responder() {
    if (pipe) pclose(pipe);
  }
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

 private:
  std::string Line() {
    char line[64] = "";
    if (pipe == nullptr || fgets(line, sizeof line, pipe) == nullptr) return "";
    return std::string(line, strcspn(line, "\n"));
  }
};

struct CtxDeleter {
  void operator()(ManifestContext* c) const {
    ManifestFree(c);
    delete c;
  }
};
using CtxPtr = std::unique_ptr<ManifestContext, CtxDeleter>;
inline CtxPtr NewContext() {
  return CtxPtr(new ManifestContext());
}

class CryptoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = Pki();
    ManifestResetProcessStateForTests();
    setenv("VELTDIR", pki_.c_str(), 1);
    g_tsaDir = tmp_.Path();
    g_tsaCalls = 0;
    for (const char* f : {"tsa.cnf", "tsa.pem", "tsa.key", "ca.pem", "tsaserial"})
      Sh(tmp_.Path(), "cp " + Quote(pki_ + "/" + f) + " .");
    VkmUtilSetPostForTests(LocalTsa);
  }
  void TearDown() override {
    VkmUtilSetPostForTests(nullptr);
    ManifestResetProcessStateForTests();
    unsetenv("VELTDIR");
  }
  std::string P(const std::string& name) const { return pki_ + "/" + name; }

  // A context for writing, with the stand-in loaded.
  CtxPtr Writer(const char* format = nullptr, const char* hash = nullptr) {
    CtxPtr c = NewContext();
    EXPECT_EQ(ManifestInit(c.get(), QOVCRYPTO_LIB, hash, format, nullptr), VKM_OK) << ManifestLastErrorText(c.get());
    return c;
  }

  static VkmRc AddFile(ManifestContext* c, const std::string& name, const std::string& data) {
    ManifestFile f;
    VkmRc rc = ManifestOpenFile(c, &f, name.data(), (unsigned)name.size());
    if (rc != VKM_OK) return rc;
    rc = ManifestUpdateFile(&f, data.data(), (unsigned)data.size());
    if (rc != VKM_OK) return rc;
    return ManifestCloseFile(&f);
  }

  // The signed bytes of a one-file manifest in the format "PKCS7", also written to `signed.bin` in the
  // test's directory for openssl to sign outside.
  std::string SignableManifest() {
    CtxPtr w = Writer("PKCS7");
    EXPECT_EQ(AddFile(w.get(), "a.txt", "abc"), VKM_OK);
    std::string signedBytes(w->text, (size_t)w->usedLength);
    signedBytes += "\n";
    WriteFile(tmp_.Path("signed.bin"), signedBytes);
    return signedBytes;
  }

  // A manifest of one file "a.txt" signed with signer.pse and time-stamped by the service at `url`
  // (through `proxy` when given); its text, empty when signing failed.
  std::string SignThrough(const std::string& content, const std::string& url, const char* proxy = nullptr) {
    CtxPtr c = Writer();
    EXPECT_EQ(AddFile(c.get(), "a.txt", content), VKM_OK);
    const VkmRc rc = ManifestSign(c.get(), P("signer.pse").c_str(), "secret", url.c_str(), proxy);
    EXPECT_EQ(rc, VKM_OK) << ManifestLastErrorText(c.get());
    return rc == VKM_OK ? std::string(c->text, (size_t)c->usedLength) : std::string();
  }

  // Signs through the service at `url` and expects the manifest to verify (with a clean CRL).
  void ExpectStampedAndValid(const std::string& content, const std::string& url) {
    const std::string text = SignThrough(content, url);
    ASSERT_FALSE(text.empty());
    Outcome o = Verify(text, nullptr, nullptr, P("clean.p7s"));
    EXPECT_EQ(o.rc, VKM_OK) << o.text;
  }

  // A manifest of three files signed with the key file (time-stamped).
  std::string SignedManifest(const std::string& pse, const char* password = "secret") {
    CtxPtr c = Writer();
    EXPECT_EQ(AddFile(c.get(), "a.txt", ""), VKM_OK);
    EXPECT_EQ(AddFile(c.get(), "dir/b.txt", "hello\n"), VKM_OK);
    EXPECT_EQ(AddFile(c.get(), "c.bin", std::string(70000, 'x')), VKM_OK);
    VkmRc rc = ManifestSign(c.get(), pse.c_str(), password, "http://127.0.0.1:9/ts", nullptr);
    EXPECT_EQ(rc, VKM_OK) << ManifestLastErrorText(c.get());
    return std::string(c->text, (size_t)c->usedLength);
  }

  struct Outcome {
    VkmRc rc;
    int category;
    std::string signer, text, subject, issuer;
    int zrpRc;
  };
  // Verifies a manifest text in a new context, as the archive tool does.
  Outcome Verify(const std::string& text, const char* externalPse = nullptr, const char* password = nullptr,
                 const std::string& crlFile = "") {
    CtxPtr c = Writer();
    std::string crl = crlFile.empty() ? std::string() : ReadFile(crlFile);
    int sl = 0, il = 0;
    VkmRc rc = ManifestVerify(c.get(), text.data(), (unsigned)text.size(), externalPse, password,
                              crl.empty() ? nullptr : crl.data(), (int)crl.size(), 0, nullptr, nullptr, &c->subject,
                              &sl, &c->issuer, &il);
    Outcome o{rc,
              c->errorCategory,
              ManifestSigner(c.get()),
              ManifestLastErrorText(c.get()),
              c->subject ? c->subject : "",
              c->issuer ? c->issuer : "",
              c->lastZrpRc};
    return o;
  }

  // Splits a signed manifest into its signed bytes and its DER signature.
  static void Split(const std::string& text, std::string* signedBytes, std::string* der) {
    size_t begin = text.find("-----BEGIN SIGNATURE-----\n");
    ASSERT_NE(begin, std::string::npos);
    *signedBytes = text.substr(0, begin);
    size_t end = text.rfind("\n-----END SIGNATURE-----");
    std::string b64 = text.substr(begin + 26, end + 1 - (begin + 26));
    der->assign(b64.size(), '\0');
    size_t n = 0;
    ASSERT_EQ(haDecBase64(b64.data(), b64.size(), nullptr, nullptr, der->data(), der->size(), &n), 0);
    der->resize(n);
  }

  std::string pki_;
  qovtest::TempDir tmp_{"qovcrypto-test-"};
};

}  // namespace crypto_test
