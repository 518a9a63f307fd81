// Exception family of the archive tool and the report base class.
//
// Every failure that ends a command is thrown as a CExcept (or one of its
// subclasses) by value and caught by reference. Building one stores its code
// in the application context as the process exit status, so a code stays set
// even when a command catches and handles the exception; only CInvalExcept
// leaves the exit status alone (it carries the hand-over to the legacy engine).
//
// Suffixes: the "code suffix" is " (error N). " with the exception's own code;
// the "system suffix" is the code suffix followed by the text of the last
// system error (GetSystemErrorText), which is empty when no error is pending.
#ifndef QOVZUN_EXCEPT_H
#define QOVZUN_EXCEPT_H

#include <cstdint>
#include <string>

// Base of everything printed for the user: exceptions and reports.
class CUserInfo {
public:
  // A newly made text; the caller owns it.
  virtual std::string GetText() const = 0;
  virtual ~CUserInfo() = default;
};

class CExcept : public CUserInfo {
public:
  // Code 100, stored as the exit code; message = text + system suffix.
  explicit CExcept(const std::string& text);
  // Stores the code as the exit code; message = text + system suffix when
  // withSystemText is true, else text + code suffix.
  CExcept(const std::string& text, int32_t code, bool withSystemText);
  // Copies message and code; stores nothing in the context.
  CExcept(const CExcept& other) = default;
  CExcept& operator=(const CExcept& other) = default;
  ~CExcept() override = default;

  std::string GetText() const override { return m_message; }
  int32_t GetCode() const { return m_code; }

protected:
  // For subclasses that build their message themselves.
  enum class Suffix { None, Code, System };
  struct Raw {};
  CExcept(Raw, int32_t code, bool storeCode);
  void SetMessage(const std::string& text, Suffix suffix);

  std::string m_message;
  int32_t m_code = 0;
};

// Code suffix " (error N). " for a code.
std::string ExceptCodeSuffix(int32_t code);

#define QOVZUN_DECLARE_NAMED_EXCEPT(cls)                                      \
  class cls : public CExcept {                                                \
  public:                                                                     \
    explicit cls(const std::string& name);                                    \
    cls(const cls&) = default;                                                \
    ~cls() override = default;                                                \
  }
#define QOVZUN_DECLARE_PLAIN_EXCEPT(cls)                                      \
  class cls : public CExcept {                                                \
  public:                                                                     \
    cls();                                                                    \
    cls(const cls&) = default;                                                \
    ~cls() override = default;                                                \
  }

QOVZUN_DECLARE_NAMED_EXCEPT(CUnsupportedArchiveException); // 1
QOVZUN_DECLARE_NAMED_EXCEPT(CCreateDirExcept);             // 3
QOVZUN_DECLARE_NAMED_EXCEPT(CWriteExcept);                 // 4
QOVZUN_DECLARE_NAMED_EXCEPT(CReadExcept);                  // 5
QOVZUN_DECLARE_NAMED_EXCEPT(COpenExcept);                  // 6
QOVZUN_DECLARE_NAMED_EXCEPT(CDecompExcept);                // 11
QOVZUN_DECLARE_NAMED_EXCEPT(CChecksumExcept);              // 12
QOVZUN_DECLARE_NAMED_EXCEPT(CChgModExcept);                // 13
QOVZUN_DECLARE_NAMED_EXCEPT(CChgDateExcept);               // 14
QOVZUN_DECLARE_PLAIN_EXCEPT(CGetCwdExcept);                // 17
QOVZUN_DECLARE_NAMED_EXCEPT(CChgDirExcept);                // 100 + errno
QOVZUN_DECLARE_NAMED_EXCEPT(CAccessExcept);                // 100 + errno
QOVZUN_DECLARE_NAMED_EXCEPT(CDiskSpaceExcept);             // 30
QOVZUN_DECLARE_NAMED_EXCEPT(CConversionExcept);            // 47
QOVZUN_DECLARE_NAMED_EXCEPT(CSetFileAttrExcept);           // 48
QOVZUN_DECLARE_NAMED_EXCEPT(CAddPrivilegeExcept);          // 49
QOVZUN_DECLARE_PLAIN_EXCEPT(CInvalidHandle);               // 50
QOVZUN_DECLARE_PLAIN_EXCEPT(CGetFilePosExcept);            // 51
QOVZUN_DECLARE_PLAIN_EXCEPT(CSetFilePointerExcept);        // 52
QOVZUN_DECLARE_NAMED_EXCEPT(CInvalExcept);                 // 0, stores nothing

#undef QOVZUN_DECLARE_NAMED_EXCEPT
#undef QOVZUN_DECLARE_PLAIN_EXCEPT

// Signature verification failed: code 60; the crypto library's return code
// is named as the manifest services name it.
class CInvalSignatureExcept : public CExcept {
public:
  CInvalSignatureExcept(const std::string& detail, uint32_t zrpRc);
  CInvalSignatureExcept(const CInvalSignatureExcept&) = default;
  ~CInvalSignatureExcept() override = default;
};

// The signed manifest could not be processed: code 54 to 61, chosen by the
// manifest return code (a VkmRc) and the crypto library's return code.
class CInvalManifestExcept : public CExcept {
public:
  CInvalManifestExcept(const std::string& detail, int vkmRc, uint32_t zrpRc);
  CInvalManifestExcept(const CInvalManifestExcept&) = default;
  ~CInvalManifestExcept() override = default;
};

#endif
