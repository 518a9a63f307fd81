// The merge command (-m): appends every entry of a source archive to the end
// of a target archive by copying the source's bytes after its header.
//
// Both archives are read through first: they must be intact version-2
// archives of the same kind and version (a "2.00" or backup archive read as
// part of a "2.01" normal one would be misread), and neither may be signed
// (a signed manifest must stay the last entry). A copy that fails part-way
// cuts the target back to the length it had, so no torn entry is left.
#ifndef QOVZUN_MERGE_H
#define QOVZUN_MERGE_H

#include "tool_command.h"
#include "tool_context.h"

class CMerge : public CCommand {
 public:
  explicit CMerge(const CToolContext& context) : context_(context) {}
  void Execute() override;

 private:
  CToolContext context_;
};

#endif
