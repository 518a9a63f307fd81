// The archive side of signatures without a crypto library: finding and reading the manifest
// entry, the unsigned-archive refusal, the digest-result exception and the category names.
#include <gtest/gtest.h>

#include <string>

#include "archive_file.h"
#include "dir_entry.h"
#include "command.h"
#include "except.h"
#include "file_stream.h"
#include "front_fixture.h"
#include "options.h"
#include "qovmanifest.h"
#include "read_fixture.h"
#include "signature.h"

namespace {

using zunfix::Head;
using zunfix::Writer;

// Locating a manifest entry only hands back its bytes, so this text needs no usable signature. Its
// length also goes into the header built by hand below.
const std::string kText = "QOV-MANIFEST\nnot really signed\n";

class SigEntryTest : public front::FrontTest {
 protected:
  // Manifest state belongs to the process, so it is reset both before and after each test;
  // otherwise one test's result could reach the next. The base fixture is set up first and torn
  // down last.
  void SetUp() override {
    front::FrontTest::SetUp();
    ManifestResetProcessStateForTests();
  }
  void TearDown() override {
    ManifestResetProcessStateForTests();
    front::FrontTest::TearDown();
  }
  front::TempDir dir_;
};

TEST_F(SigEntryTest, LocateFindsTheFirstManifestAndKeepsThePosition) {
  Writer w;
  w.Dir("d").File("d/a", "alpha");
  // Taken before the manifest is added: the size so far is the offset at which its header will
  // start, which is what the position result is compared with.
  const size_t headerAt = w.Bytes().size();
  w.File("SIGNATURE.VKM", kText, 0x4180).Save("s.zun");
  GetOptions()->command = CMD_LIST;

  ArchiveFile archive(FrontToolContext(), "s.zun", kOpenRead);
  ASSERT_TRUE(archive.ReadArchiveHeader());
  uint32_t length = 0;
  uint64_t position = 0;
  std::unique_ptr<char[]> text = LocateManifestEntry(archive, &length, &position);
  ASSERT_NE(nullptr, text);
  EXPECT_EQ(kText, std::string(text.get(), length));
  EXPECT_EQ(headerAt, position);
  EXPECT_TRUE(archive.HasManifest());
  uint64_t now = 0;
  archive.GetStream().GetPosition(now);
  // The search had to read as far as headerAt, yet the stream must be back at offset 8, not behind
  // the manifest.
  EXPECT_EQ(8u, now);
  // The command's own walk still sees every entry, the manifest last.
  int entries = 0;
  std::string last;
  for (CDirEntry* e = archive.ReadFirstEntry(); e != nullptr; e = archive.ReadNextEntry()) {
    ++entries;
    last = e->GetName();
  }
  // The directory d, the file d/a and the manifest itself: finding it beforehand does not hide it
  // from the walk.
  EXPECT_EQ(3, entries);
  EXPECT_EQ("SIGNATURE.VKM", last);
}

TEST_F(SigEntryTest, OnlyAStoredManifestEntryMakesAnArchiveSigned) {
  struct Case {
    const char* what;
    std::string bytes;
    // Whether LocateManifestEntry returns a text; flag is what HasManifest says afterwards. The
    // two can differ, as the last case shows.
    bool text;
    bool flag;
  };
  Writer plain;
  plain.File("a", "alpha");
  Writer wrongMode;
  // Same name and content as a real manifest; only the mode differs. 0100600 is 0x8180, a regular
  // file, where the manifest has 0x4180.
  wrongMode.File("a", "alpha").File("SIGNATURE.VKM", kText, 0100600);
  Writer reserved;
  reserved.File("a", "alpha");
  Head h;
  h.type = "SM";
  h.mode = 0x4180;
  // This header is filled in by hand, so the size must be set to match the text stored behind it.
  h.size_low = kText.size();
  h.name = "SIGNATURE.VKM";
  reserved.Header(h).Stored(kText);
  const Case cases[] = {{"no manifest", plain.Bytes(), false, false},
                        {"a file of that name", wrongMode.Bytes(), false, false},
                        {"reserved entry type", reserved.Bytes(), true, false}};
  GetOptions()->command = CMD_LIST;
  for (const Case& c : cases) {
    front::WriteFile("x.zun", c.bytes);
    ArchiveFile archive(FrontToolContext(), "x.zun", kOpenRead);
    uint32_t length = 0;
    // The position result is optional; null leaves it out.
    std::unique_ptr<char[]> text = LocateManifestEntry(archive, &length, nullptr);
    EXPECT_EQ(c.text, text != nullptr) << c.what;
    EXPECT_EQ(c.flag, archive.HasManifest()) << c.what;
  }
}

TEST_F(SigEntryTest, VerifyingAnUnsignedArchiveEndsWith59) {
  Writer().File("a", "alpha").Save("u.zun");
  COptions* options = GetOptions();
  options->command = CMD_VERIFY;
  options->verifySignatures = true;
  ArchiveFile archive(FrontToolContext(), "u.zun", kOpenRead);
  ASSERT_TRUE(archive.ReadArchiveHeader());
  try {
    VerifyArchiveSignature(0, archive);
    FAIL() << "no exception";
  } catch (const CExcept& e) {
    EXPECT_EQ(59, e.GetCode());
    // Position 0 means the message begins with these words; more text may follow them.
    EXPECT_EQ(0u, e.GetText().find("QOVZUN: u.zun is not digitally signed")) << e.GetText();
  }
  // The code is left in the application context as well as carried by the exception.
  EXPECT_EQ(59u, GetAppContext()->exitCode);
}

TEST_F(SigEntryTest, DigestResultsThrowOnceWithTheCount) {
  Writer().File("a", "alpha").Save("s.zun");
  ArchiveFile archive(FrontToolContext(), "s.zun", kOpenRead);
  ManifestContext* manifest = archive.GetManifest();
  ManifestRecord(manifest, "Digest of file >a< is not valid");
  // The services join their messages with line breaks: each shows on its own line, a name's
  // control characters still escaped.
  ManifestRecord(manifest, "Digest of file >b\x1b[2J\r< is not valid");
  // Set by hand, together with the category, to stand for a verification that failed.
  manifest->lastRc = VKM_EDIGEST;
  manifest->errorCategory = MANIFEST_CAT_ERROR;
  const std::string lines = "Digest of file >a< is not valid\nDigest of file >b\\x1B[2J\\r< is not valid";

  uint32_t none = 0;
  // The count decides: with 0 nothing is thrown, although messages and a failing code are
  // recorded.
  EXPECT_NO_THROW(CheckManifestResults(archive, nullptr, none));
  struct Case {
    uint32_t count;
    std::string begins;
  };
  // The heading follows the count passed in, not the number of recorded messages: a count of 1
  // still shows both lines, without a heading.
  const Case cases[] = {{1, lines}, {2, "2 files of the archive are invalid:\n" + lines}};
  // Both rounds use the same manifest and expect the same lines, so throwing must not use up the
  // recorded messages.
  for (const Case& c : cases) {
    uint32_t count = c.count;
    try {
      CheckManifestResults(archive, nullptr, count);
      FAIL() << c.count;
    } catch (const CInvalManifestExcept& e) {
      EXPECT_EQ(57, e.GetCode());
      const std::string detail = "\nDetail: " + c.begins;
      // The detail must end the text: if the text has 200 characters and the detail 80, it must be
      // found at 120.
      EXPECT_EQ(e.GetText().size() - detail.size(), e.GetText().find(detail)) << e.GetText();
      if (c.count == 1) {
        // The check above sees only the end of the text, so a heading placed earlier needs its own
        // check.
        EXPECT_EQ(std::string::npos, e.GetText().find("files of the archive")) << e.GetText();
      }
    }
  }
  // A failure of the manifest itself (a revoked signer, a damaged manifest) shows its lines alike.
  try {
    // No count is passed here, so the lines are expected directly after the detail label.
    ThrowManifestFailure(manifest, VKM_EDIGEST, VKM_EDIGEST);
  } catch (const CInvalManifestExcept& e) {
    const std::string detail = "\nDetail: " + lines;
    EXPECT_EQ(e.GetText().size() - detail.size(), e.GetText().find(detail)) << e.GetText();
  }
}

TEST_F(SigEntryTest, CategoryNames) {
  EXPECT_STREQ("OK", ManifestCategoryName(0));
  EXPECT_STREQ("LOGGABLE_WARNING", ManifestCategoryName(1));
  EXPECT_STREQ("WARNING", ManifestCategoryName(2));
  EXPECT_STREQ("ERROR", ManifestCategoryName(3));
  // A number outside 0 to 3 is named as a warning.
  EXPECT_STREQ("WARNING", ManifestCategoryName(7));
}

}  // namespace
