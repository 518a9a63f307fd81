// manifest_test_util.h: set-up shared by the manifest tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qovmanifest.h"
#include "vkm_internal.h"

namespace digsig_test {

// A crypto library that loads and reports the required level, so that the
// manifest side can run without it.
inline int FakeLoad(const char*) {
  return 0;
}
inline int g_fakeLevel = 35;
inline int FakeVersion(int* level) {
  *level = g_fakeLevel;
  return 0;
}
inline int FakeTableLoaded() {
  return 1;
}
inline void FakeUnload() {}
inline const ManifestLibraryOps kFakeLibrary = {FakeLoad, FakeVersion, FakeTableLoaded, FakeUnload};

struct CtxDeleter {
  void operator()(ManifestContext* c) const {
    ManifestFree(c);
    delete c;
  }
};
using CtxPtr = std::unique_ptr<ManifestContext, CtxDeleter>;
inline CtxPtr NewContext() {
  return CtxPtr(new ManifestContext());
}  // zeroed

class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ManifestResetProcessStateForTests();
    g_fakeLevel = 35;
    ManifestSetLibraryOps(&kFakeLibrary);
  }
  void TearDown() override { ManifestResetProcessStateForTests(); }

  // A context set up for writing with the given file hash.
  CtxPtr Writer(const char* hash = "SHA256", const char* sigHash = nullptr) {
    CtxPtr c = NewContext();
    EXPECT_EQ(ManifestInit(c.get(), nullptr, hash, nullptr, sigHash), VKM_OK);
    return c;
  }

  // Feeds one file's data through a record, in blocks of `block` bytes.
  static VkmRc AddFile(ManifestContext* c, const std::string& name, const std::string& data, size_t block = 4096) {
    ManifestFile f;
    VkmRc rc = ManifestOpenFile(c, &f, name.data(), (unsigned)name.size());
    if (rc != VKM_OK) return rc;
    if (data.empty()) ManifestUpdateFile(&f, nullptr, 0);
    for (size_t pos = 0; pos < data.size(); pos += block) {
      size_t n = std::min(block, data.size() - pos);
      rc = ManifestUpdateFile(&f, data.data() + pos, (unsigned)n);
      if (rc != VKM_OK) return rc;
    }
    return ManifestCloseFile(&f);
  }

  static std::string Text(const ManifestContext* c) { return std::string(c->text, (size_t)c->usedLength); }

  // Signs with the stand-in (closes the body) and appends a signature block of fake bytes.
  static std::string SignedText(ManifestContext* c, size_t sigBytes = 300) {
    ManifestSign(c, nullptr, nullptr, "http://127.0.0.1/ts", nullptr, nullptr, nullptr);
    std::string sig(sigBytes, '\0');
    for (size_t i = 0; i < sigBytes; ++i) sig[i] = (char)(i * 7 + 1);
    EXPECT_EQ(ManifestAppendSignatureBlock(c, sig.data(), sig.size()), VKM_OK);
    return Text(c);
  }

  // Loads a text for verification; the signature step itself fails for want of the library.
  static VkmRc Load(ManifestContext* c, const std::string& text) {
    return ManifestVerify(c, text.data(), (unsigned)text.size(), nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr,
                          nullptr, nullptr, nullptr, nullptr);
  }
};

}  // namespace digsig_test
