// Program entry of the archive tool.
//
// main starts the converter cache, creates the context and the console log
// manager, chooses between the usage text, the version report and a real
// command, turns every exception that escapes into a message and an exit
// code, and tears everything down in a fixed order.
#include <new>
#include <stdexcept>
#include <string>

#include "appcontext.h"
#include "command.h"
#include "except.h"
#include "fsutil.h"
#include "logman.h"
#include "options.h"
#include "qovmanifest.h"
#include "qovversion.h"
#include "wucp.h"

int main(int argc, char** argv)
{
  // A password on the command line is copied out and wiped from the vector
  // before anything else runs, so the process list never shows it.
  ScrubSecretArguments(argc, argv);

  wucpi_startup();

  CAppContext* context = GetAppContext();
  context->logMan = new CConsoleLogMan;
  const std::string outOfMemory = "QOVZUN: can not allocate new memory";

  try {
    if (argc <= 1) {
      context->logMan->Report(CUsage());
      VersionCheckArgs(argc, argv);
      PrintVersionAndExit(1, VERSION_KIND_QOVZUN);
    } else if (argc == 2) {
      PrintVersionAndExit(1, VERSION_KIND_QOVZUN);
    } else {
      COptions* options = GetOptions();
      options->argc = argc;
      options->argv = argv;
      ParseCommandLine(options, argc, argv);
      RunCommand(context);
    }
  } catch (const CExcept& e) {
    context->logMan->Report(e);
  } catch (const std::out_of_range&) {
    context->logMan->Print("string: out_of_range-exception");
    context->exitCode = 33;
  } catch (const std::length_error&) {
    context->logMan->Print("string: length_error");
    context->exitCode = 34;
  } catch (const std::bad_alloc&) {
    context->logMan->Print(outOfMemory.c_str());
    context->exitCode = 2;
  } catch (...) {
    context->logMan->Print("QOVZUN: unexpected exception thrown");
    context->exitCode = 32;
  }

  const int result = static_cast<int>(context->exitCode);
  ManifestShutdown();
  ResetSecretArguments();
  DestroyAppContext();
  return result;
}
