// Entry of the legacy archive engine, which lists, verifies and extracts
// archives of the older text-header format.
#ifndef QOVZUN_OLDENGINE_H
#define QOVZUN_OLDENGINE_H

// Runs the legacy engine on the program's full argument vector. Returns 1 on
// success; 0 on failure with a code and a message allocated with malloc
// (the caller prints and frees it). Code 34 is silent.
int OldRunCommand(int argc, char** argv, int* code, char** message);

// Entries the legacy engine extracted or verified successfully.
extern unsigned long OldProcessedFileCount;

#endif
