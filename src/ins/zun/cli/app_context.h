// The one application context of the archive tool.
//
// Created on first use (before main by a static initialiser) and kept until
// main's teardown. Its exit status is the process's exit-code store (see
// except.h), where every CExcept constructor with a code stores that code; a
// few operations store a code directly.
#ifndef QOVZUN_APP_CONTEXT_H
#define QOVZUN_APP_CONTEXT_H

#include <cstdint>

#include "except.h"
#include "run_state.h"

class CConsoleLogMan;
class COptions;
class CStatistics;

class CAppContext {
 public:
  CConsoleLogMan* logMan = nullptr;   // owned; set by main
  COptions* options = nullptr;        // the options singleton
  uint32_t command = 0;               // copy of the command code (RunCommand)
  char* archiveName = nullptr;        // owned, at least ARCHIVE_NAME_MAX + 1 bytes (RunCommand)
  CStatistics* statistics = nullptr;  // owned
  bool inaccessible = false;          // some file was inaccessible while creating
  int32_t inaccessibleLogIndex = 0;   // index of "qovzun.log" once opened
  uint32_t& exitCode = ExitCodeStore();  // the process exit status (0 in a new context)
  bool backupArchiveRead = false;     // the archive read is a backup archive
  CRunState runState;                 // what the layers keep during the run (tool_context.h)
};

// The context as the static initialiser left it (same object as
// GetAppContext(); null after DestroyAppContext).
extern CAppContext* g_appContext;

// The one context; allocated with the options singleton and a zeroed
// CStatistics on the first call.
CAppContext* GetAppContext();

// Frees the context in main's teardown order: statistics, archive-name
// buffer, log manager, options, context. Tests call it to start afresh.
void DestroyAppContext();

// Stores a code as the exit status (the direct settings: 30, 40, 44, 45, 55...).
void SetExitCode(uint32_t code);

// The log manager of the context. When none is set yet (tests, early
// failures) a console log manager is made on first use.
CConsoleLogMan* GetLogMan();

#endif
