// Stand-ins for the commands whose real classes are not built yet.
//
// The owner of a command deletes its stand-in here (and its declaration in
// commands_pending.h) when adding the real class, and adds the real header
// to the include list in dispatcher.cpp.
#include "commands_pending.h"

#include <string>

#include "except.h"

namespace {

[[noreturn]] void NotBuilt(const char* command)
{
  throw CExcept(std::string("QOVZUN: the ") + command + " command is not available in this build", 100,
                false);
}

}  // namespace

void CSignatureVerify::Execute()
{
  NotBuilt("manifest verification");
}
