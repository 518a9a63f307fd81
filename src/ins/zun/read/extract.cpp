// The extract (-x) and verify (-d) command.
#include "extract.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

#include "archive_file.h"
#include "dir_entry.h"
#include "entry_blocks.h"
#include "entry_data.h"
#include "except.h"
#include "file_writer.h"
#include "fs_util.h"
#include "shown_name.h"
#include "path_util.h"
#include "qovplat.h"
#include "sig_read.h"

CEntrySelection::CEntrySelection(const std::vector<std::string>& names)
    : m_names(names.begin(), names.end()), m_count(names.size()) {}

bool CEntrySelection::Select(const std::string& name, bool isDirectory) {
  if (m_count == 0) return true;
  if (m_names.count(name)) {
    if (isDirectory) m_selectedDirectory = name;
    return true;
  }
  if (m_selectedDirectory.empty()) return false;
  std::string prefix = m_selectedDirectory;
  if (prefix.back() != '/') prefix += '/';
  return name.compare(0, prefix.size(), prefix) == 0;
}

namespace {

// Seconds since 1970 of a stored directory date (a Windows file time in
// backup archives).
int64_t DateSeconds(uint64_t date, uint32_t dateHigh, bool backup) {
  if (!backup) return static_cast<int64_t>(date);
  return FromFileTime(static_cast<uint32_t>(date), dateHigh).seconds;
}

// Removes a temporary output file on a failure path; the original error text
// stays the one reported.
void RemoveTemporary(CDirEntry& entry) {
  int error = PlatGetLastError();
  if (CFileWriter* writer = entry.Writer()) writer->Discard();
  PlatSetLastError(error);
}

uint32_t PermissionMask(const COptions* options, bool isDirectory, uint32_t mode) {
  // A link entry without a target is written as a file (its bytes are a
  // shortcut file). A link's own permission bits are always all set and say
  // nothing about a file: it becomes a plain, not executable, file that
  // only its owner may change.
  if ((mode & ZUN_MODE_TYPE_MASK) == ZUN_MODE_LINK) return 0644u;
  // Set-id bits only when asked for; the sticky bit of a directory (a
  // shared "tmp") is kept, on a file it means nothing.
  if (options->keepSBit) return 07777u;
  return isDirectory ? 01777u : 0777u;
}

// The hook's answer for a change made on a descriptor, as the last error.
bool Faulted(FsChange change, const std::string& name) {
  const int fault = FsInjectedFault(change, name.c_str());
  if (fault != 0) PlatSetLastError(fault);
  return fault != 0;
}

// Mode and date of an extracted file, set on its descriptor.
void FinishFile(CFileWriter& writer, uint32_t mode, uint32_t mask, uint64_t date, uint32_t dateHigh, bool backup) {
  const std::string& target = writer.Target();
  if (backup) {
    // Of the Windows attributes only read-only means something here.
    uint32_t perms = 0;
    const bool readOnly = (ModeToAttributes(mode) & WIN_ATTR_READONLY) != 0;
    if (!writer.GetMode(perms)) throw CSetFileAttrExcept(target);
    const uint32_t wanted = readOnly ? (perms & ~0222u) : (perms | 0200u);
    if (wanted != perms && (Faulted(FsChange::kMode, target) || !writer.SetMode(wanted)))
      throw CSetFileAttrExcept(target);
    const UnixTime time = FromFileTime(static_cast<uint32_t>(date), dateHigh);
    if (Faulted(FsChange::kFileTimes, target) || !writer.SetTime(time.seconds, time.nanoseconds, true))
      throw CChgDateExcept(target);
    return;
  }
  // A link-type entry written as a file (a shortcut without a target) goes
  // on when its mode or date cannot be set.
  const bool linkType = (mode & ZUN_MODE_TYPE_MASK) == ZUN_MODE_LINK;
  if ((Faulted(FsChange::kMode, target) || !writer.SetMode(mode & mask)) && !linkType) throw CChgModExcept(target);
  if ((Faulted(FsChange::kFileTimes, target) || !writer.SetTime(static_cast<int64_t>(date), 0, false)) && !linkType)
    throw CChgDateExcept(target);
}

}  // namespace

void CExtract::Execute() {
  const COptions* options = &context_.options;
  m_extracting = options->command == CMD_EXTRACT;
  m_signing = options->verifySignatures || options->sign;
  BlockBuffers buffers;
  BlockBuffers* previous = GetBlockBuffers();
  SetBlockBuffers(&buffers);
  CEntrySelection selection(options->files);
  m_selection = &selection;
  struct Restore {
    BlockBuffers* previous;
    CExtract* self;
    ~Restore() {
      SetBlockBuffers(previous);
      self->m_selection = nullptr;
    }
  } restore{previous, this};

  std::vector<std::string> archives = options->archiveNames;
  for (const std::string& name : archives) ProcessArchive(name);
}

void CExtract::ProcessArchive(const std::string& name) {
  CReporter* log = &context_.reporter;
  const char* done = m_extracting ? "extracted" : "tested";
  auto printCountLine = [&]() { log->Print("QOVZUN: " + std::to_string(m_filesProcessed) + " file(s) " + done); };

  bool oldFormat = false;
  std::unique_ptr<ArchiveFile> archive = OpenArchiveToRead(context_, name, &oldFormat);
  if (!archive && !oldFormat) {
    printCountLine();
    return;
  }
  if (!archive) {
    oldArchives_.Extract(*this, name);
    m_filesProcessed += m_fileCount;
    m_fileCount = 0;
    printCountLine();
    return;
  }

  const bool backup = archive->IsBackupArchive();
  if (backup) {
    std::string error;
    if (!EnablePrivileges(error)) throw CAddPrivilegeExcept(error);
  }
  log->Print("QOVZUN: processing archive " + ShownName(name) + " (version " + archive->Version() + (backup ? " backup" : "") +
             ")");
  if (m_signing) VerifyArchiveSignature(0, *archive);
  archive->ReadOnAfterDamagedEntries();

  m_entriesProcessed = 0;
  m_collision = false;
  m_deferred.clear();
  m_links.clear();
  m_archiveLinks.clear();
  // The directories of the walk stay open from entry to entry while this
  // archive is extracted.
  std::optional<OutputDirectoryCache> directories;
  if (m_extracting) directories.emplace(RunOutputRoot(context_));
  struct StopWriters {
    std::unique_ptr<ExtractWriters>& writers;
    ~StopWriters() { writers.reset(); }
  } stopWriters{m_writers};
  if (m_extracting && !backup) {
    if (ExtractUsesWriter()) {
      m_writers = std::make_unique<ExtractWriters>();
      if (!m_writers->Started()) m_writers.reset();
    }
  }
  try {
    for (CDirEntry* entry = archive->ReadFirstEntry(); entry; entry = archive->ReadNextEntry()) {
      try {
        HandleEntry(*archive, *entry);
      } catch (const CEntryRefusedExcept& refused) {
        // Its code stays the run's; the archive reads on after its blocks.
        context_.reporter.Report(refused);
      }
    }
    // The files still in flight have their outcome before the end is checked.
    DrainWriters();
    CheckArchiveEnd(*archive);
  } catch (...) {
    // A file still in flight came before what failed here: its failure is
    // the one reported.
    std::exception_ptr failure = std::current_exception();
    try {
      DrainWriters();
    } catch (...) {
      failure = std::current_exception();
    }
    m_writers.reset();
    // Directories opened up for the extraction get their modes and dates
    // whatever ended it.
    if (m_extracting) FinishDirectories(false);
    m_deferred.clear();
    m_links.clear();
    std::rethrow_exception(failure);
  }
  m_writers.reset();

  if (m_signing) {
    CheckManifestResults(*archive, nullptr, m_invalidFiles);
    PrintSignatureInfo(*archive);
  }
  if (m_extracting) {
    try {
      FinishLinks();
      FinishDirectories(true);
    } catch (...) {
      FinishDirectories(false);
      m_deferred.clear();
      throw;
    }
    m_deferred.clear();
  }

  m_runLinks.insert(m_archiveLinks.begin(), m_archiveLinks.end());
  m_archiveLinks.clear();

  bool missing = m_selection->HasNames() && static_cast<size_t>(m_entriesProcessed) < m_selection->NameCount();
  if (missing || m_collision) {
    context_.run.SetExitCode(kExitNotAllFound);
    log->Print(std::string("QOVZUN: not all files could be ") + done);
  }
  archive.reset();
  printCountLine();
}

void CExtract::DrainWriters() {
  uint64_t failed = 0;
  if (!m_writers || !m_writers->Finish(&failed)) return;
  // A one-by-one run stops at the file that failed: what the directory
  // entries after it did is taken back. Directories made after it hold
  // nothing (no file after it was renamed) and go; one that was there gets
  // its mode back and no date.
  while (!m_deferred.empty() && m_deferred.back().sequence > failed) {
    const DeferredDirectory& d = m_deferred.back();
    if (d.existed && d.setPermissions) {
      PlatFd directory = ReopenOutputDirectory(d.outputName, d.device, d.inode, RunOutputRoot(context_));
      if (directory.valid()) PlatChmodFd(directory.get(), d.originalMode & 07777u);
    }
    m_deferred.pop_back();
  }
  if (OutputDirectoryCache* cache = OutputDirectoryCache::Active()) cache->RemoveMadeAfter(failed);
  m_writers->ThrowFailure();
}

bool CExtract::CanHandOver(const ArchiveFile& archive, CDirEntry& entry) const {
  const COptions* options = &context_.options;
  if (!m_writers || options->verbose || options->force || archive.IsBackupArchive()) return false;
  if (entry.IsDirectory() || entry.IsSignedManifest() || entry.WantsHash() || !entry.UserInfo().empty()) return false;
  if (entry.Header().type != EntryType::kRegular || (entry.Header().mode & ZUN_MODE_TYPE_MASK) != ZUN_MODE_FILE)
    return false;
  if (dynamic_cast<const CLink*>(&entry) != nullptr || entry.Header().Size() > ExtractWriters::kLargestFileBytes)
    return false;
  // Placing it must make no directory: the directories above it are open.
  const OutputDirectoryCache* cache = OutputDirectoryCache::Active();
  if (cache == nullptr) return false;
  return cache->HoldsDirectoryOf(PlacedNameOf(context_.options, entry.GetName()));
}

bool CExtract::CanMakeDirectoryNow(CDirEntry& entry) {
  const COptions* options = &context_.options;
  if (!entry.IsDirectory() || options->verbose || !entry.UserInfo().empty() || options->flat || options->lowerCase)
    return false;
  if (m_inFlight.empty()) return true;
  const std::string name = PlacedNameOf(context_.options, entry.GetName());
  // The directory and each one above it: a file in flight of that name
  // would be there first in a one-by-one run.
  for (size_t end = name.size(); end != std::string::npos && end > 0; end = name.rfind('/', end - 1)) {
    const std::string prefix = name.substr(0, end);
    for (const auto& file : m_inFlight)
      if (file.second == prefix) return false;
  }
  return true;
}

CExtract::EntryPlan CExtract::PlanEntry(const ArchiveFile& archive, CDirEntry& entry) {
  const COptions* options = &context_.options;
  EntryPlan plan;
  const std::string target = entry.GetName();
  const bool isDirectory = entry.IsDirectory();
  if (isDirectory) {
    std::string normalised = target;
    NormalizeArchivePath(normalised);
    if (EndsWithParentRef(normalised)) return plan;
  }

  // Selection. The signed manifest is extracted only to the -manifest file.
  bool selected;
  if (entry.IsSignedManifest()) {
    selected = options->manifestFile != nullptr &&
               (m_selection->Select(target, false) || (m_signing && m_selection->Named(archive.ManifestEntryName())));
  } else {
    selected = m_selection->Select(target, isDirectory);
  }
  if (!selected) return plan;
  plan.kind = EntryPlan::kProcess;
  if (entry.IsSignedManifest()) return plan;

  // Two entries must not land on one target unseen. -flat and -lower can map two entries to one
  // name; so can two different stored names that read as one (a name that is not UTF-8 read with
  // substitutes, '\\' read as '/'). The second is reported and left out instead of silently
  // replacing the first. The same stored name again (a newer copy appended) replaces it as before.
  plan.stored = archive.StoredEntryName();
  const bool renaming = options->flat || options->lowerCase;
  plan.collisionKey = ExtractionTargetOf(context_.options, target);
  auto file = m_targetFiles.find(plan.collisionKey);
  auto directory = m_targetDirectories.find(plan.collisionKey);
  // The same stored name again is a newer copy of the same file, also under -flat or -lower.
  if (file != m_targetFiles.end() && file->second != plan.stored) {
    plan.kind = EntryPlan::kCollision;
    plan.before = file->second;
  } else if (directory != m_targetDirectories.end() && !isDirectory && (renaming || directory->second != plan.stored)) {
    plan.kind = EntryPlan::kCollision;
    plan.before = directory->second;
  } else if (!isDirectory) {
    // A directory made for an entry before it, with no entry of its own, is taken the same way.
    auto parent = m_targetParents.find(plan.collisionKey);
    if (parent != m_targetParents.end()) {
      plan.kind = EntryPlan::kCollision;
      plan.before = parent->second;
    }
  }
  return plan;
}

void CExtract::ReportCollision(const CDirEntry& entry, const EntryPlan& plan) {
  const COptions* options = &context_.options;
  const char* done = m_extracting ? "extracted" : "tested";
  context_.reporter.Print("QOVZUN: " + ShownName(plan.collisionKey) + " was " + done + " before from another entry (" +
                     (options->flat        ? std::string("-flat")
                      : options->lowerCase ? std::string("-lower")
                                           : ShownName(plan.before)) +
                     "); " + ShownName(entry.GetName()) + " is not " + done);
  m_collision = true;
}

void CExtract::HandleEntry(ArchiveFile& archive, CDirEntry& entry) {
  bool handOver = false;
  try {
    // Deciding what becomes of the entry shows nothing and changes nothing on disk.
    const EntryPlan plan = PlanEntry(archive, entry);
    if (plan.kind == EntryPlan::kSkip) return;
    const bool collision = plan.kind == EntryPlan::kCollision;
    if (m_writers) {
      handOver = !collision && CanHandOver(archive, entry);
      const uint64_t settled = m_writers->Settled();
      while (!m_inFlight.empty() && m_inFlight.front().first < settled) m_inFlight.pop_front();
      // The entry's turn, the one gate of the walk: an entry that may show anything (a line, a
      // message, a change beyond a file of its own or a directory no file in flight needs) waits
      // here for the outcome of the files before it, and a failure among them is thrown here, at
      // its own entry's turn. Only a file handed over and a directory made at once go on quietly;
      // what such a directory did is taken back when a file before it fails (DrainWriters).
      if (collision || (!handOver && !CanMakeDirectoryNow(entry))) {
        DrainWriters();
        m_inFlight.clear();
      }
      if (OutputDirectoryCache* cache = OutputDirectoryCache::Active()) {
        cache->ForgetMadeUpTo(settled);
        cache->SetTag(m_writers->Submitted());
      }
    }
    if (collision) {
      ReportCollision(entry, plan);
      return;
    }
    // A link entry, of this archive or an earlier one of the run, stands where this entry's
    // directories are: extraction makes the link (after the rest of its archive), so nothing may
    // be written below it; verify tells the same.
    if (!entry.IsSignedManifest())
      RefuseBelowLinkEntry(PlacedNameOf(context_.options, entry.GetName()), entry.IsDirectory(), entry.GetName());
    HandleOne(archive, entry, plan, handOver);
  } catch (...) {
    // Every way out of an entry passes here: a failure of a file before it is reported instead, as
    // the one-by-one run stops there.
    DrainWriters();
    // The one-by-one run makes the file before it reads the data: when
    // that fails, its failure is the one reported.
    CFileWriter* writer = entry.Writer();
    if (handOver && writer != nullptr && writer->Pending()) {
      if (!writer->CreatePrepared())
        throw CExcept("QOVZUN: could not create a temporary file for " + writer->Target(), kExitPrepareOutput, true);
      writer->Discard();
    }
    throw;
  }
}

void CExtract::HandleOne(ArchiveFile& archive, CDirEntry& entry, const EntryPlan& plan, bool handOver) {
  const COptions* options = &context_.options;
  const bool backup = archive.IsBackupArchive();
  std::string target = entry.GetName();
  std::string path = entry.GetPath();
  const uint64_t date = entry.Header().date;
  const uint32_t dateHigh = entry.Header().dateHigh;
  const uint32_t mode = entry.Header().mode;
  const bool isDirectory = entry.IsDirectory();
  const uint32_t mask = PermissionMask(options, isDirectory, mode);
  bool setPermissions = options->changeDirPermissions;

  std::vector<uint8_t> userInfo = entry.UserInfo();
  const std::string placed = PlacedNameOf(context_.options, target);

  // A plain file is made with its own permission bits, so that it needs no change of mode later.
  const bool plainMode = !backup && (mode & ZUN_MODE_TYPE_MASK) != ZUN_MODE_LINK && (mode & mask & ~0777u) == 0;
  entry.SetCreationMode(plainMode ? mode & mask : 0600u);
  entry.SetDeferWrite(handOver, handOver && !m_writers->Behind());
  entry.Process(archive);
  bool processed = true;
  if (m_extracting) {
    target = entry.GetName();
    path = entry.GetPath();
  }
  if (!(isDirectory && entry.DirectoryExisted())) setPermissions = true;
  if (entry.WantsHash() && !entry.GetHashResult()) {
    ++m_invalidFiles;
    processed = false;
  }
  if (processed) {
    ++m_filesProcessed;
    ++m_entriesProcessed;
  }

  if (!processed) {
    if (m_extracting && !isDirectory) RemoveTemporary(entry);
    return;
  }
  CLink* link = dynamic_cast<CLink*>(&entry);
  const bool makesLink = link != nullptr && !link->LinkTarget().empty();
  if (makesLink) m_archiveLinks.insert(placed);
  if (!m_extracting) {
    NoteTarget(plan, placed, isDirectory);
    return;
  }

  // A link entry becomes a symbolic link once the rest of the archive is out.
  if (makesLink && entry.Writer() == nullptr) {
    m_links.push_back(DeferredLink{entry.OutputName(), link->LinkTarget()});
    NoteTarget(plan, placed, false);
    return;
  }

  CFileWriter* writer = entry.Writer();
  if (handOver && writer != nullptr) {
    // The rest is the writer thread's: data, mode, date, rename. The fault
    // hook is asked here, in entry order, as the one-by-one run asks it.
    WriteJob job;
    job.name = target;
    job.mode = mode & mask;
    job.seconds = static_cast<int64_t>(date);
    job.modeFault = FsInjectedFault(FsChange::kMode, writer->Target().c_str());
    if (job.modeFault == 0) job.timesFault = FsInjectedFault(FsChange::kFileTimes, writer->Target().c_str());
    job.writer = entry.TakeWriter();
    m_inFlight.emplace_back(m_writers->Submitted(), entry.OutputName());
    m_writers->Submit(std::move(job));
    NoteTarget(plan, placed, false);
    return;
  }
  if (!isDirectory) {
    try {
      if (writer != nullptr) {
        FinishFile(*writer, mode, mask, date, dateHigh, backup);
      } else if (backup) {
        SetAttributes(path.c_str(), mode);
      } else if (FsChangeMode(path.c_str(), mode & mask) != 0 && (mode & ZUN_MODE_TYPE_MASK) != ZUN_MODE_LINK) {
        PlatSetLastError(errno);
        throw CChgModExcept(path);
      }
    } catch (...) {
      RemoveTemporary(entry);
      throw;
    }
  }

  if (!userInfo.empty()) {
    std::string message;
    if (!ApplySecurityDescriptor(path.c_str(), userInfo.data(), userInfo.size(), message)) context_.reporter.Print(message);
  }

  if (isDirectory) {
    m_deferred.push_back(DeferredDirectory{
        date, dateHigh, target, mode, mask, setPermissions, backup, entry.OutputName(), entry.OutputDevice(),
        entry.OutputInode(), m_writers ? m_writers->Submitted() : 0, entry.DirectoryExisted(), entry.OriginalMode()});
  } else if (writer != nullptr) {
    // The rename replaces the target in one step; until here the old file
    // is untouched.
    if (!writer->Commit()) {
      RemoveTemporary(entry);
      throw CWriteExcept(target);
    }
  } else {
    // The -manifest file, written under the name the user gave.
    SetFileAttributesAndTimes(path.c_str(), mode, date, dateHigh, context_.options.backupArchive);
  }

  NoteTarget(plan, placed, isDirectory);
}

void CExtract::NoteTarget(const EntryPlan& plan, const std::string& placed, bool isDirectory) {
  if (plan.collisionKey.empty()) return;
  (isDirectory ? m_targetDirectories : m_targetFiles).emplace(plan.collisionKey, plan.stored);
  // The directories it stands in, from its own up to the first one noted before (those above that
  // one were noted with it).
  for (size_t slash = placed.rfind('/'); slash != std::string::npos && slash > 0; slash = placed.rfind('/', slash - 1)) {
    std::string directory = placed.substr(0, slash);
    ApplyBaseDir(directory, context_.options.extractDir);
    if (!m_targetParents.emplace(directory, plan.stored).second) break;
  }
}

void CExtract::RefuseBelowLinkEntry(const std::string& placed, bool isDirectory, const std::string& name) const {
  if (m_runLinks.empty() && m_archiveLinks.empty()) return;
  auto isLink = [&](const std::string& path) { return m_runLinks.count(path) != 0 || m_archiveLinks.count(path) != 0; };
  bool below = isDirectory && isLink(placed);
  for (size_t slash = placed.find('/'); !below && slash != std::string::npos; slash = placed.find('/', slash + 1))
    below = isLink(placed.substr(0, slash));
  if (below) RefuseEntryTarget(name, ELOOP);
}

void CExtract::FinishLinks() {
  std::vector<DeferredLink> links;
  links.swap(m_links);
  for (const DeferredLink& link : links) {
    OutputPlace place = OpenOutputPlace(link.outputName, true, RunOutputRoot(context_));
    const std::string target = place.display;
    // Made under a name of its own and renamed over the target, like a file.
    bool made = false;
    std::string temporary;
    int slot = -1;
    for (int attempt = 0; attempt < 100 && !made; ++attempt) {
      temporary = TemporaryName();
      PlatInterruptRemoveFile(slot);
      slot = PlatInterruptAddFile(place.fd(), temporary.c_str());
      made = PlatSymlinkAt(link.target.c_str(), place.fd(), temporary.c_str());
      if (!made && PlatGetLastError() != EEXIST) break;
    }
    if (!made) {
      PlatInterruptRemoveFile(slot);
      throw CExcept("QOVZUN: could not create a temporary file for " + ShownName(target), kExitPrepareOutput, true);
    }
    const bool renamed = PlatRenameAt(place.fd(), temporary.c_str(), place.fd(), place.leaf.c_str());
    const int error = PlatGetLastError();
    if (!renamed) PlatUnlinkAt(place.fd(), temporary.c_str(), false);
    PlatInterruptRemoveFile(slot);
    if (!renamed) {
      PlatSetLastError(error);
      throw CWriteExcept(target);
    }
  }
}

void CExtract::FinishDirectories(bool strict) {
  struct ForgetOldModes {
    ~ForgetOldModes() { PlatInterruptClearDirectoryModes(); }
  } forget;
  for (const DeferredDirectory& d : m_deferred) {
    int64_t seconds = DateSeconds(d.date, d.dateHigh, d.backup);
    // Reached again without following links: a directory swapped for a
    // link since it was made is not touched, nor what the link points to.
    const bool timeFault = Faulted(FsChange::kDirectoryTimes, d.name);
    PlatFd directory = ReopenOutputDirectory(d.outputName, d.device, d.inode, RunOutputRoot(context_));
    if (!directory.valid()) {
      if (strict) throw CChgDateExcept(d.name);
      continue;
    }
    if ((timeFault || !PlatSetModTimeFd(directory.get(), seconds, 0, true)) && strict) throw CChgDateExcept(d.name);
    if (d.setPermissions &&
        (Faulted(FsChange::kMode, d.name) || !PlatChmodFd(directory.get(), d.mode & d.permissionMask)) && strict)
      throw CChgModExcept(d.name);
    // The hidden and system attributes of backup archives have no meaning
    // here.
  }
}
