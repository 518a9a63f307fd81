// The application context singleton.
#include "app_context.h"

#include "log_man.h"
#include "options.h"

namespace {

CAppContext* g_context = nullptr;

}  // namespace

// Filled before main runs, so that the context, the options record and the
// statistics exist from the start; the entry code reads the context here.
CAppContext* g_appContext = GetAppContext();

CAppContext* GetAppContext() {
  if (g_context == nullptr) {
    auto* context = new CAppContext;
    context->exitCode = 0;
    context->options = GetOptions();
    context->statistics = new CStatistics;
    g_context = context;
    g_appContext = context;
  }
  return g_context;
}

void DestroyAppContext() {
  if (g_context == nullptr) return;
  CAppContext* context = g_context;
  delete context->statistics;
  context->statistics = nullptr;
  delete[] context->archiveName;
  context->archiveName = nullptr;
  delete context->logMan;
  context->logMan = nullptr;
  DestroyOptions();
  context->options = nullptr;
  delete context;
  g_context = nullptr;
  g_appContext = nullptr;
}

void SetExitCode(uint32_t code) {
  GetAppContext()->exitCode = code;
}

CConsoleLogMan* GetLogMan() {
  CAppContext* context = GetAppContext();
  if (context->logMan == nullptr) context->logMan = new CConsoleLogMan;
  return context->logMan;
}
