// File streams over the platform layer's descriptors, a memory buffer and a sink.
#include "file_stream.h"

#include <cstring>

#include "except.h"
#include "fs_util.h"
#include "qovplat.h"

namespace {
FileOpenHook g_openHook = nullptr;
// Reads at least this long look for holes first (file data is read in 64 KiB chunks).
constexpr uint32_t kHoleSpan = 4096;
}  // namespace

void SetFileOpenHookForTest(FileOpenHook hook) {
  g_openHook = hook;
}

bool FileOpenHookSet() {
  return g_openHook != nullptr;
}

CFileStream::~CFileStream() {
  Close();
}

void CFileStream::StoreError(int error) {
  lastError_ = static_cast<uint32_t>(error);
  PlatSetLastError(error);
}

void CFileStream::EnableReadBuffer(size_t size) {
  DropReadBuffer();
  readBuffer_.assign(size, 0);
  readBuffer_.shrink_to_fit();
}

bool CFileStream::SkipBuffered(uint64_t distance) {
  if (distance > Buffered()) return false;
  readAt_ += static_cast<size_t>(distance);
  return true;
}

bool CFileStream::Peek(void* buffer, uint32_t count, uint32_t& done) {
  done = 0;
  if (!readBuffer_.empty() && Buffered() >= count) {
    std::memcpy(buffer, readBuffer_.data() + readAt_, count);
    done = count;
    return true;
  }
  uint64_t position = 0;
  if (!GetPosition(position)) return false;
  const bool ok = Read(buffer, count, done);
  SetPosition(position);
  return ok;
}

bool CFileStream::DropReadBuffer() {
  size_t ahead = Buffered();
  readAt_ = readEnd_ = 0;
  if (ahead == 0 || fd_ < 0) return true;
  if (!PlatSeek(fd_, -static_cast<int64_t>(ahead), PLAT_SEEK_CURRENT, nullptr)) {
    StoreError(PlatGetLastError());
    return false;
  }
  return true;
}

bool CFileStream::Read(void* buffer, uint32_t count, uint32_t& done) {
  done = 0;
  if (fd_ < 0) {
    StoreError(EBADF);
    return false;
  }
  if (!readBuffer_.empty()) {
    uint8_t* out = static_cast<uint8_t*>(buffer);
    size_t take = Buffered() < count ? Buffered() : count;
    if (take > 0) std::memcpy(out, readBuffer_.data() + readAt_, take);
    readAt_ += take;
    done = static_cast<uint32_t>(take);
    while (done < count) {
      size_t want = count - done;
      size_t got = 0;
      if (want >= readBuffer_.size()) {
        // Large enough to go straight to the caller.
        bool ok = PlatRead(fd_, out + done, want, &got);
        done += static_cast<uint32_t>(got);
        if (!ok) {
          StoreError(PlatGetLastError());
          return false;
        }
        if (got < want) break;
        continue;
      }
      readAt_ = readEnd_ = 0;
      bool ok = PlatRead(fd_, readBuffer_.data(), readBuffer_.size(), &got);
      readEnd_ = got;
      if (!ok) {
        // What did arrive stays for the next read.
        StoreError(PlatGetLastError());
        return false;
      }
      if (got == 0) break;
      take = got < want ? got : want;
      std::memcpy(out + done, readBuffer_.data(), take);
      readAt_ = take;
      done += static_cast<uint32_t>(take);
    }
    if (done != count) lastError_ = 0;
    return true;
  }
  if (count >= kHoleSpan && sparse_ != 0) {
    if (sparse_ < 0) {
      PlatStatInfo info;
      sparse_ = PlatFstat(fd_, &info) && info.type == PLAT_TYPE_FILE && info.allocated < info.size ? 1 : 0;
    }
    if (sparse_ == 1 && ReadHole(buffer, count, done)) return true;
  }
  size_t got = 0;
  bool ok = PlatRead(fd_, buffer, count, &got);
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

bool CFileStream::ReadHole(void* buffer, uint32_t count, uint32_t& done) {
  uint64_t position = 0;
  if (!PlatSeek(fd_, 0, PLAT_SEEK_CURRENT, &position)) return false;
  uint64_t zeros = 0;
  if (position >= holeFrom_ && position < holeTo_) {
    zeros = holeTo_ - position;
  } else {
    uint64_t next = 0;
    int found = PlatNextData(fd_, position, &next);
    PlatStatInfo info;
    if (found == 1 && next >= position) {
      zeros = next - position;
    } else if (found == 0 && PlatFstat(fd_, &info)) {
      // Only a hole up to the end.
      zeros = info.size > position ? info.size - position : 0;
    } else {
      sparse_ = 0;  // the file system cannot tell: plain reads from here on
    }
    holeFrom_ = position;
    holeTo_ = position + zeros;
  }
  // Data (or the end) inside this read: the plain read takes it.
  uint64_t take = zeros >= count ? count : 0;
  if (take == 0 || !PlatSeek(fd_, static_cast<int64_t>(position + take), PLAT_SEEK_BEGIN, nullptr)) {
    PlatSeek(fd_, static_cast<int64_t>(position), PLAT_SEEK_BEGIN, nullptr);
    return false;
  }
  std::memset(buffer, 0, take);
  done = static_cast<uint32_t>(take);
  return true;
}

bool CFileStream::Write(const void* buffer, uint32_t count, uint32_t& done) {
  if (sink_ != nullptr) return sink_->Write(buffer, count, done);
  done = 0;
  if (fd_ < 0) {
    StoreError(EBADF);
    return false;
  }
  if (!DropReadBuffer()) return false;
  holeFrom_ = holeTo_ = 0;  // a write may fill a hole seen before
  size_t put = 0;
  bool ok = PlatWrite(fd_, buffer, count, &put);
  done = static_cast<uint32_t>(put);
  if (!ok) {
    StoreError(PlatGetLastError());
    return false;
  }
  if (done != count) StoreError(ENOSPC);
  return true;
}

bool CFileStream::IsOpen() const {
  return fd_ >= 0;
}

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
    if (flags & kOpenNoFollow) mode |= PLAT_OPEN_NOFOLLOW;
  }
  if (flags & kOpenLockWriter) mode |= PLAT_OPEN_LOCK;
  std::string target = path;
  if (flags & kOpenAbsolutePath) {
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
      PlatSetLastError(static_cast<int>(lastError_));
    }
  }
}

void CFileStream::Close() {
  readAt_ = readEnd_ = 0;
  sparse_ = -1;
  holeFrom_ = holeTo_ = 0;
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
  position -= Buffered();
  return true;
}

bool CFileStream::SetPosition(uint64_t position) {
  if (fd_ < 0) throw CInvalidHandle();
  readAt_ = readEnd_ = 0;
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
  if (fd_ < 0 || !DropReadBuffer() || !PlatTruncateHere(fd_)) {
    StoreError(fd_ < 0 ? EBADF : PlatGetLastError());
    return false;
  }
  return true;
}

bool CFileStream::Truncate(uint64_t length) {
  holeFrom_ = holeTo_ = 0;
  if (fd_ < 0 || !DropReadBuffer() || !PlatTruncate(fd_, length)) {
    StoreError(fd_ < 0 ? EBADF : PlatGetLastError());
    return false;
  }
  return true;
}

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

void CBufferedStream::Assign(const void* data, size_t length) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  buffer_.assign(bytes, bytes + length);
  readOffset_ = 0;
  hasReadPosition_ = false;
}

void CBufferedStream::Assign(std::vector<uint8_t>&& data) {
  buffer_ = std::move(data);
  readOffset_ = 0;
  hasReadPosition_ = false;
}

void CBufferedStream::Clear() {
  buffer_.clear();
  readOffset_ = 0;
  hasReadPosition_ = false;
}
