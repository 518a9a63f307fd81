// The merge command (-m).
#include "merge.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "archive_file.h"
#include "archive_journal.h"
#include "compress_strategy.h"
#include "dir_entry.h"
#include "except.h"
#include "fs_util.h"
#include "shown_name.h"
#include "qovplat.h"

namespace {

struct ArchiveKind {
  uint8_t header[zunfmt::kArchiveHeaderSize];
  uint64_t end = 0;  // where the last whole entry ends
};

// Reads the archive through: version-2 header, every entry to a clean end.
// Returns whether it holds a signed manifest; the header bytes go to kind.
bool Survey(ArchiveFile& archive, ArchiveKind& kind) {
  if (!archive.ReadArchiveHeader()) ThrowNotAnArchiveToWrite(archive.GetPath());
  std::memcpy(kind.header, archive.HeaderBytes(), sizeof kind.header);
  for (CDirEntry* entry = archive.ReadFirstEntry(); entry; entry = archive.ReadNextEntry())
    if (entry->IsSignedManifest()) return true;
  CheckArchiveEnd(archive);
  archive.GetStream().GetPosition(kind.end);
  return false;
}

}  // namespace

void CMerge::Execute() {
  const COptions* options = &context_.options;
  BlockBuffers buffers;
  BlockBuffers* previous = GetBlockBuffers();
  SetBlockBuffers(&buffers);
  struct Restore {
    BlockBuffers* previous;
    ~Restore() { SetBlockBuffers(previous); }
  } restore{previous};

  if (options->archiveNames.size() != 2) throw InternalError("QOVZUN: merging only supported for exactly two archives");
  const std::string source = options->archiveNames[0];
  const std::string target = options->archiveNames[1];

  // The target is locked before it is read, so that no other writer changes it between the
  // check and the copy; it is read under that lock, and so is the source when it is the target
  // itself (by whatever name).
  ArchiveFile targetWriter(context_, target,
                           kOpenRead | kOpenWrite | kOpenAppend | kOpenLockWriter |
                               (options->backupArchive ? kOpenAbsolutePath : 0u));
  CFileStream& out = targetWriter.GetStream();
  uint64_t targetDevice = 0;
  uint64_t targetInode = 0;
  PlatStatInfo sourceInfo;
  const bool sourceIsTarget = out.GetIdentity(targetDevice, targetInode) &&
                              PlatStat(source.c_str(), true, &sourceInfo) && sourceInfo.device == targetDevice &&
                              sourceInfo.inode == targetInode;
  auto sourceArchive =
      std::make_unique<ArchiveFile>(context_, source, kOpenRead | (sourceIsTarget ? kOpenUnderWriterLock : 0u));
  auto targetArchive = std::make_unique<ArchiveFile>(context_, target, kOpenRead | kOpenUnderWriterLock);

  // Each archive is read as what it is (its own header says whether it is a backup archive).
  ArchiveKind targetKind;
  bool targetSigned = Survey(*targetArchive, targetKind);
  if (targetSigned) throw CExcept("QOVZUN: signed archives must not be merged", kExitMergeSigned, false);
  ArchiveKind sourceKind;
  bool sourceSigned = Survey(*sourceArchive, sourceKind);
  if (sourceSigned) throw CExcept("QOVZUN: signed archives must not be merged", kExitMergeSigned, false);
  // No backup flag carried over from the archives read.
  context_.run.NoteBackupArchiveRead(false);
  if (std::memcmp(targetKind.header, sourceKind.header, sizeof targetKind.header) != 0)
    throw CExcept("QOVZUN: archives of different kinds or versions must not be merged: " + ShownName(source) + ", " + ShownName(target), 100,
                  false);
  targetArchive.reset();

  CFileStream& in = sourceArchive->GetStream();
  if (!in.IsOpen()) throw COpenExcept(source);

  // The target's old end (none: its old length) is kept in the journal: a failure, an
  // interruption or a kill cuts the target back to it.
  uint64_t lengthBefore = 0;
  if (!out.GetPosition(lengthBefore)) throw CReadExcept(target);
  CArchiveJournalGuard journalGuard(context_.journal);
  context_.journal.Begin(targetWriter, lengthBefore, {});
  try {
    PlatStatInfo st;
    // A failed look leaves the pending system error as it was: the message says what failed.
    const int pendingError = PlatGetLastError();
    if (!PlatStat(source.c_str(), true, &st)) {
      PlatSetLastError(pendingError);
      throw CExcept("QOVZUN: can't get size of file " + ShownName(source));
    }
    // Only what was read through to a clean end is copied: bytes another
    // writer adds to the source meanwhile may be an entry still being written.
    uint64_t size = std::min(st.size, sourceKind.end);
    try {
      in.SetPosition(zunfmt::kArchiveHeaderSize);
    } catch (CExcept&) {
      throw CExcept("QOVZUN: can't move file pointer in " + ShownName(source));
    }
    uint64_t left = size > zunfmt::kArchiveHeaderSize ? size - zunfmt::kArchiveHeaderSize : 0;
    uint8_t* piece = buffers.dataBuffer.data();
    while (left > 0) {
      uint32_t n = left < zunfmt::kChunkSize ? static_cast<uint32_t>(left) : zunfmt::kChunkSize;
      uint32_t done = 0;
      if (!in.Read(piece, n, done) || done != n) throw CReadExcept(source);
      if (!out.Write(piece, n, done) || done != n) throw CWriteExcept(target);
      left -= n;
    }
  } catch (...) {
    // No torn entry at the end of the target.
    context_.journal.RollBack();
    throw;
  }
  context_.journal.Commit(targetWriter);
}
