// manifest_test.cpp: manifest context set-up, file digests, the manifest text
// (against a golden text made with sha256sum), parsing, and the local-file check.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "cat.h"
#include "digsig_test_util.h"
#include "manifest_test_util.h"

using namespace digsig_test;
namespace fs = std::filesystem;

namespace {

// These 98 bytes are what a writer puts before the first entry with its default hashes: five lines
// and the empty line that ends the header. Tests add kHeader.size() to offsets, so the empty line
// counts as part of the header.
const std::string kHeader =
    "QOV-MANIFEST\nVersion: 1.0\nHash: SHA256\nSignature: PKCS7-TSTAMP\n"
    "Body: Digest | Name-Length | Name\n\n";
// SHA-256 of zero bytes, in the lower-case hexadecimal form the writer uses; it is the digest of
// each empty file below.
const std::string kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// ---------------------------------------------------------------- set-up

TEST_F(ManifestTest, InitSetsDefaults) {
  CtxPtr c = NewContext();
  // Null for each setting selects its default, so the values checked next come from ManifestInit
  // itself and not from the caller.
  ASSERT_EQ(ManifestInit(c.get(), nullptr, nullptr, nullptr, nullptr), VKM_OK);
  EXPECT_EQ(c->fileHashAlg, HA_ALG_SHA256);
  EXPECT_EQ(c->digestSize, 32u);
  EXPECT_STREQ(c->signatureFormat, "PKCS7-TSTAMP");
  EXPECT_STREQ(c->signatureHashName, "SHA256");
  // While the text is small it lives in the context's own inlineText; text moves to heapText only
  // on growth or when a large manifest is loaded.
  EXPECT_EQ(c->text, c->inlineText);
  EXPECT_EQ(c->mode, MANIFEST_MODE_FRESH);
  EXPECT_STREQ(ManifestLastErrorText(c.get()), "");
}

TEST_F(ManifestTest, InitSettingsTable) {
  // Hash names are accepted in several spellings, but not unknown ones. The format is matched by
  // its beginning and by case: "PKCS7-TSTAMPextra" passes, while "pkcs7" and the empty string are
  // refused. The return code tells which setting failed: VKM_EDIGESTLIB for either hash,
  // VKM_EINVARG for the format.
  struct Case {
    const char *fileHash, *format, *sigHash;
    VkmRc rc;
    const char* text;
  } cases[] = {
      {"sha-384", "PKCS7-TSTAMP", "sha-512", VKM_OK, ""},
      {"SHA1", "PKCS7", nullptr, VKM_OK, ""},
      {"SHA256", "PKCS7-TSTAMPextra", nullptr, VKM_OK, ""},
      {"SHA257", nullptr, nullptr, VKM_EDIGESTLIB, "Invalid file hash algorithm supplied"},
      {"SHA256", nullptr, "SHA-2", VKM_EDIGESTLIB, "Invalid signature hash algorithm supplied"},
      {"SHA256", "pkcs7", nullptr, VKM_EINVARG, "Invalid ZRP format supplied (must be PKCS7-TSTAMP)"},
      {"SHA256", "", nullptr, VKM_EINVARG, "Invalid ZRP format supplied (must be PKCS7-TSTAMP)"},
  };
  for (const Case& k : cases) {
    CtxPtr c = NewContext();
    EXPECT_EQ(ManifestInit(c.get(), nullptr, k.fileHash, k.format, k.sigHash), k.rc) << k.fileHash;
    EXPECT_STREQ(ManifestLastErrorText(c.get()), k.text);
    EXPECT_EQ(ManifestLastRc(c.get()), k.rc);
  }
  // A null format between two given hashes keeps the default format, and both hash names still
  // take effect.
  CtxPtr c = NewContext();
  ASSERT_EQ(ManifestInit(c.get(), nullptr, "sha-384", nullptr, "sha-512"), VKM_OK);
  EXPECT_EQ(c->fileHashAlg, HA_ALG_SHA384);
  EXPECT_STREQ(c->signatureHashName, "SHA512");  // canonical form
}

TEST_F(ManifestTest, MissingLibraryGivesELibraryAndIsTriedAgain) {
  ManifestSetLibraryOps(nullptr);  // the built-in loader
  // The second round uses a fresh context and must fail in the same way, which shows that a failed
  // load is not remembered as done.
  for (int round = 0; round < 2; ++round) {
    CtxPtr c = NewContext();
    EXPECT_EQ(ManifestInit(c.get(), "/nonexistent/dir/libnothing.so", nullptr, nullptr, nullptr), VKM_ELIBRARY);
    EXPECT_STREQ(ManifestLastErrorText(c.get()), "QOV Crypto Library could not be loaded");
    EXPECT_EQ(ManifestLastRc(c.get()), VKM_ELIBRARY);
    // A library that cannot be loaded counts as a warning, whereas a wrong digest in the tests
    // below counts as an error.
    EXPECT_EQ(c->errorCategory, MANIFEST_CAT_WARNING);
  }
  EXPECT_EQ(ManifestShutdown(), 0);  // never loaded: nothing to do
}

TEST_F(ManifestTest, LibraryLevelTooLow) {
  // One below the required 35. The message has to carry both numbers, and SetUp puts the level
  // back to 35 for the next test.
  g_fakeLevel = 34;
  CtxPtr c = NewContext();
  EXPECT_EQ(ManifestInit(c.get(), nullptr, nullptr, nullptr, nullptr), VKM_ELIBRARY);
  EXPECT_STREQ(ManifestLastErrorText(c.get()),
               "QOVCRYPTOLIB patch level for software signatures must be 35 but it is 34. Please update.");
}

TEST_F(ManifestTest, NullContextSelectsDefault) {
  // A null context stands for one default context of the process, so init, open and the last-code
  // query below all have to reach the same object. The entry count of 1 and the MD5 setting, read
  // back through ManifestResolve, show that they do.
  ASSERT_EQ(ManifestInit(nullptr, nullptr, "MD5", nullptr, nullptr), VKM_OK);
  ManifestFile f;
  ASSERT_EQ(ManifestOpenFile(nullptr, &f, "x", 1), VKM_OK);
  ASSERT_EQ(ManifestCloseFile(&f), VKM_OK);
  EXPECT_EQ(ManifestLastRc(nullptr), 0);
  ManifestContext* def = ManifestResolve(nullptr);
  EXPECT_EQ(def->entryCount, 1u);
  EXPECT_EQ(def->fileHashAlg, HA_ALG_MD5);
  // The default context belongs to the process and not to a CtxPtr, so it is ended by
  // ManifestShutdown; TearDown then resets the process state for the next test.
  EXPECT_EQ(ManifestShutdown(), 0);
}

TEST_F(ManifestTest, FreeOnZeroedContextIsSafe) {
  CtxPtr c = NewContext();
  EXPECT_EQ(ManifestFree(c.get()), 0);
  // The second call works on a context that is already freed, and CtxDeleter makes a third one
  // when the test ends, so ManifestFree must leave nothing behind that it would release again.
  EXPECT_EQ(ManifestFree(c.get()), 0);
}

// ---------------------------------------------------------------- writing

TEST_F(ManifestTest, WritesHeaderAndBodyLines) {
  CtxPtr c = Writer();
  ASSERT_EQ(AddFile(c.get(), "a.txt", ""), VKM_OK);
  // Backslashes are stored as slashes, so the name in the text is dir/sub/b.bin, 13 bytes long,
  // and its length field reads 000d.
  ASSERT_EQ(AddFile(c.get(), "dir\\sub\\b.bin", "abc"), VKM_OK);
  // A single Latin-1 byte e9 is not valid UTF-8. The writer converts it to c3 a9, so the four
  // bytes passed in become five, and the length field counts the stored bytes: 0005.
  const std::string latin1("caf\xe9", 4);
  ASSERT_EQ(AddFile(c.get(), latin1, "x"), VKM_OK);
  // A SHA-256 entry is 64 digest characters, a blank, four hexadecimal digits of name length, a
  // blank, the name and a newline, that is 71 bytes plus the name. The three entries take 76 + 84
  // + 76 = 236 bytes, which is the bodyLength expected below.
  const std::string expect = kHeader + kEmptySha256 + " 0005 a.txt\n" +
                             "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad 000d dir/sub/b.bin\n" +
                             "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881 0005 caf\xc3\xa9\n";
  EXPECT_EQ(Text(c.get()), expect);
  EXPECT_EQ(c->mode, MANIFEST_MODE_WRITE);
  EXPECT_EQ(c->headerLength, kHeader.size());
  EXPECT_EQ(c->bodyLength, expect.size() - kHeader.size());
  EXPECT_EQ(c->entryCount, 3u);
}

TEST_F(ManifestTest, SignatureHashSuffixInHeader) {
  // The signature hash is written after a comma only because it differs from the file hash.
  CtxPtr c = Writer("SHA256", "SHA512");
  ASSERT_EQ(AddFile(c.get(), "a", ""), VKM_OK);
  // The first three lines take 39 bytes, so 60 bytes end inside "PKCS7-TSTAMP", before the comma.
  // The search below is what checks the suffix.
  EXPECT_EQ(Text(c.get()).substr(0, 60),
            std::string("QOV-MANIFEST\nVersion: 1.0\nHash: SHA256\nSignature: PKCS7-TSTAMP,SHA512\n").substr(0, 60));
  EXPECT_NE(Text(c.get()).find("Signature: PKCS7-TSTAMP,SHA512\n"), std::string::npos);
}

TEST_F(ManifestTest, FileRecordArgumentTable) {
  CtxPtr c = Writer();
  // A null record is reported under the same text as a null context. That text then stays in place
  // for the rest of the calls on this context.
  EXPECT_EQ(ManifestOpenFile(c.get(), nullptr, "a", 1), VKM_EINVARG);
  EXPECT_STREQ(ManifestLastErrorText(c.get()), "Manifest context handle null");
  ManifestFile f;
  // A name of length 0 is refused, although the pointer itself is valid.
  EXPECT_EQ(ManifestOpenFile(c.get(), &f, "a", 0), VKM_EINVARG);
  // recorded only while there is no error text yet
  EXPECT_STREQ(ManifestLastErrorText(c.get()), "Manifest context handle null");
  EXPECT_EQ(ManifestUpdateFile(nullptr, "x", 1), VKM_EINVARG);
  ManifestFile zeroed;
  memset(&zeroed, 0, sizeof zeroed);
  // A record without a context passes an update but is refused on close, so a caller who checks
  // only the update result would not notice that nothing was opened.
  EXPECT_EQ(ManifestUpdateFile(&zeroed, "x", 1), VKM_OK);
  EXPECT_EQ(ManifestCloseFile(&zeroed), VKM_EINVARG);
  EXPECT_EQ(ManifestCloseFile(nullptr), VKM_EINVARG);
  // after a failed open (context set, no name): update and close give 17
  CtxPtr d = Writer();
  // One good file comes first, so that the context is already in write mode and the failures below
  // can only come from the record.
  ASSERT_EQ(AddFile(d.get(), "x", "1"), VKM_OK);
  ManifestFile g;
  memset(&g, 0, sizeof g);
  g.context = d.get();
  EXPECT_EQ(ManifestUpdateFile(&g, "x", 1), VKM_EFILENOTFOUND);
  EXPECT_STREQ(ManifestLastErrorText(d.get()), "File (update) (name is null) not found in manifest");
  EXPECT_EQ(ManifestCloseFile(&g), VKM_EFILENOTFOUND);
  // Close returns the same code, but the text is still the one from the update.
  EXPECT_STREQ(ManifestLastErrorText(d.get()), "File (update) (name is null) not found in manifest");
}

TEST_F(ManifestTest, OpenWithoutSetUpFailsCleanly) {
  CtxPtr c = NewContext();  // never set up: no text buffer, no hash
  ManifestFile f;
  EXPECT_EQ(ManifestOpenFile(c.get(), &f, "a", 1), VKM_EDIGESTLIB);
  // The record was not initialised by the caller, so a failed open has to set name to null itself;
  // later calls on the record rely on that to recognise the failure.
  EXPECT_EQ(f.name, nullptr);
}

TEST_F(ManifestTest, TextMovesToHeapAndKeepsLookupsRight) {
  CtxPtr c = Writer();
  std::vector<std::string> names;
  int i = 0;
  // A capacity of 0 means that the inline buffer is in use, so the loop ends right after the entry
  // that moved the text to the heap.
  while (c->capacity == 0) {
    names.push_back("file" + std::to_string(i) + ".txt");
    ASSERT_EQ(AddFile(c.get(), names.back(), std::to_string(i)), VKM_OK);
    ++i;
  }
  EXPECT_EQ(c->text, c->heapText);
  EXPECT_GE(c->capacity, 131072u);
  // The move empties the inline buffer, so a reader that still used it would see an empty text
  // instead of an outdated one.
  EXPECT_EQ(c->inlineText[0], '\0');
  EXPECT_EQ(Text(c.get()).substr(0, kHeader.size()), kHeader);
  // ManifestFindEntry needs only the name and its length here. The entry looked up was added long
  // before the move, so the name index must still lead to the right line afterwards.
  ManifestFile f;
  memset(&f, 0, sizeof f);
  f.name = const_cast<char*>(names[3].c_str());
  f.nameLength = (uint32_t)names[3].size();
  ASSERT_EQ(ManifestFindEntry(c.get(), &f), 0);
  // The name starts at offset 70 of a SHA-256 line: 64 digest characters, a blank, four length
  // digits and a blank.
  EXPECT_EQ(std::string(f.bodyLine + 70, names[3].size()), names[3]);
}

TEST_F(ManifestTest, GrowBufferRule) {
  CtxPtr c = Writer();
  // The fill level is set by hand to reach the limit without adding files.
  c->usedLength = 65000;
  EXPECT_TRUE(ManifestGrowBuffer(c.get(), 535));  // 65535 < 65536: room
  EXPECT_EQ(c->capacity, 0u);
  EXPECT_TRUE(ManifestGrowBuffer(c.get(), 536));
  // The new capacity is the requested addition plus 131,072, here 131,608, which holds the 65,000
  // bytes in use as well as the 536 new ones.
  EXPECT_EQ(c->capacity, 536u + 131072u);
  EXPECT_FALSE(ManifestGrowBuffer(nullptr, 1));
}

// The manifest of a small tree equals, byte for byte, the text a shell script
// builds from sha256sum.
TEST_F(ManifestTest, TreeManifestMatchesGoldenText) {
  qovtest::TempDir dir{"digsig"};
  // A fixed seed gives the same sizes, contents and block lengths in each run, so a difference can
  // be reproduced.
  std::mt19937_64 rng(21);
  // The names cover an empty file, UTF-8 letters and a blank. The literal is split after \xbc
  // because the "b" that follows would otherwise be read as a further hexadecimal digit.
  std::vector<std::string> names = {"empty.txt",
                                    "dir/\xc3\xbc"
                                    "bung.txt",
                                    "\xe6\x97\xa5\xe6\x9c\xac.txt", "dir/with blank.dat"};
  // Each of these entries takes at least 71 + 14 = 85 bytes, so 900 of them make at least 76,500.
  // That is above 65,536 and forces the text onto the heap, which the size and capacity checks
  // below confirm.
  for (int i = 0; i < 900; ++i) names.push_back("many/file" + std::to_string(i) + ".bin");
  fs::create_directories(std::filesystem::path(dir.Path()) / "dir");
  fs::create_directories(std::filesystem::path(dir.Path()) / "many");
  std::vector<std::string> contents;
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) {
    contents.push_back(i == 0 ? std::string() : RandomBytes(rng, rng() % 3000));
    WriteFile(std::filesystem::path(dir.Path()) / names[i], contents.back());
    list += names[i] + "\n";
  }
  WriteFile(std::filesystem::path(dir.Path()) / "list", list);
  int status = 0;
  std::string golden;
  {
    // The list holds relative names and the script opens them as they stand, so it must run with
    // the tree as its working directory.
    ChangeDir cd(std::filesystem::path(dir.Path()));
    golden = RunCommand(std::string(QOV_TEST_SOURCE_DIR) + "/tests/digsig/golden_manifest.sh list", &status);
  }
  ASSERT_EQ(status, 0);
  ASSERT_GT(golden.size(), 65536u);

  CtxPtr c = Writer();
  // Each file is fed in blocks of its own random length from 1 to 700 bytes, so the digests must
  // not depend on how the data is cut. The files are added in the order of the list, since the
  // text is compared byte for byte.
  for (size_t i = 0; i < names.size(); ++i) ASSERT_EQ(AddFile(c.get(), names[i], contents[i], 1 + rng() % 700), VKM_OK);
  EXPECT_NE(c->capacity, 0u);
  EXPECT_EQ(Text(c.get()), golden);
}

// ---------------------------------------------------------------- parsing

TEST_F(ManifestTest, ParseRoundTrip) {
  CtxPtr w = Writer("SHA384", "SHA256");
  std::mt19937_64 rng(4);
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 50; ++i) files.push_back({"d/f" + std::to_string(i), RandomBytes(rng, rng() % 500)});
  for (auto& f : files) ASSERT_EQ(AddFile(w.get(), f.first, f.second), VKM_OK);
  const uint64_t header = w->headerLength;
  std::string text = SignedText(w.get());
  // Read only after SignedText, because signing closes the body first. The start of the signature
  // is later expected at exactly header + body.
  const uint64_t body = w->bodyLength;

  CtxPtr r = NewContext();
  // The reader starts with the default SHA256, so the SHA384 expected below can only come from the
  // parsed header.
  ASSERT_EQ(ManifestInit(r.get(), nullptr, nullptr, nullptr, nullptr), VKM_OK);
  EXPECT_EQ(Load(r.get(), text), VKM_EZRPLIB);  // everything but the signature check ran
  EXPECT_EQ(r->mode, MANIFEST_MODE_READ);
  EXPECT_EQ(r->headerLength, header);
  EXPECT_EQ(r->bodyLength, body);
  EXPECT_EQ(r->entryCount, 50u);
  EXPECT_EQ(r->fileHashAlg, HA_ALG_SHA384);
  EXPECT_STREQ(r->signatureHashName, "SHA256");
  EXPECT_STREQ(r->signatureFormat, "PKCS7-TSTAMP");
  EXPECT_EQ(r->signatureStart, header + body);
  // The begin marker is 25 bytes long and the end marker 23. No newline follows the end marker; it
  // closes the text.
  EXPECT_EQ(text.substr((size_t)r->signatureStart, 25), "-----BEGIN SIGNATURE-----");
  EXPECT_EQ(text.substr(text.size() - 23), "-----END SIGNATURE-----");

  // every file is found and its digest checked; a changed one is refused
  for (size_t i = 0; i < files.size(); ++i) {
    std::string data = files[i].second;
    if (i == 7) data += "x";
    // On a context in read mode the same open, update and close calls compare the file with its
    // entry instead of adding one. The wrong digest shows up in the result of the close.
    VkmRc rc = AddFile(r.get(), files[i].first, data, 64);
    EXPECT_EQ(rc, i == 7 ? VKM_EDIGEST : VKM_OK) << i;
  }
  EXPECT_NE(std::string(ManifestLastErrorText(r.get())).find("Digest of file >d/f7< is not correct"),
            std::string::npos);
  // Files 8 to 49 were accepted after the failure, yet the last code still tells of file 7: a
  // later success does not clear it.
  EXPECT_EQ(ManifestLastRc(r.get()), VKM_EDIGEST);
  EXPECT_EQ(r->errorCategory, MANIFEST_CAT_ERROR);
  // a file that is not listed
  ManifestFile f;
  EXPECT_EQ(ManifestOpenFile(r.get(), &f, "other", 5), VKM_EFILENOTFOUND);
  EXPECT_NE(std::string(ManifestLastErrorText(r.get())).find("File >other< was not found in manifest"),
            std::string::npos);
  // The failed open leaves the context in the record but no name, the state built by hand in
  // FileRecordArgumentTable, so update and close give VKM_EFILENOTFOUND as well.
  EXPECT_EQ(ManifestUpdateFile(&f, "x", 1), VKM_EFILENOTFOUND);
  EXPECT_EQ(ManifestCloseFile(&f), VKM_EFILENOTFOUND);
}

TEST_F(ManifestTest, SignatureHashEqualToFileHashHasNoComma) {
  CtxPtr w = Writer("SHA512", "SHA512");
  ASSERT_EQ(AddFile(w.get(), "a", "1"), VKM_OK);
  std::string text = SignedText(w.get());
  EXPECT_NE(text.find("Signature: PKCS7-TSTAMP\n"), std::string::npos);
  // The reader is set up with another hash on purpose. With no comma in the text, the signature
  // hash has to be taken from the parsed file hash, SHA512.
  CtxPtr r = Writer("MD5");
  Load(r.get(), text);
  EXPECT_STREQ(r->signatureHashName, "SHA512");
  EXPECT_EQ(r->fileHashAlg, HA_ALG_SHA512);
}

std::string SampleBody() {
  // Two entries, the empty content under "a" and the content "abc" under "bc", with no empty line
  // after them; the cases add that line themselves.
  return kEmptySha256 + " 0001 a\n" + "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad 0002 bc\n";
}

std::string Block() {
  return "-----BEGIN SIGNATURE-----\nYWJj\n-----END SIGNATURE-----";
}

TEST_F(ManifestTest, ParserVariants) {
  const std::string body = SampleBody();
  // The accepted forms show how lenient the header is: blanks after "Hash:" may be missing or
  // repeated, and the Body line may be absent. Entries are strict: in " 0005 a" the length asks
  // for five bytes where three are left, and in " 0001 ab" the byte after the name is not a
  // newline. Upper-case hexadecimal is read too, so 000A stands for the ten bytes of "0123456789".
  struct Case {
    std::string text;
    int rc;  // of ManifestParse mode 0
    uint32_t entries;
    bool signature;  // signature block start found
  } cases[] = {
      {kHeader + body + "\n" + Block(), 0, 2, true},
      {"QOV-MANIFEST\nHash:SHA256\nBody: x\n\n" + body + "\n" + Block(), 0, 2, true},
      {"QOV-MANIFEST\nHash:    sha-256\nBody: x\n\n" + body + "\n" + Block(), 0, 2, true},
      {kHeader + body + "\n\n" + Block(), 0, 2, true},             // extra empty line
      {"QOV-MANIFEST\nHash: SHA256\n\n\n" + Block(), 0, 0, true},  // empty body, no Body line
      {kHeader + body, 0, 2, false},                               // no empty line, no block
      {kHeader + body + "\n", 0, 2, false},                        // nothing after the body
      {kHeader, 0, 0, false},                                      // header only
      {"QOV-MANIFES\n" + body, 5, 0, false},                       // bad magic
      {"\nQOV-MANIFEST\n", 5, 0, false},                           // empty first line
      {"QOV-MANIFEST", 0, 0, false},                               // first line never ends
      {"QOV-MANIFEST\nHash: SHA999\nBody: x\n\n" + body + "\n", 5, 0, false},
      {kHeader + body.substr(0, 64) + "X0001 a\n\n", 5, 0, false},  // first blank missing
      {kHeader + kEmptySha256 + " 00Z1 a\n\n", 5, 0, false},        // length not hexadecimal
      {kHeader + kEmptySha256 + " 0005 a\n\n", 5, 0, false},        // name runs past the text
      {kHeader + kEmptySha256 + " 0001 ab\n\n", 5, 0, false},       // name not followed by newline
      {kHeader + kEmptySha256 + " 0001", 5, 0, false},
      {kHeader + kEmptySha256.substr(0, 10), 5, 0, false},
      {kHeader + "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855 000A 0123456789\n\n" + Block(), 0, 1,
       true},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const Case& k = cases[i];
    CtxPtr c = Writer();
    // the text in a buffer of exactly its size, so that a read past it is caught
    std::vector<char> exact(k.text.begin(), k.text.end());
    // The block comes from malloc because it is handed to the context as heapText and not released
    // here. The bytes are copied out of the string, as a string's own terminating zero would hide
    // a read one past the end.
    char* buf = static_cast<char*>(malloc(exact.size() ? exact.size() : 1));
    memcpy(buf, exact.data(), exact.size());
    c->heapText = buf;
    c->capacity = exact.size();
    c->text = buf;
    c->usedLength = exact.size();
    // Writer leaves the context fresh; parsing a text that is already there calls for read mode.
    c->mode = MANIFEST_MODE_READ;
    int state = 0;
    EXPECT_EQ(ManifestParse(c.get(), &state, 0), k.rc) << i;
    // The entries and signature columns count only for texts that parse; in the failing rows they
    // are not looked at.
    if (k.rc == 0) {
      EXPECT_EQ(c->entryCount, k.entries) << i;
      // Offset 0 can mean "no block", since a block cannot start before the header.
      EXPECT_EQ(c->signatureStart != 0, k.signature) << i;
      if (k.signature) {
        EXPECT_EQ(k.text.substr((size_t)c->signatureStart, 5), "-----") << i;
      }
    }
  }
}

// Damaged manifests of every kind give a clean error; run under the sanitizers
// this also shows that nothing is read outside the text.
TEST_F(ManifestTest, MalformedManifestsFailCleanly) {
  CtxPtr w = Writer();
  ASSERT_EQ(AddFile(w.get(), "a.txt", "hello"), VKM_OK);
  ASSERT_EQ(AddFile(w.get(), "b/c.txt", ""), VKM_OK);
  const std::string good = SignedText(w.get(), 100);
  std::vector<std::string> texts;
  // Starts at one byte, so the empty text is left out, and stops one short of the whole text,
  // which is tried separately at the end.
  for (size_t n = 1; n < good.size(); ++n) texts.push_back(good.substr(0, n));  // every truncation
  std::mt19937_64 rng(77);
  for (int i = 0; i < 300; ++i) {  // random byte damage
    std::string t = good;
    int hits = 1 + (int)(rng() % 4);
    // The ten replacement bytes include those the format gives a meaning to, such as newline,
    // colon, blank, dash and hexadecimal digits, plus ff and zero. A hit may repeat a position or
    // leave a well-formed text, for instance by changing a letter of a name.
    for (int h = 0; h < hits; ++h) t[rng() % t.size()] = "\n: -0aF\xff\x00="[rng() % 10];
    texts.push_back(t);
  }
  texts.push_back(kHeader + SampleBody() + "\n-----BEGIN SIGNATURE-----\n");
  texts.push_back(kHeader + SampleBody() + "\n-----END SIGNATURE-----");
  texts.push_back(kHeader + SampleBody() + "\nx");
  texts.push_back(kHeader + SampleBody() + "\n-----BEGIN SIGNATURE-----\n-----END SIGNATURE----");
  texts.push_back(kHeader + SampleBody() + "\n-----BEGIN SIGNATURE-----\n-----END SIGNATURE-----");
  texts.push_back(kHeader + SampleBody() + "\n-----BEGIN SIGNATURE-----\nYQ=\n-----END SIGNATURE-----");
  texts.push_back(kHeader + SampleBody() + "\n-----BEGIN SIGNATURX-----\nYWJj\n-----END SIGNATURE-----");
  texts.push_back(kHeader + kEmptySha256 + " ffff a\n\n" + Block());
  // This text and the next are longer than 65,536 bytes, so ManifestVerify also has to take its
  // heap path with input that never yields a proper header.
  texts.push_back(std::string(70000, '\n'));
  texts.push_back("QOV-MANIFEST\n" + std::string(70000, 'k'));
  for (size_t i = 0; i < texts.size(); ++i) {
    {
      // the parser alone, on a buffer of exactly the text's size
      CtxPtr c = Writer();
      char* buf = static_cast<char*>(malloc(texts[i].size()));
      memcpy(buf, texts[i].data(), texts[i].size());
      c->heapText = c->text = buf;
      c->capacity = c->usedLength = texts[i].size();
      c->mode = MANIFEST_MODE_READ;
      int state = 0;
      int rc = ManifestParse(c.get(), &state, 0);
      // Success is allowed as well, because some of the cut or altered texts still parse, such as
      // one that ends right after the body.
      EXPECT_TRUE(rc == 0 || rc == 5) << i;
    }
    CtxPtr c = Writer();
    std::vector<char> exact(texts[i].begin(), texts[i].end());
    VkmRc rc = ManifestVerify(c.get(), exact.data(), (unsigned)exact.size(), nullptr, nullptr, nullptr, 0, 0, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr);
    // VKM_EZRPLIB belongs to texts that got through parsing and decoding and then failed at the
    // signature step. No text can give VKM_OK here.
    EXPECT_TRUE(rc == VKM_EPARSE || rc == VKM_EDECODE || rc == VKM_EZRPLIB) << i << " rc " << rc;
    EXPECT_NE(ManifestLastRc(c.get()), VKM_OK) << i;
  }
  // the untouched text only fails for want of the library's functions
  CtxPtr c = Writer();
  EXPECT_EQ(Load(c.get(), good), VKM_EZRPLIB);
}

TEST_F(ManifestTest, VerifyArgumentsAndTextPlacement) {
  CtxPtr c = Writer();
  EXPECT_EQ(ManifestVerify(c.get(), nullptr, 5, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr),
            VKM_EINVARG);
  EXPECT_STREQ(ManifestLastErrorText(c.get()), "No signed manifest file passed ");
  EXPECT_EQ(c->errorCategory, MANIFEST_CAT_ERROR);
  // 65,536 bytes stay inline; 65,537 go to a heap buffer of 65,538
  for (size_t n : {(size_t)65536, (size_t)65537}) {
    CtxPtr d = Writer();
    // The 13 bytes of the first line are taken off, so that the text has exactly n bytes.
    std::string text = "QOV-MANIFEST\n" + std::string(n - 13, 'x');
    Load(d.get(), text);
    if (n == 65536) {
      // Loading may fill the inline buffer completely, whereas ManifestGrowBuffer already moves
      // the text when it would reach 65,536 bytes.
      EXPECT_EQ(d->text, d->inlineText);
    } else {
      EXPECT_EQ(d->text, d->heapText);
      EXPECT_EQ(d->capacity, 65538u);
    }
  }
}

TEST_F(ManifestTest, SignRefusesWrongModeAndFormat) {
  CtxPtr c = Writer();
  // No file was added, so the context is still in its fresh mode, and signing is refused before
  // any use of the library.
  EXPECT_EQ(ManifestSign(c.get(), nullptr, nullptr, "http://127.0.0.1/", nullptr), VKM_EINTERNAL);
  EXPECT_STREQ(ManifestLastErrorText(c.get()), "Manifest context is not ready to sign (read mode) ");
  CtxPtr d = NewContext();
  ASSERT_EQ(ManifestInit(d.get(), nullptr, nullptr, "PKCS7", nullptr), VKM_OK);
  ASSERT_EQ(AddFile(d.get(), "a", ""), VKM_OK);
  // The plain PKCS7 format is accepted by ManifestInit and by adding files; only signing turns it
  // down.
  EXPECT_EQ(ManifestSign(d.get(), nullptr, nullptr, "http://127.0.0.1/", nullptr), VKM_EINVARG);
  CtxPtr e = Writer();
  ASSERT_EQ(AddFile(e.get(), "a", ""), VKM_OK);
  // without the library's functions the signature cannot be made
  EXPECT_EQ(ManifestSign(e.get(), nullptr, nullptr, "http://127.0.0.1/", nullptr), VKM_EZRPLIB);
  EXPECT_STREQ(ManifestLastErrorText(e.get()), "Security toolkit does not contain or provide requested API-function");
  EXPECT_EQ(ManifestLastZrpRc(e.get()), 0x10);
}

TEST_F(ManifestTest, SignatureBlockLayout) {
  // 48 bytes make exactly one full line of 64 Base64 characters, 49 go one byte beyond it, and 1
  // gives a short padded group.
  for (size_t n : {(size_t)48, (size_t)49, (size_t)1}) {
    CtxPtr c = Writer();
    ASSERT_EQ(AddFile(c.get(), "a", ""), VKM_OK);
    std::string text = SignedText(c.get(), n);
    std::string block = text.substr(text.find("-----BEGIN"));
    std::string sig(n, '\0');
    // The same byte pattern that SignedText uses; if one changes, the other must follow.
    for (size_t i = 0; i < n; ++i) sig[i] = (char)(i * 7 + 1);
    std::string b64(haEncBase64Size(n, 1), '\0');
    size_t len = 0;
    haEncBase64UC(sig.data(), n, b64.data(), b64.size(), &len, 1);
    EXPECT_EQ(block, "-----BEGIN SIGNATURE-----\n" + b64.substr(0, len) + "-----END SIGNATURE-----");
    if (n == 48) {
      // 64 characters and a newline. The newline comes from the encoder, which is why the expected
      // block puts the end marker directly after the encoded text.
      EXPECT_EQ(len, 65u);
    }
  }
}

// 100,000 files: every lookup goes through the name index.
TEST_F(ManifestTest, ManyFilesOpenInLinearTime) {
  CtxPtr w = Writer("CRC32");
  const int kFiles = 100000;
  for (int i = 0; i < kFiles; ++i) ASSERT_EQ(AddFile(w.get(), qovtest::Cat("f", std::to_string(i)), ""), VKM_OK);
  std::string text = SignedText(w.get(), 60);
  CtxPtr r = Writer("CRC32");
  // The result is ignored: a text with CRC32 digests is refused, as
  // WeakDigestsAreRefusedForSigningAndVerifying shows, but its entries are parsed by then and can
  // be looked up.
  Load(r.get(), text);
  ASSERT_EQ(r->entryCount, (uint32_t)kFiles);
  // Opening in reverse order keeps a scan from the top from finding its entry early. Such scans
  // would visit about five billion lines in total, so losing the index would show as a very long
  // run.
  for (int i = kFiles - 1; i >= 0; --i) ASSERT_EQ(AddFile(r.get(), qovtest::Cat("f", std::to_string(i)), ""), VKM_OK);
}

// A name written twice (a file appended again) has two lines: the n-th file of the name is
// checked against its n-th line, so that one entry cannot stand in for the other (an old
// content for the new one), and a further file of the name is not in the manifest.
TEST_F(ManifestTest, DuplicateNamesAreCheckedInBodyOrder) {
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string text = kHeader + kEmptySha256 + " 0001 a\n" + abc + " 0001 a\n\n" + Block();
  // The first line holds the digest of the empty content and the second that of "abc". With "" and
  // "" the second file meets the "abc" line and fails. With "abc" and "" the first file fails but
  // still uses up its line, so the second fails too.
  struct Case {
    const char* first;
    const char* second;
    VkmRc secondRc;
  } cases[] = {{"", "abc", VKM_OK}, {"", "", VKM_EDIGEST}, {"abc", "", VKM_EDIGEST}};
  for (const Case& k : cases) {
    CtxPtr r = Writer();
    Load(r.get(), text);
    EXPECT_EQ(AddFile(r.get(), "a", k.first), k.first[0] == '\0' ? VKM_OK : VKM_EDIGEST) << k.first;
    EXPECT_EQ(AddFile(r.get(), "a", k.second), k.secondRc) << k.first << "/" << k.second;
    // Both lines are taken by now, whether or not their digests matched, so a third file of the
    // name finds none.
    EXPECT_EQ(AddFile(r.get(), "a", ""), VKM_EFILENOTFOUND);
    EXPECT_NE(std::string(ManifestLastErrorText(r.get())).find("File >a< was not found in manifest"), std::string::npos)
        << ManifestLastErrorText(r.get());
  }
}

// A signature over CRC32 or MD5 digests would not protect the files: neither is signed nor
// verified. SHA-1 and the SHA-2 family stay usable.
TEST_F(ManifestTest, WeakDigestsAreRefusedForSigningAndVerifying) {
  struct Case {
    const char* file;
    const char* signature;
    const char* named;  // the algorithm the refusal names
  } weak[] = {{"CRC32", nullptr, "CRC32"}, {"MD5", nullptr, "MD5"}, {"SHA256", "MD5", "MD5"}};
  for (const Case& k : weak) {
    CtxPtr w = Writer(k.file, k.signature);
    ASSERT_EQ(AddFile(w.get(), "a", "x"), VKM_OK);
    // Files can be added with a weak hash; the refusal comes at signing. The code is not
    // VKM_EZRPLIB, so the hashes are checked before the library's functions are asked for.
    EXPECT_EQ(ManifestSign(w.get(), nullptr, nullptr, "http://127.0.0.1/ts", nullptr), VKM_EDIGESTLIB) << k.file;
    EXPECT_EQ(w->lastZrpRc, 0x13) << k.file;  // ZRP_API_INSECURE_MDALG
    EXPECT_EQ(w->errorCategory, MANIFEST_CAT_ERROR);
    EXPECT_NE(std::string(ManifestLastErrorText(w.get()))
                  .find(std::string("The hash algorithm ") + k.named + " is not secure"),
              std::string::npos)
        << ManifestLastErrorText(w.get());
  }
  for (const char* hash : {"SHA1", "SHA256", "SHA384", "SHA512"}) {
    CtxPtr w = Writer(hash, hash);
    // The check is called directly, because ManifestSign would go on to fail for want of the
    // library's functions.
    EXPECT_EQ(ManifestCheckSigningHashes(w.get()), VKM_OK) << hash;
    EXPECT_STREQ(ManifestLastErrorText(w.get()), "") << hash;
  }

  struct Stored {
    const char* hash;
    std::string digest;
  } stored[] = {{"CRC32", std::string(8, '0')}, {"MD5", std::string(32, '0')}};
  // The digests have the width of their algorithm, 8 and 32 characters, as the parser needs it to
  // find the length field. Their value does not matter, since the text is refused before any file
  // is compared. The signature hash is SHA256, so the refusal can only concern the file hash.
  for (const Stored& k : stored) {
    const std::string text = std::string("QOV-MANIFEST\nVersion: 1.0\nHash: ") + k.hash +
                             "\nSignature: PKCS7-TSTAMP,SHA256\nBody: Digest | Name-Length | Name\n\n" + k.digest +
                             " 0001 a\n\n" + Block();
    CtxPtr r = Writer();
    EXPECT_EQ(Load(r.get(), text), VKM_ESIGNATURE) << k.hash;
    EXPECT_EQ(r->errorCategory, MANIFEST_CAT_ERROR);
    EXPECT_EQ(r->lastZrpRc, 0x13);
    EXPECT_EQ(std::string(ManifestLastErrorText(r.get())),
              std::string("The manifest's file hash algorithm ") + k.hash + " is not secure");
  }
}

// The whole-archive check: each file entry accounts for one line of its name, and a line
// without an entry is named.
TEST_F(ManifestTest, EveryLineNeedsItsEntry) {
  const std::string body = kEmptySha256 + " 0001 a\n" + kEmptySha256 + " 0001 a\n" + kEmptySha256 + " 0002 bc\n";
  const std::string text = kHeader + body + "\n" + Block();
  CtxPtr r = Writer();
  Load(r.get(), text);
  ASSERT_EQ(r->entryCount, 3u);
  // One mark takes one line, so the second line of "a" stays open and is reported together with
  // "bc".
  EXPECT_EQ(ManifestMarkPresent(r.get(), "a", 1), VKM_OK);
  EXPECT_EQ(ManifestMarkPresent(r.get(), "x", 1), VKM_EFILENOTFOUND);
  EXPECT_EQ(ManifestCheckAllPresent(r.get()), VKM_EDIGEST);
  EXPECT_EQ(r->errorCategory, MANIFEST_CAT_ERROR);
  EXPECT_EQ(ManifestLastRc(r.get()), VKM_EDIGEST);
  const std::string said = ManifestLastErrorText(r.get());
  EXPECT_NE(said.find("File >a< of the manifest was not found in the archive"), std::string::npos) << said;
  EXPECT_NE(said.find("File >bc< of the manifest was not found in the archive"), std::string::npos) << said;

  CtxPtr all = Writer();
  Load(all.get(), text);
  // "a" twice in the archive takes both of its lines.
  for (const char* name : {"a", "bc", "a"})
    EXPECT_EQ(ManifestMarkPresent(all.get(), name, (unsigned)strlen(name)), VKM_OK);
  EXPECT_EQ(ManifestCheckAllPresent(all.get()), VKM_OK);

  // Many lines missing: the first ones are named, the rest counted.
  std::string many;
  // The names run from f10 to f29. The message names the first 16, up to f25, and counts the
  // remaining four, f26 to f29.
  for (int i = 0; i < 20; ++i) many += kEmptySha256 + " 0003 f" + std::to_string(10 + i) + "\n";
  CtxPtr m = Writer();
  Load(m.get(), kHeader + many + "\n" + Block());
  EXPECT_EQ(ManifestCheckAllPresent(m.get()), VKM_EDIGEST);
  const std::string listed = ManifestLastErrorText(m.get());
  EXPECT_NE(listed.find("File >f25< of the manifest"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("File >f26< of the manifest"), std::string::npos) << listed;
  EXPECT_NE(listed.find("4 more files of the manifest were not found in the archive"), std::string::npos) << listed;
}

// ---------------------------------------------------------------- local files

class LocalCheckTest : public ManifestTest {
 protected:
  // Parses a manifest listing `names` with the digests of `contents`, then
  // checks it against the files in `dir`.
  VkmRc Check(const std::vector<std::pair<std::string, std::string>>& listed, const fs::path& dir, CtxPtr& r) {
    CtxPtr w = Writer();
    // EXPECT rather than ASSERT, because the fatal form can only be used in functions that return
    // void.
    for (auto& l : listed) EXPECT_EQ(AddFile(w.get(), l.first, l.second), VKM_OK);
    std::string text = SignedText(w.get(), 60);
    r = Writer();
    Load(r.get(), text);
    ManifestFree(r.get());  // forget the library failure of the load
    r = Writer();
    Load(r.get(), text);
    // The load has left the text of its library failure in the context. It is cleared by hand,
    // together with the codes, so that what the caller reads from r afterwards stems from the
    // local check alone.
    free(r->errorText);
    r->errorText = nullptr;
    r->lastRc = 0;
    r->errorCategory = 0;
    ChangeDir cd(dir);
    int state = 4;
    // Mode 1 compares the parsed entries with the files on disk, found relative to the working
    // directory; the parser tests pass 0 and touch no files.
    return ManifestParse(r.get(), &state, 1);
  }
};

TEST_F(LocalCheckTest, Table) {
  qovtest::TempDir dir{"digsig"};
  fs::create_directories(std::filesystem::path(dir.Path()) / "sub");
  WriteFile(std::filesystem::path(dir.Path()) / "ok.txt", "data");
  WriteFile(std::filesystem::path(dir.Path()) / "sub/ok2.txt", "more");
  WriteFile(std::filesystem::path(dir.Path()) / "target.txt", "data");
  // The link's target has the very content listed, so the refusal below is due to the link and not
  // to a digest. The same goes for the linked directory.
  fs::create_symlink("target.txt", std::filesystem::path(dir.Path()) / "link.txt");
  fs::create_directory_symlink("sub", std::filesystem::path(dir.Path()) / "sublink");
  // A plain open of a FIFO for reading waits for a writer, and there is none here, so a check that
  // opened it that way would hang the test.
  ASSERT_EQ(mkfifo((std::filesystem::path(dir.Path()) / "fifo").c_str(), 0600), 0);
  // Lies beside the temporary directory, under a name derived from it to avoid clashes, and has
  // matching content, so that only the ".." in the path can be the reason for refusing it.
  WriteFile(std::filesystem::path(dir.Path()).parent_path() /
                (std::filesystem::path(dir.Path()).filename().string() + "-outside.txt"),
            "data");

  // The content column is what the manifest lists, not what is on disk. Repeated slashes and a
  // leading "./" are accepted, but ".." is refused even where the path stays inside the directory,
  // and so are absolute paths. System error code 2 is ENOENT.
  struct Case {
    std::string name, content;
    VkmRc rc;
    const char* text;
  } cases[] = {
      {"ok.txt", "data", VKM_OK, ""},
      {"sub/ok2.txt", "more", VKM_OK, ""},
      {"./sub//ok2.txt", "more", VKM_OK, ""},
      {"ok.txt", "changed", VKM_EDIGEST, "Local File >ok.txt< digest is different to manifest"},
      {"missing.txt", "", VKM_EFILENOTFOUND, "Local File >missing.txt< was not found. System error code 2. "},
      {"link.txt", "data", VKM_EFILENOTFOUND, "Local File >link.txt< was not found."},
      {"sublink/ok2.txt", "more", VKM_EFILENOTFOUND, "Local File >sublink/ok2.txt< was not found."},
      {"fifo", "", VKM_EFILENOTFOUND, "Local File >fifo< was not found."},
      {"sub", "", VKM_EFILENOTFOUND, "Local File >sub< was not found."},
      {"../" + std::filesystem::path(dir.Path()).filename().string() + "-outside.txt", "data", VKM_EFILENOTFOUND,
       "was not found."},
      {"sub/../ok.txt", "data", VKM_EFILENOTFOUND, "was not found."},
      {(std::filesystem::path(dir.Path()) / "ok.txt").string(), "data", VKM_EFILENOTFOUND, "was not found."},
      {"/dev/null", "", VKM_EFILENOTFOUND, "was not found."},
  };
  for (const Case& k : cases) {
    CtxPtr r;
    EXPECT_EQ(Check({{k.name, k.content}}, std::filesystem::path(dir.Path()), r), k.rc) << k.name;
    // An empty expected text is found in any string, so the rows that succeed are checked by their
    // return code only.
    EXPECT_NE(std::string(ManifestLastErrorText(r.get())).find(k.text), std::string::npos)
        << k.name << ": " << ManifestLastErrorText(r.get());
    if (k.rc == VKM_EDIGEST) {
      EXPECT_EQ(r->errorCategory, MANIFEST_CAT_ERROR);
      EXPECT_EQ(r->lastRc, VKM_EDIGEST);
    }
  }
  // This file is outside the temporary directory's own tree and therefore has to be removed
  // separately.
  fs::remove(std::filesystem::path(dir.Path()).parent_path() /
             (std::filesystem::path(dir.Path()).filename().string() + "-outside.txt"));
}

TEST_F(LocalCheckTest, StopsAtFirstChangedFile) {
  qovtest::TempDir dir{"digsig"};
  WriteFile(std::filesystem::path(dir.Path()) / "a", "1");
  WriteFile(std::filesystem::path(dir.Path()) / "b", "2");
  WriteFile(std::filesystem::path(dir.Path()) / "c", "3");
  CtxPtr r;
  // Both b and c differ from the manifest, but the exact comparison of the text shows that c was
  // not reported.
  EXPECT_EQ(Check({{"a", "1"}, {"b", "x"}, {"c", "y"}}, std::filesystem::path(dir.Path()), r), VKM_EDIGEST);
  EXPECT_STREQ(ManifestLastErrorText(r.get()), "Local File >b< digest is different to manifest");
}

// QOVMANIFEST_TRACELEVEL: only 1 to 3 start the component trace.
TEST_F(ManifestTest, TraceLevelFromEnvironment) {
  qovtest::TempDir dir{"digsig"};
  // The trace file is created in the working directory, so the test moves to a temporary one.
  ChangeDir cd(std::filesystem::path(dir.Path()));
  const int savedLevel = trc_level;
  // "2x" starts with a valid level and is still refused, so the whole value has to be a number in
  // range.
  for (const char* value : {"0", "4", "x", "2x", ""}) {
    setenv("QOVMANIFEST_TRACELEVEL", value, 1);
    CtxPtr c = NewContext();
    ASSERT_EQ(ManifestInit(c.get(), nullptr, nullptr, nullptr, nullptr), VKM_OK);
    EXPECT_FALSE(vkm_trc_on) << value;
  }
  setenv("QOVMANIFEST_TRACELEVEL", "2", 1);
  CtxPtr c = NewContext();
  ASSERT_EQ(ManifestInit(c.get(), nullptr, "sha-1", nullptr, nullptr), VKM_OK);
  // Removed at once, so that later set-ups in the same process do not start a trace.
  unsetenv("QOVMANIFEST_TRACELEVEL");
  EXPECT_TRUE(vkm_trc_on);
  // The trace may still sit in the stream's buffer, and the file is read separately, so it has to
  // be flushed first.
  if (vkm_trc != nullptr) fflush(vkm_trc);
  std::string trace = ReadFile(std::filesystem::path(dir.Path()) / "dev_qovmanifest.trc");
  // The trace shows the hash name as the caller spelled it, not the canonical form.
  EXPECT_NE(trace.find("VKM: File Hash-Alg   >sha-1< "), std::string::npos) << trace;
  vkm_trc_on = false;  // the rest of the run goes untraced
  trc_level = savedLevel;
}

}  // namespace
