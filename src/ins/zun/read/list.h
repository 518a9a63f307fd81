// The list command (-t): a listing line per selected entry, with -s the
// free-space report, with -V the digest check of every selected file.
#ifndef QOVZUN_LIST_H
#define QOVZUN_LIST_H

#include "tool_command.h"
#include "tool_context.h"

class CType : public CCommand {
 public:
  explicit CType(const CToolContext& context) : context_(context) {}
  void Execute() override;

 private:
  CToolContext context_;
};

#endif
