// File streams over the platform layer's descriptors, a memory buffer and a sink.
#include "filestream.h"

#include <cstring>

#include "except.h"
#include "options.h"
#include "fsutil.h"
#include "qovplat.h"

namespace {
// Moves bytes through one platform descriptor or a sink in CFileStream, and over memory in
// CBufferedStream. Open or Adopt gives a CFileStream its descriptor, and Close or the destructor
// gives it up. A failed open, truncation, or descriptor read or write leaves its error in both the
// stream and the platform layer without throwing, while the position calls throw. CBufferedStream
// appends what is written and can be read only after SetReadPosition.
FileOpenHook g_openHook = nullptr;
}  // namespace

void SetFileOpenHookForTest(FileOpenHook hook) { g_openHook = hook; }

bool FileOpenHookSet() { return g_openHook != nullptr; }

CFileStream::~CFileStream() { Close(); }

// The stream keeps its own copy because a later platform call may overwrite the shared error.
void CFileStream::StoreError(int error) {
  lastError_ = static_cast<uint32_t>(error);
  PlatSetLastError(error);
}

bool CFileStream::Read(void* buffer, uint32_t count, uint32_t& done) {
  done = 0;
  if (fd_ < 0) {
    StoreError(EBADF);
    return false;
  }
  size_t got = 0;
  bool ok = PlatRead(fd_, buffer, count, &got);
  // Taken over before the failure check, so bytes that arrived ahead of an error are still
  // counted.
  done = static_cast<uint32_t>(got);
  if (!ok) {
    StoreError(PlatGetLastError());
    return false;
  }
  // A short read at the end of the file is not an error; the error slot still tells it apart
  // from a complete read, as callers expect.
  if (done != count) lastError_ = 0;
  return true;
}

bool CFileStream::Write(const void* buffer, uint32_t count, uint32_t& done) {
  // The sink comes before the descriptor check, so with a sink set a write does not need an open
  // file.
  if (sink_ != nullptr) return sink_->Write(buffer, count, done);
  done = 0;
  if (fd_ < 0) {
    StoreError(EBADF);
    return false;
  }
  size_t put = 0;
  bool ok = PlatWrite(fd_, buffer, count, &put);
  done = static_cast<uint32_t>(put);
  if (!ok) {
    StoreError(PlatGetLastError());
    return false;
  }
  // A short write without a platform error counts as a full disk, yet the result stays true:
  // callers must compare done with count.
  if (done != count) StoreError(ENOSPC);
  return true;
}

bool CFileStream::IsOpen() const { return fd_ >= 0; }

// Failure shows in IsOpen() and the stored error. kOpenCreate outranks the write flags, and these
// outrank plain reading; kOpenSeenRegular counts only for plain reading.
void CFileStream::Open(const std::string& path, uint32_t flags, int) {
  Close();
  if (!(flags & kOpenCreate) && g_openHook != nullptr) g_openHook(path);
  uint32_t mode;
  if (flags & kOpenCreate) {
    mode = PLAT_OPEN_CREATE;
  } else if (flags & (kOpenWrite | kOpenReadWriteInPlace)) {
    mode = PLAT_OPEN_READWRITE;
  } else {
    mode = PLAT_OPEN_READ | PLAT_OPEN_SEQUENTIAL;
    if (flags & kOpenSeenRegular) mode |= PLAT_OPEN_SEEN_REGULAR;
  }
  if (flags & kOpenLockWriter) mode |= PLAT_OPEN_LOCK;
  std::string target = path;
  if (GetOptions()->backupArchive) {
    try {
      target = MakeAbsolutePath(path);
    } catch (const CExcept&) {
      target = path;  // opening never throws: the relative name is tried as it is
    }
  }
  int fd = PlatOpen(target.c_str(), mode);
  if (fd < 0) {
    StoreError(PlatGetLastError());
    return;
  }
  fd_ = fd;
  lastError_ = 0;
  if (flags & kOpenAppend) {
    if (!PlatSeek(fd_, 0, PLAT_SEEK_END, nullptr)) {
      StoreError(PlatGetLastError());
      Close();
      // Close may change the platform's error, so the seek's error is put back from lastError_,
      // which Close leaves alone.
      PlatSetLastError(static_cast<int>(lastError_));
    }
  }
}

void CFileStream::Close() {
  if (fd_ >= 0) {
    PlatClose(fd_);
    fd_ = -1;
  }
}

bool CFileStream::GetPosition(uint64_t& position) {
  if (fd_ < 0) throw CInvalidHandle();
  if (sink_ != nullptr) {
    position = sink_->Position();
    return true;
  }
  if (!PlatSeek(fd_, 0, PLAT_SEEK_CURRENT, &position)) {
    StoreError(PlatGetLastError());
    throw CGetFilePosExcept();
  }
  return true;
}

bool CFileStream::SetPosition(uint64_t position) {
  if (fd_ < 0) throw CInvalidHandle();
  // A position of 2^63 would turn negative in the cast, so it is refused before any seek; EINVAL
  // is then set by hand because no platform call has failed.
  if (position > static_cast<uint64_t>(INT64_MAX) ||
      !PlatSeek(fd_, static_cast<int64_t>(position), PLAT_SEEK_BEGIN, nullptr)) {
    if (position > static_cast<uint64_t>(INT64_MAX)) PlatSetLastError(EINVAL);
    StoreError(PlatGetLastError());
    throw CSetFilePointerExcept();
  }
  return true;
}

void CFileStream::ReleaseBackupContext() {
  // Backup streams here carry the data stream only and keep no context between calls.
  backupContext_ = nullptr;
}

bool CFileStream::SetEndOfFile() {
  if (fd_ < 0 || !PlatTruncateHere(fd_)) {
    // On a closed stream no platform call was made, so its last error would be a stale one.
    StoreError(fd_ < 0 ? EBADF : PlatGetLastError());
    return false;
  }
  return true;
}

bool CFileStream::Truncate(uint64_t length) {
  if (fd_ < 0 || !PlatTruncate(fd_, length)) {
    StoreError(fd_ < 0 ? EBADF : PlatGetLastError());
    return false;
  }
  return true;
}

// On failure the outputs stay untouched and lastError_ is not updated.
bool CFileStream::GetIdentity(uint64_t& device, uint64_t& inode) const {
  PlatStatInfo info;
  if (fd_ < 0 || !PlatFstat(fd_, &info)) return false;
  device = info.device;
  inode = info.inode;
  return true;
}

bool CFileStream::GetSize(uint64_t& size) const {
  PlatStatInfo info;
  if (fd_ < 0 || !PlatFstat(fd_, &info)) return false;
  size = info.size;
  return true;
}

// Takes ownership: the descriptor held before is closed now, the new one by Close or the
// destructor.
void CFileStream::Adopt(int descriptor) {
  Close();
  fd_ = descriptor;
  lastError_ = 0;
}

// ---- CBufferedStream ----

CBufferedStream::~CBufferedStream() = default;

bool CBufferedStream::Read(void* buffer, uint32_t count, uint32_t& done) {
  done = 0;
  if (!hasReadPosition_) return false;
  // An offset past the end gives 0 instead of wrapping round. With 10 bytes, offset 8 and count 5,
  // take is 2; the next read returns true with done 0.
  size_t remaining = buffer_.size() > readOffset_ ? buffer_.size() - readOffset_ : 0;
  size_t take = remaining < count ? remaining : count;
  if (take > 0) {
    std::memcpy(buffer, buffer_.data() + readOffset_, take);
    readOffset_ += take;
  }
  done = static_cast<uint32_t>(take);
  return true;
}

bool CBufferedStream::Write(const void* buffer, uint32_t count, uint32_t& done) {
  const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
  if (count > 0) buffer_.insert(buffer_.end(), bytes, bytes + count);
  done = count;
  return true;
}

void CBufferedStream::SetReadPosition(size_t offset) {
  readOffset_ = offset;
  hasReadPosition_ = true;
}

// Also withdraws the read position, so Read returns false until SetReadPosition is called again.
void CBufferedStream::Assign(const void* data, size_t length) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  buffer_.assign(bytes, bytes + length);
  readOffset_ = 0;
  hasReadPosition_ = false;
}

void CBufferedStream::Clear() {
  buffer_.clear();
  readOffset_ = 0;
  hasReadPosition_ = false;
}
