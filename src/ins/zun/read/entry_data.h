// Entry data reading and the extraction-target rules shared by the read
// commands.
//
// The reading itself is the processor below: the entries' Process and
// ProcessData hand it the entry through the run's context.
//
// Extraction never writes outside the target directory and never through a
// symbolic link: after normalisation a stored name is relative and free of
// "..", and every directory on the way from the target directory (-R, or the
// current directory) to the entry must be a real directory, not a link. An
// absolute name reaches the file system only with -xnopvalid, where the user
// asked for the name as stored.
#ifndef QOVZUN_ENTRY_DATA_H
#define QOVZUN_ENTRY_DATA_H

#include <cstdint>
#include <string>

#include "dir_entry.h"
#include "except.h"

class ArchiveFile;
class COptions;

// Reads an entry's data: walks its blocks, decompresses, recomputes the
// checksum, feeds the digest and, when extracting, prepares the output and
// writes the bytes into it.
class CEntryDataProcessor final : public CEntryDataReader {
 public:
  // flag: data of a signed manifest or of a file wanted only for its digest
  // (no count, no -v line, no file prepared).
  void ProcessData(CDirEntry& entry, ArchiveFile& archive, bool flag) override;
  // One data unit of the entry; true.
  static bool CopyData(CDirEntry& entry, ArchiveFile& archive, uint32_t& computedChecksum, uint32_t& storedChecksum,
                       bool writeFlag);
};

// The read side's reader, for the run's context; it keeps no state.
CEntryDataReader& EntryDataProcessor();

// An entry refused, or found damaged, where the archive reads on after it:
// its blocks delimit themselves, so the next entry is found whatever became
// of this one. The extract and verify commands report it and go on with the
// next entry; anywhere else it ends the command like the failure it carries,
// whose code was stored when that failure was built.
class CEntryRefusedExcept : public CExcept {
 public:
  explicit CEntryRefusedExcept(const CExcept& failure) : CExcept(failure) {}
};

// Refuses an entry's target as extraction cannot make it (CExcept "could not
// open for writing", exit code 28, with the system text of error), reading on.
[[noreturn]] void RefuseEntryTarget(const std::string& name, int error);

// Refuses the archive's current entry, whose blocks carry another amount than
// its header gives (the read error naming archive and entry), reading on.
[[noreturn]] void RefuseDamagedEntry(ArchiveFile& archive);

// An entry's name as extraction places it: normalised unless -xnopvalid,
// before the -R directory is put in front.
std::string PlacedNameOf(const COptions& options, const std::string& entryName);

// The path an entry is extracted to: its placed name, joined with the -R
// directory when relative.
std::string ExtractionTargetOf(const COptions& options, const std::string& entryName);

// Refuses an entry whose name, normalised, is no name of its own: a file
// named "", "." or "..", a directory whose name is nothing (such as "./",
// "/", "C:/", "../"), which would be the target directory itself. Exit code
// 28, reading on. Extract and verify both apply it.
void CheckEntryName(const CDirEntry& entry);

// Refuses an extraction target that would leave the target directory or
// pass through a symbolic link (CExcept, exit code 28, before anything is
// created).
void CheckExtractionTarget(const CDirEntry& entry);

#endif
