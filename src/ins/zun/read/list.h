// The list command (-t): a listing line per selected entry, with -s the
// free-space report, with -V the digest check of every selected file.
#ifndef QOVZUN_LIST_H
#define QOVZUN_LIST_H

#include "command.h"

class CType : public CCommand {
 public:
  void Execute() override;
};

#endif
