// The tool's command road as main runs it, shared with everything that runs
// the tool inside a process of its own (tests, fuzz targets).
#ifndef QOVZUN_TOOL_RUN_H
#define QOVZUN_TOOL_RUN_H

#include <functional>

#include "app_context.h"

// Fills the options from the argument vector and runs the command it names.
void RunCommandLine(CAppContext* context, int argc, char** argv);

// Runs `step`; an exception that escapes it is reported through the context's
// log manager and becomes the exit code, as at the top of the program (library
// exceptions get their fixed codes). Returns the exit code kept in the context.
int RunReportingExceptions(CAppContext* context, const std::function<void()>& step);

#endif
