// The options record of the archive tool: what the command line asked for.
//
// The front end fills one record from the argument vector before any command runs (see
// options.h there) and hands it to the layers below as a const reference in their context
// (tool_context.h); afterwards only the front end changes it (archive names expanded on first
// use, the file list). Option arguments point into the argument vector, which lives for the
// whole run, except the -pwd value: that one is copied out of the vector and the word in the
// vector is wiped at once, so the password never shows in the process list; the copy is wiped
// when the record dies.
#ifndef QOVZUN_TOOL_OPTIONS_H
#define QOVZUN_TOOL_OPTIONS_H

#include <climits>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Command codes.
inline constexpr uint32_t CMD_NONE = 0;
inline constexpr uint32_t CMD_CREATE = 1;
inline constexpr uint32_t CMD_VERIFY = 2;
inline constexpr uint32_t CMD_EXTRACT = 3;
inline constexpr uint32_t CMD_LIST = 4;
inline constexpr uint32_t CMD_APPEND = 5;
inline constexpr uint32_t CMD_MERGE = 6;
inline constexpr uint32_t CMD_SCAN = 7;
inline constexpr uint32_t CMD_SIGN = 8;
inline constexpr uint32_t CMD_VERIFY_MANIFEST = 9;

// Longest archive name the archive-name buffer holds: the longest path the platform takes
// (PATH_MAX counts the terminating NUL).
constexpr size_t ARCHIVE_NAME_MAX = PATH_MAX - 1;

class COptions {
 public:
  COptions();
  ~COptions();
  COptions(const COptions&) = delete;
  COptions& operator=(const COptions&) = delete;

  // Flags (false = off).
  bool verbose = false;               // -v, v
  bool freeSpaceCheck = false;        // s
  bool absolutePaths = false;         // -P
  bool ignoreInaccessible = false;    // i
  bool resolveLinks = true;           // r clears it
  bool archiveNamesExpanded = false;  // set by the callers of ExpandArchiveNames
  bool statistics = false;            // -n, n
  bool changeDirPermissions = true;   // -h, -j, h, j clear it
  bool force = false;                 // -j, j
  bool ignoreCase = false;            // -g, g
  bool redirectOutput = false;        // -e
  bool lowerCase = false;             // -lower
  bool flat = false;                  // -flat
  bool backupMode = false;            // no option sets it
  bool backupArchive = false;         // set by the archive header check
  bool sign = false;                  // S
  bool verifySignatures = false;      // -V, V, M, S after c, x or a
  bool noPathValidation = false;      // -xnopvalid
  bool keepSBit = false;              // -xkeepsbit

  // Option arguments; nullptr when not given.
  const char* extractDir = nullptr;   // -R
  const char* changeDir = nullptr;    // -C
  const char* permText = nullptr;     // -p as typed
  const char* includeFile = nullptr;  // -A
  const char* excludeFile = nullptr;  // -X
  const char* renameFile = nullptr;   // -T

  // The whole argument vector, kept for the legacy engine (the -pwd value in
  // it is wiped).
  char** argv = nullptr;
  int argc = 0;

  uint32_t permValue = 0;  // -p read as octal, 0..07777

  const char* fileHash = nullptr;      // -H
  const char* keyFile = nullptr;       // -key
  const char* password = nullptr;      // -pwd (points into a private copy)
  const char* cryptoLib = nullptr;     // -L
  const char* sigFormat = nullptr;     // -F
  const char* sigHash = nullptr;       // -y
  const char* manifestFile = nullptr;  // -manifest
  const char* crlFile = nullptr;       // -crl
  const char* tsaUrl = nullptr;        // -tsaurl
  const char* proxy = nullptr;         // -proxy
  const char* archive = nullptr;       // -f, f

  uint32_t command = CMD_NONE;

  std::vector<std::string> archiveNames;       // ExpandArchiveNames
  std::vector<std::string> files;              // file words, -A file, -T names
  std::vector<std::string> excluded;           // -X file
  std::map<std::string, std::string> renames;  // -T file: old -> new

  bool GetIgnoreInaccessible() const { return ignoreInaccessible; }

  // Normalises the list of files: "\\" to "/", one trailing "/" cut, sorted,
  // "." replaced by one "*" at the end, adjacent duplicates removed.
  void NormaliseFileList();

  // Internal: the private copy of the -pwd value (wiped on destruction).
  std::string passwordCopy;
  // Internal: private copies of a -tsaurl or -proxy value that holds
  // credentials (its word in the argument vector is wiped; wiped on
  // destruction).
  std::string tsaUrlCopy;
  std::string proxyCopy;
};

#endif
