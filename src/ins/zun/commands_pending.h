// Commands whose real classes are not built yet. The dispatcher builds them
// like the real ones; Execute ends with a CExcept saying so.
//
// The owner of a command deletes its declaration here (and its stand-in in
// commands_pending.cpp) when adding the real class, and adds the real
// header to the dispatcher's include list in dispatcher.cpp.
#ifndef QOVZUN_COMMANDS_PENDING_H
#define QOVZUN_COMMANDS_PENDING_H

#include "command.h"

class CAppContext;

// verify manifest (9)
class CSignatureVerify : public CCommand {
public:
  void Execute() override;
};

#endif
