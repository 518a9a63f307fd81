// qovplat_file.cpp: last error, file status, files on descriptors, names, free space and times.
//
// The callers were written for a system whose file calls keep a per-thread "last error" and whose
// read and write calls transfer whole counts; this file gives them both on POSIX: every failure
// captures errno in a thread-local, and reads and writes loop over short transfers and EINTR.
#include "qovplat.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

thread_local int t_lastError = 0;

std::atomic<PlatOpenHook> g_openHook{nullptr};

// Captures errno and returns false, so failure paths read `return Fail();`.
bool Fail() {
  t_lastError = errno;
  return false;
}

uint32_t MapType(mode_t mode) {
  if (S_ISDIR(mode)) return PLAT_TYPE_DIR;
  if (S_ISREG(mode)) return PLAT_TYPE_FILE;
  if (S_ISLNK(mode)) return PLAT_TYPE_LINK;
  return PLAT_TYPE_SPECIAL;
}

void FillStat(const struct stat& st, PlatStatInfo* info) {
  info->type = MapType(st.st_mode);
  info->mode = info->type | (static_cast<uint32_t>(st.st_mode) & 07777u);
  info->size = info->type == PLAT_TYPE_DIR ? 0 : static_cast<uint64_t>(st.st_size);
  info->mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
  info->mtimeNsec = static_cast<int32_t>(st.st_mtim.tv_nsec);
  info->atime = static_cast<int64_t>(st.st_atim.tv_sec);
  info->atimeNsec = static_cast<int32_t>(st.st_atim.tv_nsec);
  info->device = static_cast<uint64_t>(st.st_dev);
  info->inode = static_cast<uint64_t>(st.st_ino);
  info->links = static_cast<uint64_t>(st.st_nlink);
  info->owner = static_cast<uint32_t>(st.st_uid);
  info->allocated = static_cast<uint64_t>(st.st_blocks) * 512u;
}

}  // namespace

int PlatGetLastError() {
  return t_lastError;
}

void PlatSetLastError(int error) {
  t_lastError = error;
}

std::string PlatErrorText(int error) {
  if (error == 0) return std::string();
  char buffer[256];
  // The GNU form returns a pointer that may or may not be `buffer`.
  const char* text = strerror_r(error, buffer, sizeof buffer);
  return text ? std::string(text) : std::string();
}

bool PlatStat(const char* path, bool followLinks, PlatStatInfo* info) {
  if (path == nullptr || info == nullptr) {
    errno = EINVAL;
    return Fail();
  }
  struct stat st;
  int rc = followLinks ? stat(path, &st) : lstat(path, &st);
  if (rc != 0) return Fail();
  FillStat(st, info);
  return true;
}

bool PlatFstat(int fd, PlatStatInfo* info) {
  struct stat st;
  if (info == nullptr) {
    errno = EINVAL;
    return Fail();
  }
  if (fstat(fd, &st) != 0) return Fail();
  FillStat(st, info);
  return true;
}

bool PlatReadLink(const char* path, std::string* target) {
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t n = readlink(path, buffer.data(), buffer.size());
    if (n < 0) return Fail();
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      *target = std::move(buffer);
      return true;
    }
    if (buffer.size() >= (1u << 20)) {
      errno = ENAMETOOLONG;
      return Fail();
    }
    buffer.resize(buffer.size() * 2);
  }
}

void PlatSetOpenHookForTests(PlatOpenHook hook) {
  g_openHook.store(hook, std::memory_order_release);
}

namespace {

// What OpenWhatWasLookedAt gives when the system cannot reopen a held file (no /proc): the
// caller opens the path itself.
constexpr int kOpenByPath = -2;

void CallOpenHook(const char* path) {
  if (PlatOpenHook hook = g_openHook.load(std::memory_order_acquire)) hook(path);
}

// False, with errno set, for what is no regular file: a directory (EISDIR), a link that is not
// followed (ELOOP), a FIFO, socket or device (ENXIO).
bool IsRegularOrRefused(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return true;
  errno = S_ISDIR(st.st_mode) ? EISDIR : S_ISLNK(st.st_mode) ? ELOOP : ENXIO;
  return false;
}

// Opens an existing file with `flags` when, and only when, it is a regular file, and then exactly
// the file looked at. The path is resolved once, to a descriptor that opens nothing (O_PATH); the
// look is taken from that descriptor, and the open for the data goes through it, so whatever is put
// at the path in between (a link led elsewhere, a FIFO, a device) is never opened. -1 with errno on
// failure, or kOpenByPath.
int OpenWhatWasLookedAt(const char* path, int flags, struct stat* st) {
  const int held = open(path, O_PATH | O_CLOEXEC | (flags & O_NOFOLLOW));
  if (held < 0) return -1;
  int fd = -1;
  if (fstat(held, st) == 0 && IsRegularOrRefused(*st)) {
    CallOpenHook(path);
    char reopen[40];
    std::snprintf(reopen, sizeof reopen, "/proc/self/fd/%d", held);
    fd = open(reopen, (flags & ~O_NOFOLLOW) | O_NOCTTY);
    if (fd < 0 && errno == ENOENT) fd = kOpenByPath;  // no /proc here
  }
  const int error = errno;
  close(held);
  errno = error;
  return fd;
}

// Opens the path itself: a file to create, or where no held file can be reopened. Looks before
// opening (opening a FIFO would wait for a peer and opening a device may act on it), unless the
// caller has just seen a regular file there; what is swapped in after the look is refused after
// opening, without blocking. -1 with errno on failure.
int OpenByPath(const char* path, int flags, bool seenRegular, struct stat* st) {
  const bool seen = seenRegular && (flags & O_ACCMODE) == O_RDONLY;
  if (!seen && ((flags & O_NOFOLLOW) ? lstat(path, st) : stat(path, st)) == 0 && !IsRegularOrRefused(*st)) return -1;
  CallOpenHook(path);
  // O_NONBLOCK keeps a FIFO from blocking the open, and O_NOCTTY a terminal from becoming the
  // controlling one; the check below then refuses either.
  const int fd = open(path, flags | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) return -1;
  if (fstat(fd, st) != 0 || !IsRegularOrRefused(*st)) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  // Reads of a regular file ignore O_NONBLOCK, so a read-only open of one keeps it.
  if (!seen) {
    const int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  }
  return fd;
}

}  // namespace

int PlatOpen(const char* path, uint32_t openMode) {
  if (path == nullptr) {
    errno = EINVAL;
    Fail();
    return -1;
  }
  int flags = O_CLOEXEC;
  const bool lock = (openMode & PLAT_OPEN_LOCK) != 0;
  if (openMode & PLAT_OPEN_CREATE) {
    // With the lock the file is cut only once the lock is held: another writer's archive is
    // never truncated under it.
    flags |= O_RDWR | O_CREAT | (lock ? 0 : O_TRUNC);
  } else if (openMode & PLAT_OPEN_READWRITE) {
    flags |= O_RDWR;
  } else {
    flags |= O_RDONLY;
  }
  if (openMode & PLAT_OPEN_NOFOLLOW) flags |= O_NOFOLLOW;

  struct stat st;
  int fd = (openMode & PLAT_OPEN_CREATE) ? kOpenByPath : OpenWhatWasLookedAt(path, flags, &st);
  if (fd == kOpenByPath) fd = OpenByPath(path, flags, (openMode & PLAT_OPEN_SEEN_REGULAR) != 0, &st);
  if (fd < 0) {
    Fail();
    return -1;
  }
  if (lock) {
    int rc;
    do {
      rc = flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 || ((openMode & PLAT_OPEN_CREATE) && ftruncate(fd, 0) != 0)) {
      int error = errno;
      close(fd);
      errno = error;
      Fail();
      return -1;
    }
  }
  // The advice only pays for files read in more than a few reads.
  constexpr off_t kAdviseFrom = 256 * 1024;
  if ((openMode & PLAT_OPEN_SEQUENTIAL) && st.st_size >= kAdviseFrom) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return fd;
}

bool PlatRead(int fd, void* buffer, size_t count, size_t* done) {
  size_t total = 0;
  auto* out = static_cast<unsigned char*>(buffer);
  bool ok = true;
  while (total < count) {
    size_t chunk = count - total;
    if (chunk > static_cast<size_t>(SSIZE_MAX)) chunk = static_cast<size_t>(SSIZE_MAX);
    ssize_t n = read(fd, out + total, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = Fail();
      break;
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  if (done) *done = total;
  return ok;
}

bool PlatWrite(int fd, const void* buffer, size_t count, size_t* done) {
  size_t total = 0;
  const auto* in = static_cast<const unsigned char*>(buffer);
  bool ok = true;
  while (total < count) {
    size_t chunk = count - total;
    if (chunk > static_cast<size_t>(SSIZE_MAX)) chunk = static_cast<size_t>(SSIZE_MAX);
    ssize_t n = write(fd, in + total, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = Fail();
      break;
    }
    if (n == 0) {
      errno = ENOSPC;
      ok = Fail();
      break;
    }
    total += static_cast<size_t>(n);
  }
  if (done) *done = total;
  return ok;
}

bool PlatWriteAll(int fd, const void* buffer, size_t count) {
  return PlatWrite(fd, buffer, count, nullptr);
}

bool PlatSeek(int fd, int64_t distance, PlatSeekFrom from, uint64_t* newPosition) {
  int whence = from == PLAT_SEEK_BEGIN ? SEEK_SET : from == PLAT_SEEK_CURRENT ? SEEK_CUR : SEEK_END;
  off_t pos = lseek(fd, static_cast<off_t>(distance), whence);
  if (pos < 0) return Fail();
  if (newPosition) *newPosition = static_cast<uint64_t>(pos);
  return true;
}

bool PlatTruncate(int fd, uint64_t length) {
  if (length > static_cast<uint64_t>(INT64_MAX)) {
    errno = EINVAL;
    return Fail();
  }
  for (;;) {
    if (ftruncate(fd, static_cast<off_t>(length)) == 0) return true;
    if (errno != EINTR) return Fail();
  }
}

bool PlatTruncateHere(int fd) {
  uint64_t pos = 0;
  if (!PlatSeek(fd, 0, PLAT_SEEK_CURRENT, &pos)) return false;
  return PlatTruncate(fd, pos);
}

bool PlatClose(int fd) {
  // Linux releases the descriptor even when close reports EINTR: never retry.
  if (close(fd) != 0 && errno != EINTR) return Fail();
  return true;
}

int PlatDuplicate(int fd) {
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) Fail();
  return copy;
}

bool PlatDuplicateTo(int fd, int target) {
  for (;;) {
    if (dup2(fd, target) >= 0) return true;
    if (errno != EINTR) return Fail();
  }
}

bool PlatDeleteFile(const char* path) {
  if (unlink(path) != 0) return Fail();
  return true;
}

bool PlatCreateDirectory(const char* path) {
  if (mkdir(path, 0777) == 0) return true;
  if (errno == EEXIST) {
    struct stat st;
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return true;
    errno = EEXIST;
  }
  return Fail();
}

bool PlatRemoveDirectory(const char* path) {
  if (rmdir(path) != 0) return Fail();
  return true;
}

bool PlatRename(const char* from, const char* to) {
  if (rename(from, to) != 0) return Fail();
  return true;
}

bool PlatGetCwd(std::string* path) {
  std::string buffer(PATH_MAX, '\0');
  for (;;) {
    if (getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(strlen(buffer.c_str()));
      *path = std::move(buffer);
      return true;
    }
    if (errno != ERANGE || buffer.size() >= (1u << 20)) return Fail();
    buffer.resize(buffer.size() * 2);
  }
}

bool PlatChangeDir(const char* path) {
  if (chdir(path) != 0) return Fail();
  return true;
}

bool PlatChmod(const char* path, uint32_t mode) {
  if (chmod(path, static_cast<mode_t>(mode & 07777u)) != 0) return Fail();
  return true;
}

bool PlatExists(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) return Fail();
  return true;
}

bool PlatFreeSpace(const char* path, uint64_t* bytes) {
  struct statvfs vfs;
  if (statvfs(path, &vfs) != 0) return Fail();
  *bytes = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
  return true;
}

bool PlatSetTimes(const char* path, int64_t atime, int64_t mtime, bool followLinks) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(atime);
  times[0].tv_nsec = 0;
  times[1].tv_sec = static_cast<time_t>(mtime);
  times[1].tv_nsec = 0;
  if (utimensat(AT_FDCWD, path, times, followLinks ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return Fail();
  return true;
}

bool PlatSetTimesFd(int fd, int64_t atime, int64_t mtime) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(atime);
  times[0].tv_nsec = 0;
  times[1].tv_sec = static_cast<time_t>(mtime);
  times[1].tv_nsec = 0;
  if (futimens(fd, times) != 0) return Fail();
  return true;
}

// ---- names relative to an open directory ----

int PlatOpenDirectory(const char* path) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) Fail();
  return fd;
}

int PlatOpenDirAt(int dirFd, const char* name) {
  int fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) Fail();
  return fd;
}

bool PlatMakeDirAt(int dirFd, const char* name, uint32_t mode) {
  if (mkdirat(dirFd, name, static_cast<mode_t>(mode & 07777u)) != 0) return Fail();
  return true;
}

uint32_t PlatReadCreationMask() {
  const mode_t mask = umask(022);
  umask(mask);
  return static_cast<uint32_t>(mask) & 0777u;
}

bool PlatPlainCreationModes(int dirFd) {
  const int saved = errno;
  const ssize_t length = fgetxattr(dirFd, "system.posix_acl_default", nullptr, 0);
  const bool plain = length < 0 && (errno == ENODATA || errno == ENOTSUP);
  errno = saved;
  return plain;
}

int PlatCreateFileAt(int dirFd, const char* name, uint32_t mode) {
  int fd;
  do {
    fd = openat(dirFd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode & 07777u));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) Fail();
  return fd;
}

bool PlatStatAt(int dirFd, const char* name, PlatStatInfo* info) {
  struct stat st;
  if (info == nullptr) {
    errno = EINVAL;
    return Fail();
  }
  if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail();
  FillStat(st, info);
  return true;
}

bool PlatRenameAt(int fromDirFd, const char* from, int toDirFd, const char* to) {
  if (renameat(fromDirFd, from, toDirFd, to) != 0) return Fail();
  return true;
}

bool PlatUnlinkAt(int dirFd, const char* name, bool directory) {
  if (unlinkat(dirFd, name, directory ? AT_REMOVEDIR : 0) != 0) return Fail();
  return true;
}

bool PlatSymlinkAt(const char* target, int dirFd, const char* name) {
  if (symlinkat(target, dirFd, name) != 0) return Fail();
  return true;
}

int PlatOpenReadAt(int dirFd, const char* name) {
  int fd;
  do {
    fd = openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) Fail();
  return fd;
}

bool PlatChmodFd(int fd, uint32_t mode) {
  if (fchmod(fd, static_cast<mode_t>(mode & 07777u)) != 0) return Fail();
  return true;
}

bool PlatSetModTimeFd(int fd, int64_t seconds, int32_t nanoseconds, bool keepAccessTime) {
  struct timespec times[2];
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = nanoseconds;
  if (keepAccessTime) {
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
  } else {
    times[0] = times[1];
  }
  if (futimens(fd, times) != 0) return Fail();
  return true;
}

bool PlatWriteAt(int fd, const void* buffer, size_t count, uint64_t offset) {
  const auto* in = static_cast<const unsigned char*>(buffer);
  while (count > 0) {
    size_t chunk = count > static_cast<size_t>(SSIZE_MAX) ? static_cast<size_t>(SSIZE_MAX) : count;
    ssize_t n = pwrite(fd, in, chunk, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return Fail();
    }
    in += n;
    count -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool PlatReadAt(int fd, void* buffer, size_t count, uint64_t offset, size_t* done) {
  auto* out = static_cast<unsigned char*>(buffer);
  *done = 0;
  while (count > 0) {
    size_t chunk = count > static_cast<size_t>(SSIZE_MAX) ? static_cast<size_t>(SSIZE_MAX) : count;
    ssize_t n = pread(fd, out, chunk, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail();
    if (n == 0) break;
    out += n;
    *done += static_cast<size_t>(n);
    count -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool PlatLockExclusive(int fd) {
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail();
  return true;
}

bool PlatLockFile(int fd, bool exclusive, bool wait) {
  int rc;
  do {
    rc = flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail();
  return true;
}

bool PlatUnlock(int fd) {
  if (flock(fd, LOCK_UN) != 0) return Fail();
  return true;
}

uint32_t PlatEffectiveUser() {
  return static_cast<uint32_t>(geteuid());
}

bool PlatRealPath(const char* path, std::string* resolved) {
  if (path == nullptr || resolved == nullptr) {
    errno = EINVAL;
    return Fail();
  }
  char* real = realpath(path, nullptr);
  if (real == nullptr) return Fail();
  resolved->assign(real);
  std::free(real);
  return true;
}

bool PlatSyncFile(int fd) {
  if (fsync(fd) != 0) return Fail();
  return true;
}

bool PlatSyncParentDirectory(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return Fail();
  }
  std::string parent(path);
  const size_t slash = parent.rfind('/');
  parent = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : parent.substr(0, slash);
  int fd;
  do {
    fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail();
  const bool synced = fsync(fd) == 0;
  const int error = errno;
  close(fd);
  if (!synced) {
    errno = error;
    return Fail();
  }
  return true;
}

// ---- log files ----

namespace {

// Opens a log or output file for writing. Its name sits in whatever directory the user runs in,
// where someone else may have planted something under it: a link is never followed, a FIFO is
// never waited on (without a reader the open fails at once), and only a regular file of one name
// is written. A FIFO with a reader, a device or a socket would take the lines elsewhere or hold
// the run up once nobody reads; a second name (a hard link) would write into another file. The
// file is cut only once it is known to be such a file. The descriptor blocks again on return.
int OpenPlainOutput(const char* path, int access, bool append, mode_t mode, bool ownOnly = false) {
  const int flags = access | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (append ? O_APPEND : 0);
  int fd;
  do {
    fd = open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    Fail();
    return -1;
  }
  struct stat st;
  int error = 0;
  if (fstat(fd, &st) != 0)
    error = errno;
  else if (!S_ISREG(st.st_mode))
    error = ENXIO;
  else if (st.st_nlink > 1)
    error = EMLINK;
  else if (ownOnly && st.st_uid != geteuid())
    error = EPERM;
  else if (!append && st.st_size != 0 && ftruncate(fd, 0) != 0)
    error = errno;
  if (error == 0) {
    const int status = fcntl(fd, F_GETFL);
    if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) < 0) error = errno;
  }
  if (error != 0) {
    close(fd);
    errno = error;
    Fail();
    return -1;
  }
  return fd;
}

}  // namespace

std::FILE* PlatOpenLogStream(const char* path, bool append) {
  const int fd = OpenPlainOutput(path, O_WRONLY, append, 0644);
  if (fd < 0) return nullptr;
  std::FILE* stream = fdopen(fd, append ? "a" : "w");
  if (stream == nullptr) {
    Fail();
    close(fd);
  }
  return stream;
}

int PlatOpenOutputFile(const char* path, bool readWrite) {
  return OpenPlainOutput(path, readWrite ? O_RDWR : O_WRONLY, false, 0666);
}

int PlatOpenOwnOutputFile(const char* path, bool readWrite) {
  return OpenPlainOutput(path, readWrite ? O_RDWR : O_WRONLY, false, 0666, true);
}

std::FILE* PlatStreamOnFd(int fd, const char* mode) {
  std::FILE* stream = fdopen(fd, mode);
  if (stream == nullptr) Fail();
  return stream;
}

static_assert(PLAT_AT_CWD == AT_FDCWD, "");

int PlatNextData(int fd, uint64_t offset, uint64_t* next) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) {
    errno = EINVAL;
    Fail();
    return -1;
  }
  off_t found = lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
  if (found >= 0) {
    *next = static_cast<uint64_t>(found);
    return 1;
  }
  if (errno == ENXIO) return 0;
  Fail();
  return -1;
}

int PlatOpenAnyNoFollow(const char* path) {
  int fd;
  do {
    fd = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) Fail();
  return fd;
}

bool PlatListDirectory(const char* path, std::vector<std::string>* names) {
  DIR* stream = opendir(path);
  if (stream == nullptr) return Fail();
  errno = 0;
  while (struct dirent* entry = readdir(stream)) {
    names->emplace_back(entry->d_name);
    errno = 0;
  }
  const int error = errno;
  closedir(stream);
  if (error != 0) {
    errno = error;
    return Fail();
  }
  return true;
}
