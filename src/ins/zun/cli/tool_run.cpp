/*
 * Turns an argument vector into one command run, and turns what escapes a step into a message and
 * an exit code. RunCommandLine parses into the process-wide options before it runs the command and
 * catches nothing itself, so a caller that wants failures reported wraps it in
 * RunReportingExceptions.
 */
#include "tool_run.h"

#include <new>
#include <stdexcept>

#include "command.h"
#include "except.h"
#include "log_man.h"
#include "options.h"

void RunCommandLine(CAppContext* context, int argc, char** argv) {
  COptions* options = GetOptions();
  // Recorded before parsing, so the vector is in the record even when ParseCommandLine throws.
  options->argc = argc;
  options->argv = argv;
  ParseCommandLine(options, argc, argv);
  RunCommand(context);
}

int RunReportingExceptions(CAppContext* context, const std::function<void()>& step) {
  try {
    step();
  } catch (const CExcept& e) {
    context->logMan->Report(e);
  } catch (const std::out_of_range&) {
    context->logMan->Print("string: out_of_range-exception");
    context->exitCode = kExitOutOfRange;
  } catch (const std::length_error&) {
    context->logMan->Print("string: length_error");
    context->exitCode = kExitLengthError;
  } catch (const std::bad_alloc&) {
    context->logMan->Print("QOVZUN: can not allocate new memory");
    context->exitCode = kExitOutOfMemory;
  } catch (...) {
    context->logMan->Print("QOVZUN: unexpected exception thrown");
    context->exitCode = kExitUnexpected;
  }
  return static_cast<int>(context->exitCode);
}
