// Where an entry is extracted to, and the refusal of targets that would
// leave the target directory or pass through a symbolic link.
#include <cerrno>
#include <string>
#include <vector>

#include "dir_entry.h"
#include "entry_data.h"
#include "except.h"
#include "file_writer.h"
#include "shown_name.h"
#include "path_util.h"
#include "qovplat.h"
#include "tool_context.h"

std::string PlacedNameOf(const COptions& options, const std::string& entryName) {
  std::string name = entryName;
  if (!options.noPathValidation) NormalizeArchivePath(name);
  return name;
}

std::string ExtractionTargetOf(const COptions& options, const std::string& entryName) {
  std::string target = PlacedNameOf(options, entryName);
  ApplyBaseDir(target, options.extractDir);
  return target;
}

void RefuseEntryTarget(const std::string& name, int error) {
  try {
    ThrowCannotOpenForWriting(name, error);
  } catch (const CExcept& failure) {
    throw CEntryRefusedExcept(failure);
  }
}

void CheckEntryName(const CDirEntry& entry) {
  if (entry.Context().options.noPathValidation) return;
  std::string relative = entry.GetName();
  NormalizeArchivePath(relative);
  // An entry must have a name of its own below the target directory. (A directory whose name
  // ends in a parent reference is passed over before it gets here.)
  if (relative.empty() || (!entry.IsDirectory() && EndsWithParentRef(relative)))
    RefuseEntryTarget(entry.GetName(), EINVAL);
}

void CheckExtractionTarget(const CDirEntry& entry) {
  const COptions* options = &entry.Context().options;
  CheckEntryName(entry);
  const std::string relative = PlacedNameOf(*options, entry.GetName());
  if (relative.empty() || relative[0] == '/') return;  // only with -xnopvalid: the name as stored was asked for

  std::string base = options->extractDir ? options->extractDir : "";
  ToForwardSlashes(base);
  // Every directory between the target directory and the entry, and a
  // directory entry itself, must not be a symbolic link.
  size_t end = entry.IsDirectory() ? relative.size() : relative.rfind('/');
  if (end == std::string::npos) return;
  const std::vector<std::string> parts = PathComponents(relative.substr(0, end));
  // The directories the walk holds open were opened without following a
  // link and are never looked up by name again: they need no second look.
  size_t known = 0;
  if (const OutputDirectoryCache* cache = OutputDirectoryCache::Active())
    known = cache->OpenPrefix(base.empty() ? "." : base, parts);
  std::string prefix;
  for (size_t i = 0; i < parts.size(); ++i) {
    prefix += (i == 0 ? "" : "/") + parts[i];
    if (i < known) continue;
    std::string path = base.empty() ? prefix : JoinDirAndName(base, prefix);
    PlatStatInfo info;
    if (!PlatStat(path.c_str(), false, &info)) break;  // missing from here on: created fresh below
    if (info.type == PLAT_TYPE_LINK) ThrowCannotOpenForWriting(entry.GetName(), ELOOP);
  }
}
