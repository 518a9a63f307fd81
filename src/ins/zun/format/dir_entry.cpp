// Directory entries: construction, the create-side flow of one entry, header filling and
// writing, link resolution, extraction targets and the path functions they use.
//
// The reading of entry data is the read side's: ProcessData hands the entry to the run's reader.
#include "dir_entry.h"
#include "entry_blocks.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <unordered_set>

#include "except.h"
#include "fs_util.h"
#include "entry_info.h"
#include "shown_name.h"
#include "ntport.h"
#include "tool_context.h"
#include "path_util.h"
#include "qovmanifest.h"
#include "qovplat.h"
#include "qovu16.h"

namespace {

using namespace zunfmt;

const std::unordered_set<std::string>& ExcludedSet(CExclusionCache& cache, const COptions& options) {
  const std::vector<std::string>& excluded = options.excluded;
  if (cache.source != &excluded || cache.sourceSize != excluded.size()) {
    cache.names.clear();
    cache.names.insert(excluded.begin(), excluded.end());
    cache.source = &excluded;
    cache.sourceSize = excluded.size();
  }
  return cache.names;
}

// The name as stored: valid UTF-8 unchanged; anything else converted from the internal code page.
std::string StoredName(const std::string& name) {
  if (ZunNameIsUtf8(name.data(), name.size())) return name;
  std::vector<char> out(6 * name.size() + 1, '\0');
  char* outCursor = out.data();
  const char* inCursor = name.data();
  int rc = UcnToUtf8nCP(nullptr, &outCursor, out.data() + 6 * name.size(), &inCursor, name.data() + name.size());
  if (rc != 0) throw CConversionExcept(name);
  return std::string(out.data(), static_cast<size_t>(outCursor - out.data()));
}

// The reason given for a file that was not the same file, or not the same data, from the moment
// the walk looked at it to the end of its reading.
constexpr const char* kChangedWhileRead = "changed while it was read";

void ReportClampedDate(CReporter& reporter, const std::string& name, uint32_t stored) {
  reporter.Print("QOVZUN: modification time of '" + ShownName(name) +
                 "' is outside the range of the archive format; stored as " + std::to_string(stored));
}

}  // namespace

// ---- construction ----

CDirEntry::CDirEntry(const std::string& name, const PlatFindData* found)
    : archiveName_(name), path_(name), headerName_(name), stream_(&ownStream_), found_(found) {}

CDirEntry::~CDirEntry() {
  ownStream_.Close();
}

void CDirEntry::InitFromArchive(ArchiveFile& archive, const EntryHeaderInfo& info, std::vector<uint8_t> userInfo) {
  archive_ = &archive;
  info_ = info;
  userInfo_ = std::move(userInfo);
}

CFile::CFile(const std::string& name, const PlatFindData* found, bool wantsHash)
    : CDirEntry(name, found), manifestFile_(std::make_unique<ManifestFile>()), wantsHash_(wantsHash) {
  std::memset(manifestFile_.get(), 0, sizeof(ManifestFile));
}

// Whatever ended the entry's run (a failed block, a write error, an interruption), the digest
// record it opened goes with it.
CFile::~CFile() {
  ManifestReleaseFile(manifestFile_.get());
}

CDirectory::CDirectory(const std::string& name, const PlatFindData* found) : CDirEntry(name, found) {}

CLink::CLink(const std::string& name, const PlatFindData* found) : CDirEntry(name, found) {}

CLink::~CLink() = default;

CSignedManifest::CSignedManifest(const std::string& name, ManifestContext* context)
    : CDirEntry(name, nullptr), context_(context) {
  ownFound_.name = name;
  found_ = &ownFound_;
  stream_ = &bufferedStream_;
}

CSignedManifest::~CSignedManifest() = default;

// ---- read side ----

void CDirEntry::Process(ArchiveFile& archive) {
  ProcessData(archive, false);
}

void CDirEntry::ProcessData(ArchiveFile& archive, bool flag) {
  CEntryDataReader* reader = archive.Context().entryData;
  if (reader == nullptr) throw InternalError("QOVZUN: no reader for the data of " + ShownName(archiveName_));
  reader->ProcessData(*this, archive, flag);
}

void CSignedManifest::ProcessData(ArchiveFile& archive, bool flag) {
  if (flag) {
    uint64_t position = 0;
    archive.GetStream().GetPosition(position);
    const EntryHeaderInfo& h = Header();
    SetHeaderPosition(position - (static_cast<uint64_t>(h.userInfoLength) + h.nameLength + kEntryHeaderSize));
  }
  CDirEntry::ProcessData(archive, flag);
}

// ---- create side ----

const CToolContext& CDirEntry::Context() const {
  if (archive_ == nullptr) throw InternalError("QOVZUN: entry " + ShownName(archiveName_) + " belongs to no archive");
  return archive_->Context();
}

void CDirEntry::AddToArchive(ArchiveFile& archive) {
  archive_ = &archive;
  const COptions* options = &archive.Context().options;
  CRunRecord& run = archive.Context().run;
  bool hash = WantsHash();
  bool excluded = false;
  IsIncluded(excluded);
  if (excluded) return;

  const std::string nameBeforeResolve = archiveName_;
  Resolve();
  if (!FillHeader(info_)) {
    if (IsShortcutName(nameBeforeResolve) && failReason_.empty()) {
      run.SetExitCode(kExitLinkTargetMissing);
      run.ReportInaccessibleFile(archiveName_, "broken link");
    } else {
      run.ReportInaccessibleFile(archiveName_, failReason_);
    }
    return;
  }

  // Two different local names that give one stored name (here a name that is not UTF-8 and its
  // UTF-8 spelling) would extract as one file: the second is reported instead of stored.
  const std::string* owner = archive.StoredNameOwner(StoredName(headerName_));
  if (owner != nullptr && *owner != headerName_) {
    run.ReportInaccessibleFile(archiveName_, "name already stored as '" + StoredName(headerName_) + "'");
    return;
  }

  if ((info_.mode & kModeTypeMask) != kModeDirectory) {
    // A link stored as a link has no data and is never opened: opening would follow it.
    bool dataless = info_.type == EntryType::kLink;
    if (!dataless && hasPrefetched_ && statType_ == PLAT_TYPE_FILE && stream_ == &ownStream_) {
      stream_ = &prefetchedStream_;
    } else if (!dataless) {
      // A file the walk found as one is opened without following a link; a link the walk
      // followed is followed again, and either must lead to the file the header describes.
      const bool followed = found_ != nullptr && found_->type == PLAT_TYPE_LINK;
      uint32_t flags = kOpenRead;
      if (statType_ == PLAT_TYPE_FILE) flags |= kOpenSeenRegular | (followed ? 0u : kOpenNoFollow);
      if (options->backupArchive) flags |= kOpenAbsolutePath;
      stream_->Open(archiveName_, flags);
      if (!stream_->IsOpen()) {
        const uint32_t error = stream_->LastError();
        if (statType_ == PLAT_TYPE_FILE && (error == ELOOP || error == ENXIO || error == EISDIR)) {
          // A link, FIFO, device or directory is there now in place of the file.
          run.ReportInaccessibleFile(archiveName_, kChangedWhileRead);
        } else if (IsShortcutName(archiveName_) && options->resolveLinks) {
          run.SetExitCode(kExitLinkTargetMissing);
          run.ReportInaccessibleFile(archiveName_, "broken link");
        } else {
          run.ReportInaccessibleFile(archiveName_, "");
        }
        return;
      }
      if (!OpenedWhatWasFound()) {
        stream_->Close();
        run.ReportInaccessibleFile(archiveName_, kChangedWhileRead);
        return;
      }
    }
    if (run.WritingStopped()) {
      stream_->Close();
      return;
    }
    WriteHeader(archive, info_);
    if (info_.Size() == 0) {
      if (info_.type == EntryType::kRegular && hash) {
        ManifestFile* file = GetHashContext();
        hashResult_ = ManifestOpenFile(archive.GetManifest(), file, headerName_.c_str(),
                                       static_cast<unsigned>(headerName_.size())) == VKM_OK &&
                      ManifestUpdateFile(file, nullptr, 0) == VKM_OK && ManifestCloseFile(file) == VKM_OK;
      }
      const bool unchanged = ReadWhatWasFound();
      stream_->Close();
      if (!unchanged) run.ReportInaccessibleFile(archiveName_, kChangedWhileRead);
      return;
    }
    if (hash) {
      VkmRc rc = ManifestOpenFile(archive.GetManifest(), GetHashContext(), headerName_.c_str(),
                                  static_cast<unsigned>(headerName_.size()));
      if (rc != VKM_OK)
        throw CInvalManifestExcept("QOVZUN: Cannot hash file " + ShownName(archiveName_), rc,
                                   static_cast<uint32_t>(ManifestLastZrpRc(archive.GetManifest())));
    }
    ICompressStrategy* strategy = GetCompressStrategy();
    if (strategy == nullptr) throw InternalError("QOVZUN: no compression strategy for " + ShownName(archiveName_));
    strategy->Compress(archive);
    // What was stored agrees with its header; a file that changed meanwhile is reported all
    // the same, as one that could not be read as it was.
    const bool unchanged = ReadWhatWasFound();
    stream_->Close();
    if (!unchanged) run.ReportInaccessibleFile(archiveName_, kChangedWhileRead);
    if (hash) {
      VkmRc rc = ManifestCloseFile(GetHashContext());
      if (rc != VKM_OK) {
        std::string text = "QOVZUN: Manifest file hash creation invalid for " + ShownName(archiveName_);
        if (options->verbose) text += " Error \n" + ShownLines(ManifestLastErrorText(archive.GetManifest()));
        throw CInvalManifestExcept(text, rc, static_cast<uint32_t>(ManifestLastZrpRc(archive.GetManifest())));
      }
      hashResult_ = true;
    }
    return;
  }

  // A directory, or the signed manifest (whose mode carries the directory bits).
  if (run.WritingStopped()) return;
  WriteHeader(archive, info_);
  if (IsSignedManifest()) {
    ICompressStrategy* strategy = GetCompressStrategy();
    if (strategy == nullptr) throw InternalError("QOVZUN: no compression strategy for " + ShownName(archiveName_));
    strategy->Compress(archive);
  }
}

bool CDirEntry::OpenedWhatWasFound() const {
  if (stream_ != &ownStream_) return true;
  PlatStatInfo now;
  if (!PlatFstat(ownStream_.Handle(), &now)) return false;
  return now.type == PLAT_TYPE_FILE && now.device == headerStat_.device && now.inode == headerStat_.inode;
}

bool CDirEntry::ReadWhatWasFound() const {
  // Bytes read ahead were checked by the helper that read them.
  if (stream_ != &ownStream_ || !ownStream_.IsOpen()) return true;
  PlatStatInfo now;
  if (!PlatFstat(ownStream_.Handle(), &now)) return false;
  return now.size == headerStat_.size && now.mtime == headerStat_.mtime && now.mtimeNsec == headerStat_.mtimeNsec;
}

void CDirEntry::IsIncluded(bool& excluded) {
  const COptions* options = &Context().options;
  CRunRecord& run = Context().run;
  excluded = false;
  if (options->excludeFile != nullptr) {
    CExclusionCache& cache = Context().state.exclusion;
    if (ExcludedSet(cache, *options).count(archiveName_) != 0) {
      if (IsDirectory()) cache.directory = archiveName_;
      excluded = true;
    } else if (IsPathUnderDirectory(cache.directory, archiveName_)) {
      excluded = true;
    }
    if (excluded) return;
  }
  if (options->absolutePaths && IsRelativePath(archiveName_)) {
    std::string cwd;
    if (!PlatGetCwd(&cwd)) throw CGetCwdExcept();
    JoinBaseDir(archiveName_, cwd);
    headerName_ = archiveName_;
  }
  if (options->renameFile != nullptr) {
    auto it = options->renames.find(archiveName_);
    if (it != options->renames.end()) headerName_ = it->second;
  }
  if (options->statistics) run.CountFileProcessed();
  if (options->verbose && !IsSignedManifest())
    Context().reporter.Print((run.WritingStopped() ? "t " : "a ") + ShownName(archiveName_));
}

bool CDirEntry::FillCommonHeader(EntryHeaderInfo& info) {
  const COptions* options = &Context().options;
  failReason_.clear();
  // A name the reader could not read back is never written.
  if (StoredName(headerName_).size() > kMaxEntryNameLength) {
    failReason_ = "name too long";
    return false;
  }
  // Nor one the reader would put elsewhere: below a directory named like a drive ("x:/y"), whose
  // name the reader takes for a drive prefix and drops.
  if (NormalizingDropsDrivePrefix(StoredName(headerName_))) {
    std::string extracted = StoredName(headerName_);
    NormalizeArchivePath(extracted);
    failReason_ = "name would be extracted as '" + extracted + "'";
    return false;
  }
  PlatStatInfo st;
  if (hasKnownStat_ && followLinks_) {
    st = knownStat_;
  } else if (!PlatStat(archiveName_.c_str(), followLinks_, &st)) {
    return false;
  }
  hasKnownStat_ = false;
  statType_ = st.type;
  headerStat_ = st;
  if (st.type == PLAT_TYPE_SPECIAL) {
    // FIFOs, sockets and devices are never opened: reading one could block or never end.
    failReason_ = "not a regular file";
    return false;
  }
  info.mode = st.mode;
  info.SetSize(st.type == PLAT_TYPE_DIR ? 0 : st.size);
  info.reserved = 0;
  if (archive_->IsBackupArchive()) {
    // Backup archives carry the Windows view: attribute bits in the mode, file times as dates.
    uint32_t attributes = st.type == PLAT_TYPE_DIR ? static_cast<uint32_t>(WIN_ATTR_DIRECTORY) : 0u;
    if ((st.mode & 0200) == 0)
      attributes |= WIN_ATTR_READONLY;
    else if (attributes == 0)
      attributes = WIN_ATTR_NORMAL;
    info.mode = AttributesToMode(archiveName_.c_str(), attributes);
    uint64_t fileTime = ToFileTime(UnixTime{st.mtime, 0});
    info.date = fileTime & 0xFFFFFFFFu;
    info.dateHigh = static_cast<uint32_t>(fileTime >> 32);
  } else {
    // The format keeps 32-bit unsigned seconds: a date outside is clamped and reported, never
    // wrapped into a date far away.
    int64_t mtime = st.mtime;
    uint32_t stored;
    if (mtime < 0) {
      stored = 0;
      ReportClampedDate(Context().reporter, archiveName_, stored);
    } else if (mtime > static_cast<int64_t>(UINT32_MAX)) {
      stored = UINT32_MAX;
      ReportClampedDate(Context().reporter, archiveName_, stored);
    } else {
      stored = static_cast<uint32_t>(mtime);
    }
    info.date = stored;
    info.dateHigh = 0;
  }
  info.nameLength = static_cast<uint16_t>(headerName_.size());
  if (options->permValue != 0) info.mode = (info.mode & kModeTypeMask) | (options->permValue & 07777);
  return true;
}

uint32_t CDirEntry::WriteHeader(ArchiveFile& archive, const EntryHeaderInfo& info) {
  // The position lets the strategy patch the size when a file shrank while it was read.
  archive.GetStream().GetPosition(headerPosition_);
  std::string stored = StoredName(headerName_);
  if (stored.size() > kMaxEntryNameLength)
    throw InternalError(
        "QOVZUN: violation of data integrity - value of entry-name-length exceeds allocated buffer "
        "size!");
  size_t n = stored.size() + 1;
  std::vector<uint8_t> block(kEntryHeaderSize + n + userInfo_.size(), 0);
  uint8_t* h = block.data();
  PutLe16(h + kTypeOffset, info.type);
  PutLe32(h + kModeOffset, info.mode);
  PutLe32(h + kSizeLowOffset, static_cast<uint32_t>(info.sizeLow & 0xFFFFFFFFu));
  PutLe32(h + kSizeZeroOffset, 0);
  PutLe32(h + kSizeHighOffset, info.sizeHigh);
  PutLe32(h + kDateOffset, static_cast<uint32_t>(info.date & 0xFFFFFFFFu));
  PutLe32(h + kDateHighOffset, archive.IsBackupArchive() ? info.dateHigh : 0);
  PutLe32(h + kReservedOffset, info.reserved);
  PutLe16(h + kUserInfoLengthOffset, static_cast<uint16_t>(userInfo_.size()));
  PutLe16(h + kNameLengthOffset, static_cast<uint16_t>(n));
  std::memcpy(h + kEntryHeaderSize, stored.data(), stored.size());
  if (!userInfo_.empty()) std::memcpy(h + kEntryHeaderSize + n, userInfo_.data(), userInfo_.size());
  uint32_t done = 0;
  uint32_t total = static_cast<uint32_t>(block.size());
  if (!archive.GetStream().Write(block.data(), total, done) || done != total) throw CWriteExcept(archive.GetPath());
  archive.NoteStoredName(stored, headerName_);
  return done;
}

bool CDirEntry::FillTypedHeader(EntryHeaderInfo& info, uint32_t statType, uint16_t entryType, const char* otherwise) {
  if (!FillCommonHeader(info)) return false;
  if (statType_ != statType) {
    failReason_ = otherwise;
    return false;
  }
  info.type = entryType;
  return true;
}

bool CFile::FillHeader(EntryHeaderInfo& info) {
  return FillTypedHeader(info, PLAT_TYPE_FILE, EntryType::kRegular, "not a regular file");
}

bool CDirectory::FillHeader(EntryHeaderInfo& info) {
  return FillTypedHeader(info, PLAT_TYPE_DIR, EntryType::kDirectory, "not a directory");
}

bool CLink::Resolve() {
  if (!Context().options.resolveLinks) {
    followLinks_ = false;
    return true;
  }
  // A followed link is stored as what it points to; a dangling one (or a loop of links) fails.
  PlatStatInfo st;
  resolved_ = PlatStat(archiveName_.c_str(), true, &st);
  return resolved_;
}

bool CLink::FillHeader(EntryHeaderInfo& info) {
  if (Context().options.resolveLinks) {
    if (!FillCommonHeader(info)) return false;
    if (statType_ == PLAT_TYPE_DIR) {
      info.type = EntryType::kDirectory;
    } else {
      info.type = EntryType::kRegular;
    }
    return true;
  }
  // Resolution off: the link itself, as a link entry whose name carries its target.
  std::string target;
  if (!PlatReadLink(archiveName_.c_str(), &target)) return false;
  linkTarget_ = target;
  std::string plainHeaderName = headerName_;
  headerName_ = plainHeaderName + "|" + target;
  bool ok = FillCommonHeader(info);
  if (!ok) {
    headerName_ = plainHeaderName;
    return false;
  }
  info.mode = (info.mode & ~0xE000u) | kModeLink;
  info.SetSize(0);
  info.type = EntryType::kLink;
  return true;
}

bool CSignedManifest::FillHeader(EntryHeaderInfo& info) {
  info.type = EntryType::kRegular;
  info.mode = kModeSignedManifest;
  info.SetSize(context_ != nullptr ? context_->usedLength : 0);
  info.date = static_cast<uint64_t>(std::time(nullptr)) & 0xFFFFFFFFu;
  info.dateHigh = 0;
  info.reserved = 0;
  info.nameLength = static_cast<uint16_t>(archiveName_.size());
  return true;
}

// ---- read side ----

void CDirEntry::PrepareOutput(void*) {
  const COptions* options = &Context().options;
  if (options->command == CMD_EXTRACT && !options->noPathValidation) NormalizeArchivePath(archiveName_);
  if (options->command == CMD_EXTRACT) {
    // The data goes into a file made exclusively in the target's own directory, reached without
    // following links and used through the descriptors; the extract command renames it to the
    // target once the data was checked. The -manifest file too: a link an earlier archive of the
    // run left under its name must not lead it elsewhere.
    outputName_ = archiveName_;
    OutputPlace place = OpenOutputPlace(outputName_, true, RunOutputRoot(Context()));
    archiveName_ = place.display;
    if (options->force) {
      PlatStatInfo st;
      if (PlatStatAt(place.fd(), place.leaf.c_str(), &st) &&
          !PlatUnlinkAt(place.fd(), place.leaf.c_str(), false))
        throw CExcept("QOVZUN: force mode (option -j): could not delete " + ShownName(archiveName_), kExitPrepareOutput,
                      true);
    }
    writer_ = std::make_unique<CFileWriter>();
    // A file for the writer thread is made there, after its data was checked.
    if (deferCreate_)
      writer_->Prepare(std::move(place), creationMode_);
    else
      writer_->Create(std::move(place), creationMode_);
    path_ = writer_->TemporaryPath();
    stream_ = deferWrite_ ? static_cast<CFileStream*>(&writer_->Capture()) : &writer_->Stream();
    if (deferWrite_) writer_->Capture().Reserve(info_.Size());
    return;
  }
  ApplyBaseDir(archiveName_, options->extractDir);
  path_ = archiveName_;
  if (!CreateParentDirs(archiveName_, options->backupArchive)) throw CCreateDirExcept(archiveName_);
  if (options->force) {
    PlatStatInfo st;
    if (PlatStat(archiveName_.c_str(), false, &st) && !PlatDeleteFile(archiveName_.c_str()))
      throw CExcept("QOVZUN: force mode (option -j): could not delete " + ShownName(archiveName_), kExitPrepareOutput,
                      true);
  }
  ownStream_.Open(path_, kOpenRead | kOpenWrite | kOpenCreate | (Context().options.backupArchive ? kOpenAbsolutePath : 0u));
  if (!ownStream_.IsOpen()) {
    ThrowCannotOpenForWriting(path_, static_cast<int>(ownStream_.LastError()));
  }
  stream_ = &ownStream_;
}

OutputPlace CDirEntry::PlaceOutput() {
  const COptions* options = &Context().options;
  if (options->command == CMD_EXTRACT && !options->noPathValidation) NormalizeArchivePath(archiveName_);
  outputName_ = archiveName_;
  OutputPlace place = OpenOutputPlace(outputName_, true, RunOutputRoot(Context()));
  archiveName_ = place.display;
  path_ = archiveName_;
  return place;
}

void CDirectory::PrepareOutput(void*) {
  const COptions* options = &Context().options;
  OutputPlace place = PlaceOutput();
  PlatFd directory;
  if (place.leaf == ".") {
    directory.reset(PlatOpenDirAt(place.fd(), "."));
    if (!directory.valid()) throw CAccessExcept(archiveName_);
    directoryExisted_ = true;
  } else {
    PlatStatInfo st;
    if (PlatStatAt(place.fd(), place.leaf.c_str(), &st)) {
      // Only a real directory is taken: a link is never followed, and a file of the same name
      // keeps its mode.
      if (st.type == PLAT_TYPE_LINK) {
        ThrowCannotOpenForWriting(archiveName_, ELOOP);
      }
      if (st.type != PLAT_TYPE_DIR) {
        PlatSetLastError(ENOTDIR);
        throw CCreateDirExcept(archiveName_);
      }
      directoryExisted_ = true;
    } else if (PlatGetLastError() != ENOENT) {
      throw CAccessExcept(archiveName_);
    } else if (PlatMakeDirAt(place.fd(), place.leaf.c_str(), 0777)) {
      if (OutputDirectoryCache* cache = OutputDirectoryCache::Active()) cache->NoteMade(place.directory, place.leaf, outputName_);
    } else if (PlatGetLastError() != EEXIST) {
      throw CCreateDirExcept(archiveName_);
    }
    directory.reset(PlatOpenDirAt(place.fd(), place.leaf.c_str()));
    if (!directory.valid()) {
      if (PlatGetLastError() == ELOOP) ThrowCannotOpenForWriting(archiveName_, ELOOP);
      throw CCreateDirExcept(archiveName_);
    }
  }
  PlatStatInfo st;
  if (!PlatFstat(directory.get(), &st)) throw CAccessExcept(archiveName_);
  outputDevice_ = st.device;
  outputInode_ = st.inode;
  if (directoryExisted_) {
    originalMode_ = st.mode;
    // An existing directory is opened up for the extraction; its stored mode is set back after
    // the last entry.
    if (options->changeDirPermissions) {
      const int fault = FsInjectedFault(FsChange::kMode, archiveName_.c_str());
      if (fault != 0) PlatSetLastError(fault);
      if (fault != 0 || !PlatChmodFd(directory.get(), 0700)) throw CChgModExcept(archiveName_);
      // An interruption before the extract command sets it puts the old mode back.
      PlatInterruptAddDirectoryMode(directory.get(), originalMode_);
    }
  }
  // The entries that follow usually go into this directory.
  if (place.leaf != ".")
    if (OutputDirectoryCache* cache = OutputDirectoryCache::Active()) cache->Append(place, std::move(directory));
}

void CLink::PrepareOutput(void* context) {
  if (linkTarget_.empty()) {
    CDirEntry::PrepareOutput(context);
    return;
  }
  // The directories on the way are made now, so that a failure shows at this entry.
  PlaceOutput();
  stream_ = &nullStream_;
}

void CLink::List() {
  if (linkTarget_.empty()) {
    CDirEntry::List();
    return;
  }
  CEntryInfo line(archiveName_ + " -> " + linkTarget_, info_.mode, info_.sizeLow, info_.sizeHigh, info_.date,
                  info_.dateHigh, GetHashResult());
  line.backupDates = archive_ != nullptr && archive_->IsBackupArchive();
  Context().reporter.Report(line);
}

void CDirEntry::List() {
  CEntryInfo line(archiveName_, info_.mode, info_.sizeLow, info_.sizeHigh, info_.date, info_.dateHigh, GetHashResult());
  line.backupDates = archive_ != nullptr && archive_->IsBackupArchive();
  Context().reporter.Report(line);
}

// ---- path functions ----

OutputRoot RunOutputRoot(const CToolContext& context) {
  return OutputRoot{context.options.extractDir, context.options.backupArchive};
}

bool EndsWithNoCase(const std::string& text, const std::string& suffix) {
  if (text.empty() || suffix.empty() || suffix.size() > text.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    char a = text[text.size() - suffix.size() + i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != suffix[i]) return false;
  }
  return true;
}

bool IsShortcutName(const std::string& name) {
  PlatStatInfo st;
  return PlatStat(name.c_str(), false, &st) && st.type == PLAT_TYPE_LINK;
}

bool IsPathUnderDirectory(const std::string& directory, const std::string& path) {
  if (directory.empty() || path.empty()) return false;
  std::string prefix = directory;
  if (prefix.back() != '/') prefix += '/';
  return path.compare(0, prefix.size(), prefix) == 0;
}
