// The check availability command.
#include "scan.h"

#include <vector>

#include "app_context.h"
#include "except.h"
#include "fs_util.h"
#include "log_man.h"
#include "options.h"
#include "path_util.h"
#include "qovplat.h"

// A pattern is there when the create walk would find something for it, so a
// pattern (and "." of the command line, which the file list turned into "*")
// is tested by matching in its directory, not as a literal name.
bool ScanNameExists(const std::string& name) {
  if (HasWildcard(name)) {
    const size_t slash = name.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
    const std::string pattern = slash == std::string::npos ? name : name.substr(slash + 1);
    std::vector<std::string> found;
    return FindMatchingNames(dir, pattern.c_str(), found) && !found.empty();
  }
  PlatStatInfo info;
  return PlatStat(name.c_str(), true, &info);
}

void CScan::Execute() {
  CConsoleLogMan* logMan = GetLogMan();
  const int index = logMan->OpenLog("files.log");
  if (index < 0) throw COpenExcept("files.log");
  logMan->WriteLog(index, "# QOVZUN: list of missing files");
  logMan->WriteLog(index, "# ==========================");
  bool missing = false;
  for (const std::string& name : GetOptions()->files) {
    if (!ScanNameExists(name)) {
      logMan->WriteLog(index, ShownName(name));
      missing = true;
    }
  }
  if (missing) logMan->Print("QOVZUN: some files are missing. See files.log");
}
