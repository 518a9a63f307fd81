// The list command (-t): a listing line per selected entry, with -s the
// free-space report, with -V the digest check of every selected file.
#ifndef QOVZUN_LIST_H
#define QOVZUN_LIST_H

#include "old_archive_door.h"
#include "tool_command.h"
#include "tool_context.h"

class CType : public CCommand {
 public:
  // oldArchives: where an archive of the old format goes.
  CType(const CToolContext& context, COldArchiveDoor& oldArchives) : context_(context), oldArchives_(oldArchives) {}
  void Execute() override;

 private:
  CToolContext context_;
  COldArchiveDoor& oldArchives_;
};

#endif
