// Entry of the legacy archive engine, which lists, verifies and extracts
// archives of the older text-header format. The door of the engine's library:
// the archive tool reaches the engine only through what is declared here, and
// the engine reaches the tool only through what it is handed (the reporter its
// warnings go to).
#ifndef QOVZUN_OLDENGINE_H
#define QOVZUN_OLDENGINE_H

#include <cstddef>
#include <string>
#include <vector>

class CReporter;

// The code of a failure to read an archive's header table: the file is no old
// archive either.
constexpr int OLD_E_HEADER_FORMAT = 12;

// Runs the legacy engine on the program's full argument vector. Returns 1 on
// success; 0 on failure with a code and a message allocated with malloc
// (the caller prints and frees it). Code 34 is silent.
// Warnings (an option word the engine ignores) go to the reporter.
int OldRunCommand(CReporter& reporter, int argc, char** argv, int* code, char** message);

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
int OldRunArchive(CReporter& reporter, int argc, char** argv, const char* archive,
                  const std::vector<std::string>& names, OldArchiveRun* run, int* code, char** message,
                  const char* listDirectory = nullptr);

// The one warning for an option word the engine ignores, on the reporter (the
// tool gives it for its own options that have no counterpart here as well).
void OldWarnIgnoredOption(CReporter& reporter, const char* word);

#endif
