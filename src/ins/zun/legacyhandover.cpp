// Hand-over of old-format archives to the legacy engine (see the header).
#include "legacyhandover.h"

#include <cstdlib>
#include <string>

#include "appcontext.h"
#include "extract.h"
#include "logman.h"
#include "oldengine.h"
#include "options.h"

namespace {

bool g_typeOldRan = false;
bool g_extractOldRan = false;

// The legacy engine's silent code for a listing: nothing to print, exit code
// unchanged. An extraction refused with it (for lack of space) is reported.
constexpr int kLegacySilentCode = 34;

// Runs the legacy engine on the saved argument vector and reports a failure.
// A failure without a message still ends the run with the engine's code, so
// that a failed legacy run is never reported as success.
void RunLegacyEngine(bool listing)
{
  COptions* options = GetOptions();
  int code = 0;
  char* message = nullptr;
  int ok = OldRunCommand(options->argc, options->argv, &code, &message);
  if (!ok && !(listing && code == kLegacySilentCode)) {
    if (message)
      GetLogMan()->Print(message);
    if (code != 0)
      SetExitCode(static_cast<uint32_t>(code));
  }
  std::free(message);
}

}  // namespace

void CTypeOld::Execute()
{
  if (g_typeOldRan)
    return;
  g_typeOldRan = true;
  RunLegacyEngine(true);
}

void CExtractOld::Execute()
{
  if (g_extractOldRan)
    return;
  g_extractOldRan = true;
  RunLegacyEngine(false);
  if (m_caller)
    m_caller->SetFileCount(static_cast<uint32_t>(OldProcessedFileCount));
}

void ResetLegacyHandover()
{
  g_typeOldRan = false;
  g_extractOldRan = false;
}
