// Program entry of the archive tool.
//
// main starts the converter cache, creates the context and the console log
// manager, chooses between the usage text, the version report and a real
// command, turns every exception that escapes into a message and an exit
// code, and tears everything down in a fixed order.
#include "app_context.h"
#include "command.h"
#include "except.h"
#include "fs_util.h"
#include "log_man.h"
#include "options.h"
#include "tool_run.h"
#include "qovmanifest.h"
#include "qovversion.h"
#include "wucp.h"

int main(int argc, char** argv) {
  // A password on the command line is copied out and wiped from the vector
  // before anything else runs, so the process list never shows it.
  ScrubSecretArguments(argc, argv);

  wucpi_startup();

  CAppContext* context = GetAppContext();
  context->logMan = new CConsoleLogMan;
  const int result = RunReportingExceptions(context, [&] {
    if (argc <= 1) {
      context->logMan->Report(CUsage());
      VersionCheckArgs(argc, argv);
      PrintVersionAndExit(1, VERSION_KIND_QOVZUN);
    } else if (argc == 2) {
      PrintVersionAndExit(1, VERSION_KIND_QOVZUN);
    } else {
      RunCommandLine(context, argc, argv);
    }
  });

  ManifestShutdown();
  ResetSecretArguments();
  DestroyAppContext();
  return result;
}
