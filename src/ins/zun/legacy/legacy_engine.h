// The legacy archive engine: lists, verifies and extracts archives of the old
// text-header format. It is procedural: every routine returns 1 for success
// and 0 for failure and reports through an optional code and an optional
// message allocated with malloc (the caller frees it). On entry each public
// routine sets the code to 0 and the message to none.
//
// Only the free-space check lets exceptions out (the archive tool's
// CDiskSpaceExcept and whatever its free-space query throws).
#ifndef QOVZUN_LEGACY_ENGINE_H
#define QOVZUN_LEGACY_ENGINE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "qovplat.h"

#include "oldengine.h"

// Return codes of the engine.
enum : int {
  OLD_E_MKDIR = 1,
  OLD_E_SYSTEM = 4,
  OLD_E_NOMEM = 5,
  OLD_E_NULLPARAM = 6,
  OLD_E_INCLUDE_FORMAT = 9,
  OLD_E_DECOMPRESS = 13,
  OLD_E_CHECKSUM = 14,
  OLD_E_CHMOD_FILE = 15,
  OLD_E_UTIME_FILE = 16,
  OLD_E_CHMOD_DIR = 17,
  OLD_E_OPTION_TWICE = 20,
  OLD_E_OPTION_NO_FILE = 21,
  OLD_E_NO_COMMAND = 23,
  OLD_E_C_WITH_P = 24,
  OLD_E_C_NOT_CREATE = 25,
  OLD_E_T_NOT_CREATE = 26,
  OLD_E_X_NOT_CREATE = 27,
  OLD_E_P_NOT_OCTAL = 28,
  OLD_E_OPEN_WRITE = 29,
  OLD_E_NO_NAMES = 30,
  OLD_E_R_NOT_EXTRACT = 33,
  OLD_E_FREE_SPACE = 34,
  OLD_E_S_NOT_LIST = 35,
  OLD_E_TOO_LARGE = 36,
  OLD_E_CORRUPT = 37,
};

// An open stdio file, closed when it goes.
struct OldFileCloser {
  void operator()(FILE* file) const {
    if (file) std::fclose(file);
  }
};
using OldFilePtr = std::unique_ptr<FILE, OldFileCloser>;

// Mode bit of a directory entry.
constexpr uint32_t OLD_MODE_DIR = 0x4000;

// Bytes between two inverted bytes of a scrambled entry stream (-K). The
// stream header (8 bytes) is never inverted.
constexpr int OLD_SCRAMBLE_PERIOD = 512;

// One name to process or one archive entry. Lists keep insertion order.
struct OldFileSpec {
  OldFileSpec* next;
  char* name;      // owned; normalised with OldNormalizePath
  char* fullPath;  // owned; the name joined with a base directory
  char origin;     // 0 command line, 'A' include file
  uint32_t mode;   // permission bits; OLD_MODE_DIR added for a directory
  int64_t date;    // seconds since 1970-01-01 UTC
  uint32_t size;   // uncompressed bytes
  int32_t compressedLength;
  uint32_t checksum;  // 0: none stored
  char* directory;    // owned; working text of the free-space check
  int freeSpaceSlot;  // slot of the free-space list charged with this entry
};

// Insertion-ordered list of OldFileSpec nodes.
struct OldFileList {
  OldFileSpec* head;
  OldFileSpec* tail;
};

struct OldProgressInfo {
  const char* fullPath;
  uint32_t size;
  int32_t compressedLength;
};
using OldProgressCallback = void (*)(uint64_t userData, const OldProgressInfo* info);

// Options of one archive run (one record per archive processed).
struct OldOptions {
  char command;           // 'c', 'd', 't', 'x'; 0 until a command letter is seen
  char* includeFile;      // -A
  char* createDirectory;  // -C
  char* archive;          // -f; "DEFAULT.ZUN" when none is given
  char* permissionText;   // -p (checked only)
  char pFlag;             // 'P' after -P
  char* tFile;            // -T (create only)
  char verbose;           // 'v'
  char checksumCheck;     // 'V', always set
  char* xFile;            // -X (create only)
  char* kFile;            // -K: the entry data are scrambled
  char* targetDirectory;  // -R
  char gFlag;             // 'g'
  char freeSpaceCheck;    // 's'
  char* workingDirectory;
  OldFileList names;    // command line first, then the include file
  int64_t dataStart;    // offset of the entry data in the archive
  OldFileList entries;  // archive entries in archive order
  OldProgressCallback progress;
  uint64_t userData;
  char pathValidation;  // 1; 0 after "-xnopvalid"
  CReporter* reporter;  // where the run's warnings go (never null)
};

// ---- entry and options --------------------------------------------------
int OldParseOptions(unsigned argc, char** argv, OldOptions* options, int* code, char** message);
int OldGetOptionFile(char** destination, const char* optionName, int index, int argc, char** argv, int* code,
                     char** message);
int OldProcessArchiveList(CReporter& reporter, const char* list, int verbose, int argc, char** argv, int* code,
                          char** message);
int OldProcessArchivePattern(CReporter& reporter, const char* pattern, int verbose, int argc, char** argv, int* code,
                             char** message);
int OldProcessArchive(CReporter& reporter, int argc, char** argv, const char* path, int* code, char** message);
// A record with the defaults; its warnings go to the reporter.
OldOptions* OldNewOptions(CReporter& reporter);
void OldFreeOptions(OldOptions* options);
void OldRemoveCommas(char* text);

// ---- lists ----------------------------------------------------------------
void OldFreeEntryList(OldFileList* list);
void OldAppendFileSpec(OldFileList* list, OldFileSpec* spec);
void OldFreeFileSpec(OldFileSpec* spec);

// ---- table reader and listing ---------------------------------------------
int OldReadArchive(OldOptions* options, void* unused, int* code, char** message);
int OldReadIncludeFile(OldOptions* options, const char* fileName, int* code, char** message);

// One entry line as the table gives it.
struct OldTableLine {
  char type;
  std::string name;
  uint32_t mode;
  uint32_t size;
  int32_t compressedLength;
  int64_t date;
  uint32_t checksum;
};
// Reads one table line; false for a format error.
bool OldScanTableLine(const char* line, OldTableLine& out);

// True when the entry is asked for: no names were given, or the full path of
// a name is the entry's full path or one of its parent directories.
bool OldNameSelects(const OldOptions* options, const OldFileSpec* entry);
// True when this one name selects the entry.
bool OldNameSelectsEntry(const OldFileSpec* name, const OldFileSpec* entry);

// ---- extraction -------------------------------------------------------------
extern unsigned long& OldExtractedCount;

int OldExtractArchive(OldOptions* options, int* code, char** message);

// Where OldExtractEntryData leaves a written entry: a temporary file beside
// the target, still open, that the caller finishes (times, mode) and renames
// over the target, or removes.
struct OldPendingFile {
  int fd = -1;
  std::string tempPath;
  uint32_t textCrc = 0;  // checksum of the data as a text-mode read gives it
  // When open: the directory the target goes into, reached without following a link; the
  // temporary file is made, renamed and removed by its name in there (tempName), never by path.
  PlatFd dir;
  std::string tempName;
  int interruptSlot = -1;  // the temporary file's place in the interruption undo
};
int OldExtractEntryData(const char* archive, int scrambled, const char* target, int64_t offset, uint32_t size,
                        uint32_t compressedLength, uint32_t* crc, OldPendingFile* pending, int* code, char** message);
// Removes a pending temporary file (closing it first).
void OldDiscardPending(OldPendingFile* pending);

// Checksum register of old archives: reflected 0xEDB88320, starting at 0, no
// final inversion.
uint32_t OldCrcUpdate(uint32_t crc, const unsigned char* data, size_t length);

// Text-mode reading of extracted data: CR LF reads as LF, 0x1A ends the data.
struct OldTextCrc {
  uint32_t crc = 0;
  bool pendingCr = false;
  bool ended = false;
  void Update(const unsigned char* data, size_t length);
  uint32_t Finish();
};

// ---- paths ----------------------------------------------------------------
char* OldNormalizePath(char* path);
void OldNormalizePath(std::string& path);
// Joins base and name by the engine's rules into at most size - 1
// characters; false when a part did not fit (the text built so far stays).
bool OldJoinPath(const char* base, const char* name, size_t size, std::string& result);
OldFileSpec* OldNewFileSpec(const char* name, void* unused, const char* base);
int OldMakeDirectories(char* path, int* code, char** message);
const char* OldCleanPath(const char* path);
int OldFindSeparators(const char* text, int pairs[][2]);
// Length of a drive prefix ("X:" with a separator behind it): 2, or 0 when
// there is none.
size_t OldDrivePrefixLength(const char* path);

// ---- free space -----------------------------------------------------------
struct FreeSpaceSlot {
  char* directory;
  int kilobytes;
  uint32_t remainder;
};
struct OldDirectoryIndex;
struct FreeSpaceList {
  FreeSpaceSlot* slots;
  int count;
  int capacity;
  // The slot of the first entry charged for each directory text, so that
  // an entry finds an earlier one of its directory without a scan.
  OldDirectoryIndex* index;
};
FreeSpaceList* FreeSpaceListNew();
int FreeSpaceListReset(FreeSpaceList* list);
int FreeSpaceListGrow(FreeSpaceList* list);
void FreeSpaceListFree(FreeSpaceList* list);
int OldAccountFreeSpace(OldOptions* options, OldFileSpec* entry, FreeSpaceList* list);
int OldIsSameVolume(const char* path1, const char* path2);
int OldCheckFreeSpace(OldOptions* options, FreeSpaceList* list, FreeSpaceList* shortage, int* code, char** message);
char* OldReportFreeSpace(const FreeSpaceList* list, int failed);

// Free bytes query of the free-space check (tests replace it; nullptr
// restores the archive tool's query).
using OldFreeSpaceQuery = double (*)(const char* path);
void OldSetFreeSpaceQueryForTests(OldFreeSpaceQuery query);

// ---- reporting helpers ------------------------------------------------------
// Sets the code and a malloc'd copy of the text; returns 0.
int OldFail(int* code, char** message, int value, const std::string& text);
// Clears code and message (entry of a public routine).
void OldClear(int* code, char** message);
// a + separator + b, the separator only when both have text.
std::string OldJoinText(const std::string& a, const char* separator, const std::string& b);
// The system's text for an error number ("" for 0).
std::string OldSystemText(int error);
// "system text" + " " + name, the message of code 4.
int OldFailSystem(int* code, char** message, int error, const std::string& name);
// Base directory for names of the include file and for entries.
const char* OldEntryBase(const OldOptions* options);

#endif
