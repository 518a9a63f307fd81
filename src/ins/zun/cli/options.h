// The command-line parser of the archive tool and the one options record of the process.
//
// One COptions per process (GetOptions), filled once from the argument vector before any
// command runs. Only the front end reaches the record through GetOptions; the layers below
// get it from their context.
#ifndef QOVZUN_OPTIONS_H
#define QOVZUN_OPTIONS_H

#include "tool_options.h"

// The options singleton; created on first use.
COptions* GetOptions();
// Destroys the singleton (main's teardown; tests use it to start afresh).
void DestroyOptions();

// Copies every "-pwd" value, and every -tsaurl or -proxy value that holds
// credentials, out of the argument vector and wipes the word in place, before
// anything else reads the vector. ParseCommandLine takes the
// copies from there. Safe to call more than once.
void ScrubSecretArguments(int argc, char** argv);
// Forgets the copies of ScrubSecretArguments (wiping them).
void ResetSecretArguments();

// Fills the record from the argument vector (from argv[1] on); throws CExcept.
void ParseCommandLine(COptions* options, int argc, char** argv);

// Stores one option argument; name is the option's name without "-".
void SetOptionArgument(const char** field, const char* value, const char* name);

// Checks the options singleton against its command; throws CExcept.
void CheckOptions();

// Whether CheckOptions refuses the command when no archive name is left after the expansion (its
// refusal is then the one message of the run).
bool RefusesEmptyArchiveList(const COptions& options);

#endif
