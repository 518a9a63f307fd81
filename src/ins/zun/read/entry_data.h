// Entry data reading and the extraction-target rules shared by the read
// commands.
//
// The reading itself is CDirEntry::Process, ProcessData and CopyData
// (declared with the entry classes, defined in entrydata.cpp).
//
// Extraction never writes outside the target directory and never through a
// symbolic link: after normalisation a stored name is relative and free of
// "..", and every directory on the way from the target directory (-R, or the
// current directory) to the entry must be a real directory, not a link. An
// absolute name reaches the file system only with -xnopvalid, where the user
// asked for the name as stored.
#ifndef QOVZUN_ENTRY_DATA_H
#define QOVZUN_ENTRY_DATA_H

#include <string>

class CDirEntry;
class COptions;

// An entry's name as extraction places it: normalised unless -xnopvalid,
// before the -R directory is put in front.
std::string PlacedNameOf(const COptions& options, const std::string& entryName);

// The path an entry is extracted to: its placed name, joined with the -R
// directory when relative.
std::string ExtractionTargetOf(const COptions& options, const std::string& entryName);

// Refuses a file entry whose name, normalised, is no name of its own ("",
// ".", ".."): CExcept, exit code 28. Extract and verify both apply it.
void CheckEntryName(const CDirEntry& entry);

// Refuses an extraction target that would leave the target directory or
// pass through a symbolic link (CExcept, exit code 28, before anything is
// created).
void CheckExtractionTarget(const CDirEntry& entry);

#endif
