// File streams of the archive tool: a file descriptor, a growing memory buffer, and a sink.
//
// Every byte the tool reads or writes, archive or member file, goes through one of these three
// classes, so that entries and compression strategies can read from and write to any of them.
// Read, Write and Open never throw: they report through their result, the done count and the
// stored system error, and the callers throw with the file's name. Only the position operations
// throw.
#ifndef QOVZUN_FILE_STREAM_H
#define QOVZUN_FILE_STREAM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Open flags, passed to CFileStream::Open and to the ArchiveFile constructor.
constexpr uint32_t kOpenRead = 0x80000000u;              // every open can read
constexpr uint32_t kOpenWrite = 0x40000000u;             // write access on an existing file
constexpr uint32_t kOpenCreate = 0x20000000u;            // create or truncate, read and write
constexpr uint32_t kOpenAppend = 0x10000000u;            // after opening, move to the end
constexpr uint32_t kOpenReadWriteInPlace = 0x02000000u;  // write access, position left at 0
// A writer of an archive: an exclusive lock held while the stream is open; a second writer fails
// to open (EWOULDBLOCK) and nothing of the file is changed.
constexpr uint32_t kOpenLockWriter = 0x00100000u;
// A read of a file the caller has just found to be a regular one (its status taken a moment
// before): the platform layer skips its own look before opening.
constexpr uint32_t kOpenSeenRegular = 0x00200000u;
// A read that refuses a symbolic link as the last component (ELOOP): the file the walk found
// there, not what a link swapped in since would lead to.
constexpr uint32_t kOpenNoFollow = 0x00400000u;
// A file of a backup archive (read or written): a relative name is made absolute before it is
// opened, as the other file calls of such an archive do.
constexpr uint32_t kOpenAbsolutePath = 0x00800000u;
// An archive read by a command that holds the writer's lock on it already (the archive object
// takes no reader's lock then, and puts back no journal).
constexpr uint32_t kOpenUnderWriterLock = 0x01000000u;

// Takes over the writes of an archive stream for a while (the block pipeline of create): bytes
// written to the stream go to the sink, in order, and the position is the sink's.
class CArchiveWriteSink {
 public:
  virtual ~CArchiveWriteSink() = default;
  virtual bool Write(const void* buffer, uint32_t count, uint32_t& done) = 0;
  virtual uint64_t Position() = 0;
};

class CFileStream {
 public:
  CFileStream() = default;
  CFileStream(const CFileStream&) = delete;
  CFileStream& operator=(const CFileStream&) = delete;
  virtual ~CFileStream();

  // Reads up to count bytes. A short read at the end of the file returns true with done < count
  // (done = 0 at the end); a failure returns false. Either shortfall stores the system error.
  virtual bool Read(void* buffer, uint32_t count, uint32_t& done);
  // Writes count bytes; a failure or shortfall stores the system error.
  virtual bool Write(const void* buffer, uint32_t count, uint32_t& done);
  virtual bool IsOpen() const;
  // Opens path with the open flags; success is tested with IsOpen. Only regular files are opened:
  // a directory, FIFO, socket or device is refused without blocking (the stream stays closed).
  // The third argument is read by no stream class.
  virtual void Open(const std::string& path, uint32_t flags, int unused = 0);

  void Close();
  // Current 64-bit position. Throws CInvalidHandle when not open, CGetFilePosExcept on failure.
  bool GetPosition(uint64_t& position);
  // Moves to the absolute position. Throws CInvalidHandle when not open, CSetFilePointerExcept
  // on failure.
  bool SetPosition(uint64_t position);
  // Releases the backup read/write context (kept for the backup strategy; nothing to release on
  // this platform, where backup streams carry the data stream only).
  void ReleaseBackupContext();

  // Cuts the file at the current position (what SetEndOfFile does). False on failure, with the
  // system error stored.
  bool SetEndOfFile();
  // Cuts the file to length, leaving the position unchanged. False on failure.
  bool Truncate(uint64_t length);
  // Device and inode of the open file; false when not open.
  bool GetIdentity(uint64_t& device, uint64_t& inode) const;
  // Size of the open file; false when not open or on failure.
  bool GetSize(uint64_t& size) const;
  // Takes over a descriptor that was opened elsewhere (a temporary file made exclusively): the
  // stream closes it. Any descriptor open before is closed first.
  void Adopt(int descriptor);

  // Reads from here on go through a buffer of this many bytes: one large read fills it, small
  // reads and short skips are served from memory. Positions, writes and cuts stay exact (the
  // descriptor is moved back to the logical position first). 0 switches it off.
  void EnableReadBuffer(size_t size);
  // Moves the read position forward by distance when that stays within the buffered bytes;
  // false (nothing moved) otherwise.
  bool SkipBuffered(uint64_t distance);
  // Reads up to count bytes and leaves the position where it was (from the read buffer when it
  // holds them). False on a read error.
  bool Peek(void* buffer, uint32_t count, uint32_t& done);
  int Handle() const { return fd_; }
  // While set, Write and GetPosition go to the sink. Null gives them back to the descriptor.
  void SetWriteSink(CArchiveWriteSink* sink) { sink_ = sink; }
  // The errno of the last failed open, read, write or position move; 0 when none.
  uint32_t LastError() const { return lastError_; }

  bool BackupWriteFlag() const { return backupWrite_; }
  void SetBackupWriteFlag(bool value) { backupWrite_ = value; }
  void*& BackupContext() { return backupContext_; }

 protected:
  void StoreError(int error);
  // Bytes read ahead and not yet taken.
  size_t Buffered() const { return readEnd_ - readAt_; }
  // Gives the descriptor back the logical position and drops the buffered bytes; false on failure.
  bool DropReadBuffer();
  int fd_ = -1;
  // Reads of a file with holes: a read that lies wholly in a hole gives zeros without reading.
  bool ReadHole(void* buffer, uint32_t count, uint32_t& done);
  int sparse_ = -1;        // -1 not known yet, 0 no holes, 1 holes
  uint64_t holeFrom_ = 0;  // a hole known from the last look (empty when equal)
  uint64_t holeTo_ = 0;
  std::vector<uint8_t> readBuffer_;
  size_t readAt_ = 0;
  size_t readEnd_ = 0;
  uint32_t lastError_ = 0;
  CArchiveWriteSink* sink_ = nullptr;
  void* backupContext_ = nullptr;
  bool backupWrite_ = true;
};

// A growing memory buffer (the text of the signed manifest). Its descriptor is never opened.
class CBufferedStream : public CFileStream {
 public:
  CBufferedStream() = default;
  ~CBufferedStream() override;

  // Without a read position: done = 0 and false. Else copies what remains, up to count.
  bool Read(void* buffer, uint32_t count, uint32_t& done) override;
  // Appends count bytes; the read position keeps its offset.
  bool Write(const void* buffer, uint32_t count, uint32_t& done) override;
  bool IsOpen() const override { return true; }
  void Open(const std::string&, uint32_t, int = 0) override {}

  // Sets the read position to offset bytes from the start of the buffer.
  void SetReadPosition(size_t offset);
  bool HasReadPosition() const { return hasReadPosition_; }
  // Replaces the contents and drops the read position.
  void Assign(const void* data, size_t length);
  // The same, taking the bytes over without a copy.
  void Assign(std::vector<uint8_t>&& data);
  void Clear();
  const uint8_t* Data() const { return buffer_.data(); }
  uint32_t Length() const { return static_cast<uint32_t>(buffer_.size()); }

 private:
  std::vector<uint8_t> buffer_;
  size_t readOffset_ = 0;
  bool hasReadPosition_ = false;
};

// Accepts everything and keeps nothing (entries that are only checked, not extracted).
class CNullStream : public CFileStream {
 public:
  bool Read(void*, uint32_t count, uint32_t& done) override {
    done = count;
    return true;
  }
  bool Write(const void*, uint32_t count, uint32_t& done) override {
    done = count;
    return true;
  }
  bool IsOpen() const override { return true; }
  void Open(const std::string&, uint32_t, int = 0) override {}
};

// Test seam: when set, called with the path at the start of every Open without the create flag,
// before the file is opened. Tests use it to change a file between the moment the create side
// took its size and the moment its data is read. Null switches it off.
using FileOpenHook = void (*)(const std::string& path);
void SetFileOpenHookForTest(FileOpenHook hook);
// Whether a test hook is set (files are then always opened at the moment they are read).
bool FileOpenHookSet();

#endif
