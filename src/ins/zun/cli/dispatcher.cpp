// The dispatcher: prepares the run, builds and runs the command object,
// undoes a failed create or append, and prints the run statistics.
#include "command.h"

#include <cstring>
#include <ctime>
#include <memory>

#include "app_context.h"
#include "archive_journal.h"
#include "except.h"
#include "fs_util.h"
#include "log_man.h"
#include "name_list.h"
#include "options.h"
#include "qovplat.h"
#include "sys_err.h"

// The command classes.
#include "create.h"
#include "entry_data.h"
#include "extract.h"
#include "legacy_handover.h"
#include "list.h"
#include "merge.h"
#include "scan.h"
#include "signature.h"

namespace {

// Set when a file was inaccessible and -i was not given: creating goes on
// walking and reporting but writes no further header or data.
bool g_writingStopped = false;

bool g_inaccessibleLogPending = true;

// Standard output as it was before -e redirected it; the one message meant
// for the operator's console goes there.
int g_consoleFd = -1;

// The archive a create or append run opened for writing.
struct ArchiveUndo {
  bool noted = false;
  bool isNewArchive = false;
  std::string absolutePath;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t lengthBefore = 0;
};
ArchiveUndo g_undo;

void RedirectStdout() {
  std::fflush(stdout);
  // The run's output is written only into a file of the user's own: one left in a shared
  // directory by another user (or a link there) would hand it the names the run prints.
  const int fd = PlatOpenOwnOutputFile("qovzun_output", true);
  if (fd < 0) {
    GetLogMan()->Print("QOVZUN: could not redirect stdout to file qovzun_output");
    return;
  }
  if (g_consoleFd < 0) g_consoleFd = PlatDuplicate(PLAT_STDOUT_FD);
  if (!PlatDuplicateTo(fd, PLAT_STDOUT_FD)) {
    PlatClose(fd);
    GetLogMan()->Print("QOVZUN: could not redirect stdout to file qovzun_output");
    return;
  }
  PlatClose(fd);
}

void PrintOnConsole(const std::string& text) {
  std::fflush(stdout);
  if (g_consoleFd < 0) {
    GetLogMan()->Print(text.c_str());
    return;
  }
  const std::string line = text + "\n";
  // The console line is best effort and leaves the pending system error alone.
  const int pendingError = GetSystemError();
  if (!PlatWriteAll(g_consoleFd, line.data(), line.size())) SetSystemError(pendingError);
}

std::string ReadStartDirectory() {
  std::string directory;
  if (!PlatGetCwd(&directory)) return std::string();
  return directory;
}

void FillArchiveNameBuffer(CAppContext* context, COptions* options) {
  const char* name = options->archive != nullptr ? options->archive : "DEFAULT.ZUX";
  const size_t length = std::strlen(name);
  // The buffer names the archive that create, append and sign write; a
  // longer name is refused rather than cut to a different path.
  const bool writes = options->command == CMD_CREATE || options->command == CMD_APPEND || options->command == CMD_SIGN;
  if (writes && length > ARCHIVE_NAME_MAX)
    throw CExcept("QOVZUN: f-option: archive name longer than " + std::to_string(ARCHIVE_NAME_MAX) + " characters", 19,
                  false);
  delete[] context->archiveName;
  const size_t size = length + 1 > ARCHIVE_NAME_MAX + 1 ? length + 1 : ARCHIVE_NAME_MAX + 1;
  context->archiveName = new char[size]();
  std::memcpy(context->archiveName, name, length);
}

// Old-format archives met by the list and extract commands go to the legacy engine.
class CLegacyDoor : public COldArchiveDoor {
 public:
  void List(const std::string& archive) override {
    CTypeOld old(archive);
    old.Execute();
  }
  void Extract(CExtract& caller, const std::string& archive) override {
    CExtractOld old(&caller, archive);
    old.Execute();
  }
};

CLegacyDoor g_legacyDoor;

std::unique_ptr<CCommand> MakeCommand(const CToolContext& tool, CAppContext* context, uint32_t code) {
  const std::string archiveName = context->archiveName != nullptr ? context->archiveName : "";
  switch (code) {
    case CMD_CREATE:
    case CMD_APPEND:
    case CMD_SIGN:
      return std::make_unique<CCreate>(tool, archiveName);
    case CMD_VERIFY:
    case CMD_EXTRACT:
      return std::make_unique<CExtract>(tool, g_legacyDoor);
    case CMD_LIST:
      return std::make_unique<CType>(tool, g_legacyDoor);
    case CMD_MERGE:
      return std::make_unique<CMerge>(tool);
    case CMD_SCAN:
      return std::make_unique<CScan>();
    case CMD_VERIFY_MANIFEST:
      return std::make_unique<CSignatureVerify>(tool, archiveName);
    default:
      return nullptr;
  }
}

// The commands that read a list of archives get it expanded from the -f value before they start.
bool ReadsArchiveList(uint32_t code) {
  return code == CMD_VERIFY || code == CMD_EXTRACT || code == CMD_LIST || code == CMD_MERGE;
}

class CFrontRunRecord : public CRunRecord {
 public:
  void CountFileProcessed() override {
    CAppContext* context = GetAppContext();
    if (context->statistics != nullptr) context->statistics->filesProcessed++;
  }
  void ReportInaccessibleFile(const std::string& name, const std::string& reason) override;
  bool SomeFileInaccessible() const override { return GetAppContext()->inaccessible; }
  bool WritingStopped() const override { return g_writingStopped; }
  void NoteArchiveOpened(const char* path, bool isNewArchive) override { ::NoteArchiveOpened(path, isNewArchive); }
  void NoteBackupArchiveRead(bool backup) override {
    GetAppContext()->backupArchiveRead = backup;
    // The options record keeps the flag as well: where no archive is at hand (opening the next
    // archive, the free-space query), the layers pass the file layer the kind of the archive read
    // last from there, as before.
    GetOptions()->backupArchive = backup;
  }
  uint32_t ExitCode() const override { return GetAppContext()->exitCode; }
  void SetExitCode(uint32_t code) override { GetAppContext()->exitCode = code; }
  // The undo journal of the archive the run changes.
  CArchiveJournal& Journal() { return journal_; }

 private:
  CArchiveJournal journal_;
};

CFrontRunRecord g_runRecord;

}  // namespace

CRunRecord& FrontRunRecord() {
  return g_runRecord;
}

CToolContext FrontToolContext() {
  return CToolContext{*GetOptions(), *GetLogMan(), g_runRecord, g_runRecord.Journal(), GetAppContext()->runState,
                      &EntryDataProcessor()};
}

void NoteArchiveOpened(const char* path, bool isNewArchive) {
  g_undo = ArchiveUndo{};
  std::string absolute;
  try {
    absolute = MakeAbsolutePath(path);
  } catch (const CExcept&) {
    return;  // without an absolute name nothing can be undone safely
  }
  PlatStatInfo info;
  // Noting is silent: a file that cannot be looked at leaves the pending system error alone.
  const int pendingError = GetSystemError();
  if (!PlatStat(absolute.c_str(), true, &info)) {
    SetSystemError(pendingError);
    return;
  }
  g_undo.noted = true;
  g_undo.isNewArchive = isNewArchive;
  g_undo.absolutePath = absolute;
  g_undo.device = info.device;
  g_undo.inode = info.inode;
  g_undo.lengthBefore = isNewArchive ? 0 : info.size;
  // An interruption runs the same undo.
  PlatInterruptSetArchive(absolute.c_str(), info.device, info.inode, isNewArchive, g_undo.lengthBefore);
}

void ResetArchiveUndo() {
  g_undo = ArchiveUndo{};
  PlatInterruptClearArchive();
}

// Undoes exactly the file the run opened, recognised by its absolute path
// and its device and inode: a new archive is removed, an appended one is cut
// back to its old length. Without a noted archive nothing is touched.
void DeleteArchiveFile(const std::string& startDir) {
  (void)startDir;
  if (!g_undo.noted) return;
  const ArchiveUndo undo = g_undo;
  g_undo = ArchiveUndo{};
  PlatInterruptClearArchive();
  const int savedError = GetSystemError();
  PlatUndoArchive(undo.absolutePath.c_str(), undo.device, undo.inode, undo.isNewArchive, undo.lengthBefore);
  // Undoing must not change the system text of the exception on its way.
  SetSystemError(savedError);
}

void CFrontRunRecord::ReportInaccessibleFile(const std::string& name, const std::string& reason) {
  CAppContext* context = GetAppContext();
  COptions* options = GetOptions();
  context->inaccessible = true;
  if (options->redirectOutput) {
    if (g_inaccessibleLogPending) {
      const int index = GetLogMan()->OpenLog("qovzun.log");
      context->inaccessibleLogIndex = index;
      if (index < 0) throw COpenExcept("qovzun.log");
      g_inaccessibleLogPending = false;
      GetLogMan()->WriteLog(index, "# List of inaccessible files");
      GetLogMan()->WriteLog(index, "# ==========================");
    }
    GetLogMan()->WriteLog(context->inaccessibleLogIndex, ShownName(name));
  } else {
    std::string text = "QOVZUN: file '" + ShownName(name) + "' is inaccessible";
    if (!reason.empty()) text += " (" + ShownName(reason) + ")";
    GetLogMan()->Print(text.c_str());
  }
  if (!options->ignoreInaccessible) g_writingStopped = true;
}

void ResetDispatcherState() {
  g_runRecord.Journal().RollBack();
  g_writingStopped = false;
  g_inaccessibleLogPending = true;
  g_undo = ArchiveUndo{};
  PlatInterruptClearArchive();
  if (g_consoleFd >= 0) {
    PlatClose(g_consoleFd);
    g_consoleFd = -1;
  }
}

void RunCommand(CAppContext* context) {
  COptions* options = GetOptions();
  const time_t start = std::time(nullptr);
  // SIGINT, SIGTERM and SIGHUP undo what the run has half written and end
  // it with 128 + the signal number.
  struct InterruptGuard {
    InterruptGuard() { PlatInterruptInstall(); }
    ~InterruptGuard() {
      PlatInterruptClearArchive();
      PlatInterruptUninstall();
    }
  } interruptGuard;

  if (options->redirectOutput) RedirectStdout();

  ReadIncludeExcludeFiles(options);
  ReadRenameFile(options);
  CheckOptions();

  FillArchiveNameBuffer(context, options);
  options->NormaliseFileList();
  const std::string startDir = ReadStartDirectory();

  if (options->backupMode) {
    std::string errorText;
    if (!EnablePrivileges(errorText)) throw CAddPrivilegeExcept(errorText);
  }

  context->command = options->command;
  if (context->command < CMD_CREATE || context->command > CMD_VERIFY_MANIFEST)
    throw CExcept("QOVZUN: no valid command given", kExitNoCommand, false);

  if (ReadsArchiveList(context->command) && !options->archiveNamesExpanded) {
    options->archiveNamesExpanded = true;
    ExpandArchiveNames(options);
  }
  const CToolContext tool = FrontToolContext();
  std::unique_ptr<CCommand> command = MakeCommand(tool, context, context->command);
  const bool guarded = context->command == CMD_CREATE || context->command == CMD_APPEND;
  if (!guarded) {
    command->Execute();
  } else {
    // A failed create or append leaves no half-written archive: whatever
    // ended the run, the archive is undone, except that -i keeps an archive
    // whose signature or manifest could not be made.
    try {
      command->Execute();
    } catch (const CInvalManifestExcept&) {
      if (!options->ignoreInaccessible) DeleteArchiveFile(startDir);
      throw;
    } catch (const CInvalSignatureExcept&) {
      if (!options->ignoreInaccessible) DeleteArchiveFile(startDir);
      throw;
    } catch (...) {
      DeleteArchiveFile(startDir);
      throw;
    }
    if (context->inaccessible) {
      if (options->redirectOutput)
        PrintOnConsole("QOVZUN: some files could not be accessed (see qovzun.log for details)");
      context->exitCode = kExitInaccessible;
      if (!options->ignoreInaccessible) DeleteArchiveFile(startDir);
    }
    // Finished: an interruption from here on leaves the archive alone.
    PlatInterruptClearArchive();
  }
  command.reset();

  if (options->statistics) {
    const time_t now = std::time(nullptr);
    context->statistics->elapsedSeconds = static_cast<int64_t>(now - start);
    GetLogMan()->Report(*context->statistics);
  }
}
