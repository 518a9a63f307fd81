// compare_test.cpp: comparison of manifests (internal with external files and
// with parsed manifests), and the result accessors and code tables.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "digsig_test_util.h"
#include "manifest_test_util.h"

using namespace digsig_test;
namespace fs = std::filesystem;

namespace {

// Declared here for the tests above its definition, which stands at the end of the file in the
// same unnamed namespace.
int ZrpRcTableRowsForTest();

// Builds one manifest over files_ and cuts its text into header and body lines. The tests
// reassemble these pieces into external manifests that differ in one chosen respect.
class CompareTest : public ManifestTest {
 protected:
  // Also called in the middle of tests, to replace internal_ with a new context that carries no
  // result from an earlier comparison.
  void SetUp() override {
    ManifestTest::SetUp();
    internal_ = Writer();
    for (auto& f : files_) ASSERT_EQ(AddFile(internal_.get(), f.first, f.second), VKM_OK);
    const std::string text = Text(internal_.get());
    // headerLength is the offset where the body starts: what lies before it is kept whole, the
    // rest is split into lines.
    header_ = text.substr(0, (size_t)internal_->headerLength);
    size_t pos = header_.size();
    while (pos < text.size()) {
      // Each stored line keeps its newline, so lines can be joined again without a separator. The
      // text must end in a newline, because npos + 1 is 0 and the scan would start over.
      size_t nl = text.find('\n', pos);
      lines_.push_back(text.substr(pos, nl + 1 - pos));
      pos = nl + 1;
    }
  }

  // Overwrites the same external.vkm on each call. The result code is returned, while the message
  // and category stay in internal_ for the caller to inspect.
  VkmRc CompareWith(const std::string& external) {
    fs::path p = std::filesystem::path(dir_.Path()) / "external.vkm";
    WriteFile(p, external);
    return ManifestCompareExternal(internal_.get(), p.c_str());
  }

  // Joins body lines by index; an index may be repeated or left out to make duplicates and gaps.
  std::string Body(std::initializer_list<int> order) {
    std::string s;
    for (int i : order) s += lines_[i];
    return s;
  }

  qovtest::TempDir dir_{"digsig"};
  CtxPtr internal_;
  std::string header_;
  std::vector<std::string> lines_;
  // Three names of five characters give lines of equal length, which lets one line replace another
  // without changing the body size. The last entry has no content and a name with a directory.
  std::vector<std::pair<std::string, std::string>> files_ = {
      {"a.txt", "alpha"}, {"b.txt", "beta"}, {"c.txt", "gamma"}, {"d/e.txt", ""}};
};

TEST_F(CompareTest, Table) {
  // Only the 64 digest digits are raised to upper case; the length field and the name after them
  // stay as they are.
  std::string upper = lines_[1];
  for (size_t i = 0; i < 64; ++i) upper[i] = (char)toupper((unsigned char)upper[i]);
  std::string changed = lines_[2];
  // Swaps the first digit for another valid one, so the line still parses and keeps its length,
  // and only the digest comparison can object.
  changed[0] = changed[0] == '0' ? '1' : '0';
  // A line is 64 digits, a space, a four-digit name length, a space, the name and a newline. That
  // is 76 bytes for each of the first three and 78 for the last: 3 * 76 + 78 = 306, the internal
  // length quoted in the message below.
  std::string full = header_ + Body({0, 1, 2, 3});
  // a name one byte longer, the empty line and the newline added after a file
  // that ends in one: three bytes, refused on the lengths alone: refused on the lengths alone
  std::string longer = lines_[0].substr(0, 65) + "0006 a.txt1\n";
  // The expected text is searched for as a part of the message, so the empty string in the
  // successful rows matches anything. In the duplicate row a.txt replaces c.txt at the same
  // length; the length check passes and the second a.txt then finds no partner.
  struct Case {
    const char* what;
    std::string external;
    VkmRc rc;
    const char* text;
  } cases[] = {
      {"byte copy without final newline", full.substr(0, full.size() - 1), VKM_OK, ""},
      {"byte copy", full, VKM_OK, ""},
      {"byte copy and empty line", full + "\n", VKM_OK, ""},
      {"reordered", header_ + Body({3, 1, 0, 2}) + "\n", VKM_OK, ""},
      {"upper-case digest", header_ + lines_[0] + upper + lines_[2] + lines_[3] + "\n", VKM_OK, ""},
      {"three bytes longer", header_ + longer + lines_[1] + lines_[2] + lines_[3] + "\n", VKM_EBODY_NOT_EQUAL,
       "Incompatible content length of the internal(306) and external(309) manifest"},
      {"one line fewer", header_ + Body({0, 1, 2}) + "\n", VKM_EBODY_NOT_EQUAL, "Incompatible content length"},
      {"duplicate stands for a missing line", header_ + Body({0, 1, 0, 3}) + "\n", VKM_EFILENOTFOUND,
       "External file >a.txt< was not found in the internal manifest"},
      {"digest differs", header_ + lines_[0] + lines_[1] + changed + lines_[3] + "\n", VKM_EDIGEST,
       "External manifest file >c.txt< digest is different to internal manifest"},
      {"other hash",
       "QOV-MANIFEST\nVersion: 1.0\nHash: MD5\nSignature: PKCS7-TSTAMP\nBody: x\n\n" + std::string(32, '0') +
           " 0005 a.txt\n\n",
       VKM_EBODY_NOT_EQUAL, "The file hash algorithms are not equal"},
      {"no hash line", "QOV-MANIFEST\nVersion: 1.0\nBody: x\n\n" + Body({0, 1, 2, 3}) + "\n", VKM_EPARSE,
       "Error while parsing the external manifest"},
      {"bad magic", "QOV-MANIFESTO\n" + Body({0, 1, 2, 3}), VKM_EPARSE, "Error while parsing the external manifest"},
      {"empty file", "", VKM_EPARSE, "Error while parsing the external manifest"},
  };
  for (const Case& k : cases) {
    // Every row starts from a new context, so its category and message come from this comparison
    // alone. The external texts were put together before the loop and are not affected.
    SetUp();
    EXPECT_EQ(CompareWith(k.external), k.rc) << k.what;
    EXPECT_NE(std::string(ManifestLastErrorText(internal_.get())).find(k.text), std::string::npos)
        << k.what << ": " << ManifestLastErrorText(internal_.get());
    // A failure must be visible in three places that agree: the returned code, the stored last
    // code and the error category.
    if (k.rc != VKM_OK) {
      EXPECT_EQ(internal_->errorCategory, MANIFEST_CAT_ERROR) << k.what;
      EXPECT_EQ(ManifestLastRc(internal_.get()), k.rc) << k.what;
    } else {
      EXPECT_EQ(internal_->errorCategory, MANIFEST_CAT_OK) << k.what;
    }
  }
}

TEST_F(CompareTest, DuplicatesMatchOneToOne) {
  // Gives the same three files each time: x with "1", x with "2" and y with "3". Lines cut from
  // the first build therefore fit the later ones too.
  auto build = [this] {
    CtxPtr w = Writer();
    EXPECT_EQ(AddFile(w.get(), "x", "1"), VKM_OK);
    EXPECT_EQ(AddFile(w.get(), "x", "2"), VKM_OK);
    EXPECT_EQ(AddFile(w.get(), "y", "3"), VKM_OK);
    return w;
  };
  internal_ = build();
  std::string text = Text(internal_.get());
  size_t h = (size_t)internal_->headerLength;
  // Indexes 0 and 1 are the two lines of x, 2 is the line of y. All have the same length, so no
  // reordering or replacement below is stopped by the length check.
  std::vector<std::string> l;
  for (size_t pos = h; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    l.push_back(text.substr(pos, nl + 1 - pos));
    pos = nl + 1;
  }
  // the same name listed twice on both sides, in another order: equal
  EXPECT_EQ(CompareWith(text.substr(0, h) + l[2] + l[1] + l[0] + "\n"), VKM_OK);
  // one line of x twice: it cannot stand in for the other line of x
  internal_ = build();
  // The second copy of l[0] still finds an unmatched x, but with the other digest, so the answer
  // is a digest error and not a missing file.
  EXPECT_EQ(CompareWith(text.substr(0, h) + l[0] + l[0] + l[2] + "\n"), VKM_EDIGEST);
  EXPECT_STREQ(ManifestLastErrorText(internal_.get()),
               "External manifest file >x< digest is different to internal manifest");
  // one line of y twice and x once: the second y has nothing left to match
  internal_ = build();
  // Here the only y is already used up by the first copy, so the name itself is not found.
  EXPECT_EQ(CompareWith(text.substr(0, h) + l[0] + l[2] + l[2] + "\n"), VKM_EFILENOTFOUND);
  EXPECT_STREQ(ManifestLastErrorText(internal_.get()), "External file >y< was not found in the internal manifest");
}

TEST_F(CompareTest, ArgumentsAndMissingFile) {
  EXPECT_EQ(ManifestCompareExternal(internal_.get(), nullptr), VKM_EINVARG);
  EXPECT_STREQ(ManifestLastErrorText(internal_.get()), "Invalid null argument passed for the manifest file name");
  // Starts over with a new context, so the next message is not mixed with the one just checked.
  SetUp();
  std::string path = (std::filesystem::path(dir_.Path()) / "none.vkm").string();
  EXPECT_EQ(ManifestCompareExternal(internal_.get(), path.c_str()), VKM_EFILENOTFOUND);
  // The message carries the path, the errno number and its text; the literal 2 is ENOENT.
  std::string expect =
      "External manifest file >" + path + "< could not be opened. System error code >2< >" + strerror(ENOENT) + "<";
  EXPECT_EQ(ManifestLastErrorText(internal_.get()), expect);
  SetUp();
  EXPECT_EQ(ManifestCompare(internal_.get(), nullptr), VKM_EINVARG);
  EXPECT_STREQ(ManifestLastErrorText(internal_.get()), "Invalid null argument passed for the manifest handle");
}

TEST_F(CompareTest, WithParsedSignedManifest) {
  // an archive reopened for appending: the manifest built from its files against the stored one
  CtxPtr stored = Writer();
  for (auto& f : files_) ASSERT_EQ(AddFile(stored.get(), f.first, f.second), VKM_OK);
  std::string text = SignedText(stored.get());
  CtxPtr parsed = Writer();
  Load(parsed.get(), text);
  // One side was never signed and the other was loaded from signed text, yet they are equal: the
  // signature does not take part in the comparison.
  EXPECT_EQ(ManifestCompare(internal_.get(), parsed.get()), VKM_OK);
  CtxPtr other = Writer();
  // The same names with "!" added to each content: the bodies have equal length and differ only in
  // their digests.
  for (auto& f : files_) ASSERT_EQ(AddFile(other.get(), f.first, f.second + "!"), VKM_OK);
  EXPECT_EQ(ManifestCompare(other.get(), parsed.get()), VKM_EDIGEST);
  CtxPtr none = Writer();
  CtxPtr none2 = Writer();
  EXPECT_EQ(ManifestCompare(none.get(), none2.get()), VKM_OK);  // equal empty bodies
}

// ---------------------------------------------------------------- accessors

TEST(ManifestNames, ErrorNames) {
  EXPECT_STREQ(ManifestErrorName(0), "VKM_OK");
  EXPECT_STREQ(ManifestErrorName(12), "VKM_ELIBRARY");
  EXPECT_STREQ(ManifestErrorName(24), "VKM_ESIGNATURE_EXTERNAL");
  EXPECT_STREQ(ManifestErrorName(26), "VKM_ESIGNATURE_UNKNOWN");
  // 26 is the last code with a name of its own; 27 and -1 lie just outside either end and share
  // the fallback.
  EXPECT_STREQ(ManifestErrorName(27), "VKM_UNKNOWN_ERROR");
  EXPECT_STREQ(ManifestErrorName(-1), "VKM_UNKNOWN_ERROR");
  EXPECT_STREQ(ZrpErrorName(0x16), "ZRP_API_UNKNOWN_SIGNER");
  EXPECT_STREQ(ZrpErrorName(0x1c4), "ZRP_API_CASIGN_FAILED");
  // An unlisted code is printed with eight hex digits. The codes are sparse: 0x1c4 is 452, far
  // above the 113 rows, so a code cannot serve as a row index.
  EXPECT_STREQ(ZrpErrorName(0xe), "Unknown ZRP-RC 0x0000000e");
  EXPECT_STREQ(ZrpErrorName(0xffffffffu), "Unknown ZRP-RC 0xffffffff");
  EXPECT_STREQ(ZrpErrorDescription(0x2c), "CRL is outdated (CurrentTime>CRL.nextUpdate)");
  EXPECT_STREQ(ZrpErrorDescription(0x1f), "A certificate in the path has been revoked");
  EXPECT_EQ(ZrpRcTableRowsForTest(), 113);
  // The text is allocated with malloc and belongs to the caller, who must free it. For code 0 it
  // is a single space and not the strerror text.
  char* text = ManifestSystemErrorText(ENOENT);
  EXPECT_STREQ(text, strerror(ENOENT));
  free(text);
  text = ManifestSystemErrorText(0);
  EXPECT_STREQ(text, " ");
  free(text);
}

TEST_F(ManifestTest, SubjectOfFreshContextIsNullAndRecordsNothing) {
  CtxPtr c = Writer();
  // An absent value is the literal string "NULL", not a null pointer, so callers can print it
  // directly.
  EXPECT_STREQ(ManifestSigner(c.get()), "NULL");
  EXPECT_STREQ(ManifestSubject(c.get()), "NULL");
  EXPECT_STREQ(ManifestIssuer(c.get()), "NULL");
  EXPECT_STREQ(ManifestLastErrorText(c.get()), "");
}

// Reading the signer for a report leaves the error state that decides the
// outcome untouched, whichever is read first.
TEST_F(ManifestTest, SignerAccessorsKeepTheErrorState) {
  // Runs the same checks with ManifestSigner called before them and after them; each pass has its
  // own context.
  for (int signerFirst = 0; signerFirst < 2; ++signerFirst) {
    CtxPtr c = Writer();
    ManifestRecord(c.get(), "Invalid (null) signer list.\n");
    c->lastRc = VKM_EINVARG;
    c->errorCategory = MANIFEST_CAT_LOGGABLE_WARNING;
    // Together with the category above, this is what sets c apart from d below: both hold
    // VKM_EINVARG, but c answers "Unknown signer" and d "NULL".
    c->signatureStart = 100;
    const char* signer = nullptr;
    if (signerFirst) signer = ManifestSigner(c.get());
    EXPECT_EQ(ManifestLastRc(c.get()), VKM_EINVARG);
    EXPECT_STREQ(ManifestLastErrorText(c.get()), "Invalid (null) signer list.\n");
    EXPECT_EQ(c->errorCategory, MANIFEST_CAT_LOGGABLE_WARNING);
    if (!signerFirst) signer = ManifestSigner(c.get());
    EXPECT_STREQ(signer, "Unknown signer");
    EXPECT_EQ(ManifestLastRc(c.get()), VKM_EINVARG);
  }
  // a minor failure before any verification still answers "NULL"
  CtxPtr d = Writer();
  ManifestRecord(d.get(), "Manifest context handle null");
  d->lastRc = VKM_EINVARG;
  EXPECT_STREQ(ManifestSigner(d.get()), "NULL");
  EXPECT_STREQ(ManifestSubject(d.get()), "NULL");
  EXPECT_STREQ(ManifestLastErrorText(d.get()), "Manifest context handle null");
}

TEST_F(ManifestTest, IssuerAfterLibraryFailureAddsText) {
  CtxPtr c = Writer();
  ManifestRecord(c.get(), "Signer is not known");
  c->lastRc = VKM_ESIGNATURE;
  c->lastZrpRc = 0x16;
  c->signerClass = "Unknown signer";
  // Unlike on a fresh context, the accessor now appends a line to the message, since a failed
  // signature check is already recorded.
  EXPECT_STREQ(ManifestIssuer(c.get()), "NULL");
  EXPECT_STREQ(ManifestLastErrorText(c.get()),
               "Signer is not known\nNo issuer name available, because an error occurred before");
  EXPECT_STREQ(ManifestSigner(c.get()), "Unknown signer");
  // A subject that is present is returned even though the context still holds the earlier failure.
  c->subject = strdup("CN=signer");
  EXPECT_STREQ(ManifestSubject(c.get()), "CN=signer");
}

TEST(ManifestCopyOut, NeverWritesPastTheCallersBuffer) {
  // large enough: in place
  char* buf = static_cast<char*>(malloc(8));
  char* keep = buf;
  int len = 8;
  // len goes in as the capacity and comes out as the text length without the terminator: 8 bytes
  // hold 7 characters and the zero, and len becomes 7.
  ASSERT_TRUE(ManifestCopyOut(&buf, &len, "CN=abcd", 7));
  EXPECT_EQ(buf, keep);
  EXPECT_STREQ(buf, "CN=abcd");
  EXPECT_EQ(len, 7);
  // equal length leaves no room for the terminator: a new buffer
  len = 7;
  // The old buffer is neither freed nor changed when a new one replaces it, so the caller must
  // keep its own pointer and free both.
  ASSERT_TRUE(ManifestCopyOut(&buf, &len, "CN=wxyz", 7));
  EXPECT_NE(buf, keep);
  EXPECT_STREQ(buf, "CN=wxyz");
  EXPECT_STREQ(keep, "CN=abcd");
  free(buf);
  free(keep);
  // no buffer at all
  char* none = nullptr;
  len = 100;
  // A null buffer forces an allocation whatever capacity len claims, here 100.
  ASSERT_TRUE(ManifestCopyOut(&none, &len, "CN=x", 4));
  EXPECT_STREQ(none, "CN=x");
  free(none);
  EXPECT_FALSE(ManifestCopyOut(nullptr, &len, "x", 1));
}

}  // namespace

// Declared at global scope on purpose: inside the unnamed namespace the same declaration would
// name a different function, local to this file.
int ZrpRcTableRows();
namespace {
int ZrpRcTableRowsForTest() {
  return ZrpRcTableRows();
}
}  // namespace
