// The list command (-t).
#include "list.h"

#include <memory>
#include <string>

#include "archive_file.h"
#include "dir_entry.h"
#include "entry_blocks.h"
#include "except.h"
#include "extract.h"
#include "free_space.h"
#include "shown_name.h"
#include "sig_read.h"

// Walks the named archives in order. The entry selection and the space record are shared by the
// whole run, while the signature, digest and end checks are made for each archive.
void CType::Execute() {
  const COptions* options = &context_.options;
  CReporter* log = &context_.reporter;
  const bool signing = options->verifySignatures || options->sign;
  const bool digestCheck = options->verifySignatures;

  CSpaceInfo space(context_);
  bool report = options->freeSpaceCheck;
  uint32_t invalid = 0;
  CEntrySelection selection(options->files);

  std::unique_ptr<BlockBuffers> buffers;
  BlockBuffers* previous = GetBlockBuffers();
  // Declared after buffers, so it is destroyed first: the previous pointer is back in place before
  // the buffers set below are freed, also when an exception leaves the loop.
  struct Restore {
    BlockBuffers* previous;
    ~Restore() { SetBlockBuffers(previous); }
  } restore{previous};

  std::vector<std::string> archives = options->archiveNames;
  for (const std::string& name : archives) {
    bool oldFormat = false;
    std::unique_ptr<ArchiveFile> archive = OpenArchiveToRead(context_, name, &oldFormat);
    if (!archive && !oldFormat) continue;
    if (!archive) {
      oldArchives_.List(name);
      // The needs of an old archive never reach space, so one such archive drops the report for
      // the whole run, including what earlier archives added.
      report = false;
      continue;
    }

    log->Print("QOVZUN: processing archive " + ShownName(name) + " (version " + archive->Version() +
               (archive->IsBackupArchive() ? " backup" : "") + ")");
    if (signing) {
      // Made for the first archive that needs them and reused for later ones.
      if (!buffers) buffers = std::make_unique<BlockBuffers>();
      SetBlockBuffers(buffers.get());
      VerifyArchiveSignature(0, *archive);
    }
    // An entry whose blocks carry another amount than its header is reported, and the listing
    // goes on.
    archive->ReadOnAfterDamagedEntries();

    {
      CBatchedLines batch(context_.reporter);
      for (CDirEntry* entry = archive->ReadFirstEntry(); entry; entry = archive->ReadNextEntry()) {
        // An entry passed over here is not digest-checked, listed, counted or added to the space
        // needs.
        if (!selection.Select(entry->GetName(), entry->IsDirectory())) continue;
        if (digestCheck) CheckManifestResults(*archive, entry, invalid);
        entry->List();
        context_.run.CountFileProcessed();
        if (report) space.AddEntry(entry->GetName(), entry->Header().Size());
      }
    }
    CheckArchiveEnd(*archive);

    // The null entry marks the end of this archive's walk.
    if (digestCheck) CheckManifestResults(*archive, nullptr, invalid);
    if (signing) PrintSignatureInfo(*archive);
  }
  if (report) log->Report(space);
}
