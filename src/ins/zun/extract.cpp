// The extract (-x) and verify (-d) command.
#include "extract.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "appcontext.h"
#include "archivefile.h"
#include "compress_strategy.h"
#include "direntry.h"
#include "entrydata.h"
#include "except.h"
#include "fsutil.h"
#include "legacyhandover.h"
#include "logman.h"
#include "namelist.h"
#include "options.h"
#include "pathutil.h"
#include "qovplat.h"
#include "sigread.h"

// Walks the entries of each archive in turn and either extracts or tests them, keeping what must
// survive from entry to entry in the command object. Execute sets up the run's block buffers and
// name selection, then ProcessArchive opens an archive, checks its signature if asked, and passes
// its entries to HandleEntry. That method filters by selection and target collision, lets the
// entry process its data, then applies mode, security data and date before renaming the output
// into place. Directory modes and dates wait in m_deferred until FinishDirectories, which must run
// after the entry loop, even when the loop fails.
CEntrySelection::CEntrySelection(const std::vector<std::string>& names)
    : m_names(names.begin(), names.end()), m_count(names.size())
{
}

bool CEntrySelection::Select(const std::string& name, bool isDirectory)
{
  // An empty name list selects everything, so a run without file words handles the whole archive.
  if (m_count == 0)
    return true;
  if (m_names.count(name)) {
    // A named directory is remembered so that entries below it are selected without being named; a
    // later named directory takes its place.
    if (isDirectory)
      m_selectedDirectory = name;
    return true;
  }
  if (m_selectedDirectory.empty())
    return false;
  std::string prefix = m_selectedDirectory;
  // The slash keeps the match to whole path components: with "lib" selected, "lib/a" matches the
  // prefix "lib/" but "library" does not.
  if (prefix.back() != '/')
    prefix += '/';
  return name.compare(0, prefix.size(), prefix) == 0;
}

void CheckArchiveEnd(ArchiveFile& archive)
{
  // Reading must stop exactly at the end of the stream. A position beyond the size counts as a
  // read error, while bytes left over mean that the entry loop stopped at something it did not
  // recognise.
  CFileStream& stream = archive.GetStream();
  uint64_t position = 0;
  uint64_t size = 0;
  stream.GetPosition(position);
  if (!stream.GetSize(size))
    throw CReadExcept(archive.GetPath());
  if (position > size)
    throw CReadExcept(archive.GetPath());
  if (position < size)
    throw CExcept("QOVZUN: unknown entry type encountered", 100, true);
}

namespace {

// Seconds since 1970 of a stored directory date (a Windows file time in
// backup archives).
int64_t DateSeconds(uint64_t date, uint32_t dateHigh, bool backup)
{
  if (!backup)
    return static_cast<int64_t>(date);
  // The two 32-bit halves are joined and the 100-nanosecond ticks cut to whole seconds. With
  // dateHigh 1 and date 0, 4294967296 ticks give 429 seconds before the offset to 1970 is
  // subtracted.
  uint64_t fileTime = (static_cast<uint64_t>(dateHigh) << 32) | (date & 0xFFFFFFFFu);
  return static_cast<int64_t>(fileTime / 10000000u) - FILETIME_UNIX_OFFSET_SECONDS;
}

// Removes a temporary output file on a failure path; the original error text
// stays the one reported.
void RemoveTemporary(const std::string& path, const std::string& target)
{
  // When path equals target there is no separate temporary file, and unlinking would delete the
  // target itself.
  if (path.empty() || path == target)
    return;
  // unlink can overwrite the pending system error, which the exception text is built from, so it
  // is saved and put back.
  int error = PlatGetLastError();
  unlink(path.c_str());
  PlatSetLastError(error);
}

// A stored mode of 04755 becomes 0755 under the default mask and stays 04755 with keepSBit.
uint32_t PermissionMask(const COptions* options)
{
  // Set-id and sticky bits only when asked for.
  return options->keepSBit ? 07777u : 0777u;
}

}  // namespace

void CExtract::Execute()
{
  COptions* options = GetOptions();
  m_extracting = options->command == CMD_EXTRACT;
  m_signing = options->verifySignatures || options->sign;
  if (!options->archiveNamesExpanded) {
    // Set before the call, so the expansion is not repeated by a later caller that tests the flag.
    options->archiveNamesExpanded = true;
    ExpandArchiveNames(options);
  }
  BlockBuffers buffers;
  BlockBuffers* previous = GetBlockBuffers();
  SetBlockBuffers(&buffers);
  CEntrySelection selection(options->files);
  m_selection = &selection;
  // Declared after buffers and selection, so it is destroyed before them: the shared pointers are
  // reset while their objects still exist, on a normal return and on an exception alike.
  struct Restore {
    BlockBuffers* previous;
    CExtract* self;
    ~Restore()
    {
      SetBlockBuffers(previous);
      self->m_selection = nullptr;
    }
  } restore{previous, this};

  std::vector<std::string> archives = options->archiveNames;
  for (const std::string& name : archives)
    ProcessArchive(name);
}

void CExtract::ProcessArchive(const std::string& name)
{
  CAppContext* context = GetAppContext();
  CConsoleLogMan* log = GetLogMan();
  const char* done = m_extracting ? "extracted" : "tested";
  auto printCountLine = [&]() {
    if (m_countLine)
      log->Print("QOVZUN: " + std::to_string(m_filesProcessed) + " file(s) " + done);
  };

  bool oldFormat = false;
  std::unique_ptr<ArchiveFile> archive = OpenArchiveToRead(name, &oldFormat);
  // No archive and no old format means there is nothing to process here; this ends without an
  // exception, and Execute goes on to the next name.
  if (!archive && !oldFormat) {
    printCountLine();
    return;
  }
  if (!archive) {
    CExtractOld old(this, name);
    old.Execute();
    // The old-format count is moved into the run total and zeroed, so a second old archive does
    // not add it again.
    m_filesProcessed += m_fileCount;
    m_fileCount = 0;
    printCountLine();
    return;
  }

  const bool backup = archive->IsBackupArchive();
  if (backup) {
    std::string error;
    if (!EnablePrivileges(error))
      throw CAddPrivilegeExcept(error);
  }
  log->Print("QOVZUN: processing archive " + name + " (version " + archive->Version() +
             (backup ? " backup" : "") + ")");
  if (m_signing)
    VerifyArchiveSignature(0, *archive, context);

  // These are per archive, unlike m_filesProcessed, which grows over the whole run and feeds the
  // count line.
  m_entriesProcessed = 0;
  m_collision = false;
  m_deferred.clear();
  try {
    for (CDirEntry* entry = archive->ReadFirstEntry(); entry; entry = archive->ReadNextEntry())
      HandleEntry(*archive, *entry);
    CheckArchiveEnd(*archive);
  } catch (...) {
    // Directories opened up for the extraction get their modes and dates
    // whatever ended it.
    if (m_extracting)
      FinishDirectories(false);
    // Cleared so that these directories are not finished again with another archive.
    m_deferred.clear();
    throw;
  }

  if (m_signing) {
    // Needs the complete entry loop behind it, since m_invalidFiles is counted there.
    CheckManifestResults(*archive, nullptr, m_invalidFiles);
    PrintSignatureInfo(*archive, context);
  }
  if (m_extracting) {
    try {
      FinishDirectories(true);
    } catch (...) {
      // The strict pass stops at its first failure. This second pass starts over without throwing,
      // so the directories after the failed one still get their dates and modes, and the first
      // error is rethrown.
      FinishDirectories(false);
      m_deferred.clear();
      throw;
    }
    m_deferred.clear();
  }

  bool missing = m_selection->HasNames() &&
                 static_cast<size_t>(m_entriesProcessed) < m_selection->NameCount();
  // With three names given and two entries processed, 2 < 3 sets status 40. Nothing is thrown, so
  // the remaining archives are still handled.
  if (missing || m_collision) {
    SetExitCode(40);
    log->Print(std::string("QOVZUN: not all files could be ") + done);
  }
  archive.reset();
  printCountLine();
}

void CExtract::HandleEntry(ArchiveFile& archive, CDirEntry& entry)
{
  COptions* options = GetOptions();
  const bool backup = archive.IsBackupArchive();
  std::string target = entry.GetName();
  std::string path = entry.GetPath();
  const uint64_t date = entry.Header().date;
  const uint32_t dateHigh = entry.Header().dateHigh;
  const uint32_t mode = entry.Header().mode;
  const uint32_t mask = PermissionMask(options);
  bool setPermissions = options->changeDirPermissions;
  const bool isDirectory = entry.IsDirectory();

  if (m_extracting && isDirectory) {
    std::string normalised = target;
    NormalizeArchivePath(normalised);
    if (EndsWithParentRef(normalised))
      return;
  }
  std::vector<uint8_t> userInfo = entry.UserInfo();

  // Selection. The signed manifest is extracted only to the -manifest file.
  bool selected;
  if (entry.IsSignedManifest()) {
    // Without -manifest the manifest entry is skipped even when no names were given and everything
    // else is selected.
    selected = options->manifestFile != nullptr &&
               (m_selection->Select(target, false) ||
                (m_signing && m_selection->Named(archive.ManifestEntryName())));
  } else {
    selected = m_selection->Select(target, isDirectory);
  }
  if (!selected)
    return;

  // Two entries must not land on one target unseen. -flat and -lower can map two entries to one
  // name; so can two different stored names that read as one (a name that is not UTF-8 read with
  // substitutes, '\\' read as '/'). The second is reported and left out instead of silently
  // replacing the first. The same stored name again (a newer copy appended) replaces it as before.
  std::string collisionKey;
  const std::string stored = archive.StoredEntryName();
  if (m_extracting && !entry.IsSignedManifest()) {
    const bool renaming = options->flat || options->lowerCase;
    collisionKey = ExtractionTargetOf(target);
    auto file = m_targetFiles.find(collisionKey);
    auto directory = m_targetDirectories.find(collisionKey);
    const std::string* before = nullptr;
    // A file or directory entry collides with an earlier file, but a directory meeting an earlier
    // directory passes, as the next test excludes it.
    if (file != m_targetFiles.end() && (renaming || file->second != stored))
      before = &file->second;
    else if (directory != m_targetDirectories.end() && !isDirectory &&
             (renaming || directory->second != stored))
      before = &directory->second;
    if (before != nullptr) {
      GetLogMan()->Print("QOVZUN: " + collisionKey + " was extracted before from another entry (" +
                         (options->flat ? std::string("-flat")
                          : options->lowerCase ? std::string("-lower")
                                               : *before) +
                         "); " + target + " is not extracted");
      m_collision = true;
      return;
    }
  }

  entry.Process(archive);
  bool processed = true;
  if (m_extracting) {
    // Name and path are read again after processing. From here path is the file actually written
    // and target its final name; they differ while the output is temporary.
    target = entry.GetName();
    path = entry.GetPath();
  }
  // With changeDirPermissions off, only a directory that existed before the run reached it keeps
  // its present mode; one newly made still gets the stored mode.
  if (!(isDirectory && entry.DirectoryExisted()))
    setPermissions = true;
  // A hash mismatch does not end the run: the entry is counted as invalid, its output is dropped
  // and the loop continues.
  if (entry.WantsHash() && !entry.GetHashResult()) {
    ++m_invalidFiles;
    processed = false;
  }
  if (processed) {
    ++m_filesProcessed;
    ++m_entriesProcessed;
  }

  if (!processed) {
    if (m_extracting && !isDirectory)
      RemoveTemporary(path, target);
    return;
  }
  if (!m_extracting)
    return;

  if (!isDirectory) {
    try {
      if (backup) {
        // The mode goes on the temporary file, so a failure here leaves the existing target as it
        // was. A failed mode change is tolerated for links.
        SetAttributes(path.c_str(), mode);
      } else if (FsChangeMode(path.c_str(), mode & mask) != 0 &&
                 (mode & ZUN_MODE_TYPE_MASK) != ZUN_MODE_LINK) {
        // The exception builds its text from the platform's last error, so errno has to be handed
        // over first.
        PlatSetLastError(errno);
        throw CChgModExcept(path);
      }
    } catch (...) {
      RemoveTemporary(path, target);
      throw;
    }
  }

  if (!userInfo.empty()) {
    std::string message;
    // Failure is printed and extraction goes on, unlike a failed mode or date.
    if (!ApplySecurityDescriptor(path.c_str(), userInfo.data(), userInfo.size(), message))
      GetLogMan()->Print(message);
  }

  if (isDirectory) {
    // Creating files inside a directory changes its modification time, and a read-only mode would
    // block creating them, so both are applied after the last entry.
    m_deferred.push_back(
        DeferredDirectory{date, dateHigh, target, mode, mask, setPermissions, backup});
  } else {
    try {
      SetFileAttributesAndTimes(path.c_str(), mode, date, dateHigh);
    } catch (...) {
      RemoveTemporary(path, target);
      throw;
    }
    // rename(2) replaces the target in one step; until here the old file
    // is untouched.
    if (path != target && rename(path.c_str(), target.c_str()) != 0) {
      PlatSetLastError(errno);
      RemoveTemporary(path, target);
      throw CWriteExcept(target);
    }
  }

  // Recorded only once the entry is in place, so a failed one does not block a later entry with
  // the same target. emplace keeps the first stored name for a key.
  if (!collisionKey.empty())
    (isDirectory ? m_targetDirectories : m_targetFiles).emplace(collisionKey, stored);
}

void CExtract::FinishDirectories(bool strict)
{
  for (const DeferredDirectory& d : m_deferred) {
    int64_t seconds = DateSeconds(d.date, d.dateHigh, d.backup);
    // strict is tested after the call in both conditions, so the lenient pass still attempts each
    // change and merely ignores the result.
    if (!SetDirectoryTimes(d.name.c_str(), seconds) && strict)
      throw CChgDateExcept(d.name);
    if (d.setPermissions && FsChangeMode(d.name.c_str(), d.mode & d.permissionMask) != 0 && strict) {
      PlatSetLastError(errno);
      throw CChgModExcept(d.name);
    }
    // The hidden and system attributes of backup archives have no meaning
    // here.
  }
}
