// The free-space report of the list command (-s): needs per target
// directory, compared with the free space of their volumes at the end.
#include "free_space.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "fs_util.h"
#include "shown_name.h"
#include "path_util.h"
#include "qovplat.h"

SpaceQueries DefaultSpaceQueries(const COptions& options) {
  SpaceQueries q;
  q.freeSpace = [&options](const std::string& path) {
    return CUtils::GetDiskFreeSpace(path.c_str(), options.backupArchive);
  };
  q.sameVolume = [](const std::string& a, const std::string& b) { return CUtils::IsSameVolume(a.c_str(), b.c_str()); };
  return q;
}

CSpaceInfo::CSpaceInfo(const CToolContext& context) : m_context(context), m_queries(DefaultSpaceQueries(context.options)) {}

CSpaceInfo::CSpaceInfo(const CToolContext& context, SpaceQueries queries)
    : m_context(context), m_queries(std::move(queries)) {}

std::string CSpaceInfo::ExistingDirectory(const std::string& target) {
  for (size_t pos = target.size(); pos-- > 0;) {
    if (target[pos] != '/') continue;
    if (pos == 0) return "/";
    std::string prefix = target.substr(0, pos);
    PlatStatInfo info;
    if (PlatStat(prefix.c_str(), true, &info)) return prefix;
  }
  return target.empty() || target[0] != '/' ? std::string() : std::string("/");
}

bool CSpaceInfo::AddEntry(const std::string& name, uint64_t bytes) {
  const COptions* options = &m_context.options;
  // Count the entry where extraction would really write it: extraction
  // normalises stored names (unless -xnopvalid), so the estimate does too.
  std::string target = name;
  ToForwardSlashes(target);
  if (!options->noPathValidation) NormalizeArchivePath(target);
  if (target.empty() || target[0] != '/') {
    std::string base = options->extractDir ? options->extractDir : ".";
    ToForwardSlashes(base);
    if (!target.empty()) target = JoinDirAndName(base, target);
  }

  std::string directory = ExistingDirectory(target);
  // Extraction writes the whole new file beside an existing one and frees
  // the old one only at the rename: the entry needs its full size at that
  // moment, and only afterwards does the replaced file's size come back.
  const double size = static_cast<double>(bytes);
  double replaced = 0;
  PlatStatInfo info;
  if (!target.empty() && PlatStat(target.c_str(), true, &info) && info.type == PLAT_TYPE_FILE)
    replaced = static_cast<double>(info.size);
  if (size <= 0) return true;

  for (Record& record : m_records) {
    if (record.directory.empty() || directory.empty()) continue;
    bool take = record.directory == directory;
    if (!take && (record.directory.find(directory) != std::string::npos ||
                  directory.find(record.directory) != std::string::npos))
      take = m_queries.sameVolume(record.directory, directory);
    if (take) {
      record.bytes = std::max(record.bytes, record.grown + size);
      record.grown += size - replaced;
      return true;
    }
  }
  m_records.push_back(Record{directory, size, size - replaced});
  return true;
}

std::string CSpaceInfo::GetText() const {
  std::string text = "\n";
  if (m_records.empty()) {
    text +=
        "The extraction does not require free disk space (maybe\n"
        "the extraction will only overwrite existing files of\n"
        "greater or equal size or the uncompressed size of each\n"
        "file in the archive is zero).";
    return text;
  }

  std::vector<Record> records = m_records;
  bool missing = false;
  for (Record& record : records) {
    double free = m_queries.freeSpace(record.directory);
    if (free - record.bytes < 1) {
      record.bytes = free - record.bytes;
      missing = true;
    }
  }

  std::string cwdText;
  auto itemDirectory = [&cwdText](const std::string& directory) {
    if (directory != ".") return directory;
    if (cwdText.empty()) {
      // A directory name longer than 260 characters is not written out.
      if (PlatGetCwd(&cwdText) && cwdText.size() < 261) {
        ToForwardSlashes(cwdText);
      } else {
        cwdText = "the current directory";
      }
    }
    return cwdText;
  };
  auto item = [&](const Record& record) {
    char number[64];
    std::snprintf(number, sizeof number, "%15.0f", std::fabs(record.bytes / 1024));
    return std::string("\t") + number + " KB in " + ShownName(itemDirectory(record.directory));
  };

  // One line per item.
  std::string items;
  auto add = [&](const Record& record) {
    if (!items.empty()) items += '\n';
    items += item(record);
  };
  if (!missing) {
    text += "The extraction requires approximately...\n";
    for (const Record& record : records) add(record);
  } else {
    m_context.run.SetExitCode(kExitDiskSpace);
    text += "There is free space missing... \n";
    for (const Record& record : records)
      if (record.bytes < 0) add(record);
  }
  text += items;
  return text;
}
