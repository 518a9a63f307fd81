// The create, append and sign command: the walk over the file list and the archive it writes.
#include "create.h"

#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "archive_journal.h"
#include "block_pipeline.h"
#include "qovcs.h"
#include "archive_file.h"
#include "compress_strategy.h"
#include "dir_entry.h"
#include "except.h"
#include "fs_util.h"
#include "shown_name.h"
#include "path_util.h"
#include "qovmanifest.h"
#include "qovplat.h"
#include "create_prefetch.h"
#include "signature.h"

namespace {

// Open flags of the archive per command.
// Every writer holds the archive's lock for the whole run.
constexpr uint32_t kFlagsCreate = kOpenRead | kOpenWrite | kOpenCreate | kOpenLockWriter;
constexpr uint32_t kFlagsAppend = kOpenWrite | kOpenAppend | kOpenLockWriter;
constexpr uint32_t kFlagsAppendSigned = kOpenReadWriteInPlace | kOpenLockWriter;

// Reading small files is mostly system calls: a couple of threads keep ahead of the walk.
constexpr unsigned kPrefetchHelpers = 2;

// On append the names already in the archive count as stored, each as its own local spelling: a
// converted name equal to one of them is refused, the same name again is not. The archive must
// read cleanly to its end: entries appended behind a torn or damaged one could never be read, so
// its error ends the append before a byte is written. So does a file that is no version-2
// archive (an old-format archive, an empty or any other file): no reader would ever find the
// entries appended to it.
void NoteNamesInArchive(const std::string& path, ArchiveFile& target) {
  CRunRecord& run = target.Context().run;
  // The run holds the writer's lock on it already.
  ArchiveFile reader(target.Context(), path, kOpenRead | kOpenUnderWriterLock);
  bool version2 = false;
  const uint32_t exitCode = run.ExitCode();
  try {
    version2 = reader.ReadArchiveHeader();
  } catch (const CReadExcept&) {
    // A file shorter than an archive header (an empty one too) is no archive.
    uint64_t size = 0;
    if (!reader.GetStream().GetSize(size) || size >= zunfmt::kArchiveHeaderSize) throw;
    run.SetExitCode(exitCode);
  }
  if (!version2) ThrowNotAnArchiveToWrite(target.GetPath());
  // The entries appended are of the kind the archive already is.
  target.SetBackupArchive(reader.IsBackupArchive());
  for (CDirEntry* entry = reader.ReadFirstEntry(); entry != nullptr; entry = reader.ReadNextEntry())
    target.NoteStoredName(reader.StoredEntryName(), reader.StoredEntryName());
  CheckArchiveEnd(reader);
}

// Publishes the strategy and the block buffers for the run, and withdraws them on every way out.
class PublishedForRun {
 public:
  PublishedForRun(ICompressStrategy* strategy, BlockBuffers* buffers) {
    SetCompressStrategy(strategy);
    SetBlockBuffers(buffers);
  }
  ~PublishedForRun() {
    SetCompressStrategy(nullptr);
    SetBlockBuffers(nullptr);
  }
  PublishedForRun(const PublishedForRun&) = delete;
  PublishedForRun& operator=(const PublishedForRun&) = delete;
};

// Hands the small regular files of a directory to the prefetch for the time the walk is in it.
class PrefetchBatch {
 public:
  PrefetchBatch(CCreatePrefetch* prefetch, const std::vector<PlatFindData>& entries, const std::vector<std::string>& paths)
      : prefetch_(prefetch) {
    if (prefetch_ == nullptr) return;
    std::vector<std::string> files;
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].type == PLAT_TYPE_FILE && entries[i].size > 0 && entries[i].size <= CCreatePrefetch::kMaxFileBytes)
        files.push_back(paths[i]);
    prefetch_->BeginBatch(std::move(files));
  }
  ~PrefetchBatch() {
    if (prefetch_ != nullptr) prefetch_->EndBatch();
  }
  PrefetchBatch(const PrefetchBatch&) = delete;
  PrefetchBatch& operator=(const PrefetchBatch&) = delete;

 private:
  CCreatePrefetch* prefetch_;
};

// Closes an open search on every way out.
class FindGuard {
 public:
  explicit FindGuard(PlatFind* find) : find_(find) {}
  ~FindGuard() {
    if (find_ != nullptr) PlatFindClose(find_);
  }
  FindGuard(const FindGuard&) = delete;
  FindGuard& operator=(const FindGuard&) = delete;

 private:
  PlatFind* find_;
};

// One directory of the walk: what its search listed, and how far the walk has come in it.
struct WalkLevel {
  std::pair<uint64_t, uint64_t> identity;
  bool onWalkPath = false;  // the identity is on the walk path while the level is walked
  std::vector<PlatFindData> entries;
  std::vector<std::string> paths;
  size_t next = 0;
  bool listed = true;  // false: the search failed after its first entries
  std::unique_ptr<PrefetchBatch> batch;
};
using WalkLevels = std::vector<std::unique_ptr<WalkLevel>>;

// Lists what the pattern matches as the next level of the walk; false (reported) when the search
// finds nothing. `identity`, when given, is the directory the pattern lists: it goes on the walk
// path until the level ends.
bool OpenLevel(const ArchiveFile& archive, CCreatePrefetch* prefetch, const std::string& pattern,
               const std::pair<uint64_t, uint64_t>* identity, std::set<std::pair<uint64_t, uint64_t>>& walkPath,
               WalkLevels& levels) {
  auto level = std::make_unique<WalkLevel>();
  if (identity != nullptr) {
    level->identity = *identity;
    level->onWalkPath = walkPath.insert(*identity).second;
  }
  const std::string base = ParentPathOf(pattern);
  std::string lookup = archive.IsBackupArchive() ? MakeAbsolutePath(pattern) : pattern;
  PlatFindData found;
  PlatFind* find = PlatFindFirst(lookup.c_str(), &found);
  if (find == nullptr) {
    if (level->onWalkPath) walkPath.erase(level->identity);
    archive.Context().run.ReportInaccessibleFile(pattern, "");
    return false;
  }
  FindGuard guard(find);
  // The search has listed the directory already: its entries are taken first, so that the small
  // files among them can be read ahead, and then added in the same order.
  do {
    if (found.name == "." || found.name == "..") continue;
    level->entries.push_back(std::move(found));
  } while (PlatFindNext(find, &found));
  level->listed = PlatGetLastError() == PLAT_ERR_NO_MORE_FILES;
  level->paths.reserve(level->entries.size());
  for (const PlatFindData& entry : level->entries)
    level->paths.push_back(base.empty() ? entry.name : JoinDirAndName(base, entry.name));
  level->batch = std::make_unique<PrefetchBatch>(prefetch, level->entries, level->paths);
  levels.push_back(std::move(level));
  return true;
}

// Ends the deepest level.
void CloseLevel(std::set<std::pair<uint64_t, uint64_t>>& walkPath, WalkLevels& levels) {
  if (levels.back()->onWalkPath) walkPath.erase(levels.back()->identity);
  levels.pop_back();
}

bool SigningOn(const COptions* options) {
  return options->verifySignatures || options->sign || options->command == CMD_SIGN;
}

bool WantsHashFor(const COptions* options) {
  return options->verifySignatures || options->command == CMD_SIGN;
}

// Signs the manifest of the archive's context and appends it as the last entry.
void CreateArchiveSignature(ArchiveFile& archive, ICompressStrategy& strategy) {
  const COptions* options = &archive.Context().options;
  ManifestContext* manifest = archive.GetManifest();
  VkmRc rc = VKM_OK;
  bool asked = options->verifySignatures || options->sign;
  if (asked && options->manifestFile != nullptr) rc = ManifestCompareExternal(manifest, options->manifestFile);
  if (!asked && options->command != CMD_SIGN) return;
  if (rc == VKM_OK)
    rc = ManifestSign(manifest, options->keyFile, options->password, options->tsaUrl, options->proxy, nullptr, nullptr);
  if (rc != VKM_OK) ThrowManifestFailure(manifest, rc, rc);
  CheckNewSignature(*options, manifest);
  CSignedManifest entry(archive.ManifestEntryName(), manifest);
  entry.BufferedStream().Assign(manifest->text, manifest->usedLength);
  entry.BufferedStream().SetReadPosition(0);
  entry.SetStream(&entry.BufferedStream());
  strategy.SetEntry(&entry);
  entry.AddToArchive(archive);
  if (archive.HasManifest() && !archive.GetStream().SetEndOfFile()) throw CWriteExcept(archive.GetPath());
  if (options->verbose)
    archive.Context().reporter.Print("QOVZUN: Signature of archive " + ShownName(archive.GetPath()) + " was successfully created");
}

}  // namespace

std::string ParentPathOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

CCreate::CCreate(const CToolContext& context, std::string archiveName)
    : context_(context), archiveName_(std::move(archiveName)) {}

CCreate::~CCreate() = default;

bool CCreate::IsTheArchive(const std::string& path, PlatStatInfo* st, bool* taken) const {
  *taken = false;
  if (!haveArchiveIdentity_) return false;
  if (!PlatStat(path.c_str(), true, st)) return false;
  *taken = true;
  // The archive a create replaces counts as the archive too: it is gone once the run ends.
  return (st->device == archiveDevice_ && st->inode == archiveInode_) ||
         (haveReplacedIdentity_ && st->device == replacedDevice_ && st->inode == replacedInode_);
}

void CCreate::Execute() {
  const COptions* options = &context_.options;
  const uint32_t command = options->command;
  const bool signing = SigningOn(options);
  const std::string& archiveName = archiveName_;

  uint32_t flags = command == CMD_CREATE ? kFlagsCreate : signing ? kFlagsAppendSigned : kFlagsAppend;
  ArchiveFile archive(context_, archiveName, flags);
  // Noted before any change of directory, so that a failed run removes exactly this file. An
  // existing archive is never undone from outside: its journal puts back its old end, and one that
  // a create replaces stays until the new one is finished.
  haveReplacedIdentity_ = command == CMD_CREATE && archive.ReplacesExisting(replacedDevice_, replacedInode_);
  if (command == CMD_CREATE && !haveReplacedIdentity_) context_.run.NoteArchiveOpened(archiveName.c_str(), true);
  haveArchiveIdentity_ = archive.GetStream().GetIdentity(archiveDevice_, archiveInode_);

  if (options->changeDir != nullptr && !PlatChangeDir(options->changeDir)) {
    errno = PlatGetLastError();
    throw CChgDirExcept(options->changeDir);
  }

  CNormalCompress* normal = nullptr;
  if (options->backupMode) {
    strategy_ = std::make_unique<CBackupCompress>();
  } else {
    auto strategy = std::make_unique<CNormalCompress>();
    normal = strategy.get();
    strategy_ = std::move(strategy);
  }
  buffers_ = std::make_unique<BlockBuffers>();
  PublishedForRun published(strategy_.get(), buffers_.get());

  if (command == CMD_CREATE)
    archive.WriteArchiveHeader();
  else
    NoteNamesInArchive(archive.AbsolutePath(), archive);

  // Changing an existing archive: its old end is kept in a journal until the run has ended, and
  // put back on every way out but success. Appending keeps an empty end (its old length); signing
  // rewrites the end from the old manifest on and keeps it.
  CArchiveJournal& journal = context_.journal;
  CArchiveJournalGuard journalGuard(journal);
  if (signing) {
    VerifyArchiveSignature(1, archive);
  } else if (command == CMD_APPEND) {
    uint64_t length = 0;
    if (!archive.GetStream().GetPosition(length)) throw CReadExcept(archive.GetPath());
    journal.Begin(archive, length, {});
  }

  invalidFiles_ = 0;
  {
    // The walk feeds the block pipeline; the library's own trace lines and the backup strategy
    // keep the single-threaded road.
    std::unique_ptr<CBlockPipeline> pipeline;
    const unsigned workers = CreateWorkerCount();
    if (cs_trace_level == 0 && !options->backupMode && workers > 0) {
      pipeline = std::make_unique<CBlockPipeline>(archive.GetStream(), archive.GetPath(), workers);
      // Without threads (a limit of threads, memory) the walk writes on its own.
      if (!pipeline->Running()) pipeline.reset();
    }
    // While the pipeline runs, the entries' blocks and every line printed go through it in order.
    struct PipelineInUse {
      CNormalCompress* strategy;
      ~PipelineInUse() {
        if (strategy != nullptr) strategy->SetPipeline(nullptr);
      }
    } pipelineInUse{pipeline != nullptr ? normal : nullptr};
    if (pipelineInUse.strategy != nullptr) pipelineInUse.strategy->SetPipeline(pipeline.get());
    COrderedOutputScope orderedOutput(context_.reporter, pipeline.get());
    // Small files are read ahead beside the walk on the pipeline's road when there is more than
    // one core to share (on one, the helpers would only take turns with the compressing worker),
    // and while reads are slow, but not while a test changes files at the moment they are opened.
    std::unique_ptr<CCreatePrefetch> prefetch;
    if (pipeline != nullptr && pipeline->Workers() > 1 && !archive.IsBackupArchive() && !FileOpenHookSet()) {
      prefetch = std::make_unique<CCreatePrefetch>(kPrefetchHelpers, true);
      if (prefetch->Helpers() == 0) prefetch.reset();
    }
    struct PrefetchInUse {
      CCreatePrefetch*& slot;
      ~PrefetchInUse() { slot = nullptr; }
    } prefetchInUse{prefetch_};
    prefetch_ = prefetch.get();
    try {
      WalkFileList(archive);
    } catch (...) {
      if (pipeline == nullptr) throw;
      std::rethrow_exception(pipeline->FinishAfter(std::current_exception()));
    }
    if (pipeline != nullptr) pipeline->Finish();
  }

  if (signing) {
    try {
      CheckManifestResults(archive, nullptr, invalidFiles_);
      CreateArchiveSignature(archive, *strategy_);
    } catch (const CInvalManifestExcept&) {
      // -i keeps a created archive whose manifest or signature could not be made.
      if (options->ignoreInaccessible && command == CMD_CREATE) archive.FinishCreate();
      throw;
    } catch (const CInvalSignatureExcept&) {
      if (options->ignoreInaccessible && command == CMD_CREATE) archive.FinishCreate();
      throw;
    }
  }
  // A file that could not be read undoes the run (unless -i).
  if (context_.run.SomeFileInaccessible() && !options->ignoreInaccessible) {
    journal.RollBack();
    return;
  }
  journal.Commit(archive);
  archive.FinishCreate();
}

void CCreate::WalkFileList(ArchiveFile& archive) {
  const COptions* options = &context_.options;
  for (const std::string& name : options->files) {
    if (HasWildcard(name)) {
      ProcessDirectory(name, archive);
      continue;
    }
    std::string lookup = archive.IsBackupArchive() ? MakeAbsolutePath(name) : name;
    PlatFindData found;
    PlatFind* find = PlatFindFirst(lookup.c_str(), &found);
    if (find == nullptr) {
      context_.run.ReportInaccessibleFile(name, "");
      continue;
    }
    FindGuard guard(find);
    DirectoryIdentity identity;
    if (AddFound(name, found, archive, true, &identity)) Walk(name + "/*", &identity, archive);
  }
}

void CCreate::ProcessDirectory(const std::string& pattern, ArchiveFile& archive) {
  Walk(pattern, nullptr, archive);
}

void CCreate::Walk(const std::string& pattern, const DirectoryIdentity* identity, ArchiveFile& archive) {
  // Depth first, a level of its own per directory on the way. The levels are kept here rather than
  // on the stack of a recursion: a tree may be thousands of directories deep.
  WalkLevels levels;
  struct Unwind {
    std::set<std::pair<uint64_t, uint64_t>>& walkPath;
    WalkLevels& levels;
    ~Unwind() {
      while (!levels.empty()) CloseLevel(walkPath, levels);
    }
  } unwind{walkPath_, levels};
  if (!OpenLevel(archive, prefetch_, pattern, identity, walkPath_, levels)) return;
  while (!levels.empty()) {
    WalkLevel& level = *levels.back();
    if (level.next == level.entries.size()) {
      const bool listed = level.listed;
      CloseLevel(walkPath_, levels);
      if (!listed) throw CExcept("QOVZUN: error in CCreate::ProcessDirectory");
      continue;
    }
    const size_t i = level.next++;
    DirectoryIdentity inner;
    if (AddFound(level.paths[i], level.entries[i], archive, false, &inner)) {
      const std::string below = level.paths[i] + "/*";
      OpenLevel(archive, prefetch_, below, &inner, walkPath_, levels);
    }
  }
}

bool CCreate::AddFound(const std::string& path, const PlatFindData& found, ArchiveFile& archive, bool countInvalid,
                       DirectoryIdentity* directory) {
  const COptions* options = &context_.options;
  // What the object is for the archive: a followed link counts as what it points to.
  uint32_t type = found.type;
  if (type == PLAT_TYPE_LINK && options->resolveLinks) {
    // A dangling link (or a loop of links) has no target type; it becomes a link entry, which
    // reports itself as a broken link.
    type = found.targetType == PLAT_TYPE_NONE ? PLAT_TYPE_LINK : found.targetType;
  }

  if (type == PLAT_TYPE_DIR) {
    // Cycle guard: a directory already on the walk path is reached again through a link.
    PlatStatInfo st;
    if (!PlatStat(path.c_str(), true, &st)) {
      context_.run.ReportInaccessibleFile(path, "");
      return false;
    }
    DirectoryIdentity identity{st.device, st.inode};
    if (walkPath_.count(identity) != 0) {
      // A link back to a directory on the walk path: everything below it is archived already
      // (or is being archived), so it is skipped with a warning and the walk goes on.
      context_.reporter.Print("QOVZUN: file '" + ShownName(path) + "' is skipped (link loop)");
      return false;
    }
    if (found.name != "." && found.name != "..") {
      CDirectory entry(path, &found);
      strategy_->SetEntry(&entry);
      entry.AddToArchive(archive);
      strategy_->SetEntry(nullptr);
    }
    *directory = identity;
    return true;
  }

  if (type == PLAT_TYPE_LINK) {
    CLink entry(path, &found);
    strategy_->SetEntry(&entry);
    entry.AddToArchive(archive);
    strategy_->SetEntry(nullptr);
    return false;
  }

  // Regular files, and FIFOs, sockets and devices, which the entry reports as inaccessible
  // without opening them. The archive itself is never taken in, whatever name leads to it.
  PlatStatInfo st;
  bool taken = false;
  if (type == PLAT_TYPE_FILE && IsTheArchive(path, &st, &taken)) return false;
  bool wantsHash = WantsHashFor(options);
  CFile entry(path, &found, wantsHash);
  // The status just taken is the entry's: a second call a moment later would tell nothing new.
  if (taken) {
    entry.UseKnownStat(st);
    std::vector<uint8_t> data;
    if (prefetch_ != nullptr && st.type == PLAT_TYPE_FILE && prefetch_->Take(path, st, &data))
      entry.UsePrefetched(std::move(data));
  }
  strategy_->SetEntry(&entry);
  entry.AddToArchive(archive);
  strategy_->SetEntry(nullptr);
  if (countInvalid && wantsHash && !entry.GetHashResult()) ++invalidFiles_;
  return false;
}
