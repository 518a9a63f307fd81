// qovmanifest.h: the signed manifest of an archive. A ManifestContext holds one
// manifest text (a digest line per archived file, then a Base64 signature block),
// its parsed view and the outcome of the last operations; ManifestFile records
// feed one file's data into its digest.
//
// Every call takes the context first; a null context selects the process default
// context. Failures are recorded in the context (return code, category, text).
#pragma once

#include <cstddef>
#include <cstdint>

#include "qovhash.h"

// Manifest return codes.
using VkmRc = int;
inline constexpr VkmRc VKM_OK = 0;
inline constexpr VkmRc VKM_ERROR = 1;
inline constexpr VkmRc VKM_ENOMEM = 2;
inline constexpr VkmRc VKM_EINVARG = 3;
inline constexpr VkmRc VKM_ENOTIMPL = 4;
inline constexpr VkmRc VKM_EINTERNAL = 5;
inline constexpr VkmRc VKM_EINIT = 6;
inline constexpr VkmRc VKM_EEOL = 7;
inline constexpr VkmRc VKM_ESIGNATURE = 8;
inline constexpr VkmRc VKM_EZRPLIB = 9;
inline constexpr VkmRc VKM_EDIGEST = 10;
inline constexpr VkmRc VKM_EDIGESTLIB = 11;
inline constexpr VkmRc VKM_ELIBRARY = 12;
inline constexpr VkmRc VKM_EENCODE = 13;
inline constexpr VkmRc VKM_EDECODE = 14;
inline constexpr VkmRc VKM_ECONV = 15;
inline constexpr VkmRc VKM_EPARSE = 16;
inline constexpr VkmRc VKM_EFILENOTFOUND = 17;
inline constexpr VkmRc VKM_EBODY_NOT_EQUAL = 18;
inline constexpr VkmRc VKM_ETSA = 19;
inline constexpr VkmRc VKM_ECRL = 20;
inline constexpr VkmRc VKM_ECRL_REVOKED = 21;
inline constexpr VkmRc VKM_ECRL_MISSING = 22;
inline constexpr VkmRc VKM_ECRL_OUTDATED = 23;
inline constexpr VkmRc VKM_ESIGNATURE_EXTERNAL = 24;
inline constexpr VkmRc VKM_ESIGNATURE_VALIDATION = 25;
inline constexpr VkmRc VKM_ESIGNATURE_UNKNOWN = 26;

// Error category kept in a context.
enum ManifestErrorCategory : int {
  MANIFEST_CAT_OK = 0,
  MANIFEST_CAT_LOGGABLE_WARNING = 1,
  MANIFEST_CAT_WARNING = 2,
  MANIFEST_CAT_ERROR = 3,
};

// Context modes.
inline constexpr unsigned char MANIFEST_MODE_FRESH = 0;
inline constexpr unsigned char MANIFEST_MODE_WRITE = 1;
inline constexpr unsigned char MANIFEST_MODE_READ = 2;

inline constexpr size_t MANIFEST_INLINE_SIZE = 65536;

// One body line of a manifest. Positions are offsets into the context's current
// text, so that they stay right when the text moves to a larger buffer.
struct ManifestEntry {
  uint64_t nameOffset;
  uint32_t nameLength;
  uint64_t lineOffset;
  int digestTextLength;   // 2 x digest size
  uint32_t nextSameName;  // index+1 of the next entry with the same name, 0 = none
  uint32_t chainTail;     // on the first entry of a name: index+1 of the last one
  uint8_t present;        // read mode: the archive holds an entry for this line
  uint32_t markCursor;    // on the first entry of a name: index+1 of its first line not
                          // marked present, 0 = none marked yet, UINT32_MAX = all marked
  uint32_t openCursor;    // on the first entry of a name: index+1 of its first line no file
                          // was checked against yet, 0 = none yet, UINT32_MAX = all used
};

// One signed manifest in memory. A context that is only filled with zeros is
// valid for ManifestFree; set it up with ManifestInit before other use.
struct ManifestContext {
  char inlineText[MANIFEST_INLINE_SIZE];
  char* heapText;           // owned; used when the text outgrows the inline buffer
  char* text;               // current text buffer (inlineText or heapText)
  uint64_t bodyStart;       // offset of the first body line; 0 = unset
  uint64_t signatureStart;  // offset of "-----BEGIN SIGNATURE-----"; 0 = unset
  uint64_t capacity;        // size of heapText; 0 while the inline buffer is in use
  uint64_t headerLength;
  uint64_t bodyLength;
  uint64_t usedLength;  // bytes of text in the current buffer (no terminator needed)
  int fileHashAlg;      // haAlgId, 0 while unset
  int errorCategory;    // ManifestErrorCategory
  int lastZrpRc;        // crypto-library code of the first failing library call
  int lastRc;           // VkmRc
  uint32_t digestSize;
  unsigned char mode;  // MANIFEST_MODE_*
  int parserState;
  uint32_t entryCount;  // body lines written or parsed
  const char* signerClass;
  // Parsed (or written) body lines in text order, with a name index over them.
  ManifestEntry* entries;
  uint32_t entriesUsed;
  uint32_t entriesCapacity;
  uint32_t* nameIndex;      // open-addressing table of entry index+1, 0 = empty
  uint32_t nameIndexSize;   // slots (power of two), 0 = not built
  uint32_t nameIndexed;     // entries [0, nameIndexed) are in the index
  char* subject;            // owned
  char* issuer;             // owned
  char* signatureFormat;    // owned: "PKCS7-TSTAMP" or "PKCS7"
  char* signatureHashName;  // owned: canonical name
  char* errorText;          // owned: messages joined by newlines; null when none
};

// Per-file digest record, owned by the caller; contents belong to the service.
struct ManifestFile {
  char* name;  // UTF-8, '/' separators, terminated; owned
  uint32_t nameLength;
  uint64_t byteCount;
  const char* bodyLine;  // read mode: the matching body line in the context's text
  ManifestContext* context;
  unsigned char partialSearch;
  haCtx digest;
};

// Lifecycle.
VkmRc ManifestInit(ManifestContext* ctx, const char* libraryFile, const char* fileHashName, const char* signatureFormat,
                   const char* signatureHashName);
int ManifestFree(ManifestContext* ctx);
int ManifestShutdown();
// Forgets process state (loaded flag, trace, cached ops): the reset tests call between cases.
void ManifestResetProcessStateForTests();

// File digests.
VkmRc ManifestOpenFile(ManifestContext* ctx, ManifestFile* file, const char* name, unsigned nameLength,
                       int reserved = 0);
VkmRc ManifestUpdateFile(ManifestFile* file, const char* data, unsigned length);
VkmRc ManifestCloseFile(ManifestFile* file);
// Lets go of what an opened record holds without a verdict, for a file whose data failed before
// its close; a record never opened or already closed is left as it is.
void ManifestReleaseFile(ManifestFile* file);

// Whole-archive checks of a verified manifest (read mode): every file entry of
// the archive is marked on the first line of its name not marked yet
// (VKM_EFILENOTFOUND when the name has no line; nothing is recorded); then
// every line must be marked: a line without an entry is recorded, naming the
// file, with VKM_EDIGEST and category ERROR.
VkmRc ManifestMarkPresent(ManifestContext* ctx, const char* name, unsigned nameLength);
VkmRc ManifestCheckAllPresent(ManifestContext* ctx);
// The same for the lines whose name the callback wants (all lines when it is null): a check of
// the files a run names, where an entry dropped from the archive must not go unseen either.
VkmRc ManifestCheckPresentIf(ManifestContext* ctx, bool (*wanted)(const char* name, uint32_t nameLength, void* user),
                             void* user);

// Signing and verification (need the crypto library).
VkmRc ManifestSign(ManifestContext* ctx, const char* signerPse, const char* password, const char* tsaUrl,
                   const char* proxyUrl, const void* reserved1 = nullptr, const void* reserved2 = nullptr);
VkmRc ManifestVerify(ManifestContext* ctx, const char* text, unsigned length, const char* externalPse,
                     const char* password, const void* crl, int crlLength, char checkLocal, const void* reserved1,
                     const void* reserved2, char** subject, int* subjectLength, char** issuer, int* issuerLength);

// True for the file hash algorithms that cannot protect a signed manifest
// (CRC32, MD5).
bool ManifestHashIsWeak(int alg);
// Refuses a context whose file hash or signature hash is one of those: records
// the reason (crypto-library code ZRP_API_INSECURE_MDALG) and returns
// VKM_EDIGESTLIB; VKM_OK otherwise.
VkmRc ManifestCheckSigningHashes(ManifestContext* ctx);

// Comparison.
VkmRc ManifestCompare(ManifestContext* ctx, ManifestContext* other);
VkmRc ManifestCompareExternal(ManifestContext* ctx, const char* path);

// Results.
int ManifestLastRc(ManifestContext* ctx);
int ManifestLastZrpRc(ManifestContext* ctx);
const char* ManifestLastErrorText(ManifestContext* ctx);
const char* ManifestSigner(ManifestContext* ctx);
const char* ManifestSubject(ManifestContext* ctx);
const char* ManifestIssuer(ManifestContext* ctx);
const char* ManifestErrorName(int rc);
const char* ZrpErrorName(unsigned code);
const char* ZrpErrorDescription(unsigned code);
// New text (free() it) with the system's message for an error code; " " when none.
char* ManifestSystemErrorText(int code);

// ---- Routines behind the calls above (used by the component and its tests) ----

// Manifest text.
int ManifestParse(ManifestContext* ctx, int* state, char mode);
VkmRc ManifestCheckLocalFile(ManifestFile* record);
int ManifestFindEntry(ManifestContext* ctx, ManifestFile* record);
bool ManifestFindPartial(ManifestContext* ctx, ManifestFile* file);
int ManifestWriteEntry(char* textBuffer, uint64_t* usedLength, ManifestFile* file);
bool ManifestGrowBuffer(ManifestContext* ctx, uint64_t need);
void ManifestSetHashAlg(ManifestContext* ctx, const char* text, int textLength, const char* name);

// Failure recording: adds a message to the context's error text (see the .cpp).
void ManifestRecord(ManifestContext* ctx, const char* message);
// Resolves a null context to the process default context.
ManifestContext* ManifestResolve(ManifestContext* ctx);

// Copies n bytes of src into a caller's buffer (*buffer, *bufferLength): in place
// when the buffer holds n + 1 bytes, else into a new buffer of n + 1 bytes
// (malloc) stored in *buffer. Terminated; *bufferLength becomes n. False when
// memory is short.
bool ManifestCopyOut(char** buffer, int* bufferLength, const char* src, size_t n);

// How the component reaches the crypto library's loader. The built-in operations
// use the library loader; tests may put their own in place (null restores).
struct ManifestLibraryOps {
  // Loads the library: 0, 5 when some functions are missing, other values on failure.
  int (*load)(const char* file);
  // 0 and the library's patch level when a valid version record exists.
  int (*version)(int* level);
  // 1 when the library's function table is marked loaded.
  int (*tableLoaded)();
  // Finishes and unloads the library.
  void (*unload)();
};
void ManifestSetLibraryOps(const ManifestLibraryOps* ops);
