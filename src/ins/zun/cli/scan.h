// The check availability command (-l): writes the names of the file list
// that do not exist into "files.log".
#ifndef QOVZUN_SCAN_H
#define QOVZUN_SCAN_H

#include "command.h"

class CScan : public CCommand {
 public:
  void Execute() override;
};

// True when the name exists: a name with a wildcard in its last component
// exists when the directory holds a matching entry; any other name when the
// file status query succeeds for it.
bool ScanNameExists(const std::string& name);

#endif
