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

#include "tool_command.h"
#include "tool_context.h"

class CAppContext;

// Runs the command of the options singleton; all failures are thrown.
void RunCommand(CAppContext* context);

// The front end's record of the run (statistics, inaccessible files, exit status, archive undo),
// as the commands see it.
CRunRecord& FrontRunRecord();
// The context the front end hands to a command: the options singleton, the log manager and the
// run record. Tests use it to drive the classes below the front end as a run would.
CToolContext FrontToolContext();


// Undoes the archive of a failed create or append (see above). startDir is
// the directory the run started in; it is used only to make a relative path
// absolute when the archive was noted without one.
void DeleteArchiveFile(const std::string& startDir);

// What the create and append commands call (through the run record) right
// after opening the archive for writing (the current directory must still be
// the start directory). isNewArchive: the run created or truncated the file
// (undo = remove it); otherwise the run appends (undo = truncate back to the
// length it has now).
void NoteArchiveOpened(const char* path, bool isNewArchive);
// Forgets the noted archive (tests).
void ResetArchiveUndo();

// Resets the process-wide state of this file (tests).
void ResetDispatcherState();

#endif
