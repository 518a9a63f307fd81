// Exception family of the archive tool and the report base class.
//
// Every failure that ends a command is thrown as a CExcept (or one of its
// subclasses) by value and caught by reference. Building one stores its code
// in the exit-code store below as the process exit status, so a code stays set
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

// The tool's exit codes: each code an exception carries or a command stores, with what causes it.
// The numbers are the tool's interface to scripts and must not change.
enum ExitCode : int32_t {
  kExitOk = 0,
  kExitUnsupportedArchive = 1,     // archive version not supported
  kExitOutOfMemory = 2,            // std::bad_alloc reached main
  kExitCreateDir = 3,              // a directory cannot be created
  kExitWrite = 4,                  // writing fails (or the half-written file cannot be deleted)
  kExitRead = 5,                   // reading fails
  kExitOpen = 6,                   // opening fails
  kExitModeMismatch = 10,          // an entry's mode does not match its type
  kExitDecompress = 11,            // decompression fails (or the output cannot be deleted after it)
  kExitChecksum = 12,              // checksum mismatch (or the output cannot be deleted after it)
  kExitChangeMode = 13,            // permissions cannot be set
  kExitChangeDate = 14,            // a file date cannot be set
  kExitGetCwd = 17,                // the working directory cannot be read
  kExitOptionTwice = 18,           // an option given twice
  kExitOptionWithoutFile = 19,     // an option without its file name (or an archive name too long)
  kExitBadArguments = 20,          // an unknown letter in the command word; files or manifest wrongly given
  kExitNoCommand = 21,             // no command
  kExitOptionsPAndC = 22,          // -P together with -C
  kExitCOptionNotCreate = 23,      // -C without create
  kExitTOptionMisplaced = 24,      // -T without create or append
  kExitXOptionMisplaced = 25,      // -X without create, append or scan
  kExitROptionMisplaced = 26,      // -R without extract or list
  kExitPOptionNoValue = 27,        // -p without an octal value
  kExitPrepareOutput = 28,         // an output file cannot be prepared for writing
  kExitNoFiles = 29,               // a command without the files or archives it needs
  kExitDiskSpace = 30,             // free space cannot be determined, or is missing
  kExitSOptionMisplaced = 31,      // -s without list
  kExitUnexpected = 32,            // an exception of any other kind reached main
  kExitOutOfRange = 33,            // std::out_of_range reached main
  kExitLengthError = 34,           // std::length_error reached main
  kExitFreeSpaceQuery = 38,        // the free space query fails
  kExitNotAllFound = 40,           // files named for extraction or verification were not found
  kExitRenameFormat = 43,          // a line of the -T file has no second name
  kExitInaccessible = 44,          // some files were inaccessible while creating or appending
  kExitLinkTargetMissing = 45,     // a link whose target is missing while creating
  kExitLowerOptionMisplaced = 46,  // -lower without extract
  kExitConversion = 47,            // a name cannot be converted to or from UTF-8
  kExitSetFileAttr = 48,           // file attributes cannot be set
  kExitAddPrivilege = 49,          // backup privileges cannot be enabled
  kExitInvalidHandle = 50,         // an operation on a file stream that is not open
  kExitGetFilePos = 51,            // the file position cannot be read
  kExitSetFilePos = 52,            // the file position cannot be set
  kExitMergeSigned = 53,           // merging refused: signed archives or signature options
  kExitManifest = 54,              // the signed manifest cannot be processed
  kExitManifestDiffers = 55,       // external manifest differs, or manifest verification failed
  kExitCryptoLibrary = 56,         // the crypto library cannot be loaded
  kExitDigest = 57,                // invalid digest of archive files
  kExitFileNotSigned = 58,         // at least one file was not signed
  kExitArchiveNotSigned = 59,      // an archive given for verification has no signature
  kExitSignature = 60,             // signature verification error or warning
  kExitRevocation = 61,            // certificate revocation check failed
  kExitInternal = 100,             // internal inconsistencies
  kExitErrnoBase = 100,            // a directory change or access() test fails: this + errno
};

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

// An inconsistency that no system call reported (damage in what was read, a broken invariant of
// the tool): code 100 with the code suffix alone. The system suffix would show whatever older
// call failed last, which has nothing to do with it.
// The exit status of the run. Every CExcept built with a code stores the code here, and a command
// may store one directly; the front end's application context reads and resets it (as its
// `exitCode`), and main returns it. One store for the process: the layers below the front end
// reach it without knowing the context.
uint32_t& ExitCodeStore();

CExcept InternalError(const std::string& text);

// Code suffix " (error N). " for a code.
std::string ExceptCodeSuffix(int32_t code);

#define QOVZUN_DECLARE_NAMED_EXCEPT(cls)   \
  class cls : public CExcept {             \
   public:                                 \
    explicit cls(const std::string& name); \
    cls(const cls&) = default;             \
    ~cls() override = default;             \
  }
#define QOVZUN_DECLARE_PLAIN_EXCEPT(cls) \
  class cls : public CExcept {           \
   public:                               \
    cls();                               \
    cls(const cls&) = default;           \
    ~cls() override = default;           \
  }

QOVZUN_DECLARE_NAMED_EXCEPT(CUnsupportedArchiveException);  // 1
QOVZUN_DECLARE_NAMED_EXCEPT(CCreateDirExcept);              // 3
QOVZUN_DECLARE_NAMED_EXCEPT(CWriteExcept);                  // 4
QOVZUN_DECLARE_NAMED_EXCEPT(CReadExcept);                   // 5
QOVZUN_DECLARE_NAMED_EXCEPT(COpenExcept);                   // 6
QOVZUN_DECLARE_NAMED_EXCEPT(CDecompExcept);                 // 11
QOVZUN_DECLARE_NAMED_EXCEPT(CChecksumExcept);               // 12
QOVZUN_DECLARE_NAMED_EXCEPT(CChgModExcept);                 // 13
QOVZUN_DECLARE_NAMED_EXCEPT(CChgDateExcept);                // 14
QOVZUN_DECLARE_PLAIN_EXCEPT(CGetCwdExcept);                 // 17
QOVZUN_DECLARE_NAMED_EXCEPT(CChgDirExcept);                 // 100 + errno
QOVZUN_DECLARE_NAMED_EXCEPT(CAccessExcept);                 // 100 + errno
QOVZUN_DECLARE_NAMED_EXCEPT(CDiskSpaceExcept);              // 30
QOVZUN_DECLARE_NAMED_EXCEPT(CConversionExcept);             // 47
QOVZUN_DECLARE_NAMED_EXCEPT(CSetFileAttrExcept);            // 48
QOVZUN_DECLARE_NAMED_EXCEPT(CAddPrivilegeExcept);           // 49
QOVZUN_DECLARE_PLAIN_EXCEPT(CInvalidHandle);                // 50
QOVZUN_DECLARE_PLAIN_EXCEPT(CGetFilePosExcept);             // 51
QOVZUN_DECLARE_PLAIN_EXCEPT(CSetFilePointerExcept);         // 52
QOVZUN_DECLARE_NAMED_EXCEPT(CInvalExcept);                  // 0, stores nothing

#undef QOVZUN_DECLARE_NAMED_EXCEPT
#undef QOVZUN_DECLARE_PLAIN_EXCEPT

// What names a failed compression library call: "<name> (cslib error <rc>)".
std::string CslibErrorText(const std::string& name, int rc);
// The decompression error for that call (code 11), as every reader and writer of blocks throws it.
CDecompExcept CslibError(const std::string& name, int rc);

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
