// qovplat.h: the platform layer: what the system's callers expect of the operating system's file,
// directory, time and library services, written on POSIX.
//
// Conventions of the whole layer:
// - A failing call returns false (or -1 / null) and captures errno as the calling thread's last error
//   (PlatGetLastError); PlatErrorText gives the system's message for it. A successful call leaves the
//   last error alone.
// - File types use our own mapping, not the raw st_mode: directory 0x4000, regular file 0x8000, link
//   0x1000. FIFOs, sockets and devices are PLAT_TYPE_SPECIAL: reported, never opened.
// - Times are 64-bit seconds (and nanoseconds) since 1970-01-01 UTC: no 2038 or 2106 cut-off.
#ifndef QOVPLAT_H
#define QOVPLAT_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------------------------------
// Last error.

// The errno captured at the calling thread's last failing call of this layer (0 when none).
int PlatGetLastError();
void PlatSetLastError(int error);
// The system's message for an error number (the strerror text, without a line break); "" for 0.
std::string PlatErrorText(int error);

// Last error after a find-next that found no further entry.
inline constexpr int PLAT_ERR_NO_MORE_FILES = ENODATA;

// ---------------------------------------------------------------------------------------------------
// File types and status.

inline constexpr uint32_t PLAT_TYPE_DIR = 0x4000;
inline constexpr uint32_t PLAT_TYPE_FILE = 0x8000;
inline constexpr uint32_t PLAT_TYPE_LINK = 0x1000;
inline constexpr uint32_t PLAT_TYPE_SPECIAL = 0;         // FIFO, socket, device: inaccessible, never opened
inline constexpr uint32_t PLAT_TYPE_NONE = 0xFFFFFFFFu;  // nothing there (a dangling link's target)

struct PlatStatInfo {
  uint32_t type = PLAT_TYPE_NONE;  // PLAT_TYPE_*
  uint32_t mode = 0;               // type | permission bits (st_mode & 07777)
  uint64_t size = 0;               // 0 for directories
  int64_t mtime = 0;               // seconds since 1970
  int32_t mtimeNsec = 0;
  int64_t atime = 0;
  int32_t atimeNsec = 0;
  uint64_t device = 0;  // with inode: identity, for cycle guards
  uint64_t inode = 0;
  uint64_t links = 0;
  uint32_t owner = 0;      // the owning user's id
  uint64_t allocated = 0;  // bytes the file system holds for the file (less than size: holes)
};

// Status of `path`. With followLinks a symbolic link is followed (a dangling one fails with ENOENT);
// without, a link reports PLAT_TYPE_LINK and the size of its target text.
bool PlatStat(const char* path, bool followLinks, PlatStatInfo* info);
// Status of an open descriptor.
bool PlatFstat(int fd, PlatStatInfo* info);
// The target text of a symbolic link.
bool PlatReadLink(const char* path, std::string* target);

// ---------------------------------------------------------------------------------------------------
// Files on descriptors.

enum PlatOpenMode : uint32_t {
  PLAT_OPEN_READ = 0x1,            // existing file, read only
  PLAT_OPEN_READWRITE = 0x2,       // existing file, read and write, position 0
  PLAT_OPEN_CREATE = 0x4,          // create or truncate, read and write (mode 0666 less the umask)
  PLAT_OPEN_NOFOLLOW = 0x100,      // refuse a symbolic link as the last component (ELOOP)
  PLAT_OPEN_SEQUENTIAL = 0x200,    // advise sequential reading
  PLAT_OPEN_LOCK = 0x400,          // take an exclusive lock without waiting (EWOULDBLOCK when another
                                   // holds one); with PLAT_OPEN_CREATE the file is cut after locking
  PLAT_OPEN_SEEN_REGULAR = 0x800,  // read only: the caller has just found a regular file at the path,
                                   // so where the path itself must be opened (no /proc) the look
                                   // before opening is skipped (anything swapped in is still refused
                                   // after opening, without blocking)
};

// Opens a regular file and returns its descriptor (close-on-exec), or -1. A directory fails with EISDIR;
// a FIFO, socket or device fails with ENXIO without being opened, so opening never hangs on a FIFO and
// never triggers a device. An existing file is looked at through a descriptor that opens nothing
// (O_PATH) and opened through that same descriptor, so what is opened is the very file looked at,
// whatever is put at the path in between; only where the system has no /proc is the path opened again
// by its name.
int PlatOpen(const char* path, uint32_t openMode);
// Test seam: when set, PlatOpen calls it with the path once it has looked at what the path names and
// before it opens that for its data (tests swap what the path leads to in between). Null switches it
// off.
using PlatOpenHook = void (*)(const char* path);
void PlatSetOpenHookForTests(PlatOpenHook hook);
// Reads up to `count` bytes, retrying interrupted and partial reads until count, end of file or an error.
// `*done` holds the bytes read; true unless an error occurred (end of file is not an error).
bool PlatRead(int fd, void* buffer, size_t count, size_t* done);
// Writes `count` bytes, retrying interrupted and partial writes; `*done` holds the bytes written.
bool PlatWrite(int fd, const void* buffer, size_t count, size_t* done);
// Writes all `count` bytes or fails: PlatWrite for callers that only need to know whether the whole
// buffer went out (a write that makes no progress fails with ENOSPC).
bool PlatWriteAll(int fd, const void* buffer, size_t count);

enum PlatSeekFrom { PLAT_SEEK_BEGIN = 0, PLAT_SEEK_CURRENT = 1, PLAT_SEEK_END = 2 };
// Moves the file position; `*newPosition` (may be null) receives the new absolute position.
bool PlatSeek(int fd, int64_t distance, PlatSeekFrom from, uint64_t* newPosition);
// Sets the file's length to `length` bytes.
bool PlatTruncate(int fd, uint64_t length);
// Sets the file's length to its current position: what follows the position is cut off.
bool PlatTruncateHere(int fd);
// Where the next data of the file at or after offset starts (SEEK_DATA): 1 with *next set; 0 when
// only a hole or the end follows; -1 when the file system cannot tell (the caller reads instead).
// Moves the descriptor's position: the caller sets it again.
int PlatNextData(int fd, uint64_t offset, uint64_t* next);
bool PlatClose(int fd);
// The standard output's descriptor.
inline constexpr int PLAT_STDOUT_FD = 1;
// A second descriptor (close-on-exec) for what `fd` leads to; -1 on failure.
int PlatDuplicate(int fd);
// Makes `target` lead where `fd` leads (closing what `target` led to before).
bool PlatDuplicateTo(int fd, int target);

// Owns a descriptor; closes it when destroyed.
class PlatFd {
 public:
  PlatFd() = default;
  explicit PlatFd(int fd) : fd_(fd) {}
  ~PlatFd() { reset(); }
  PlatFd(PlatFd&& other) noexcept : fd_(other.release()) {}
  PlatFd& operator=(PlatFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  PlatFd(const PlatFd&) = delete;
  PlatFd& operator=(const PlatFd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) PlatClose(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// ---------------------------------------------------------------------------------------------------
// Names in the file system.

bool PlatDeleteFile(const char* path);
// Creates a directory (mode 0777 less the umask); an existing directory counts as success, anything
// else that exists fails with EEXIST.
bool PlatCreateDirectory(const char* path);
bool PlatRemoveDirectory(const char* path);
// Renames, replacing an existing target atomically.
bool PlatRename(const char* from, const char* to);
// The current directory.
bool PlatGetCwd(std::string* path);
bool PlatChangeDir(const char* path);
// Sets the permission bits (mode & 07777) of a path, following links.
bool PlatChmod(const char* path, uint32_t mode);
// Whether a path exists (without following a last-component link).
bool PlatExists(const char* path);
// The absolute path of what `path` names, every link and "." or ".." resolved.
bool PlatRealPath(const char* path, std::string* resolved);

// ---------------------------------------------------------------------------------------------------
// Names relative to an open directory. Every call here refuses to follow a symbolic link in the name
// it is given, so a walk made of them never leaves the directory tree it started in, whatever is
// swapped under it while it runs.

// The directory descriptor that stands for the current directory.
inline constexpr int PLAT_AT_CWD = -100;

// Opens a directory by path, following links (a directory the user named); -1 on failure.
int PlatOpenDirectory(const char* path);
// Opens the directory `name` below `dirFd` (read only, close-on-exec); a link fails with ELOOP and
// anything that is not a directory with ENOTDIR. Returns the descriptor or -1.
int PlatOpenDirAt(int dirFd, const char* name);
// Opens a file of any type for reading and writing, never through a link (a FIFO opens without
// waiting); the descriptor is close-on-exec. -1 on failure.
int PlatOpenAnyNoFollow(const char* path);
// Every name in a directory, "." and ".." included, in the order the system gives them.
bool PlatListDirectory(const char* path, std::vector<std::string>* names);
// Creates the directory `name` below `dirFd` with `mode` (less the umask); false when it exists.
bool PlatMakeDirAt(int dirFd, const char* name, uint32_t mode);
// Creates the new regular file `name` below `dirFd` exclusively (read and write, close-on-exec),
// never through a link. Returns the descriptor or -1 (EEXIST when the name is taken).
int PlatCreateFileAt(int dirFd, const char* name, uint32_t mode);
// Status of `name` below `dirFd`; a link reports itself.
bool PlatStatAt(int dirFd, const char* name, PlatStatInfo* info);
// Renames within or between open directories, replacing an existing target atomically.
bool PlatRenameAt(int fromDirFd, const char* from, int toDirFd, const char* to);
// Removes the file (or, with `directory`, the empty directory) `name` below `dirFd`.
bool PlatUnlinkAt(int dirFd, const char* name, bool directory);
// Creates the symbolic link `name` below `dirFd` holding `target`.
bool PlatSymlinkAt(const char* target, int dirFd, const char* name);
// Opens the existing file `name` below `dirFd` for reading (close-on-exec), never through a link
// (ELOOP), without waiting for a FIFO's writer and without making a terminal the controlling one.
// Returns the descriptor or -1; the caller checks with PlatFstat what it opened.
int PlatOpenReadAt(int dirFd, const char* name);
// The permission bits new files and directories lose (the umask). Read by
// setting it and putting it back: call it while no other thread creates files.
uint32_t PlatReadCreationMask();
// Whether new files in the open directory `dirFd` take their permission bits
// from the umask alone: false when a default access list of the directory
// may narrow them (or when that cannot be told).
bool PlatPlainCreationModes(int dirFd);
// Sets the permission bits (mode & 07777) of an open file or directory.
bool PlatChmodFd(int fd, uint32_t mode);
// Sets the modification time of an open file or directory (seconds and nanoseconds since 1970);
// the access time becomes the same unless `keepAccessTime`.
bool PlatSetModTimeFd(int fd, int64_t seconds, int32_t nanoseconds, bool keepAccessTime);
// Writes all `count` bytes at `offset` (retrying partial and interrupted writes).
bool PlatWriteAt(int fd, const void* buffer, size_t count, uint64_t offset);
// Reads up to `count` bytes at `offset` without moving the file position (retrying partial and
// interrupted reads until count or the end of the file); `*done` holds the bytes read.
bool PlatReadAt(int fd, void* buffer, size_t count, uint64_t offset, size_t* done);
// Takes an exclusive lock on an open file without waiting; false (EWOULDBLOCK) when another
// process holds one. The lock lasts until the descriptor is closed.
bool PlatLockExclusive(int fd);
// Takes an exclusive or a shared lock on an open file (one that reads is enough): without `wait`,
// false (EWOULDBLOCK) when another process holds one that conflicts; with it, waits until that one
// is released. Lasts until PlatUnlock or until the descriptor is closed.
bool PlatLockFile(int fd, bool exclusive, bool wait);
bool PlatUnlock(int fd);
// The effective user id of the process.
uint32_t PlatEffectiveUser();
// Forces what was written to an open file to the disk (data and length).
bool PlatSyncFile(int fd);
// Forces the names in the directory that holds `path` to the disk (a file created or removed there).
bool PlatSyncParentDirectory(const char* path);

// ---------------------------------------------------------------------------------------------------
// Interruption. While installed, SIGINT, SIGTERM and SIGHUP undo what is registered here and end the
// process with 128 + the signal number: every registered temporary file is removed, and the
// registered archive is removed (a new one) or cut back to its old length (an appended one), in both
// cases only while it still is the same file (device and inode). The handler uses only
// async-signal-safe calls.

void PlatInterruptInstall();
// Registrations the handler keeps at once: temporary files, and (apart from them) directory modes.
// A caller that holds many temporary files at a time keeps their number below this one.
inline constexpr int PLAT_INTERRUPT_SLOTS = 160;
// Puts back the handlers that were there before PlatInterruptInstall.
void PlatInterruptUninstall();
// Registers a temporary file (`name` below the open directory `dirFd`, at most 63 bytes); returns a
// slot for PlatInterruptRemoveFile, or -1 when none is free.
int PlatInterruptAddFile(int dirFd, const char* name);
void PlatInterruptRemoveFile(int slot);
// Registers the archive a command writes (absolute path, at most 4095 bytes).
void PlatInterruptSetArchive(const char* absolutePath, uint64_t device, uint64_t inode, bool isNew,
                             uint64_t lengthBefore);
void PlatInterruptClearArchive();
// Undoes an archive as the handler does: removes it (isNew) or cuts it back to `lengthBefore`, in both
// cases only while `absolutePath` still is the file `device` and `inode` name, never through a link.
// Async-signal-safe; leaves errno as it was.
void PlatUndoArchive(const char* absolutePath, uint64_t device, uint64_t inode, bool isNew, uint64_t lengthBefore);
// Registers the descriptor through which another thread writes the registered archive (-1: none).
// That thread brackets each write with PlatInterruptWriteBegin/End; the handler first makes the
// descriptor lead nowhere and lets the writes under way end, then undoes.
void PlatInterruptSetWriter(int fd);
void PlatInterruptWriteBegin();
void PlatInterruptWriteEnd();
// Keeps the three signals away from the calling (helper) thread, so the handler runs elsewhere.
void PlatInterruptBlockInThisThread();

// An archive whose end is being rewritten keeps its old end in a journal file beside it until the
// new end is complete (see the archive tool's journal). PlatRestoreArchiveTail puts the old end
// back: the `length` bytes at `journalOffset` of the open journal `journalFd` are written at
// `offset` of the archive, the archive is cut to offset + length and synced, then the journal
// (named `journalPath`) is removed. The archive is touched only while `archivePath` still is the
// file `device` and `inode`, never through a link. Async-signal-safe; leaves errno as it was.
// False when the archive could not be restored (the journal is then kept).
bool PlatRestoreArchiveTail(int journalFd, const char* journalPath, const char* archivePath, uint64_t device,
                            uint64_t inode, uint64_t journalOffset, uint64_t offset, uint64_t length);
// Registers the journal of the archive being rewritten (paths absolute, at most 4095 bytes): an
// interruption restores the old end from it before anything else is undone. The descriptor stays
// the caller's.
void PlatInterruptSetJournal(int journalFd, const char* journalPath, const char* archivePath, uint64_t device,
                             uint64_t inode, uint64_t journalOffset, uint64_t offset, uint64_t length);
void PlatInterruptClearJournal();

// Registers the mode an existing directory had before a run changed it (the directory's descriptor
// is duplicated and kept); an interruption sets it back. Registrations beyond the slots are ignored.
void PlatInterruptAddDirectoryMode(int dirFd, uint32_t mode);
// Drops every directory registration (the run has set the directories' modes itself).
void PlatInterruptClearDirectoryModes();

// ---------------------------------------------------------------------------------------------------
// Find-first / find-next over a directory.
//
// The pattern is a path whose last component may hold the wildcards '*' (any run of characters) and
// '?' (one character); earlier components may not. With wildcards every directory entry whose name
// matches is found, "." and ".." included (as "dir/*" finds them), sorted by name in byte order;
// matching is case-sensitive. Without wildcards the path itself is found, named by its last component.
// Status comes from lstat: a symbolic link is PLAT_TYPE_LINK and `targetType` tells what it points to
// (PLAT_TYPE_NONE when it dangles). Nothing is opened but the directory, so FIFOs and devices are safe.

struct PlatFindData {
  std::string name;                      // the entry's name as found (no directory part)
  uint32_t type = PLAT_TYPE_NONE;        // PLAT_TYPE_* of the entry itself
  uint32_t targetType = PLAT_TYPE_NONE;  // for a link: type of its target (followed); else = type
  uint32_t mode = 0;                     // type | permission bits of the entry itself
  uint64_t size = 0;                     // 0 for directories; for a link the size of its target
  int64_t mtime = 0;                     // of the entry (for a link: of its target when it exists)
  int32_t mtimeNsec = 0;
  int64_t atime = 0;
  int32_t atimeNsec = 0;
};

struct PlatFind;  // an open search

// Starts a search. Null when nothing is found (last error ENOENT) or the directory cannot be read.
PlatFind* PlatFindFirst(const char* pattern, PlatFindData* data);
// The next entry; false at the end (last error PLAT_ERR_NO_MORE_FILES).
bool PlatFindNext(PlatFind* find, PlatFindData* data);
void PlatFindClose(PlatFind* find);

// Whether `name` matches `pattern` with '*' and '?' (byte-wise, case-sensitive).
bool PlatWildcardMatch(const char* pattern, const char* name);

// ---------------------------------------------------------------------------------------------------
// Free space and times.

// Bytes available to the caller on the file system holding `path` (statvfs f_bavail * f_frsize).
bool PlatFreeSpace(const char* path, uint64_t* bytes);

// Sets access and modification time (seconds since 1970, 64-bit). With followLinks false a link's own
// times are set.
bool PlatSetTimes(const char* path, int64_t atime, int64_t mtime, bool followLinks = true);
bool PlatSetTimesFd(int fd, int64_t atime, int64_t mtime);

// ---------------------------------------------------------------------------------------------------
// Dynamic loading.

// Loads a shared library by path or file name (RTLD_NOW | RTLD_LOCAL); null on failure.
void* PlatDlOpen(const char* file);
// Looks a function up; null when it is missing.
void* PlatDlSym(void* library, const char* name);
bool PlatDlClose(void* library);
// Text of the last failure of PlatDlOpen / PlatDlSym / PlatDlClose in the calling thread.
std::string PlatDlErrorText();
// The path a loaded library was found under ("" when the loader does not tell).
std::string PlatDlLoadedPath(void* library);

// ---------------------------------------------------------------------------------------------------
// Log files.

// Log and output files are only ever regular files of one name: opening never follows a symbolic
// link (ELOOP), never waits for the reader of a FIFO, and refuses a FIFO, socket or device (ENXIO)
// and a file with a second name, a hard link (EMLINK), before anything is cut or written. The
// descriptor is close-on-exec and blocks as usual.
//
// Opens the log file `path` for writing through a stdio stream: created (mode 0644 less the umask)
// when missing, else cut to nothing or, with `append`, written at its end. Null on failure.
std::FILE* PlatOpenLogStream(const char* path, bool append);
// Opens the output file `path` for writing (with `readWrite` also for reading): created (mode 0666 less
// the umask) when missing, else cut to nothing. Returns the descriptor or -1.
int PlatOpenOutputFile(const char* path, bool readWrite);
// The same for a file that must be the caller's own: an existing file that belongs to another
// user than the effective one is refused (EPERM) before anything is cut or written.
int PlatOpenOwnOutputFile(const char* path, bool readWrite);
// A stdio stream over the open descriptor `fd` (`mode` as for fopen, matching how fd was opened);
// it owns the descriptor from then on. Null on failure: the descriptor then stays the caller's.
std::FILE* PlatStreamOnFd(int fd, const char* mode);

// ---------------------------------------------------------------------------------------------------
// The process, its threads and the machine.

int32_t PlatProcessId();
int32_t PlatParentProcessId();
// The system's number of the calling thread (unique among the live threads of all processes).
int32_t PlatThreadId();
// The full path of the running executable; false when the system does not tell.
bool PlatExecutablePath(std::string* path);
// The machine's host name.
bool PlatHostName(std::string* name);
// The login name of the process's effective user; false (ENOENT) when the user database has no entry.
bool PlatUserName(std::string* name);
// Processors configured in the machine (online or not); 0 or less when the system does not tell.
long PlatProcessorsConfigured();
// Suspends the calling thread for about `micros` microseconds (a signal may end the wait early).
void PlatSleepMicros(uint32_t micros);

// ---------------------------------------------------------------------------------------------------
// Pages of memory with access control (for records guarded against stray writes).

// The size of a memory page (4096 when the system does not tell).
size_t PlatPageSize();
enum class PlatPageAccess { kNone, kRead, kReadWrite };
// Maps `bytes` (a multiple of the page size) of fresh pages that may not be touched yet; null on failure.
void* PlatMapPages(size_t bytes);
bool PlatProtectPages(void* address, size_t bytes, PlatPageAccess access);
void PlatUnmapPages(void* address, size_t bytes);

#endif  // QOVPLAT_H
