// Loading the crypto library: the function table, the second loader, the
// version record, and broken libraries.
#include <dlfcn.h>

#include "crypto_test_util.h"
#include "qovdl.h"

using namespace crypto_test;

namespace {

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override { ManifestResetProcessStateForTests(); }
  void TearDown() override {
    ZrpUnloadLibrary();
    ManifestResetProcessStateForTests();
  }
  static std::string Fake(const char* kind) {
    return std::string(QOV_FAKECRYPTO_DIR) + "/libfakecrypto_" + kind + ".so";
  }
};

}  // namespace

TEST_F(LoaderTest, LoadsEveryFunctionOfTheStandIn) {
  ASSERT_EQ(ZrpLoadLibrary(QOVCRYPTO_LIB), 0);
  ZrpFunctionTable* t = ZrpTable();
  EXPECT_EQ(t->loaded, 1);
  EXPECT_GE(t->libraryHandle, 0);
  int rows = 0;
  for (const ZrpFunctionName* r = ZrpFunctionNames; r->name; ++r, ++rows) {
    EXPECT_EQ(t->available[r->availability], 1) << r->name;
    EXPECT_NE(t->slots[r->slot], nullptr) << r->name;
  }
  EXPECT_EQ(rows, 72);
  EXPECT_EQ(ZrpLoadLibrary(QOVCRYPTO_LIB), 1);  // already loaded
  EXPECT_EQ(t->fipsMode, 0);
  // The second loader shares the handle: every name resolved, use count 2.
  EXPECT_EQ(QovVeltState(), 1);
  EXPECT_EQ(QovVeltUseCount(), 2);
  EXPECT_EQ(DlUsageCount(t->libraryHandle), 1);

  ASSERT_TRUE(ZrpGetLibVersion(t));
  const CryptoLibVersion* v = ZrpCachedLibVersion();
  EXPECT_GT(v->major, 7);
  EXPECT_GE(v->level, 35);
  char text[255];
  unsigned size = sizeof text;
  ASSERT_EQ(ZrpGetLibVersionText(text, &size), 0);
  std::string expect = std::to_string(v->major) + "." + std::to_string(v->minor) + "." + std::to_string(v->patch) +
                       " " + v->versionText + " ";
  EXPECT_EQ(std::string(text), expect);
  EXPECT_EQ(size, expect.size());
  // A buffer no larger than the version text + 12 gives no text.
  unsigned small = (unsigned)std::strlen(v->versionText) + 12;
  EXPECT_EQ(ZrpGetLibVersionText(text, &small), 1);
  small += 1;
  EXPECT_EQ(ZrpGetLibVersionText(text, &small), 0);

  ZrpUnloadLibrary();
  EXPECT_EQ(t->loaded, 0);
  EXPECT_EQ(t->libraryHandle, -1);
  EXPECT_EQ(ZrpCachedLibVersion(), nullptr);
  EXPECT_EQ(QovVeltState(), 0);
  EXPECT_FALSE(ZrpGetLibVersion(t));
}

TEST_F(LoaderTest, MissingFileGivesTen) {
  EXPECT_EQ(ZrpLoadLibrary("/nonexistent/libqovcrypto.so"), 10);
  EXPECT_EQ(ZrpTable()->loaded, 0);
  CtxPtr c = NewContext();
  EXPECT_EQ(ManifestInit(c.get(), "/nonexistent/libqovcrypto.so", nullptr, nullptr, nullptr), VKM_ELIBRARY);
  EXPECT_STREQ(ManifestLastErrorText(c.get()), "QOV Crypto Library could not be loaded");
}

TEST_F(LoaderTest, BrokenLibraries) {
  struct Case {
    const char* kind;
    int loadRc;
    VkmRc initRc;
    const char* text;
  } cases[] = {
      {"missing", 5, VKM_OK, ""},
      {"init_fails", 10, VKM_ELIBRARY, "QOV Crypto Library could not be loaded"},
      {"short_version", 0, VKM_ELIBRARY, "Manifest verification library must be QOVCRYPTOLIB"},
      {"low_level", 0, VKM_ELIBRARY,
       "QOVCRYPTOLIB patch level for software signatures must be 35 but it is 34. Please update."},
  };
  for (const Case& k : cases) {
    ManifestResetProcessStateForTests();
    const std::string file = Fake(k.kind);
    EXPECT_EQ(ZrpLoadLibrary(file.c_str()), k.loadRc) << k.kind;
    if (k.loadRc != 10) {
      // qovcr_init runs even when functions are missing
      int (*calls)() = nullptr;
      ASSERT_EQ(DlLoadFuncT(ZrpTable()->libraryHandle, "fake_init_calls", &calls), 0);
      EXPECT_EQ(calls(), 1) << k.kind;
      if (k.loadRc == 5) {
        EXPECT_EQ(ZrpTable()->available[9], 0);  // ZrpDigest
        EXPECT_EQ(QovVeltState(), 1);
      }
    } else {
      EXPECT_EQ(ZrpTable()->loaded, 0) << k.kind;  // not kept: tried again next time
    }
    ZrpUnloadLibrary();
    CtxPtr c = NewContext();
    EXPECT_EQ(ManifestInit(c.get(), file.c_str(), nullptr, nullptr, nullptr), k.initRc) << k.kind;
    EXPECT_STREQ(ManifestLastErrorText(c.get()), k.text) << k.kind;
    EXPECT_EQ(ManifestShutdown(), 0);
  }
}

TEST_F(LoaderTest, InitLoadsOnceAndShutdownUnloads) {
  CtxPtr a = NewContext(), b = NewContext();
  ASSERT_EQ(ManifestInit(a.get(), QOVCRYPTO_LIB, nullptr, nullptr, nullptr), VKM_OK);
  const int handle = ZrpTable()->libraryHandle;
  ASSERT_EQ(ManifestInit(b.get(), "/nonexistent/ignored.so", nullptr, nullptr, nullptr), VKM_OK);
  EXPECT_EQ(ZrpTable()->libraryHandle, handle);
  EXPECT_EQ(DlUsageCount(handle), 1);
  EXPECT_EQ(ManifestShutdown(), 0);
  EXPECT_EQ(ZrpTable()->loaded, 0);
  EXPECT_EQ(DlUsageCount(handle), -1);
  EXPECT_EQ(QovVeltState(), 0);
  EXPECT_EQ(ManifestShutdown(), 0);  // nothing left to do
}

TEST_F(LoaderTest, TraceCallbackFiltersByLevel) {
  // With the component trace off nothing is written; the level comes back.
  EXPECT_EQ(QovVeltTraceCallback(1, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(QovVeltTraceCallback(4, "c", "d", "t"), 4);
  EXPECT_EQ(QovVeltTraceCallback(9, "c", "d", "t"), 9);
  EXPECT_EQ(QovVeltSetTraceFile(), 0);
}

// The default name is found beside the program, never in the current
// directory. The test program is copied beside a copy of the library and runs
// the child test below there.
TEST(LoaderPlaceTest, FoundBesideTheProgramNotInTheCurrentDirectory) {
  qovtest::TempDir beside, cwdOnly;
  ASSERT_EQ(Sh(beside.Path(), "cp /proc/" + std::to_string(getpid()) + "/exe ./test_crypto && cp " +
                                  Quote(QOVCRYPTO_LIB) + " ./libqovcrypto.so"),
            0);
  std::string out;
  int rc = Sh(beside.Path(), "QOV_LOADER_CHILD=found ./test_crypto --gtest_filter=LoaderChild.*", &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  // Library only in the current directory, program elsewhere: not found.
  ASSERT_EQ(Sh(cwdOnly.Path(), "mkdir bin && cp " + Quote(beside.Path("test_crypto")) + " bin/ && cp " +
                                   Quote(QOVCRYPTO_LIB) + " ./libqovcrypto.so"),
            0);
  rc = Sh(cwdOnly.Path(), "QOV_LOADER_CHILD=absent ./bin/test_crypto --gtest_filter=LoaderChild.*", &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(LoaderChild, BareName) {
  const char* mode = getenv("QOV_LOADER_CHILD");
  if (mode == nullptr) GTEST_SKIP() << "runs as a child of LoaderPlaceTest";
  ManifestResetProcessStateForTests();
  CtxPtr c = NewContext();
  if (std::string(mode) == "found") {
    ASSERT_EQ(ManifestInit(c.get(), nullptr, nullptr, nullptr, nullptr), VKM_OK) << ManifestLastErrorText(c.get());
    void* fn = ZrpTable()->slots[ZRP_SLOT_Sign];
    Dl_info info;
    ASSERT_NE(dladdr(fn, &info), 0);
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    std::string dir(self);
    dir = dir.substr(0, dir.rfind('/'));
    EXPECT_EQ(std::string(info.dli_fname), dir + "/libqovcrypto.so");
  } else {
    EXPECT_EQ(ManifestInit(c.get(), nullptr, nullptr, nullptr, nullptr), VKM_ELIBRARY);
  }
  ManifestShutdown();
}

TEST_F(LoaderTest, LastErrorInfoTexts) {
  ZrpFunctionTable* t = ZrpTable();
  // No library: with the require flag the library is named, without it the
  // table's own descriptions still serve.
  char* s = ZrpSupLastErrorInfo(t, 1, 0x16, 0);
  EXPECT_STREQ(s, "Manifest verification library must be QOVCRYPTOLIB");
  free(s);
  s = ZrpSupLastErrorInfo(t, 0, 0x10, 0);
  EXPECT_STREQ(s, "Security toolkit does not contain or provide requested API-function");
  free(s);
  s = ZrpSupLastErrorInfo(t, 0, 0x16, 0);
  EXPECT_STREQ(s, "ZrpSupLastErrorInfo failed");
  free(s);

  ASSERT_EQ(ZrpLoadLibrary(QOVCRYPTO_LIB), 0);
  // The signer code wins over the call's code; table codes are described by the table.
  s = ZrpSupLastErrorInfo(t, 1, 0x16, 2);
  EXPECT_STREQ(s, "Specified Format is invalid or not supported");
  free(s);
  // Other codes come from the library's record of its last failure.
  auto decode = ZrpFn<ZrpDecodeCrlArray_t>(t, ZRP_SLOT_DecodeCrlArray);
  ZrpCrlArray crls = nullptr;
  unsigned count = 0;
  EXPECT_EQ(decode("junk", 4, &crls, &count), 0x2a);
  s = ZrpSupLastErrorInfo(t, 1, 0x2a, 0);
  EXPECT_STREQ(s, "ZrpDecodeCrlArray: the revocation list bag holds no revocation list");
  free(s);
}
