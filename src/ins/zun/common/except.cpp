// Exception family of the archive tool: texts, codes and the exit-code store.
#include "except.h"

#include <cerrno>
#include <cstdio>

#include "qovmanifest.h"
#include "shown_name.h"
#include "sys_err.h"

namespace {

// The store holds one code for the process, so the exception built last decides it, even if that
// exception is never thrown.
void StoreExitCode(int32_t code) {
  ExitCodeStore() = static_cast<uint32_t>(code);
}

// The manifest-text buffers of the original layout are 512 bytes; a longer
// head is cut to 511 characters before the detail follows.
std::string FormatHead512(const char* format, int code, const char* name1, const char* name2) {
  // The number of names passed must match the %s fields of the format. The code is passed even to
  // a format without %d, which is allowed: surplus arguments are ignored.
  char buffer[512];
  int written;
  if (name2 != nullptr)
    written = std::snprintf(buffer, sizeof buffer, format, code, name1, name2);
  else if (name1 != nullptr)
    written = std::snprintf(buffer, sizeof buffer, format, code, name1);
  else
    written = std::snprintf(buffer, sizeof buffer, format, code);
  // A negative result means the formatting failed; the head is then empty and the caller's detail
  // still follows. A result of 512 or more only means the text was cut, and the buffer is still
  // terminated.
  if (written < 0) return std::string();
  return std::string(buffer);
}

}  // namespace

uint32_t& ExitCodeStore() {
  // Made on first use, so that an exception built by a static initialiser finds it.
  static uint32_t code = 0;
  return code;
}

// Code 100 gives " (error 100). "; the blank at the end separates it from a system text that may
// follow.
std::string ExceptCodeSuffix(int32_t code) {
  return " (error " + std::to_string(code) + "). ";
}

CExcept InternalError(const std::string& text) {
  return CExcept(text, kExitInternal, false);
}

// Unlike InternalError, which uses the same code, this form also appends the system error text.
CExcept::CExcept(const std::string& text) : m_code(kExitInternal) {
  StoreExitCode(m_code);
  SetMessage(text, Suffix::System);
}

CExcept::CExcept(const std::string& text, int32_t code, bool withSystemText) : m_code(code) {
  StoreExitCode(m_code);
  SetMessage(text, withSystemText ? Suffix::System : Suffix::Code);
}

// For derived classes: the message stays empty until they call SetMessage. With storeCode false
// the exit status is left alone, either for good or until the constructor has settled the code.
CExcept::CExcept(Raw, int32_t code, bool storeCode) : m_code(code) {
  if (storeCode) StoreExitCode(m_code);
}

void CExcept::SetMessage(const std::string& text, Suffix suffix) {
  m_message = text;
  // System includes the code as well, so the order is text, code, system text. None leaves the
  // text bare, though the exit code may still have been stored.
  if (suffix == Suffix::Code || suffix == Suffix::System) m_message += ExceptCodeSuffix(m_code);
  if (suffix == Suffix::System) m_message += GetSystemErrorText();
}

// Defines the constructor of a class whose message ends in a name. The last argument replaces the
// word after "Suffix::", so it must be None, Code or System.
#define QOVZUN_NAMED(cls, code, prefix, suffix)                           \
  cls::cls(const std::string& name) : CExcept(Raw{}, code, true) {        \
    SetMessage(std::string(prefix) + ShownName(name), Suffix::suffix); \
  }
#define QOVZUN_PLAIN(cls, code, text, suffix) \
  cls::cls() : CExcept(Raw{}, code, true) {   \
    SetMessage(text, Suffix::suffix);         \
  }

QOVZUN_NAMED(CUnsupportedArchiveException, kExitUnsupportedArchive, "QOVZUN: unsupported archive: ", None)
QOVZUN_NAMED(CCreateDirExcept, kExitCreateDir, "QOVZUN: can not create directory ", System)
QOVZUN_NAMED(CWriteExcept, kExitWrite, "QOVZUN: error writing to ", System)
QOVZUN_NAMED(CReadExcept, kExitRead, "QOVZUN: error reading from ", Code)
QOVZUN_NAMED(COpenExcept, kExitOpen, "QOVZUN: error opening ", System)
QOVZUN_NAMED(CDecompExcept, kExitDecompress, "QOVZUN: error decompressing ", None)
QOVZUN_NAMED(CChecksumExcept, kExitChecksum, "QOVZUN: checksum error in ", None)
QOVZUN_NAMED(CChgModExcept, kExitChangeMode, "QOVZUN: can not set permissions for ", System)
QOVZUN_NAMED(CChgDateExcept, kExitChangeDate, "QOVZUN: can not change date for ", System)
QOVZUN_PLAIN(CGetCwdExcept, kExitGetCwd, "QOVZUN: can not get working directory ", System)
QOVZUN_NAMED(CDiskSpaceExcept, kExitDiskSpace, "QOVZUN: error determining disk space for ", None)
QOVZUN_NAMED(CSetFileAttrExcept, kExitSetFileAttr, "QOVZUN: setting file attributes failed for", System)
QOVZUN_NAMED(CAddPrivilegeExcept, kExitAddPrivilege, "QOVZUN: adding privileges failed.", None)
QOVZUN_PLAIN(CInvalidHandle, kExitInvalidHandle, "QOVZUN: invalid file handle specified", None)
QOVZUN_PLAIN(CGetFilePosExcept, kExitGetFilePos, "QOVZUN: could not get position of file pointer.", System)
QOVZUN_PLAIN(CSetFilePointerExcept, kExitSetFilePos, "QOVZUN: could not set position of file pointer.", System)

#undef QOVZUN_NAMED
#undef QOVZUN_PLAIN

std::string CslibErrorText(const std::string& name, int rc) {
  // For "a.txt" and -5 this gives "a.txt (cslib error -5)". CslibError passes that whole text on
  // as the name of a CDecompExcept.
  return name + " (cslib error " + std::to_string(rc) + ")";
}

CDecompExcept CslibError(const std::string& name, int rc) {
  return CDecompExcept(CslibErrorText(name, rc));
}

// The code is 100 + errno as it stands when the exception is built, before
// any string work can change errno.
CChgDirExcept::CChgDirExcept(const std::string& name) : CExcept(Raw{}, kExitErrnoBase + errno, true) {
  SetMessage("QOVZUN: can not change to dir " + ShownName(name), Suffix::System);
}

// Takes errno in the initialiser list for the same reason as CChgDirExcept: an errno of 2 gives
// exit code 102.
CAccessExcept::CAccessExcept(const std::string& name) : CExcept(Raw{}, kExitErrnoBase + errno, true) {
  SetMessage("QOVZUN: access() failed for " + ShownName(name), Suffix::System);
}

CConversionExcept::CConversionExcept(const std::string& name) : CExcept(Raw{}, kExitConversion, true) {
  if (name.empty())
    SetMessage("QOVZUN: could not convert from UTF8 string", Suffix::None);
  else
    SetMessage("QOVZUN: could not convert " + ShownName(name) + " to UTF8.", Suffix::None);
}

// Carries an archive without a version-2 header to the legacy engine; it
// leaves the exit status alone.
CInvalExcept::CInvalExcept(const std::string& name) : CExcept(Raw{}, kExitOk, false) {
  SetMessage("QOVZUN: invalid archive " + ShownName(name), Suffix::None);
}

CInvalSignatureExcept::CInvalSignatureExcept(const std::string& detail, uint32_t zrpRc)
    : CExcept(Raw{}, kExitSignature, true) {
  std::string head = FormatHead512("QOVZUN: error in signature verification (error %d). ZRP-RC: %s \nDetail: ", m_code,
                                   ZrpErrorName(zrpRc), nullptr);
  SetMessage(head + detail, Suffix::None);
}

// The code passed to the base is provisional and not stored; the chain below picks the final one
// from vkmRc, and only that reaches the exit-code store.
CInvalManifestExcept::CInvalManifestExcept(const std::string& detail, int vkmRc, uint32_t zrpRc)
    : CExcept(Raw{}, kExitManifest, false) {
  // The sum rule is computed in 64 bits: the crypto codes are unsigned, and
  // a 32-bit signed sum could overflow.
  const int64_t sum = static_cast<int64_t>(vkmRc) + static_cast<int64_t>(static_cast<int32_t>(zrpRc));
  const char* format;
  bool withZrp = false;
  bool withVkm = false;
  // Comes before the tests of single codes, so it wins over them: a vkmRc of 5 with a zrpRc of
  // 0xFFFFFFFB counts as 5 - 5 = 0 and gets the general text without any code.
  if (sum <= 0) {
    m_code = kExitManifest;
    format = "QOVZUN: error in processing the signed manifest file. \nDetail: ";
  } else if (vkmRc == VKM_EDIGEST) {
    m_code = kExitDigest;
    format = "QOVZUN: invalid digest of archive file(s) (error %d). \nDetail: ";
  } else if (vkmRc == VKM_ELIBRARY) {
    m_code = kExitCryptoLibrary;
    format = "QOVZUN: error in loading the cryptographic library (error %d). \nDetail: ";
  } else if (vkmRc == VKM_EFILENOTFOUND) {
    m_code = kExitFileNotSigned;
    format = "QOVZUN: at least one file was not signed (error %d). \nDetail: ";
  } else if (vkmRc == VKM_EBODY_NOT_EQUAL) {
    m_code = kExitManifestDiffers;
    format = "QOVZUN: external manifest differs to internal content (error %d). \nDetail: ";
  } else if (vkmRc >= VKM_ECRL && vkmRc <= VKM_ECRL_OUTDATED) {
    // The test is a range, so a code numbered between VKM_ECRL and VKM_ECRL_OUTDATED is reported
    // as a revocation error too.
    m_code = kExitRevocation;
    format = "QOVZUN: error during certificate revocation check (error %d). ZRP-RC: %s \nDetail: ";
    // Must be set wherever the format has a single %s after the %d; otherwise snprintf would read
    // an argument that was not passed.
    withZrp = true;
  } else if (vkmRc == VKM_ESIGNATURE_EXTERNAL || vkmRc == VKM_ESIGNATURE_VALIDATION) {
    // Shares its exit code with the signature error below; only the text tells a warning from an
    // error.
    m_code = kExitSignature;
    format = "QOVZUN: warning in signature verification (error %d). \nDetail: ";
  } else if (vkmRc == VKM_ESIGNATURE_UNKNOWN) {
    m_code = kExitSignature;
    format = "QOVZUN: error in signature verification (error %d). ZRP-RC: %s \nDetail: ";
    withZrp = true;
  } else {
    m_code = kExitManifest;
    format =
        "QOVZUN: error in processing the signed manifest file (error %d). VKM-RC: %s "
        "ZRP-RC: %s \nDetail: ";
    // Supplies both names, in the order the format expects: the VKM name first, then the ZRP name.
    withVkm = true;
  }
  StoreExitCode(m_code);
  std::string head;
  if (withVkm)
    head = FormatHead512(format, m_code, ManifestErrorName(vkmRc), ZrpErrorName(zrpRc));
  else if (withZrp)
    head = FormatHead512(format, m_code, ZrpErrorName(zrpRc), nullptr);
  else
    head = FormatHead512(format, m_code, nullptr, nullptr);
  // The detail is added after the formatting, so the 511-character limit cuts only the head.
  SetMessage(head + detail, Suffix::None);
}
