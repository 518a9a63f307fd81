// File-system utilities of the archive tool: deleting, creating directories,
// free space, volume identity, link kinds, absolute paths, attributes and
// times, security data, privileges and the system error text.
//
// Windows attributes and security descriptors have no counterpart here: the
// attribute mapping is kept as pure functions over the Windows attribute word
// (archives made on Windows carry those bits), read-only maps to the owner
// write bit, and security descriptors are reported as not applied.
#ifndef QOVZUN_FS_UTIL_H
#define QOVZUN_FS_UTIL_H

#include <cstdint>
#include <string>
#include <vector>

#include "sys_err.h"

struct PlatFindData;

// Mode bits as stored in entry headers.
inline constexpr uint32_t ZUN_MODE_TYPE_MASK = 0xF000;
inline constexpr uint32_t ZUN_MODE_DIR = 0x4000;
inline constexpr uint32_t ZUN_MODE_FILE = 0x8000;
inline constexpr uint32_t ZUN_MODE_LINK = 0x1000;
inline constexpr uint32_t ZUN_MODE_OWNER_READ = 0x100;
inline constexpr uint32_t ZUN_MODE_OWNER_WRITE = 0x80;
inline constexpr uint32_t ZUN_MODE_OWNER_EXEC = 0x40;
inline constexpr uint32_t ZUN_MODE_HIDDEN = 0x40000;
inline constexpr uint32_t ZUN_MODE_SYSTEM = 0x80000;
inline constexpr uint32_t ZUN_MODE_ARCHIVE = 0x100000;
inline constexpr uint32_t ZUN_MODE_COMPRESSED = 0x200000;
inline constexpr uint32_t ZUN_MODE_ENCRYPTED = 0x400000;
inline constexpr uint32_t ZUN_MODE_OFFLINE = 0x800000;
inline constexpr uint32_t ZUN_MODE_REPARSE = 0x1000000;
inline constexpr uint32_t ZUN_MODE_SPARSE = 0x2000000;
inline constexpr uint32_t ZUN_MODE_TEMPORARY = 0x4000000;

// Windows file attribute word (as found in archives made on Windows).
inline constexpr uint32_t WIN_ATTR_READONLY = 0x1;
inline constexpr uint32_t WIN_ATTR_HIDDEN = 0x2;
inline constexpr uint32_t WIN_ATTR_SYSTEM = 0x4;
inline constexpr uint32_t WIN_ATTR_DIRECTORY = 0x10;
inline constexpr uint32_t WIN_ATTR_ARCHIVE = 0x20;
inline constexpr uint32_t WIN_ATTR_NORMAL = 0x80;
inline constexpr uint32_t WIN_ATTR_TEMPORARY = 0x100;
inline constexpr uint32_t WIN_ATTR_SPARSE = 0x200;
inline constexpr uint32_t WIN_ATTR_REPARSE = 0x400;
inline constexpr uint32_t WIN_ATTR_COMPRESSED = 0x800;
inline constexpr uint32_t WIN_ATTR_OFFLINE = 0x1000;
inline constexpr uint32_t WIN_ATTR_ENCRYPTED = 0x4000;

class CUtils {
 public:
  // unlink; true on success.
  static bool DeleteFile(const char* path);
  // mkdir (0777 less umask); non-zero on success and when the name already
  // exists, 0 otherwise. Throws nothing.
  static int CreateDirectory(const char* path, bool backupArchive);
  // Bytes available to the caller on the volume of path; -1.0 when the
  // system has no such query. Any other failure throws CExcept 38.
  static double GetDiskFreeSpace(const char* path, bool backupArchive);
  // True when both paths are on one volume (same device number). A path
  // whose volume cannot be determined throws CDiskSpaceExcept naming it.
  static bool IsSameVolume(const char* path1, const char* path2);
  // 0 directory, 2 shortcut (name ends in ".lnk", any case), else 1.
  static int GetLinkKind(bool isDirectory, const char* name);
  // The same from find data: a link counts by what it points to.
  static int GetLinkKind(const PlatFindData& data);
};

// Absolute form of a path: unless the path is empty or absolute, the current
// directory and "/" are put in front. Throws CGetCwdExcept.
std::string MakeAbsolutePath(const std::string& path);

// Enables the privileges for security data; here a process-wide first-call
// flag and true (no privilege model to switch).
bool EnablePrivileges(std::string& errorText);

// Applies a stored self-relative security descriptor. No such model here:
// returns false with a text saying it was not applied.
bool ApplySecurityDescriptor(const char* path, const unsigned char* descriptor, size_t length, std::string& errorText);

// Sets access and modification time of an extracted file. Normal archive:
// date is seconds since 1970 (dateHigh unused); backup archive: the Windows
// file time dateLow (low 32 bits) + dateHigh. Throws CChgDateExcept (not for
// a link), COpenExcept.
void SetFileAttributesAndTimes(const char* path, uint32_t mode, uint64_t dateLow, uint32_t dateHigh,
                               bool backupArchive);

// Sets a directory's modification time to the given seconds since 1970.
bool SetDirectoryTimes(const char* path, int64_t seconds, bool backupArchive);

// Local time text "DD Mon YYYY HH:MM" of a Windows file time; false (text
// unchanged) when it cannot be converted.
bool FileTimeToLocalText(uint32_t low, uint32_t high, std::string& text);

// Mode bits from a Windows attribute word.
uint32_t AttributesToMode(const char* fileName, uint32_t attributes);
// Windows attribute word for mode bits (the pure half of SetAttributes).
uint32_t ModeToAttributes(uint32_t mode);
// Applies mode bits: read-only clears the write bits, the other Windows
// attributes have no meaning here. Throws CSetFileAttrExcept.
void SetAttributes(const char* path, uint32_t mode);

// Creates the missing directories above the last path component (CUtils::CreateDirectory). False
// for an empty path or when a directory cannot be made.
bool CreateParentDirs(const std::string& path, bool backupArchive);

// Names in directory dir ("" means the current directory) that match the
// wildcard pattern with MatchWildcard, "." and ".." included when they
// match, in byte order. False when the directory cannot be read.
bool FindMatchingNames(const std::string& dir, const char* pattern, std::vector<std::string>& names);

// Changes of mode and date made through these utilities, and the reads of
// the files being archived (kRead). A test can set a hook that is asked
// before each; a non-zero answer is taken as the errno of a failed call and
// the change or read is not made. Root can change any mode and date, and a
// regular file whose reads fail cannot be made without a link (which the
// create walk refuses), so without the hook those failure roads cannot be
// reached. No hook is set in normal runs.
enum class FsChange { kMode, kFileTimes, kDirectoryTimes, kRead };
using FsFaultHook = int (*)(FsChange change, const char* path);
void SetFsFaultHook(FsFaultHook hook);
// chmod(2) of path through the hook above; 0 or -1 with errno.
int FsChangeMode(const char* path, unsigned int mode);
// The hook's answer for a change the caller makes itself (on a descriptor):
// 0 to go on, else the errno to fail with (errno is set).
int FsInjectedFault(FsChange change, const char* path);

// Seconds between 1601-01-01 and 1970-01-01.
constexpr int64_t FILETIME_UNIX_OFFSET_SECONDS = 11644473600LL;

// A moment as seconds since 1970 and the nanoseconds within that second (0 to 999,999,999).
struct UnixTime {
  int64_t seconds = 0;
  int32_t nanoseconds = 0;
};

// A Windows file time (100 ns steps since 1601, the two halves a backup archive stores) since 1970.
UnixTime FromFileTime(uint64_t fileTime);
inline UnixTime FromFileTime(uint32_t low, uint32_t high) {
  return FromFileTime((static_cast<uint64_t>(high) << 32) | low);
}
// A moment since 1970 as a Windows file time; one before 1601 gives 0.
uint64_t ToFileTime(UnixTime time);

#endif
