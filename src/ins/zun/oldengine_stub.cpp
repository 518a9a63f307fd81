// Stand-in for the legacy archive engine until it is built: every call
// fails with a message, so an archive of the old format is reported, not
// silently skipped.
#include "oldengine.h"

#include <cstdlib>
#include <cstring>

unsigned long OldProcessedFileCount = 0;

int OldRunCommand(int argc, char** argv, int* code, char** message)
{
  (void)argc;
  (void)argv;
  static const char kText[] = "QOVZUN: archives of the old format are not supported by this build";
  if (code != nullptr)
    *code = 1;
  if (message != nullptr) {
    *message = static_cast<char*>(std::malloc(sizeof kText));
    if (*message != nullptr)
      std::memcpy(*message, kText, sizeof kText);
  }
  return 0;
}
