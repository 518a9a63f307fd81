// The undo journal of an archive that a command changes.
//
// Every command that changes an existing archive (append, merge, append with signatures, the
// sign command) keeps the archive's old end, from the first byte it is going to write to the end
// of the file, in a journal beside the archive before a byte of it changes: the archive's name +
// ".zunundo", created exclusively (mode 0600) and forced to the disk with its directory. An
// append keeps an empty old end: putting it back cuts the archive to its old length. Then:
// - a run that ends well forces the archive to the disk and removes the journal;
// - a run that fails, or that the dispatcher undoes, writes the old end back, cuts the archive to
//   its old length and removes the journal;
// - SIGINT, SIGTERM and SIGHUP do the same in the handler, so that the archive is byte for byte
//   as it was;
// - a run that was killed (or a crash) leaves the journal: the next command that opens the
//   archive puts the old end back under the archive's exclusive lock and says so. A journal that
//   was cut short while it was written was left before the archive was touched and is only
//   removed.
// A journal is written into the archive only when it is this user's own: owned by the effective
// user and by the archive's owner, mode 0600, one link, the archive one link, whole (its header
// and its old end match their checksums) and made for this very file (device and inode). Any other
// journal is named in a message that says what to do, and left as it is.
//
// The journal of a run is held in the run's context (CToolContext::journal); the interruption
// handler keeps its own copy of what it needs (the platform layer's record).
#ifndef QOVZUN_ARCHIVE_JOURNAL_H
#define QOVZUN_ARCHIVE_JOURNAL_H

#include <cstdint>
#include <string>
#include <vector>

#include "qovplat.h"

class ArchiveFile;
class CReporter;

// The journal's name for an archive path.
std::string ArchiveJournalPath(const std::string& archivePath);

class CArchiveJournal {
 public:
  CArchiveJournal() = default;
  ~CArchiveJournal() { RollBack(); }
  CArchiveJournal(const CArchiveJournal&) = delete;
  CArchiveJournal& operator=(const CArchiveJournal&) = delete;

  // Keeps `tail`, the archive's bytes from `offset` to its end, in a new journal and registers it
  // for an interruption. Throws COpenExcept or CWriteExcept naming the journal when it cannot be
  // made (the archive is then untouched); a journal already there is named in a message first.
  void Begin(ArchiveFile& archive, uint64_t offset, const std::vector<uint8_t>& tail);
  // Whether a journal of this run is open.
  bool IsOpen() const { return open_; }
  // The run ended well: the archive is forced to the disk and the journal removed. Throws
  // CWriteExcept (archive) when the archive cannot be forced to the disk; the journal is kept then.
  void Commit(ArchiveFile& archive);
  // The run failed: the old end goes back and the journal is removed. Never throws.
  void RollBack();

  // Test seam: called with a step number at each step of a journal (1 journal written, 2 journal
  // on the disk, 3 archive on the disk at commit, 4 journal removed at commit). Null switches it off.
  using Hook = void (*)(int step);
  void SetHookForTest(Hook hook) { hook_ = hook; }

 private:
  void Step(int step) const {
    if (hook_ != nullptr) hook_(step);
  }
  void Forget();

  bool open_ = false;
  PlatFd fd_;
  std::string journalPath_;
  std::string archivePath_;
  uint64_t offset_ = 0;
  uint64_t oldLength_ = 0;
  uint64_t device_ = 0;
  uint64_t inode_ = 0;
  Hook hook_ = nullptr;
};

// What RecoverArchiveJournal found.
enum class JournalRecovery {
  kNone,      // no journal beside the archive
  kRestored,  // the old end was put back and the journal removed
  kRemoved,   // a journal cut short before the archive was touched was removed
  kRefused,   // a journal that is not this user's own, or not whole: reported, left as it is
  kBusy,      // another process holds the archive's lock (its journal is its own)
};

// Puts back the old end of an archive that a killed run left with its journal, saying so, under
// the archive's exclusive lock (waited for with `wait`, else not taken while another process holds
// a lock on the archive). What it did goes to reporter.
JournalRecovery RecoverArchiveJournal(CReporter& reporter, const std::string& archivePath, bool wait);

// Rolls back a journal that is still open when the scope is left, whichever way: a run commits
// its journal explicitly once it has ended well.
class CArchiveJournalGuard {
 public:
  explicit CArchiveJournalGuard(CArchiveJournal& journal) : journal_(journal) {}
  ~CArchiveJournalGuard() { journal_.RollBack(); }
  CArchiveJournalGuard(const CArchiveJournalGuard&) = delete;
  CArchiveJournalGuard& operator=(const CArchiveJournalGuard&) = delete;

 private:
  CArchiveJournal& journal_;
};

#endif
