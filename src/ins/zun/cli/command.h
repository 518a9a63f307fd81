// Command base, dispatcher, report of inaccessible files and the undo of a
// failed create or append.
//
// Undo of a failed run: the create and append commands tell the dispatcher
// which archive they opened for writing, right after opening it and before
// any change of directory, with NoteArchiveOpened. The dispatcher then undoes
// exactly that file when the run fails: a new archive is removed, an
// appended one is cut back to the length it had before the run. Nothing is
// deleted by name alone, so a file of the same relative name under the -C
// directory is never touched.
#ifndef QOVZUN_COMMAND_H
#define QOVZUN_COMMAND_H

#include <string>

class CAppContext;

class CCommand {
 public:
  virtual ~CCommand() = default;
  virtual void Execute() = 0;
};

// Runs the command of the options singleton; all failures are thrown.
void RunCommand(CAppContext* context);

// Records and reports one file that cannot be read while creating; reason
// may be empty.
void ReportInaccessibleFile(const std::string& name, const std::string& reason);

// Undoes the archive of a failed create or append (see above). startDir is
// the directory the run started in; it is used only to make a relative path
// absolute when the archive was noted without one.
void DeleteArchiveFile(const std::string& startDir);

// Called by the create and append commands right after opening the archive
// for writing (the current directory must still be the start directory).
// isNewArchive: the run created or truncated the file (undo = remove it);
// otherwise the run appends (undo = truncate back to the length it has now).
void NoteArchiveOpened(const char* path, bool isNewArchive);
// Forgets the noted archive (tests).
void ResetArchiveUndo();

// Set when a file was inaccessible and -i was not given: creating goes on
// walking and reporting but writes no further header or data.
extern bool WritingStopped;

// Resets the process-wide state of this file (tests).
void ResetDispatcherState();

#endif
