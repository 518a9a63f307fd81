// What the front end hands to the layers below it for one command.
//
// The format, file, write, read and sign layers reach no process-wide object: whatever they need
// of the run comes in this context, built by the front end when a command starts and alive until
// it ends: the options they read (never write), the reporter their lines go to, the run
// record, where they leave what the front end reports or decides at the end of the run, the
// undo journal of the archive the run changes, and the run's state, where they keep what lasts
// from one entry to the next.
#ifndef QOVZUN_TOOL_CONTEXT_H
#define QOVZUN_TOOL_CONTEXT_H

#include <cstdint>
#include <string>

#include "reporter.h"
#include "run_state.h"
#include "tool_options.h"

class CArchiveJournal;
class CEntryDataReader;

// What a command tells the front end about its run while it goes: the front end owns the
// statistics, the list of inaccessible files, the exit status and the undo of a failed create.
// Called on the command's own thread only.
class CRunRecord {
 public:
  CRunRecord() = default;
  CRunRecord(const CRunRecord&) = delete;
  CRunRecord& operator=(const CRunRecord&) = delete;
  virtual ~CRunRecord() = default;

  // One more file processed (the count -n prints).
  virtual void CountFileProcessed() = 0;
  // A file cannot be read while creating (reason may be empty): reported at once, and the run
  // ends with the inaccessible-files status.
  virtual void ReportInaccessibleFile(const std::string& name, const std::string& reason) = 0;
  // Some file was inaccessible in this run.
  virtual bool SomeFileInaccessible() const = 0;
  // A file was inaccessible and -i was not given: creating goes on walking and reporting but
  // writes no further header or data.
  virtual bool WritingStopped() const = 0;
  // The create and append commands name the archive they opened for writing, right after opening
  // it and before any change of directory; a failed run undoes exactly that file. isNewArchive:
  // the run created or truncated it (undo = remove), else it appends (undo = cut back).
  virtual void NoteArchiveOpened(const char* path, bool isNewArchive) = 0;
  // Whether the archive whose header was read last is a backup archive.
  virtual void NoteBackupArchiveRead(bool backup) = 0;
  // The process exit status as it stands, and a new one.
  virtual uint32_t ExitCode() const = 0;
  virtual void SetExitCode(uint32_t code) = 0;
};

struct CToolContext {
  const COptions& options;
  CReporter& reporter;
  CRunRecord& run;
  CArchiveJournal& journal;
  CRunState& state;  // what the layers keep during the run (run_state.h)
  // What reads an entry's data (the read side's reader): the entries of the format layer hand
  // their data to it.
  CEntryDataReader* entryData = nullptr;
};

#endif
