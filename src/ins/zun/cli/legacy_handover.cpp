// Hand-over of old-format archives to the legacy engine (see the header).
#include "legacy_handover.h"

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "app_context.h"
#include "except.h"
#include "extract.h"
#include "log_man.h"
#include "oldengine.h"
#include "options.h"

namespace {

// Options already warned about in this run: one warning each, however many
// old archives follow.
std::set<std::string> g_warned;

// The legacy engine's silent code for a listing: nothing to print, exit code
// unchanged. An extraction refused with it (for lack of space) is reported.
constexpr int kLegacySilentCode = 34;

void WarnIgnored(const std::string& word) {
  if (g_warned.insert(word).second) OldWarnIgnoredOption(*GetLogMan(), word.c_str());
}

// The engine's own option words for one archive (program name first), from
// the options the tool parsed.
std::vector<std::string> EngineWords(const COptions& options, char command, const std::string& archive) {
  // An old archive carries no signature. Extracting or listing it as if it
  // had been verified would pass an unsigned archive where a signed one was
  // demanded, so the run is refused as for an unsigned version-2 archive.
  if (options.verifySignatures)
    throw CExcept("QOVZUN: " + ShownName(archive) + " is not digitally signed (old archive format)", 59, false);

  std::vector<std::string> words;
  words.emplace_back(options.argc > 0 && options.argv && options.argv[0] ? options.argv[0] : "qovzun");
  std::string letters = "-";
  letters += command;
  // The tool lists entries without -v too; the engine prints its listing
  // only when verbose.
  if (options.verbose || command == 't') letters += 'v';
  if (options.freeSpaceCheck && command != 'd') letters += 's';
  words.push_back(letters);

  // A listing takes -R apart from the words (the engine refuses it there); it places the
  // free-space check.
  if (options.extractDir && command == 'x') {
    words.emplace_back("-R");
    words.emplace_back(options.extractDir);
  }
  if (options.noPathValidation) words.emplace_back("-xnopvalid");

  // Options without a counterpart in the engine. None of them makes the
  // result less safe when left out: the engine never applies set-id bits,
  // keeps the stored names and always sets directory permissions.
  if (options.keepSBit) WarnIgnored("-xkeepsbit");
  if (options.lowerCase) WarnIgnored("-lower");
  if (options.flat) WarnIgnored("-flat");
  if (!options.changeDirPermissions) WarnIgnored(options.force ? "-j" : "-h");
  // Signature options only matter for signed archives.
  const struct {
    const char* value;
    const char* word;
  } signatureOptions[] = {
      {options.keyFile, "-key"}, {options.password, "-pwd"},
      {options.cryptoLib, "-L"}, {options.fileHash, "-H"},
      {options.sigHash, "-y"},   {options.sigFormat, "-F"},
      {options.crlFile, "-crl"}, {options.tsaUrl, "-tsaurl"},
      {options.proxy, "-proxy"}, {options.manifestFile, "-manifest"},
  };
  for (const auto& option : signatureOptions)
    if (option.value) WarnIgnored(option.word);
  return words;
}

// The names to select, as the engine takes them: "*" (every entry) is the
// same as no name.
std::vector<std::string> EngineNames(const COptions& options) {
  std::vector<std::string> names;
  for (const std::string& name : options.files)
    if (name != "*") names.push_back(name);
  return names;
}

// Runs the legacy engine on one archive and reports a failure. A failure
// without a message still ends the run with the engine's code, so that a
// failed legacy run is never reported as success.
bool RunLegacyEngine(char command, const std::string& archive, OldArchiveRun& run) {
  COptions* options = GetOptions();
  std::vector<std::string> words = EngineWords(*options, command, archive);
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  int code = 0;
  char* message = nullptr;
  const int ok =
      OldRunArchive(*GetLogMan(), static_cast<int>(words.size()), argv.data(), archive.c_str(), EngineNames(*options),
                    &run, &code, &message, command == 't' ? options->extractDir : nullptr);
  if (!ok && !(command == 't' && code == kLegacySilentCode)) {
    // A table the engine cannot read either: the file is no archive of any format it knows,
    // and the line names it.
    if (message && code == OLD_E_HEADER_FORMAT)
      GetLogMan()->Print("QOVZUN: invalid archive " + ShownName(archive) + ": " + message);
    else if (message)
      GetLogMan()->Print(message);
    if (code != 0) SetExitCode(static_cast<uint32_t>(code));
  }
  std::free(message);

  CAppContext* context = GetAppContext();
  if (options->statistics && context->statistics)
    context->statistics->filesProcessed += static_cast<uint32_t>(run.processed);
  return ok == 1;
}

}  // namespace

void CTypeOld::Execute() {
  OldArchiveRun run;
  RunLegacyEngine('t', m_archive, run);
}

void CExtractOld::Execute() {
  const bool extracting = GetOptions()->command == CMD_EXTRACT;
  OldArchiveRun run;
  const bool ok = RunLegacyEngine(extracting ? 'x' : 'd', m_archive, run);
  if (m_caller) m_caller->SetFileCount(static_cast<uint32_t>(run.processed));
  if (ok && run.namesMissed > 0) {
    SetExitCode(kExitNotAllFound);
    GetLogMan()->Print(std::string("QOVZUN: not all files could be ") + (extracting ? "extracted" : "tested"));
  }
}

void ResetLegacyHandover() {
  g_warned.clear();
}
