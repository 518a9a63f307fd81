// What the front end hands to the layers below it for one command.
//
// The format, file, write, read and sign layers reach no process-wide object: whatever they need
// of the run comes in this context, built by the front end when a command starts and alive until
// it ends: the options they read (never write), and the reporter their lines go to.
#ifndef QOVZUN_TOOL_CONTEXT_H
#define QOVZUN_TOOL_CONTEXT_H

#include "reporter.h"
#include "tool_options.h"

struct CToolContext {
  const COptions& options;
  CReporter& reporter;
};

#endif
