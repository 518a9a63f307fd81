// ArchiveFile: opening an archive, checking its header, walking its entries and reading blocks.
#include "archive_file.h"
#include "qovu16.h"

#include <array>
#include <cerrno>
#include <cstring>

#include "archive_journal.h"
#include "decode_ahead.h"
#include "dir_entry.h"
#include "entry_blocks.h"
#include "except.h"
#include "fs_util.h"
#include "shown_name.h"
#include "qovplat.h"
#include "qovcs.h"
#include "thread_start.h"
#include "qovmanifest.h"
#include "qovu16.h"

namespace {

using namespace zunfmt;

BlockBuffers* g_buffers = nullptr;
ICompressStrategy* g_strategy = nullptr;

// The first entry's type: an entry type, or "SV", which passes here and is refused as unknown
// once its name and user info are read.
bool IsFirstEntryType(uint16_t type) {
  return IsEntryType(type) || type == EntryType::kReserved;
}

}  // namespace

BlockBuffers* GetBlockBuffers() {
  return g_buffers;
}
void SetBlockBuffers(BlockBuffers* buffers) {
  g_buffers = buffers;
}
ICompressStrategy* GetCompressStrategy() {
  return g_strategy;
}
void SetCompressStrategy(ICompressStrategy* strategy) {
  g_strategy = strategy;
}

bool SplitAtDelimiter(const std::string& source, std::string& before, std::string& after, char delimiter) {
  size_t at = source.find(delimiter);
  if (at == std::string::npos) return false;
  before = source.substr(0, at);
  after = source.substr(at + 1);
  return true;
}

void ThrowNotAnArchiveToWrite(const std::string& path) {
  throw CExcept("QOVZUN: invalid archive " + ShownName(path), kExitInternal, false);
}

void ThrowManifestFailure(ManifestContext* manifest, int rc, int vkmRc, const std::string& lead) {
  std::string text = lead + ShownLines(ManifestLastErrorText(manifest));
  uint32_t zrp = static_cast<uint32_t>(ManifestLastZrpRc(manifest));
  if (rc == VKM_ESIGNATURE) throw CInvalSignatureExcept(text, zrp);
  throw CInvalManifestExcept(text, vkmRc, zrp);
}

bool ZunNameIsUtf8(const char* text, size_t length) {
  return Utf8IsWellFormed(text, length);
}

ArchiveFile::ArchiveFile(const CToolContext& context, const std::string& path, uint32_t flags)
    : context_(context), path_(path), manifest_(std::make_unique<ManifestContext>()) {
  std::memset(manifest_.get(), 0, sizeof(ManifestContext));
  try {
    absolutePath_ = MakeAbsolutePath(path);
  } catch (const CExcept&) {
    absolutePath_ = path;
  }
  const bool underWriterLock = (flags & kOpenUnderWriterLock) != 0;
  // What a run that was killed while it changed the archive left is put right first.
  const JournalRecovery recovery =
      underWriterLock ? JournalRecovery::kNone : RecoverArchiveJournal(context_.reporter, path, false);
  PlatStatInfo existing;
  int openError = 0;
  if ((flags & kOpenCreate) && PlatStat(absolutePath_.c_str(), true, &existing) && existing.type == PLAT_TYPE_FILE)
    openError = OpenReplacement();
  else
    stream_.Open(path, flags | (context_.options.backupArchive ? kOpenAbsolutePath : 0u));
  if (flags & kOpenCreate) {
    backup_ = context_.options.backupArchive;
    std::memcpy(header_, backup_ ? kMagicBackup : kMagicNormal, kMagicSize);
    std::memcpy(header_ + kMagicSize, kVersion201, kVersionSize);
    headerChecked_ = true;
    isVersion2_ = true;
  } else {
    rawHeader_.assign(kEntryHeaderSize, 0);
  }
  readOnly_ = (flags & (kOpenWrite | kOpenCreate | kOpenAppend | kOpenReadWriteInPlace)) == 0;
  if (stream_.IsOpen() && readOnly_ && !underWriterLock && recovery != JournalRecovery::kRefused)
    TakeReaderLock(path, flags);
  // A reader walks the file from the front in small pieces: one large read serves many of them.
  // Streams that also write keep reading the descriptor directly.
  if (stream_.IsOpen() && readOnly_) stream_.EnableReadBuffer(kArchiveBufferBytes);
  if (!stream_.IsOpen()) {
    const int error = openError != 0 ? openError : static_cast<int>(stream_.LastError());
    PlatSetLastError(error);
    if ((flags & kOpenLockWriter) && error == EWOULDBLOCK)
      context_.reporter.Print("QOVZUN: archive " + ShownName(path) + " is in use by another process");
    throw COpenExcept(path);
  }
}

int ArchiveFile::OpenReplacement() {
  // The old file is held under the writer's lock, as an archive created in place would be: a
  // second writer is refused, readers wait.
  replaced_.reset(PlatOpen(absolutePath_.c_str(), PLAT_OPEN_READWRITE | PLAT_OPEN_LOCK));
  if (!replaced_.valid()) return PlatGetLastError();
  int error = 0;
  if (!PlatRealPath(absolutePath_.c_str(), &replacedPath_)) error = PlatGetLastError();
  const size_t slash = replacedPath_.rfind('/');
  if (error == 0 && slash != std::string::npos) {
    replacementDir_.reset(PlatOpenDirectory(slash == 0 ? "/" : replacedPath_.substr(0, slash).c_str()));
    if (!replacementDir_.valid()) error = PlatGetLastError();
  } else if (error == 0) {
    error = ENOENT;
  }
  // Beside the old file, so that the rename stays on its file system; a name of its own per try.
  PlatFd temporary;
  for (int attempt = 0; error == 0 && !temporary.valid(); ++attempt) {
    replacementName_ = ".qovzun-" + std::to_string(PlatProcessId()) + "-" + std::to_string(attempt);
    temporary.reset(PlatCreateFileAt(replacementDir_.get(), replacementName_.c_str(), 0600));
    if (!temporary.valid() && (PlatGetLastError() != EEXIST || attempt >= 100)) error = PlatGetLastError();
  }
  if (error != 0) {
    replacementName_.clear();
    return error;
  }
  replacementSlot_ = PlatInterruptAddFile(replacementDir_.get(), replacementName_.c_str());
  stream_.Adopt(temporary.release());
  return 0;
}

void ArchiveFile::FinishCreate() {
  if (replacementName_.empty()) return;
  PlatStatInfo old;
  const std::string name = replacedPath_.substr(replacedPath_.rfind('/') + 1);
  if (!PlatFstat(replaced_.get(), &old) || !PlatChmodFd(stream_.Handle(), old.mode & 07777u) ||
      !PlatSyncFile(stream_.Handle()) ||
      !PlatRenameAt(replacementDir_.get(), replacementName_.c_str(), replacementDir_.get(), name.c_str()))
    throw CWriteExcept(path_);
  PlatInterruptRemoveFile(replacementSlot_);
  replacementSlot_ = -1;
  replacementName_.clear();
  PlatSyncParentDirectory(replacedPath_.c_str());
}

bool ArchiveFile::ReplacesExisting(uint64_t& device, uint64_t& inode) const {
  PlatStatInfo old;
  if (!replaced_.valid() || !PlatFstat(replaced_.get(), &old)) return false;
  device = old.device;
  inode = old.inode;
  return true;
}

void ArchiveFile::TakeReaderLock(const std::string& path, uint32_t flags) {
  bool waited = false;
  // Bounded: a file that is replaced again and again is read as it stands at the last try.
  for (int round = 0; round < 100; ++round) {
    if (!PlatLockFile(stream_.Handle(), false, false)) {
      // A file system without locks: read as before.
      if (PlatGetLastError() != EWOULDBLOCK) return;
      if (!waited) {
        // Out at once, also in a batched listing: the wait may be long.
        const bool batching = context_.reporter.SetBatching(false);
        context_.reporter.Print("QOVZUN: archive " + ShownName(path) +
                                " is being changed by another process; waiting until it is done");
        context_.reporter.SetBatching(batching);
      }
      waited = true;
      if (!PlatLockFile(stream_.Handle(), false, true)) return;
    }
    if (!waited) return;
    // The writer has ended: it may have put a new file in the archive's place, or have been
    // killed with its journal beside the archive.
    PlatStatInfo now;
    PlatStatInfo held;
    const bool replaced = !PlatStat(absolutePath_.c_str(), true, &now) || !PlatFstat(stream_.Handle(), &held) ||
                          now.device != held.device || now.inode != held.inode;
    std::string realPath;
    PlatStatInfo journal;
    const bool journalLeft = PlatRealPath(absolutePath_.c_str(), &realPath) &&
                             PlatStat(ArchiveJournalPath(realPath).c_str(), false, &journal);
    if (!replaced && !journalLeft) return;
    PlatUnlock(stream_.Handle());
    if (journalLeft && RecoverArchiveJournal(context_.reporter, path, true) == JournalRecovery::kRefused) {
      // Reported: the archive is read as it stands.
      if (!replaced) {
        PlatLockFile(stream_.Handle(), false, true);
        return;
      }
    }
    if (replaced) {
      stream_.Close();
      stream_.Open(path, flags | (context_.options.backupArchive ? kOpenAbsolutePath : 0u));
      if (!stream_.IsOpen()) return;
    }
  }
}

ArchiveFile::~ArchiveFile() {
  // Blocks still on the workers are finished before the descriptor goes.
  decodeAhead_.reset();
  ManifestFree(manifest_.get());
  stream_.Close();
  // A replacement that was not finished goes: the old archive stays as it was.
  if (!replacementName_.empty()) PlatUnlinkAt(replacementDir_.get(), replacementName_.c_str(), false);
  PlatInterruptRemoveFile(replacementSlot_);
}

std::string ArchiveFile::Version() const {
  return std::string(reinterpret_cast<const char*>(header_) + kMagicSize, kVersionSize);
}

bool ArchiveFile::IsVersion200() const {
  return std::memcmp(header_ + kMagicSize, kVersion200, kVersionSize) == 0;
}

void ArchiveFile::WriteArchiveHeader() {
  uint32_t done = 0;
  if (!stream_.Write(header_, kArchiveHeaderSize, done) || done != kArchiveHeaderSize) throw CWriteExcept(path_);
}

bool ArchiveFile::ReadArchiveHeader() {
  if (headerChecked_) return isVersion2_;
  headerChecked_ = true;
  uint32_t done = 0;
  if (!stream_.Read(header_, kArchiveHeaderSize, done) || done != kArchiveHeaderSize) {
    headerChecked_ = false;
    throw CReadExcept(path_);
  }
  bool backup = std::memcmp(header_, kMagicBackup, kMagicSize) == 0;
  if (!backup && std::memcmp(header_, kMagicNormal, kMagicSize) != 0) return false;
  if (std::memcmp(header_ + kMagicSize, kVersion200, kVersionSize) != 0 &&
      std::memcmp(header_ + kMagicSize, kVersion201, kVersionSize) != 0) {
    throw CUnsupportedArchiveException(
        "archive version " + Version() +
        " is not supported by this release; to extract this archive you need to use a newer "
        "QOVZUN release");
  }
  isVersion2_ = true;
  // The backup flag describes the archive being read now: a normal archive read after a backup
  // archive in the same run is decoded the normal way again.
  backup_ = backup;
  context_.run.NoteBackupArchiveRead(backup);
  return true;
}

CDirEntry* ArchiveFile::ReadFirstEntry() {
  entryOpen_ = false;
  entryChecked_ = false;
  if (!ReadArchiveHeader()) return nullptr;
  entryStart_ = zunfmt::kArchiveHeaderSize;
  entryNamed_ = false;
  uint32_t done = 0;
  bool ok = stream_.Read(rawHeader_.data(), kEntryHeaderSize, done);
  if (done != kEntryHeaderSize) {
    if (!ok || done != 0) ThrowCut();
    return nullptr;  // the header alone: no entries
  }
  // A damaged first entry is an error, not an empty archive.
  if (!IsFirstEntryType(GetLe16(rawHeader_.data()))) throw InternalError("QOVZUN: unknown entry type encountered");
  ReadEntryName();
  ReadUserInfo();
  return MakeEntry();
}

CDirEntry* ArchiveFile::ReadNextEntry() {
  uint8_t code[kBlockCodeSize];
  uint32_t done = 0;
  bool ok = stream_.Read(code, kBlockCodeSize, done);
  if (done != kBlockCodeSize) return EndOfEntries(ok, done);
  while (IsBlockCode(GetLe16(code))) {
    uint8_t lengthBytes[4];
    if (!stream_.Read(lengthBytes, 4, done) || done != 4) ThrowCut();
    uint16_t blockCode = GetLe16(code);
    uint64_t distance = GetLe32(lengthBytes);
    NoteBlock(blockCode, GetLe32(lengthBytes));
    if (IsLastBlockCode(blockCode)) distance += kChecksumSize;
    if (!stream_.IsOpen()) throw InternalError("QOVZUN: error in second MoveFlPtr()");
    // Bytes already read are passed over in memory (they lie within the file); others by a seek.
    if (!stream_.SkipBuffered(distance)) {
      uint64_t position = 0;
      uint64_t size = 0;
      if (!stream_.GetSize(size)) throw CExcept("QOVZUN: error in second MoveFlPtr()");
      stream_.GetPosition(position);
      // Skipping past the end is a truncated archive, not a clean end.
      if (position + distance > size) ThrowCut(true);
      try {
        stream_.SetPosition(position + distance);
      } catch (const CExcept&) {
        throw CExcept("QOVZUN: error in second MoveFlPtr()");
      }
    }
    entryOpen_ = !IsLastBlockCode(blockCode);
    ok = stream_.Read(code, kBlockCodeSize, done);
    if (done != kBlockCodeSize) return EndOfEntries(ok, done);
  }
  // An entry header where the current entry's next block belongs: the entry was cut off and
  // something written after it.
  if (entryOpen_) throw CReadExcept(path_);
  ReportDamagedEntry();
  NewEntryAt(kBlockCodeSize);
  std::memcpy(rawHeader_.data(), code, kBlockCodeSize);
  if (!stream_.Read(rawHeader_.data() + kBlockCodeSize, kEntryHeaderSize - kBlockCodeSize, done) ||
      done != kEntryHeaderSize - kBlockCodeSize)
    ThrowCut();
  ReadEntryName();
  ReadUserInfo();
  return MakeEntry();
}

void ApplyNameOptions(const COptions& options, std::string& name) {
  if (options.lowerCase) {
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (options.flat) {
    size_t slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
  }
}

void ArchiveFile::ReadEntryName() {
  entryName_.clear();
  storedName_.clear();
  uint16_t nameLength = GetLe16(rawHeader_.data() + kNameLengthOffset);
  if (nameLength > kEntryNameBufferSize)
    throw InternalError(
        "QOVZUN: violation of data integrity - value of entry-name-length exceeds allocated buffer "
        "size!");
  std::vector<char> buffer(nameLength + 1, '\0');
  uint32_t done = 0;
  stream_.Read(buffer.data(), nameLength, done);
  if (done != nameLength) ThrowCut();
  if (nameLength == 0 || buffer[nameLength - 1] != '\0')
    throw InternalError("QOVZUN: violation of data integrity - entry name is not terminated");
  size_t textLength = std::strlen(buffer.data());
  storedName_.assign(buffer.data(), textLength);
  std::string name;
  if (ZunNameIsUtf8(buffer.data(), textLength)) {
    // Names are UTF-8 on this platform: a valid stored name is used byte for byte.
    name.assign(buffer.data(), textLength);
  } else {
    std::vector<char> out(kEntryNameBufferSize, '\0');
    char* outCursor = out.data();
    const char* inCursor = buffer.data();
    int rc = Utf8nToUcnCP(nullptr, &outCursor, out.data() + kMaxEntryNameLength, &inCursor, buffer.data() + textLength);
    if (rc != 0) throw CConversionExcept("");
    name.assign(out.data(), static_cast<size_t>(outCursor - out.data()));
  }
  rawName_ = name;
  entryNamed_ = true;
  ApplyNameOptions(context_.options, name);
  entryName_ = name;
}

void ArchiveFile::ReadUserInfo() {
  userInfo_.clear();
  uint16_t length = GetLe16(rawHeader_.data() + kUserInfoLengthOffset);
  if (length == 0) return;
  userInfo_.resize(length);
  uint32_t done = 0;
  if (!stream_.Read(userInfo_.data(), length, done) || done != length) ThrowCut();
}

CDirEntry* ArchiveFile::MakeEntry() {
  const uint8_t* raw = rawHeader_.data();
  EntryHeaderInfo info;
  info.type = GetLe16(raw + kTypeOffset);
  info.mode = GetLe32(raw + kModeOffset);
  info.sizeLow = GetLe64(raw + kSizeLowOffset);
  info.sizeHigh = GetLe32(raw + kSizeHighOffset);
  const COptions* options = &context_.options;
  if (backup_) {
    info.date = GetLe32(raw + kDateOffset);
    info.dateHigh = GetLe32(raw + kDateHighOffset);
  } else {
    info.date = GetLe64(raw + kDateOffset);
    info.dateHigh = 0;
  }
  info.reserved = GetLe32(raw + kReservedOffset);
  info.userInfoLength = GetLe16(raw + kUserInfoLengthOffset);
  info.nameLength = GetLe16(raw + kNameLengthOffset);
  info_ = info;
  // Every entry but a directory carries its data in blocks (the writer never gives a directory
  // any; a reader skips those it finds).
  entryOpen_ = info.Size() != 0 && info.type != EntryType::kDirectory;
  entryChecked_ = info.type != EntryType::kDirectory;
  entryAllStored_ = true;
  entrySize_ = info.Size();
  entryStored_ = 0;
  entryDamaged_ = false;
  entryDamageReported_ = false;
  if (entryChecked_ && entrySize_ == 0) {
    // Blocks after a header of size 0 are data the header denies: damage, found before anything
    // of the entry is made (an empty file must not come out of it).
    uint8_t next[kBlockCodeSize];
    uint32_t done = 0;
    if (stream_.Peek(next, kBlockCodeSize, done) && done == kBlockCodeSize && IsBlockCode(GetLe16(next)))
      NoteDamagedEntry();
  }

  bool wantsHash = options->verifySignatures || options->command == CMD_SIGN;
  CDirEntry* entry = nullptr;
  // The manifest is recognised by its stored name, before -lower or -flat change it.
  bool isManifest = info.type == EntryType::kRegular && info.mode == kModeSignedManifest && info.Size() != 0 &&
                    rawName_ == manifestEntryName_;
  if (isManifest || info.type == EntryType::kSignedManifest) {
    if (isManifest) hasManifest_ = true;
    poolManifest_ = std::make_unique<CSignedManifest>(entryName_, manifest_.get());
    if (options->manifestFile != nullptr) {
      poolManifest_->SetName(options->manifestFile);
      poolManifest_->SetPath(options->manifestFile);
    }
    poolManifest_->InitFromArchive(*this, info, std::move(userInfo_));
    poolManifest_->Header().mode = 0x180;
    entry = poolManifest_.get();
  } else if (info.type == EntryType::kRegular) {
    poolFile_ = std::make_unique<CFile>(entryName_, nullptr, wantsHash);
    // The manifest knows the file by its stored name, whatever -flat or -lower
    // make of the name it is written under.
    poolFile_->SetHeaderName(rawName_);
    poolFile_->InitFromArchive(*this, info, std::move(userInfo_));
    entry = poolFile_.get();
  } else if (info.type == EntryType::kDirectory) {
    poolDirectory_ = std::make_unique<CDirectory>(entryName_, nullptr);
    poolDirectory_->InitFromArchive(*this, info, std::move(userInfo_));
    entry = poolDirectory_.get();
  } else if (info.type == EntryType::kShortcut || info.type == EntryType::kLink) {
    poolLink_ = std::make_unique<CLink>(entryName_, nullptr);
    poolLink_->InitFromArchive(*this, info, std::move(userInfo_));
    // The target is split off the stored name first: -lower and -flat change the link's own
    // name, never the target it points to.
    std::string before, after;
    if (SplitAtDelimiter(rawName_, before, after, '|')) {
      ApplyNameOptions(*options, before);
      poolLink_->SetName(before);
      poolLink_->SetPath(before);
      poolLink_->SetHeaderName(before);
      poolLink_->SetLinkTarget(after);
    }
    entry = poolLink_.get();
  } else {
    userInfo_.clear();
    throw InternalError("QOVZUN: unknown entry type encountered");
  }
  userInfo_.clear();
  return entry;
}

bool ArchiveFile::GetEntryData(uint8_t* buffer, uint32_t limit, uint32_t& length, uint32_t& storedChecksum,
                               bool& compressed) {
  uint8_t head[kBlockHeaderSize];
  uint32_t done = 0;
  if (!stream_.Read(head, kBlockHeaderSize, done) || done != kBlockHeaderSize) ThrowCut();
  uint16_t code = GetLe16(head);
  length = GetLe32(head + kBlockLengthOffset);
  if (length > limit) throw InternalError("QOVZUN: error in GetEntryData(); entry data length exceeds buffer limit");
  if (!stream_.Read(buffer, length, done) || done != length) ThrowCut();
  switch (code) {
    case BlockCode::kCompressed:
      NoteBlock(code, length);
      compressed = true;
      return true;
    case BlockCode::kStored:
      NoteBlock(code, length);
      compressed = false;
      return true;
    case BlockCode::kCompressedLast:
    case BlockCode::kStoredLast:
      NoteBlock(code, length);
      compressed = code == BlockCode::kCompressedLast;
      if (!ReadBlockChecksum(storedChecksum)) ThrowCut();
      entryOpen_ = false;
      return false;
    default:
      throw InternalError("QOVZUN: error in GetEntryData(); unknown block type");
  }
}

void ArchiveFile::NewEntryAt(uint32_t alreadyRead) {
  uint64_t position = 0;
  entryStart_ = Tell(position) && position >= alreadyRead ? position - alreadyRead : 0;
  entryNamed_ = false;
}

CDirEntry* ArchiveFile::EndOfEntries(bool ok, uint32_t done) {
  // Nothing at all where the next block code belongs, after a finished entry: the clean end.
  // Anything else is what a kill or a full disk leaves: an archive that ends inside an entry.
  if (!ok || done != 0 || entryOpen_) {
    if (!entryOpen_) NewEntryAt(done);
    ThrowCut();
  }
  ReportDamagedEntry();
  return nullptr;
}

void ArchiveFile::ThrowCut(bool pastEnd) {
  uint64_t position = 0;
  uint64_t size = 0;
  if (pastEnd || (Tell(position) && stream_.GetSize(size) && position >= size)) {
    // What a kill or a full disk leaves: everything before this entry can still be used.
    const std::string start = std::to_string(entryStart_);
    std::string name = rawName_;
    const size_t bar = name.find('|');
    if (bar != std::string::npos && (info_.type == EntryType::kLink || info_.type == EntryType::kShortcut))
      name.resize(bar);
    context_.reporter.Print("QOVZUN: archive " + ShownName(path_) + " ends inside " +
                            (entryNamed_ ? "entry " + ShownName(name) : std::string("the header of an entry")) +
                            " at offset " + start + "; the " + start + " bytes before it are whole");
  }
  throw CReadExcept(path_);
}

void ArchiveFile::NoteBlock(uint16_t code, uint32_t length) {
  if (!entryChecked_) return;
  const bool stored = code == BlockCode::kStored || code == BlockCode::kStoredLast;
  const bool last = code == BlockCode::kStoredLast || code == BlockCode::kCompressedLast;
  if (stored)
    entryStored_ += length;
  else
    entryAllStored_ = false;
  // Compressed blocks tell their amount only when decoded (the data reader checks that); stored
  // ones tell it here, so that a listing finds the damage too.
  if (entrySize_ == 0 || entryStored_ > entrySize_ || (last && entryAllStored_ && entryStored_ != entrySize_))
    NoteDamagedEntry();
}

void ArchiveFile::NoteDamagedEntry() {
  if (!readOnAfterDamage_) throw CReadExcept(path_);
  entryDamaged_ = true;
}

CReadExcept ArchiveFile::DamagedEntryError() const {
  return CReadExcept(path_ + ", entry " + entryName_);
}

void ArchiveFile::ReportDamagedEntry() {
  if (!entryDamaged_ || entryDamageReported_) return;
  entryDamageReported_ = true;
  context_.reporter.Report(DamagedEntryError());
}

bool ArchiveFile::ReadBlockChecksum(uint32_t& value) {
  uint8_t bytes[kChecksumSize];
  uint32_t done = 0;
  if (!stream_.Read(bytes, kChecksumSize, done) || done != kChecksumSize) return false;
  value = GetLe32(bytes);
  return true;
}

bool ArchiveFile::Tell(uint64_t& position) {
  if (!stream_.IsOpen()) return false;
  try {
    return stream_.GetPosition(position);
  } catch (const CExcept&) {
    return false;
  }
}

DecodeAhead* ArchiveFile::DecodeAheadForWalk() {
  if (cs_trace_level != 0) return nullptr;
  if (!decodeAheadChecked_) {
    decodeAheadChecked_ = true;
    unsigned workers = BlockWorkerCount();
    if (readOnly_ && stream_.IsOpen() && stream_.Handle() >= 0 && workers > 0) {
      decodeAhead_ = std::make_unique<DecodeAhead>(stream_.Handle(), workers, IsVersion200());
      // No worker could start: the walk decodes every block itself.
      if (!decodeAhead_->HasWorkers()) decodeAhead_.reset();
    }
  }
  return decodeAhead_.get();
}

void CheckArchiveEnd(ArchiveFile& archive) {
  CFileStream& stream = archive.GetStream();
  uint64_t position = 0;
  uint64_t size = 0;
  stream.GetPosition(position);
  if (!stream.GetSize(size)) throw CReadExcept(archive.GetPath());
  if (position > size) throw CReadExcept(archive.GetPath());
  if (position < size) throw InternalError("QOVZUN: unknown entry type encountered");
}

std::unique_ptr<ArchiveFile> OpenArchiveToRead(const CToolContext& context, const std::string& name, bool* oldFormat) {
  *oldFormat = false;
  // The backup flag describes one archive: the header check of this one sets it again when it is
  // a backup archive.
  context.run.NoteBackupArchiveRead(false);

  std::unique_ptr<ArchiveFile> archive;
  try {
    archive = std::make_unique<ArchiveFile>(context, name, kOpenRead);
  } catch (COpenExcept& e) {
    context.reporter.Report(e);
    return nullptr;
  }
  try {
    if (!archive->ReadArchiveHeader()) throw CInvalExcept(name);
  } catch (CInvalExcept&) {
    *oldFormat = true;
    return nullptr;
  }
  return archive;
}
