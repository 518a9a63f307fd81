// The undo journal of an archive that a command changes (see archive_journal.h).
//
// Journal layout (little-endian): "ZUNUNDO1"; u64 offset of the old end in the archive; u64 the
// archive's old length; u64 device and u64 inode of the archive; u32 checksum of the old end;
// u32 0; u32 checksum of the 48 bytes before it; 12 bytes 0; then the old end itself. A journal is
// complete when its length is 64 + old length - offset and both checksums hold.
#include "archive_journal.h"

#include <cstring>

#include "archive_file.h"
#include "except.h"
#include "file_stream.h"
#include "shown_name.h"
#include "reporter.h"
#include "qovbytes.h"
#include "qovcrc.h"
#include "qovplat.h"

namespace {

constexpr char kMagic[8] = {'Z', 'U', 'N', 'U', 'N', 'D', 'O', '1'};
constexpr size_t kHeaderSize = 64;
constexpr size_t kHeaderChecked = 48;
constexpr const char* kSuffix = ".zunundo";

struct JournalHeader {
  uint64_t offset = 0;
  uint64_t oldLength = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint32_t tailCrc = 0;
};

void EncodeHeader(const JournalHeader& header, uint8_t* out) {
  std::memset(out, 0, kHeaderSize);
  std::memcpy(out, kMagic, sizeof kMagic);
  QovStoreLE64(out + 8, header.offset);
  QovStoreLE64(out + 16, header.oldLength);
  QovStoreLE64(out + 24, header.device);
  QovStoreLE64(out + 32, header.inode);
  QovStoreLE32(out + 40, header.tailCrc);
  QovStoreLE32(out + kHeaderChecked, QovCrc32Update(0, out, kHeaderChecked));
}

bool DecodeHeader(const uint8_t* in, JournalHeader* header) {
  if (std::memcmp(in, kMagic, sizeof kMagic) != 0) return false;
  if (QovLoadLE32(in + kHeaderChecked) != QovCrc32Update(0, in, kHeaderChecked)) return false;
  header->offset = QovLoadLE64(in + 8);
  header->oldLength = QovLoadLE64(in + 16);
  header->device = QovLoadLE64(in + 24);
  header->inode = QovLoadLE64(in + 32);
  header->tailCrc = QovLoadLE32(in + 40);
  return header->offset <= header->oldLength;
}

// Whether the old end kept in the open journal fd is whole: its checksum over length bytes.
bool TailIntact(int fd, uint64_t length, uint32_t crc) {
  std::vector<uint8_t> buffer(65536);
  uint32_t sum = 0;
  for (uint64_t done = 0; done < length;) {
    const size_t want = length - done < buffer.size() ? static_cast<size_t>(length - done) : buffer.size();
    size_t got = 0;
    if (!PlatReadAt(fd, buffer.data(), want, kHeaderSize + done, &got) || got != want) return false;
    sum = QovCrc32Update(sum, buffer.data(), got);
    done += got;
  }
  return sum == crc;
}

// Whether a journal shorter than its header is one that a run was killed while writing.
bool IsCutHeader(int fd, uint64_t size) {
  uint8_t bytes[kHeaderSize];
  size_t got = 0;
  if (!PlatReadAt(fd, bytes, static_cast<size_t>(size), 0, &got) || got != size) return false;
  return std::memcmp(bytes, kMagic, size < sizeof kMagic ? static_cast<size_t>(size) : sizeof kMagic) == 0;
}

void PrintCannotRestore(CReporter& log, const std::string& archivePath, const std::string& journalPath,
                        const std::string& reason) {
  log.Print("QOVZUN: archive " + archivePath + " was left unfinished by an interrupted run; its old end is " +
                     "kept in " + journalPath + " and cannot be put back" + (reason.empty() ? "" : " (" + reason + ")"));
}

// Names a journal that is not applied and says what to do with it.
void PrintRefused(CReporter& log, const std::string& archivePath, const std::string& journalPath,
                  const std::string& reason) {
  log.Print("QOVZUN: undo journal " + ShownName(journalPath) + " is not applied to archive " + ShownName(archivePath) +
            " (" + reason + "); if no interrupted run of yours left it, remove it");
}

// Why a journal is not this user's own one for the archive, or empty when it is: owned by the
// effective user and by the archive's owner, mode 0600, one link, and the archive one link.
std::string NotOwnReason(const PlatStatInfo& journal, const PlatStatInfo& archive) {
  if (journal.type != PLAT_TYPE_FILE) return "it is not a regular file";
  if (journal.owner != PlatEffectiveUser()) return "it belongs to another user";
  if (archive.owner != journal.owner) return "the archive belongs to another user";
  if ((journal.mode & 07777u) != 0600u) return "its mode is not 0600";
  if (journal.links != 1) return "it has more than one link";
  if (archive.links != 1) return "the archive has more than one link";
  return std::string();
}

}  // namespace

std::string ArchiveJournalPath(const std::string& archivePath) {
  return archivePath + kSuffix;
}

void CArchiveJournal::Forget() {
  PlatInterruptClearJournal();
  open_ = false;
  fd_.reset();
  journalPath_.clear();
  archivePath_.clear();
}

void CArchiveJournal::Begin(ArchiveFile& archive, uint64_t offset, const std::vector<uint8_t>& tail) {
  RollBack();
  // Beside the file itself, whatever link led to it: there the next command looks for it.
  std::string archivePath;
  if (!PlatRealPath(archive.AbsolutePath().c_str(), &archivePath)) throw COpenExcept(archive.GetPath());
  const std::string journalPath = ArchiveJournalPath(archivePath);
  JournalHeader header;
  header.offset = offset;
  header.oldLength = offset + tail.size();
  if (!archive.GetStream().GetIdentity(header.device, header.inode)) throw CWriteExcept(archive.GetPath());
  header.tailCrc = QovCrc32Update(0, tail.data(), tail.size());

  PlatFd fd(PlatCreateFileAt(PLAT_AT_CWD, journalPath.c_str(), 0600));
  if (!fd.valid()) {
    const int error = PlatGetLastError();
    // One that the archive's opening did not apply (another user's, a damaged one) is in the way.
    if (error == EEXIST)
      archive.Context().reporter.Print("QOVZUN: archive " + ShownName(archive.GetPath()) +
                                       " is not changed while undo journal " + ShownName(journalPath) +
                                       " is beside it; if no interrupted run of yours left it, remove it");
    PlatSetLastError(error);
    throw COpenExcept(journalPath);
  }
  // The mode asked for may be narrowed by the umask, never widened: the journal is 0600 exactly.
  bool written = PlatChmodFd(fd.get(), 0600);
  uint8_t bytes[kHeaderSize];
  EncodeHeader(header, bytes);
  written = written && PlatWriteAll(fd.get(), bytes, sizeof bytes) &&
            (tail.empty() || PlatWriteAll(fd.get(), tail.data(), tail.size()));
  if (written) Step(1);
  written = written && PlatSyncFile(fd.get()) && PlatSyncParentDirectory(journalPath.c_str());
  if (!written) {
    const int error = PlatGetLastError();
    PlatDeleteFile(journalPath.c_str());
    PlatSetLastError(error);
    throw CWriteExcept(journalPath);
  }
  Step(2);
  fd_ = std::move(fd);
  journalPath_ = journalPath;
  archivePath_ = archivePath;
  offset_ = header.offset;
  oldLength_ = header.oldLength;
  device_ = header.device;
  inode_ = header.inode;
  open_ = true;
  PlatInterruptSetJournal(fd_.get(), journalPath_.c_str(), archivePath_.c_str(), device_, inode_, kHeaderSize, offset_,
                          oldLength_ - offset_);
}

void CArchiveJournal::Commit(ArchiveFile& archive) {
  if (!open_) return;
  if (!PlatSyncFile(archive.GetStream().Handle())) throw CWriteExcept(archive.GetPath());
  Step(3);
  // An interruption before the journal is forgotten still puts the old end back (from the
  // descriptor, which outlives the name): the run then ends as interrupted, with the archive as
  // it was.
  PlatDeleteFile(journalPath_.c_str());
  PlatSyncParentDirectory(journalPath_.c_str());
  Step(4);
  // The archive is complete: an interruption from here on must not cut it back to its old length.
  PlatInterruptClearArchive();
  Forget();
}

void CArchiveJournal::RollBack() {
  if (!open_) return;
  const int error = PlatGetLastError();
  // Still registered while it runs: an interruption on the way writes the same bytes again.
  if (PlatRestoreArchiveTail(fd_.get(), journalPath_.c_str(), archivePath_.c_str(), device_, inode_, kHeaderSize,
                             offset_, oldLength_ - offset_))
    PlatSyncParentDirectory(journalPath_.c_str());
  // When it could not be restored, the journal stays for the next command.
  Forget();
  PlatSetLastError(error);
}

JournalRecovery RecoverArchiveJournal(CReporter& log, const std::string& path, bool wait) {
  // Nothing here changes the system error a command may report later.
  struct KeepError {
    int error;
    ~KeepError() { PlatSetLastError(error); }
  } keepError{PlatGetLastError()};
  std::string archivePath;
  if (!PlatRealPath(path.c_str(), &archivePath)) return JournalRecovery::kNone;
  const std::string journalPath = ArchiveJournalPath(archivePath);
  PlatStatInfo info;
  if (!PlatStat(journalPath.c_str(), false, &info)) return JournalRecovery::kNone;
  // The exclusive lock first: while another process holds the archive, a journal beside it is that
  // run's own, whoever it belongs to. Reading is enough to hold the lock; the old end is written
  // back through a descriptor of its own.
  PlatFd archive(PlatOpen(archivePath.c_str(), PLAT_OPEN_READ | PLAT_OPEN_NOFOLLOW));
  if (!archive.valid()) {
    PrintCannotRestore(log, path, journalPath, PlatErrorText(PlatGetLastError()));
    return JournalRecovery::kRefused;
  }
  if (!PlatLockFile(archive.get(), true, wait)) {
    if (PlatGetLastError() == EWOULDBLOCK) return JournalRecovery::kBusy;
    PrintCannotRestore(log, path, journalPath, PlatErrorText(PlatGetLastError()));
    return JournalRecovery::kRefused;
  }
  // The run that held the lock may have ended well (and removed its journal) meanwhile.
  if (!PlatStat(journalPath.c_str(), false, &info)) return JournalRecovery::kNone;
  PlatStatInfo archiveInfo;
  if (!PlatFstat(archive.get(), &archiveInfo)) return JournalRecovery::kNone;
  // Judged by its name first (one this user cannot even read is not this user's), then again by
  // what was opened.
  std::string notOwn = NotOwnReason(info, archiveInfo);
  PlatFd journal;
  if (notOwn.empty()) {
    journal.reset(PlatOpen(journalPath.c_str(), PLAT_OPEN_READ | PLAT_OPEN_NOFOLLOW));
    if (!journal.valid() || !PlatFstat(journal.get(), &info)) {
      PrintCannotRestore(log, path, journalPath, PlatErrorText(PlatGetLastError()));
      return JournalRecovery::kRefused;
    }
    notOwn = NotOwnReason(info, archiveInfo);
  }
  if (!notOwn.empty()) {
    PrintRefused(log, path, journalPath, notOwn);
    return JournalRecovery::kRefused;
  }

  uint8_t bytes[kHeaderSize];
  size_t got = 0;
  JournalHeader header;
  if (info.size < kHeaderSize || !PlatReadAt(journal.get(), bytes, kHeaderSize, 0, &got) || got != kHeaderSize ||
      !DecodeHeader(bytes, &header) || info.size - kHeaderSize < header.oldLength - header.offset) {
    // Written to the disk whole before the archive is touched: one that was cut short while it
    // was written was left while the archive was still as it had been.
    const bool cut = info.size < kHeaderSize ? IsCutHeader(journal.get(), info.size)
                                             : got == kHeaderSize && DecodeHeader(bytes, &header);
    if (!cut) {
      PrintRefused(log, path, journalPath, "it is damaged");
      return JournalRecovery::kRefused;
    }
    PlatDeleteFile(journalPath.c_str());
    PlatSyncParentDirectory(journalPath.c_str());
    log.Print("QOVZUN: removed " + journalPath + ", left by a run that was interrupted before it changed archive " +
              path);
    return JournalRecovery::kRemoved;
  }
  if (info.size - kHeaderSize != header.oldLength - header.offset ||
      !TailIntact(journal.get(), header.oldLength - header.offset, header.tailCrc)) {
    PrintRefused(log, path, journalPath, "it is damaged");
    return JournalRecovery::kRefused;
  }
  if (header.device != archiveInfo.device || header.inode != archiveInfo.inode || archiveInfo.size < header.offset) {
    PrintRefused(log, path, journalPath, "it was left by a run on another file");
    return JournalRecovery::kRefused;
  }
  if (!PlatRestoreArchiveTail(journal.get(), journalPath.c_str(), archivePath.c_str(), header.device, header.inode,
                              kHeaderSize, header.offset, header.oldLength - header.offset)) {
    PrintCannotRestore(log, path, journalPath, PlatErrorText(PlatGetLastError()));
    return JournalRecovery::kRefused;
  }
  PlatSyncParentDirectory(journalPath.c_str());
  log.Print("QOVZUN: archive " + path + " was left unfinished by an interrupted run; it is restored to " +
            "what it was before that run (from " + journalPath + ")");
  return JournalRecovery::kRestored;
}
