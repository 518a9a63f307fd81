// Entry of the legacy archive engine, which lists, verifies and extracts
// archives of the older text-header format.
#ifndef QOVZUN_OLDENGINE_H
#define QOVZUN_OLDENGINE_H

#include <cstddef>
#include <string>
#include <vector>

// Runs the legacy engine on the program's full argument vector. Returns 1 on
// success; 0 on failure with a code and a message allocated with malloc
// (the caller prints and frees it). Code 34 is silent.
int OldRunCommand(int argc, char** argv, int* code, char** message);

// Entries the legacy engine extracted or verified successfully.
extern unsigned long OldProcessedFileCount;

// What one run of OldRunArchive did.
struct OldArchiveRun {
  unsigned long processed = 0;  // files extracted or verified; entries listed
  size_t namesMissed = 0;       // names that selected no entry
};

// One old archive for the archive tool. The argument vector holds only the
// engine's own option words (command letter and flags, -R, -xnopvalid), built
// by the tool from the options it parsed. The archive and the names to
// select come apart from it: the archive name is used as it is (never split,
// stripped of commas or expanded again), and the names select entries by
// their archive names, under the target directory as well. A listing's target
// directory (the tool's -R with -t, which the engine's own options refuse) comes
// apart as well: it is the base of the free-space check. Returns as
// OldRunCommand does.
int OldRunArchive(int argc, char** argv, const char* archive, const std::vector<std::string>& names, OldArchiveRun* run,
                  int* code, char** message, const char* listDirectory = nullptr);

#endif
