// The journal of an archive whose end is rewritten in place.
//
// Signing an existing archive (append with signatures, the sign command) writes the new entries
// and the new manifest over the end of the archive, from the old manifest on. Before a byte of
// the archive changes, that old end (from the first byte to be written to the end of the file)
// is copied into a journal file beside the archive, the archive's name + ".zunundo", created
// exclusively and forced to the disk with its directory. Then:
// - a run that ends well forces the archive to the disk and removes the journal;
// - a run that fails, or that the dispatcher undoes, writes the old end back, cuts the archive to
//   its old length and removes the journal;
// - SIGINT, SIGTERM and SIGHUP do the same in the handler, so that the archive is byte for byte
//   as it was;
// - a run that was killed (or a crash) leaves the journal: the next command that opens the
//   archive writes the old end back under the archive's lock and says so. A journal that is not
//   complete was left before the archive was touched and is only removed.
#ifndef QOVZUN_ARCHIVE_JOURNAL_H
#define QOVZUN_ARCHIVE_JOURNAL_H

#include <cstdint>
#include <string>
#include <vector>

class ArchiveFile;
class CReporter;

// The journal's name for an archive path.
std::string ArchiveJournalPath(const std::string& archivePath);

// Keeps `tail`, the archive's bytes from `offset` to its end, in a new journal and registers it
// for an interruption. Throws COpenExcept or CWriteExcept naming the journal when it cannot be
// made (the archive is then untouched).
void BeginArchiveJournal(ArchiveFile& archive, uint64_t offset, const std::vector<uint8_t>& tail);

// Whether a journal of this run is open.
bool ArchiveJournalOpen();

// The run ended well: the archive is forced to the disk and the journal removed. Throws
// CWriteExcept (archive) when the archive cannot be forced to the disk; the journal is kept then.
void CommitArchiveJournal(ArchiveFile& archive);

// The run failed: the old end goes back and the journal is removed. Never throws.
void RollBackArchiveJournal();

// Puts back the old end of an archive that a killed run left with its journal, saying so; removes
// a journal that was left before the archive was touched. Does nothing while another process
// writes the archive (holds its lock), or when there is no journal. What it did goes to reporter.
void RecoverArchiveJournal(CReporter& reporter, const std::string& archivePath);

// Test seam: called with a step number at each step of a journal (1 journal written, 2 journal on
// the disk, 3 archive on the disk at commit, 4 journal removed at commit). Null switches it off.
using ArchiveJournalHook = void (*)(int step);
void SetArchiveJournalHookForTest(ArchiveJournalHook hook);

// Rolls back a journal that is still open when the scope is left, whichever way: a run commits
// its journal explicitly once it has ended well.
class CArchiveJournalGuard {
 public:
  CArchiveJournalGuard() = default;
  ~CArchiveJournalGuard() { RollBackArchiveJournal(); }
  CArchiveJournalGuard(const CArchiveJournalGuard&) = delete;
  CArchiveJournalGuard& operator=(const CArchiveJournalGuard&) = delete;
};

#endif
