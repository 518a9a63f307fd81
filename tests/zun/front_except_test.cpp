// Texts, codes and exit-code storage of every exception class.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "except.h"
#include "front_fixture.h"
#include "qovmanifest.h"

namespace {

using front::FrontTest;

// The system part of an expected message: the strerror text for the error and a closing newline,
// the form the exception texts below are compared with.
std::string SystemText(int error) {
  return std::string(std::strerror(error)) + "\n";
}

// How a message goes on after its fixed text. None adds nothing, Code adds the number as " (error
// N). ", and System adds that number and then the system text, which is left out when the last
// error is 0.
enum class Suffix { None, Code, System };

// One row per exception. The make member is a factory and not a finished object, because the
// constructor itself reads the last error and stores the exit code, so it has to run after the
// loop has prepared both. Returning a derived object as CExcept keeps just the base part, so text
// and code must live there.
struct NamedCase {
  const char* label;
  std::function<CExcept()> make;
  std::string text;
  Suffix suffix;
  int code;
};

class ExceptTest : public FrontTest {};

// The rows fix the text, suffix and number together. The label serves the failure trace and is not
// compared.
TEST_F(ExceptTest, EveryClassHasItsTextSuffixAndCode) {
  const std::vector<NamedCase> cases = {
      {"unsupported", [] { return CUnsupportedArchiveException("a.zux"); }, "QOVZUN: unsupported archive: a.zux",
       Suffix::None, 1},
      {"createdir", [] { return CCreateDirExcept("d"); }, "QOVZUN: can not create directory d", Suffix::System, 3},
      {"write", [] { return CWriteExcept("w"); }, "QOVZUN: error writing to w", Suffix::System, 4},
      {"read", [] { return CReadExcept("r"); }, "QOVZUN: error reading from r", Suffix::Code, 5},
      {"open", [] { return COpenExcept("o"); }, "QOVZUN: error opening o", Suffix::System, 6},
      {"decomp", [] { return CDecompExcept("e (cslib error -3)"); }, "QOVZUN: error decompressing e (cslib error -3)",
       Suffix::None, 11},
      {"cslib", [] { return CslibError("e", -3); }, "QOVZUN: error decompressing e (cslib error -3)", Suffix::None, 11},
      {"checksum", [] { return CChecksumExcept("c"); }, "QOVZUN: checksum error in c", Suffix::None, 12},
      {"chgmod", [] { return CChgModExcept("m"); }, "QOVZUN: can not set permissions for m", Suffix::System, 13},
      {"chgdate", [] { return CChgDateExcept("t"); }, "QOVZUN: can not change date for t", Suffix::System, 14},
      {"getcwd", [] { return CGetCwdExcept(); }, "QOVZUN: can not get working directory ", Suffix::System, 17},
      {"diskspace", [] { return CDiskSpaceExcept("/p"); }, "QOVZUN: error determining disk space for /p", Suffix::None,
       30},
      {"conversion", [] { return CConversionExcept("n"); }, "QOVZUN: could not convert n to UTF8.", Suffix::None, 47},
      {"conversion-empty", [] { return CConversionExcept(""); }, "QOVZUN: could not convert from UTF8 string",
       Suffix::None, 47},
      {"setattr", [] { return CSetFileAttrExcept("f"); }, "QOVZUN: setting file attributes failed forf", Suffix::System,
       48},
      {"privilege", [] { return CAddPrivilegeExcept("why"); }, "QOVZUN: adding privileges failed.why", Suffix::None,
       49},
      {"handle", [] { return CInvalidHandle(); }, "QOVZUN: invalid file handle specified", Suffix::None, 50},
      {"getpos", [] { return CGetFilePosExcept(); }, "QOVZUN: could not get position of file pointer.", Suffix::System,
       51},
      {"setpos", [] { return CSetFilePointerExcept(); }, "QOVZUN: could not set position of file pointer.",
       Suffix::System, 52},
      {"base-text", [] { return CExcept("QOVZUN: x"); }, "QOVZUN: x", Suffix::System, 100},
      {"base-code", [] { return CExcept("QOVZUN: y", 21, false); }, "QOVZUN: y", Suffix::Code, 21},
      {"base-system", [] { return CExcept("QOVZUN: z", 18, true); }, "QOVZUN: z", Suffix::System, 18},
  };
  for (const NamedCase& c : cases) {
    // Two rounds for each row: with 0 a System message must end right after its number, with
    // ENOENT the system text must follow.
    for (int error : {0, ENOENT}) {
      SCOPED_TRACE(std::string(c.label) + " errno " + std::to_string(error));
      // No row uses 999 as its code, so the exit code check at the end can pass only if this
      // construction stored its own number.
      GetAppContext()->exitCode = 999;
      // This must come before make(), since the constructor picks up the last error while it
      // builds the text.
      PlatSetLastError(error);
      const CExcept e = c.make();
      std::string expected = c.text;
      // For the "open" row with ENOENT the text grows from "QOVZUN: error opening o" by " (error
      // 6). " and then by the strerror text with its newline. With error 0 it stops after the
      // blank behind the full stop.
      if (c.suffix != Suffix::None) expected += " (error " + std::to_string(c.code) + "). ";
      if (c.suffix == Suffix::System && error != 0) expected += SystemText(error);
      EXPECT_EQ(e.GetText(), expected);
      EXPECT_EQ(e.GetCode(), c.code);
      EXPECT_EQ(GetAppContext()->exitCode, static_cast<uint32_t>(c.code));
    }
  }
}

// These two classes have no fixed number: the code is 100 plus the error. On Linux ENOENT is 2,
// which gives 102, and EACCES is 13, which gives the 113 written out below. Both errno and the
// platform's last error are set, so the expectations hold whichever of the two supplies the number
// or the text.
TEST_F(ExceptTest, ErrnoCodesAreTakenAtConstruction) {
  PlatSetLastError(ENOENT);
  errno = ENOENT;
  CChgDirExcept chdirFailed("dir");
  EXPECT_EQ(chdirFailed.GetCode(), 100 + ENOENT);
  EXPECT_EQ(chdirFailed.GetText(),
            "QOVZUN: can not change to dir dir (error " + std::to_string(100 + ENOENT) + "). " + SystemText(ENOENT));
  errno = EACCES;
  PlatSetLastError(EACCES);
  CAccessExcept accessFailed("f");
  EXPECT_EQ(accessFailed.GetCode(), 113);
  EXPECT_EQ(GetAppContext()->exitCode, 113u);
  EXPECT_EQ(accessFailed.GetText(), "QOVZUN: access() failed for f (error 113). " + SystemText(EACCES));
}

// This class differs from the table above: its code is 0, it has no suffix, and a code stored
// earlier, here 40, has to survive its construction.
TEST_F(ExceptTest, InvalExceptLeavesTheExitCodeAlone) {
  GetAppContext()->exitCode = 40;
  CInvalExcept e("old.zux");
  EXPECT_EQ(e.GetText(), "QOVZUN: invalid archive old.zux");
  EXPECT_EQ(e.GetCode(), 0);
  EXPECT_EQ(GetAppContext()->exitCode, 40u);
}

// Storing the exit code belongs to construction from arguments, not to copying. The 7 is set after
// the original has stored its 6, so a copy that stored again would bring the 6 back.
TEST_F(ExceptTest, CopyStoresNothingAndCatchByBaseKeepsText) {
  COpenExcept original("x");
  GetAppContext()->exitCode = 7;
  COpenExcept copy(original);
  EXPECT_EQ(GetAppContext()->exitCode, 7u);
  EXPECT_EQ(copy.GetText(), original.GetText());
  try {
    throw CWriteExcept("y");
  } catch (const CExcept& e) {
    EXPECT_EQ(e.GetCode(), 4);
  }
}

// The exit code is one shared slot that each storing constructor overwrites. Catching an exception
// does not take its code back: the 6 stays after the handler. The second object is never thrown,
// yet its 5 replaces the 6.
TEST_F(ExceptTest, LastStoredCodeWins) {
  try {
    throw COpenExcept("a");
  } catch (const CExcept&) {
  }
  EXPECT_EQ(GetAppContext()->exitCode, 6u);
  CReadExcept later("b");
  EXPECT_EQ(GetAppContext()->exitCode, 5u);
}

// The class code is 60 whatever the crypto code is; the latter shows up just as a name in the
// text, ahead of the detail.
TEST_F(ExceptTest, SignatureExceptionNamesTheCryptoCode) {
  CInvalSignatureExcept e("bad", 0xDEADBEEFu);
  EXPECT_EQ(e.GetCode(), 60);
  EXPECT_EQ(GetAppContext()->exitCode, 60u);
  EXPECT_EQ(e.GetText(), "QOVZUN: error in signature verification (error 60). ZRP-RC: " +
                             std::string(ZrpErrorName(0xDEADBEEFu)) + " \nDetail: bad");
  // Calling rfind with position 0 can match only at the start, so this is a prefix test. A number
  // without a name must still give readable text.
  EXPECT_EQ(std::string(ZrpErrorName(0xDEADBEEFu)).rfind("Unknown ZRP-RC 0x", 0), 0u);
}

// One row per pair of return codes. The head is the message up to the detail, with placeholders
// because the names come from functions and are filled in by the loop.
struct ManifestCase {
  int vkm;
  uint32_t zrp;
  int code;
  std::string head;  // with %Z for the crypto name, %V for the manifest name
};

// The manifest code picks number and text, and the second code matters too: VKM_OK with 0 gives
// the short text without a number, though GetCode() is still 54, while VKM_OK with 7 gives the
// long form naming both codes.
TEST_F(ExceptTest, ManifestExceptionChoosesCodeAndTextByReturnCode) {
  const std::vector<ManifestCase> cases = {
      {VKM_OK, 0, 54, "QOVZUN: error in processing the signed manifest file. \nDetail: "},
      {VKM_EDIGEST, 0, 57, "QOVZUN: invalid digest of archive file(s) (error 57). \nDetail: "},
      {VKM_ELIBRARY, 0, 56, "QOVZUN: error in loading the cryptographic library (error 56). \nDetail: "},
      {VKM_EFILENOTFOUND, 0, 58, "QOVZUN: at least one file was not signed (error 58). \nDetail: "},
      {VKM_EBODY_NOT_EQUAL, 0, 55, "QOVZUN: external manifest differs to internal content (error 55). \nDetail: "},
      {VKM_ECRL, 5, 61, "QOVZUN: error during certificate revocation check (error 61). ZRP-RC: %Z \nDetail: "},
      {VKM_ECRL_OUTDATED, 0, 61, "QOVZUN: error during certificate revocation check (error 61). ZRP-RC: %Z \nDetail: "},
      {VKM_ESIGNATURE_EXTERNAL, 0, 60, "QOVZUN: warning in signature verification (error 60). \nDetail: "},
      {VKM_ESIGNATURE_VALIDATION, 0, 60, "QOVZUN: warning in signature verification (error 60). \nDetail: "},
      {VKM_ESIGNATURE_UNKNOWN, 0, 60, "QOVZUN: error in signature verification (error 60). ZRP-RC: %Z \nDetail: "},
      {VKM_EPARSE, 0, 54,
       "QOVZUN: error in processing the signed manifest file (error 54). VKM-RC: %V ZRP-RC: %Z \nDetail: "},
      {VKM_OK, 7, 54,
       "QOVZUN: error in processing the signed manifest file (error 54). VKM-RC: %V ZRP-RC: %Z \nDetail: "},
  };
  for (const ManifestCase& c : cases) {
    SCOPED_TRACE(c.vkm);
    // Several neighbouring rows share a code, such as 61 or 60. Without this reset the number left
    // by the row before could satisfy the check.
    GetAppContext()->exitCode = 0;
    CInvalManifestExcept e("D", c.vkm, c.zrp);
    std::string head = c.head;
    // In the rows that have both placeholders %V stands before %Z, so the name put in here lies
    // behind %V and cannot be hit first by the next search.
    const size_t z = head.find("%Z");
    if (z != std::string::npos) head.replace(z, 2, ZrpErrorName(c.zrp));
    const size_t v = head.find("%V");
    if (v != std::string::npos) head.replace(v, 2, ManifestErrorName(c.vkm));
    EXPECT_EQ(e.GetText(), head + "D");
    EXPECT_EQ(e.GetCode(), c.code);
    EXPECT_EQ(GetAppContext()->exitCode, static_cast<uint32_t>(c.code));
  }
}

}  // namespace
