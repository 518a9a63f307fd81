// The extract (-x) and verify (-d) command, and the entry selection shared
// with the list command.
//
// Extraction writes every file into a temporary file beside its target,
// checks it, gives it mode and date, and only then renames it over the
// target; the target is untouched until that rename. Directories get their
// stored dates and modes after the last entry of an archive, and also when
// the command ends early, so that no existing directory is left at the 0700
// it was opened to for the extraction. Link entries become symbolic links
// after every other entry of the archive. All of it goes through
// descriptors opened without following links (filewriter.h).
#ifndef QOVZUN_EXTRACT_H
#define QOVZUN_EXTRACT_H

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "extract_writers.h"
#include "old_archive_door.h"
#include "tool_command.h"
#include "tool_context.h"

class ArchiveFile;
class CDirEntry;

// Which entries a command processes: all when no names were given, else
// those named exactly and everything below a named directory that follows
// it in the archive (the remembered directory is kept across archives).
class CEntrySelection {
 public:
  explicit CEntrySelection(const std::vector<std::string>& names);
  bool HasNames() const { return m_count > 0; }
  size_t NameCount() const { return m_count; }
  bool Named(const std::string& name) const { return m_names.count(name) != 0; }
  // Selection by name and by the remembered directory; a named directory
  // becomes the remembered one.
  bool Select(const std::string& name, bool isDirectory);

 private:
  std::unordered_set<std::string> m_names;
  size_t m_count;
  std::string m_selectedDirectory;
};

class CExtract : public CCommand {
 public:
  // oldArchives: where an archive of the old format goes.
  CExtract(const CToolContext& context, COldArchiveDoor& oldArchives)
      : context_(context), oldArchives_(oldArchives) {}
  void Execute() override;

  // Files the legacy engine processed (set through the old-archive door).
  void SetFileCount(uint32_t count) { m_fileCount = count; }
  uint32_t GetFileCount() const { return m_fileCount; }

 private:
  struct DeferredDirectory {
    uint64_t date;
    uint32_t dateHigh;
    std::string name;
    uint32_t mode;
    uint32_t permissionMask;
    bool setPermissions;
    bool backup;
    // Reached again from the target directory without following links, and
    // only while it is still this directory.
    std::string outputName;
    uint64_t device;
    uint64_t inode;
    // Files handed to the writer threads before it, whether it was there
    // before, and its mode then.
    uint64_t sequence;
    bool existed;
    uint32_t originalMode;
  };
  // A link entry: made as a symbolic link after every other entry of the
  // archive, so no entry of it can be written through the link.
  struct DeferredLink {
    std::string outputName;
    std::string target;
  };

  // What becomes of an entry, decided before anything of it shows: left out (not selected, a
  // directory name ending in ".."), refused as a second entry for a target another entry took, or
  // a file or link where an entry before it has its directory (kCollision, with that entry's stored
  // name), or processed.
  struct EntryPlan {
    enum Kind { kSkip, kCollision, kProcess };
    Kind kind = kSkip;
    std::string collisionKey;  // the target as extraction meets it (empty for the manifest)
    std::string stored;        // the entry's stored name
    std::string before;        // kCollision: the stored name of the entry that took the target
  };

  void ProcessArchive(const std::string& name);
  // The order of what shows while files are in flight is kept here, in one place (see THREADS.md):
  // an entry is planned without showing anything; then, unless it goes on quietly (a file handed
  // to the writer thread, a directory made at once), it waits for its turn (DrainWriters), which
  // throws a failure of a file before it; every exception out of the entry drains first too.
  // PlanEntry, HandleOne and what they call never wait for the writer themselves.
  void HandleEntry(ArchiveFile& archive, CDirEntry& entry);
  EntryPlan PlanEntry(const ArchiveFile& archive, CDirEntry& entry);
  void ReportCollision(const CDirEntry& entry, const EntryPlan& plan);
  // Notes a processed entry's target and the directories it stands in (placed: its name as placed).
  void NoteTarget(const EntryPlan& plan, const std::string& placed, bool isDirectory);
  void HandleOne(ArchiveFile& archive, CDirEntry& entry, const EntryPlan& plan, bool handOver);
  // Whether the entry's file can go to a writer thread: a plain file of
  // modest size whose placing shows nothing and makes no directory.
  bool CanHandOver(const ArchiveFile& archive, CDirEntry& entry) const;
  // Lets the writer thread finish; throws the first failure among its files (after taking back
  // what the directory entries after that file did). Called at an entry's turn, at the end of the
  // walk and on every way out of it, nowhere else.
  void DrainWriters();
  // Whether a directory entry can be made while files are in flight: it
  // must not need a name a file in flight is about to take.
  bool CanMakeDirectoryNow(CDirEntry& entry);
  // Applies dates and modes to the directories of the archive; strict: the
  // first failure throws, else failures are ignored (the way out after
  // another failure).
  void FinishDirectories(bool strict);
  // Refuses an entry whose directories pass through a link entry of this archive or of an earlier
  // archive of the run, or a directory entry where such a link stands (exit code 28, reading on).
  void RefuseBelowLinkEntry(const std::string& placed, bool isDirectory, const std::string& name) const;
  // Makes the deferred links; the first failure throws.
  void FinishLinks();

  CToolContext context_;
  COldArchiveDoor& oldArchives_;
  uint32_t m_fileCount = 0;

  // State of one run.
  uint32_t m_filesProcessed = 0;
  uint32_t m_invalidFiles = 0;
  bool m_signing = false;
  bool m_extracting = false;
  CEntrySelection* m_selection = nullptr;
  // Per archive.
  int m_entriesProcessed = 0;
  bool m_collision = false;
  std::vector<DeferredDirectory> m_deferred;
  std::vector<DeferredLink> m_links;
  // Targets written in this run, each with the stored name of the entry that wrote it.
  std::unordered_map<std::string, std::string> m_targetFiles;
  std::unordered_map<std::string, std::string> m_targetDirectories;
  // The directories below the target those stand in, each with the stored name of the first entry
  // below it: a file or link made there later would meet the directory.
  std::unordered_map<std::string, std::string> m_targetParents;
  // Link entries of the archives before this one in the run (names as placed), and those of this
  // archive, which join them at its end: extraction makes them then, so a later archive would
  // meet them on its way. Verify keeps them too, to refuse what extraction refuses.
  std::unordered_set<std::string> m_runLinks;
  std::unordered_set<std::string> m_archiveLinks;
  // The writer thread while an archive is extracted (none with 0 workers),
  // and the names (as placed) of the files handed to it and not yet settled,
  // each with its number.
  std::unique_ptr<ExtractWriters> m_writers;
  std::deque<std::pair<uint64_t, std::string>> m_inFlight;
};

#endif
