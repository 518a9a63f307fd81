// File-system utilities of the archive tool.
#include "fs_util.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "except.h"
#include "path_util.h"
#include "qovplat.h"
#include "shown_name.h"
#include "sys_err.h"

namespace {

// Only the last strlen(suffix) bytes are compared. The length check comes first because size() - n
// is unsigned and would wrap for a text shorter than the suffix. "a.LNK" with ".lnk" compares from
// index 1 and matches.
bool EndsWithIgnoreCase(const std::string& text, const char* suffix) {
  const size_t n = std::strlen(suffix);
  if (text.size() < n) return false;
  return strncasecmp(text.c_str() + text.size() - n, suffix, n) == 0;
}

// A backup archive names its files for a process that may change directory: they are reached by
// their absolute names.
std::string PathFor(const char* path, bool backupArchive) {
  return backupArchive ? MakeAbsolutePath(path) : std::string(path);
}

// Null means no hook, and then every change goes straight to the system. It is shared by the whole
// process.
FsFaultHook g_faultHook = nullptr;

// The hook's answer for a change: 0 to go on, else the errno to fail with
// (errno is set).
int InjectedFault(FsChange change, const char* path) {
  if (g_faultHook == nullptr) return 0;
  const int error = g_faultHook(change, path);
  if (error != 0) errno = error;
  return error;
}

}  // namespace

// File time steps in one second.
constexpr uint64_t kFileTimeStepsPerSecond = 10000000ULL;

// The split into seconds and remainder is done before the offset is taken off, so nanoseconds stay
// between 0 and 999,999,900 even for moments before 1970, where only seconds goes negative. File
// time 0 gives -11644473600 s and 0 ns; 116444736000000000 gives exactly 0.
UnixTime FromFileTime(uint64_t fileTime) {
  UnixTime time;
  time.seconds = static_cast<int64_t>(fileTime / kFileTimeStepsPerSecond) - FILETIME_UNIX_OFFSET_SECONDS;
  time.nanoseconds = static_cast<int32_t>((fileTime % kFileTimeStepsPerSecond) * 100ULL);
  return time;
}

// The way back from FromFileTime. Nanoseconds are cut to whole 100 ns steps, so 0 s and 150 ns
// becomes 116444736000000001 and the last 50 ns are lost.
uint64_t ToFileTime(UnixTime time) {
  int64_t shifted = time.seconds + FILETIME_UNIX_OFFSET_SECONDS;
  // A negative count would turn into a huge unsigned value in the cast below.
  if (shifted < 0) return 0;
  return static_cast<uint64_t>(shifted) * kFileTimeStepsPerSecond + static_cast<uint64_t>(time.nanoseconds) / 100ULL;
}

bool CUtils::DeleteFile(const char* path) {
  return PlatDeleteFile(path);
}

int CUtils::CreateDirectory(const char* path, bool backupArchive) {
  const std::string target = PathFor(path, backupArchive);
  // Kept so that a name that already exists, which counts as success, does not leave EEXIST behind
  // as the pending system error.
  const int pendingError = GetSystemError();
  if (PlatCreateDirectory(target.c_str())) return 1;
  // Whatever already holds the name counts as made; the caller finds out what it is.
  if (GetSystemError() == EEXIST) {
    SetSystemError(pendingError);
    return 1;
  }
  return 0;
}

double CUtils::GetDiskFreeSpace(const char* path, bool backupArchive) {
  const std::string target = PathFor(path, backupArchive);
  const int pendingError = GetSystemError();
  uint64_t bytes = 0;
  if (!PlatFreeSpace(target.c_str(), &bytes)) {
    // A file system that cannot tell is not an error: the caller skips the check.
    if (GetSystemError() == ENOSYS) {
      // The free-space query failed but the answer is still a valid one, so the error from before
      // the call is put back. Callers must test for the negative result before comparing sizes.
      SetSystemError(pendingError);
      return -1.0;
    }
    throw CExcept("QOVZUN: error in CUtils::GetDiskFreeSpace() for " + ShownName(path), kExitFreeSpaceQuery, true);
  }
  // Each 32-bit half converts to double exactly, and the sum is exact up to 2^53 bytes. 5368709120
  // bytes gives high 1 and low 1073741824, which add up to the same number again.
  const double high = static_cast<double>(bytes >> 32);
  const double low = static_cast<double>(bytes & 0xFFFFFFFFULL);
  return high * 4294967296.0 + low;
}

// Two paths are on one volume when they live on the same device; equal free
// space says nothing about that.
bool CUtils::IsSameVolume(const char* path1, const char* path2) {
  // Both lookups follow links, unlike the one in SetAttributes, so a link counts for the volume of
  // what it points to. The exception names whichever path failed first.
  PlatStatInfo info1;
  PlatStatInfo info2;
  if (!PlatStat(path1, true, &info1)) throw CDiskSpaceExcept(path1);
  if (!PlatStat(path2, true, &info2)) throw CDiskSpaceExcept(path2);
  return info1.device == info2.device;
}

int CUtils::GetLinkKind(bool isDirectory, const char* name) {
  // Tested before the name, so a directory called "x.lnk" is still 0.
  if (isDirectory) return 0;
  if (EndsWithIgnoreCase(name, ".lnk")) return 2;
  return 1;
}

// A link to a directory gives 0. For the ".lnk" test the name is the link's own, not its target's.
int CUtils::GetLinkKind(const PlatFindData& data) {
  const uint32_t type = data.type == PLAT_TYPE_LINK ? data.targetType : data.type;
  return GetLinkKind(type == PLAT_TYPE_DIR, data.name.c_str());
}

// The text is only joined, not resolved: "." and ".." parts and links stay as they are.
std::string MakeAbsolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  std::string result;
  if (!PlatGetCwd(&result)) throw CGetCwdExcept();
  // The root directory already ends in a slash; without this test "a" would become "//a" there.
  if (result.empty() || result.back() != '/') result += '/';
  result += path;
  return result;
}

bool EnablePrivileges(std::string& errorText) {
  static bool firstCallDone = false;
  (void)errorText;
  firstCallDone = true;
  return firstCallDone;
}

bool ApplySecurityDescriptor(const char* path, const unsigned char* descriptor, size_t length, std::string& errorText) {
  (void)path;
  (void)descriptor;
  (void)length;
  if (!EnablePrivileges(errorText)) return false;
  // Appended, so text the caller has already gathered is kept.
  errorText += "QOVZUN: security descriptors are not supported on this platform (not applied)";
  return false;
}

void SetFileAttributesAndTimes(const char* path, uint32_t mode, uint64_t dateLow, uint32_t dateHigh,
                               bool backupArchive) {
  const bool isLink = (mode & ZUN_MODE_TYPE_MASK) == ZUN_MODE_LINK;
  if (!backupArchive) {
    // Here dateLow is the whole date as signed seconds, used for both the access and the
    // modification time.
    const int64_t seconds = static_cast<int64_t>(dateLow);
    // Owner write is not needed to set times on a file one owns, so the
    // read-only dance of other systems is not necessary here.
    const int fault = InjectedFault(FsChange::kFileTimes, path);
    // The hook leaves its answer in errno; it is copied to the system error as well, before the
    // exception is made.
    if (fault != 0) SetSystemError(fault);
    if (fault != 0 || !PlatSetTimes(path, seconds, seconds, !isLink)) {
      // A link whose date cannot be set is passed over silently; any other entry ends in an
      // exception.
      if (!isLink) throw CChgDateExcept(path);
    }
    return;
  }
  // Only the low 32 bits of dateLow count here; dateHigh supplies the upper half of the file time.
  const UnixTime modified = FromFileTime(static_cast<uint32_t>(dateLow), dateHigh);
  PlatFd fd(PlatOpenAnyNoFollow(path));
  if (!fd.valid()) {
    SetSystemError(PlatGetLastError());
    throw COpenExcept(path);
  }
  const int fault = InjectedFault(FsChange::kFileTimes, path);
  // With a fault injected the date is not touched. The line below then picks the error from the
  // road that failed, so the exception is thrown with the matching cause.
  if (fault != 0 || !PlatSetModTimeFd(fd.get(), modified.seconds, modified.nanoseconds, true)) {
    SetSystemError(fault != 0 ? fault : PlatGetLastError());
    throw CChgDateExcept(path);
  }
}

bool SetDirectoryTimes(const char* path, int64_t seconds, bool backupArchive) {
  const std::string target = PathFor(path, backupArchive);
  PlatFd fd(PlatOpenDirAt(PLAT_AT_CWD, target.c_str()));
  if (!fd.valid()) return false;
  // The hook is asked only once the directory is open, and it sees the path as the caller gave it,
  // not the absolute form.
  const int fault = InjectedFault(FsChange::kDirectoryTimes, path);
  if (fault != 0) {
    SetSystemError(fault);
    return false;
  }
  return PlatSetModTimeFd(fd.get(), seconds, 0, true);
}

bool FileTimeToLocalText(uint32_t low, uint32_t high, std::string& text) {
  static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The part below a second is dropped, as the text ends at minutes.
  const time_t seconds = static_cast<time_t>(FromFileTime(low, high).seconds);
  struct tm local;
  if (::localtime_r(&seconds, &local) == nullptr) return false;
  char buffer[64];
  const int written = std::snprintf(buffer, sizeof buffer, "%02d %s %d %02d:%02d", local.tm_mday,
                                    kMonths[local.tm_mon % 12], local.tm_year + 1900, local.tm_hour, local.tm_min);
  if (written <= 0 || static_cast<size_t>(written) >= sizeof buffer) return false;
  // Assigned only after every check has passed, which is what keeps text unchanged on failure.
  text.assign(buffer, static_cast<size_t>(written));
  return true;
}

// Owner read is set whatever the attributes say. Owner write follows the read-only bit alone,
// since that test comes after the one for NORMAL and overrides it. Attributes 0x21 (archive,
// read-only) give 0x100100. For anything but a directory no type bit is set, so the caller has to
// add it.
uint32_t AttributesToMode(const char* fileName, uint32_t attributes) {
  uint32_t mode = ZUN_MODE_OWNER_READ;
  if (attributes & WIN_ATTR_NORMAL) mode |= ZUN_MODE_OWNER_READ | ZUN_MODE_OWNER_WRITE;
  if (attributes & WIN_ATTR_DIRECTORY) mode |= ZUN_MODE_DIR;
  if (attributes & WIN_ATTR_HIDDEN) mode |= ZUN_MODE_HIDDEN;
  if (attributes & WIN_ATTR_SYSTEM) mode |= ZUN_MODE_SYSTEM;
  if (attributes & WIN_ATTR_ARCHIVE) mode |= ZUN_MODE_ARCHIVE;
  if (attributes & WIN_ATTR_COMPRESSED) mode |= ZUN_MODE_COMPRESSED;
  if (attributes & WIN_ATTR_READONLY)
    mode &= ~static_cast<uint32_t>(ZUN_MODE_OWNER_WRITE);
  else
    mode |= ZUN_MODE_OWNER_WRITE;
  if (attributes & WIN_ATTR_ENCRYPTED) mode |= ZUN_MODE_ENCRYPTED;
  if (attributes & WIN_ATTR_OFFLINE) mode |= ZUN_MODE_OFFLINE;
  if (attributes & WIN_ATTR_REPARSE) mode |= ZUN_MODE_REPARSE;
  if (attributes & WIN_ATTR_SPARSE) mode |= ZUN_MODE_SPARSE;
  if (attributes & WIN_ATTR_TEMPORARY) mode |= ZUN_MODE_TEMPORARY;
  // A null name is taken as empty and so matches none of the endings.
  const std::string name(fileName != nullptr ? fileName : "");
  if (EndsWithIgnoreCase(name, ".exe") || EndsWithIgnoreCase(name, ".cmd") || EndsWithIgnoreCase(name, ".bat") ||
      EndsWithIgnoreCase(name, ".com"))
    mode |= ZUN_MODE_OWNER_EXEC;
  return mode;
}

// Undoes AttributesToMode for the bits in the table, hidden and read-only: 0x100100 goes back to
// 0x21. The directory type is not carried over, and the owner read and execute bits have no
// effect.
uint32_t ModeToAttributes(uint32_t mode) {
  const bool hidden = (mode & ZUN_MODE_HIDDEN) != 0;
  const bool writable = (mode & ZUN_MODE_OWNER_WRITE) != 0;
  uint32_t attributes;
  if (hidden)
    attributes = writable ? WIN_ATTR_HIDDEN : (WIN_ATTR_HIDDEN | WIN_ATTR_READONLY);
  else
    attributes = writable ? WIN_ATTR_NORMAL : WIN_ATTR_READONLY;
  static const struct {
    uint32_t modeBit;
    uint32_t attribute;
  } kExtra[] = {
      {ZUN_MODE_SYSTEM, WIN_ATTR_SYSTEM},   {ZUN_MODE_COMPRESSED, WIN_ATTR_COMPRESSED},
      {ZUN_MODE_ARCHIVE, WIN_ATTR_ARCHIVE}, {ZUN_MODE_ENCRYPTED, WIN_ATTR_ENCRYPTED},
      {ZUN_MODE_OFFLINE, WIN_ATTR_OFFLINE}, {ZUN_MODE_REPARSE, WIN_ATTR_REPARSE},
      {ZUN_MODE_SPARSE, WIN_ATTR_SPARSE},   {ZUN_MODE_TEMPORARY, WIN_ATTR_TEMPORARY},
  };
  for (const auto& extra : kExtra) {
    if (mode & extra.modeBit) {
      attributes |= extra.attribute;
      // NORMAL may only stand alone, so the first extra attribute removes it: mode 0x100180 starts
      // as 0x80 and ends as 0x20.
      attributes &= ~static_cast<uint32_t>(WIN_ATTR_NORMAL);
    }
  }
  return attributes;
}

// Of the Windows attributes only read-only has a meaning here: it takes the
// write bits away; a writable mode gives the owner write back.
void SetAttributes(const char* path, uint32_t mode) {
  const uint32_t attributes = ModeToAttributes(mode);
  const std::string target = MakeAbsolutePath(path);
  PlatStatInfo info;
  if (!PlatStat(target.c_str(), false, &info)) throw CSetFileAttrExcept(path);
  // FsChangeMode follows links, so going on would change the mode of the link's target instead.
  if (info.type == PLAT_TYPE_LINK) return;
  // Set-id and sticky bits are kept. Read-only turns 0666 into 0444, but a writable mode brings
  // that back only to 0644, as group and other write are not restored.
  uint32_t perms = info.mode & 07777;
  if (attributes & WIN_ATTR_READONLY)
    perms &= ~0222u;
  else
    perms |= 0200u;  // owner write
  // Nothing to change, so no call is made that could fail on a file owned by someone else.
  if (perms == (info.mode & 07777)) return;
  if (FsChangeMode(target.c_str(), perms) != 0) {
    // FsChangeMode reports through errno, so the value is handed to the system error before the
    // throw.
    SetSystemError(errno);
    throw CSetFileAttrExcept(path);
  }
}

void SetFsFaultHook(FsFaultHook hook) {
  g_faultHook = hook;
}

int FsInjectedFault(FsChange change, const char* path) {
  return InjectedFault(change, path);
}

int FsChangeMode(const char* path, unsigned int mode) {
  if (InjectedFault(FsChange::kMode, path) != 0) return -1;
  // Follows a link like chmod(2); errno stays set for the caller on failure.
  return PlatChmod(path, mode) ? 0 : -1;
}

bool FindMatchingNames(const std::string& dir, const char* pattern, std::vector<std::string>& names) {
  std::vector<std::string> all;
  if (!PlatListDirectory(dir.empty() ? "." : dir.c_str(), &all)) {
    SetSystemError(PlatGetLastError());
    return false;
  }
  // Matches are gathered and sorted apart, so names already in the caller's list keep their order
  // and the new ones follow them. A failed listing leaves the list as it was.
  std::vector<std::string> found;
  for (std::string& name : all)
    if (MatchWildcard(name.c_str(), pattern)) found.push_back(std::move(name));
  std::sort(found.begin(), found.end());
  names.insert(names.end(), found.begin(), found.end());
  return true;
}

// For "a/b/c/f" where only "a" exists, the backward pass tries "a/b/c", "a/b" and "a" and stops at
// index 1; the forward pass then makes "a/b" and "a/b/c". The last component "f" is never made,
// but with a trailing slash, as in "a/b/", "b" is made too.
bool CreateParentDirs(const std::string& path, bool backupArchive) {
  if (path.empty()) return false;
  // Back from the end to the first ancestor that exists.
  size_t start = StartsWithDrivePrefix(path) ? 2 : 0;
  size_t existing = start;
  // The lowest index looked at is start + 1, so a leading slash, or the one right after a drive
  // prefix, is never taken for the end of an ancestor.
  for (size_t i = path.size(); i-- > start + 1;) {
    if (path[i] != '/') continue;
    std::string ancestor = path.substr(0, i);
    PlatStatInfo info;
    if (PlatStat(ancestor.c_str(), true, &info)) {
      existing = i;
      break;
    }
  }
  // Forward from there, creating each missing directory.
  for (size_t i = existing + 1; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    std::string directory = path.substr(0, i);
    // A doubled slash is harmless: "a//b" asks for "a" and then "a/", and the second counts as
    // made because it exists. On failure the directories made so far stay.
    if (CUtils::CreateDirectory(directory.c_str(), backupArchive) == 0) return false;
  }
  return true;
}
