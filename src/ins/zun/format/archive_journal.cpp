// The journal of an archive whose end is rewritten in place (see archive_journal.h).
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

// The journal of this run.
struct OpenJournal {
  bool open = false;
  PlatFd fd;
  std::string journalPath;
  std::string archivePath;
  JournalHeader header;
};
OpenJournal g_journal;

ArchiveJournalHook g_hook = nullptr;

void Step(int step) {
  if (g_hook != nullptr) g_hook(step);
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

void Forget() {
  PlatInterruptClearJournal();
  g_journal = OpenJournal{};
}

}  // namespace

std::string ArchiveJournalPath(const std::string& archivePath) {
  return archivePath + kSuffix;
}

void SetArchiveJournalHookForTest(ArchiveJournalHook hook) {
  g_hook = hook;
}

bool ArchiveJournalOpen() {
  return g_journal.open;
}

void BeginArchiveJournal(ArchiveFile& archive, uint64_t offset, const std::vector<uint8_t>& tail) {
  RollBackArchiveJournal();
  OpenJournal journal;
  // Beside the file itself, whatever link led to it: there the next command looks for it.
  if (!PlatRealPath(archive.AbsolutePath().c_str(), &journal.archivePath)) throw COpenExcept(archive.GetPath());
  journal.journalPath = ArchiveJournalPath(journal.archivePath);
  journal.header.offset = offset;
  journal.header.oldLength = offset + tail.size();
  if (!archive.GetStream().GetIdentity(journal.header.device, journal.header.inode))
    throw CWriteExcept(archive.GetPath());
  journal.header.tailCrc = QovCrc32Update(0, tail.data(), tail.size());

  journal.fd.reset(PlatCreateFileAt(PLAT_AT_CWD, journal.journalPath.c_str(), 0600));
  if (!journal.fd.valid()) throw COpenExcept(journal.journalPath);
  uint8_t header[kHeaderSize];
  EncodeHeader(journal.header, header);
  bool written = PlatWriteAll(journal.fd.get(), header, sizeof header) &&
                 (tail.empty() || PlatWriteAll(journal.fd.get(), tail.data(), tail.size()));
  if (written) Step(1);
  written = written && PlatSyncFile(journal.fd.get()) && PlatSyncParentDirectory(journal.journalPath.c_str());
  if (!written) {
    const int error = PlatGetLastError();
    PlatDeleteFile(journal.journalPath.c_str());
    PlatSetLastError(error);
    throw CWriteExcept(journal.journalPath);
  }
  Step(2);
  g_journal = std::move(journal);
  g_journal.open = true;
  PlatInterruptSetJournal(g_journal.fd.get(), g_journal.journalPath.c_str(), g_journal.archivePath.c_str(),
                          g_journal.header.device, g_journal.header.inode, kHeaderSize, g_journal.header.offset,
                          g_journal.header.oldLength - g_journal.header.offset);
}

void CommitArchiveJournal(ArchiveFile& archive) {
  if (!g_journal.open) return;
  if (!PlatSyncFile(archive.GetStream().Handle())) throw CWriteExcept(archive.GetPath());
  Step(3);
  // An interruption before the journal is forgotten still puts the old end back (from the
  // descriptor, which outlives the name): the run then ends as interrupted, with the archive as
  // it was.
  PlatDeleteFile(g_journal.journalPath.c_str());
  PlatSyncParentDirectory(g_journal.journalPath.c_str());
  Step(4);
  // The archive is complete: an interruption from here on must not cut it back to its old length.
  PlatInterruptClearArchive();
  Forget();
}

void RollBackArchiveJournal() {
  if (!g_journal.open) return;
  const int error = PlatGetLastError();
  // Still registered while it runs: an interruption on the way writes the same bytes again.
  if (PlatRestoreArchiveTail(g_journal.fd.get(), g_journal.journalPath.c_str(), g_journal.archivePath.c_str(),
                             g_journal.header.device, g_journal.header.inode, kHeaderSize, g_journal.header.offset,
                             g_journal.header.oldLength - g_journal.header.offset))
    PlatSyncParentDirectory(g_journal.journalPath.c_str());
  // When it could not be restored, the journal stays for the next command.
  Forget();
  PlatSetLastError(error);
}

void RecoverArchiveJournal(CReporter& reporter, const std::string& path) {
  // Nothing here changes the system error a command may report later.
  struct KeepError {
    int error;
    ~KeepError() { PlatSetLastError(error); }
  } keepError{PlatGetLastError()};
  std::string archivePath;
  if (!PlatRealPath(path.c_str(), &archivePath)) return;
  const std::string journalPath = ArchiveJournalPath(archivePath);
  PlatStatInfo info;
  if (!PlatStat(journalPath.c_str(), false, &info) || info.type != PLAT_TYPE_FILE) return;
  CReporter* log = &reporter;
  PlatFd archive(PlatOpen(archivePath.c_str(), PLAT_OPEN_READWRITE | PLAT_OPEN_NOFOLLOW | PLAT_OPEN_LOCK));
  if (!archive.valid()) {
    // Another process writes it: the journal is its own.
    if (PlatGetLastError() == EWOULDBLOCK) return;
    PrintCannotRestore(*log, path, journalPath, PlatErrorText(PlatGetLastError()));
    return;
  }
  PlatFd journal(PlatOpen(journalPath.c_str(), PLAT_OPEN_READ | PLAT_OPEN_NOFOLLOW));
  PlatStatInfo archiveInfo;
  if (!journal.valid() || !PlatFstat(journal.get(), &info) || !PlatFstat(archive.get(), &archiveInfo)) return;

  uint8_t bytes[kHeaderSize];
  size_t got = 0;
  JournalHeader header;
  const bool complete = info.size >= kHeaderSize && PlatReadAt(journal.get(), bytes, kHeaderSize, 0, &got) &&
                        got == kHeaderSize && DecodeHeader(bytes, &header) &&
                        info.size - kHeaderSize == header.oldLength - header.offset &&
                        TailIntact(journal.get(), header.oldLength - header.offset, header.tailCrc);
  if (!complete) {
    // Written to the disk whole before the archive is touched: one that is not whole was left
    // while the archive was still as it had been.
    const bool ours = info.size < kHeaderSize ? IsCutHeader(journal.get(), info.size)
                                              : std::memcmp(bytes, kMagic, sizeof kMagic) == 0;
    if (!ours) return;
    PlatDeleteFile(journalPath.c_str());
    PlatSyncParentDirectory(journalPath.c_str());
    log->Print("QOVZUN: removed " + journalPath + ", left by a run that was interrupted before it changed archive " +
               path);
    return;
  }
  if (header.device != archiveInfo.device || header.inode != archiveInfo.inode ||
      archiveInfo.size < header.offset) {
    log->Print("QOVZUN: " + journalPath + " was not left by a run on archive " + path + "; it is left alone");
    return;
  }
  if (!PlatRestoreArchiveTail(journal.get(), journalPath.c_str(), archivePath.c_str(), header.device, header.inode,
                              kHeaderSize, header.offset, header.oldLength - header.offset)) {
    PrintCannotRestore(*log, path, journalPath, "");
    return;
  }
  PlatSyncParentDirectory(journalPath.c_str());
  log->Print("QOVZUN: archive " + path + " was left unfinished by an interrupted run; it is restored to " +
             "what it was before that run (from " + journalPath + ")");
}
