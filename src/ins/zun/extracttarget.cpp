// Where an entry is extracted to, and the refusal of targets that would
// leave the target directory or pass through a symbolic link.
#include <cerrno>
#include <string>

#include "direntry.h"
#include "entrydata.h"
#include "except.h"
#include "options.h"
#include "pathutil.h"
#include "qovplat.h"

std::string ExtractionTargetOf(const std::string& entryName) {
  std::string target = entryName;
  if (!GetOptions()->noPathValidation) NormalizeArchivePath(target);
  ApplyBaseDir(target);
  return target;
}

namespace {

[[noreturn]] void Refuse(const std::string& name, int error) {
  PlatSetLastError(error);
  throw CExcept("QOVZUN: could not open for writing " + name, kExitPrepareOutput, true);
}

}  // namespace

void CheckEntryName(const CDirEntry& entry) {
  if (GetOptions()->noPathValidation) return;
  std::string relative = entry.GetName();
  NormalizeArchivePath(relative);
  // A file must have a name of its own below the target directory.
  if (!entry.IsDirectory() && (relative.empty() || EndsWithParentRef(relative))) Refuse(entry.GetName(), EINVAL);
}

void CheckExtractionTarget(const CDirEntry& entry) {
  COptions* options = GetOptions();
  std::string relative = entry.GetName();
  CheckEntryName(entry);
  if (!options->noPathValidation) NormalizeArchivePath(relative);
  if (relative.empty() || relative[0] == '/') return;  // only with -xnopvalid: the name as stored was asked for

  std::string base = options->extractDir ? options->extractDir : "";
  ToForwardSlashes(base);
  // Every directory between the target directory and the entry, and a
  // directory entry itself, must not be a symbolic link.
  size_t end = entry.IsDirectory() ? relative.size() : relative.rfind('/');
  if (end == std::string::npos) return;
  for (size_t pos = 0; pos <= end; ++pos) {
    if (pos != end && relative[pos] != '/') continue;
    if (pos == 0) continue;
    std::string prefix = relative.substr(0, pos);
    std::string path = base.empty() ? prefix : JoinDirAndName(base, prefix);
    PlatStatInfo info;
    if (!PlatStat(path.c_str(), false, &info)) break;  // missing from here on: created fresh below
    if (info.type == PLAT_TYPE_LINK) Refuse(entry.GetName(), ELOOP);
  }
}
