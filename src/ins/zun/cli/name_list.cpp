// Name lists (-A, -X, -T) and archive-name expansion.
#include "name_list.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unordered_set>

#include "app_context.h"
#include "except.h"
#include "fs_util.h"
#include "log_man.h"
#include "options.h"
#include "path_util.h"
#include "sys_err.h"

namespace {

bool IsSpace(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// A list file opened for reading; lines come without their line break and
// without one carriage return before it.
class CListFile {
 public:
  explicit CListFile(const char* name) : m_name(name) {
    m_stream = std::fopen(name, "r");
    if (m_stream == nullptr) {
      SetSystemError(errno);
      throw COpenExcept(name);
    }
  }
  ~CListFile() {
    std::free(m_line);
    if (m_stream != nullptr) std::fclose(m_stream);
  }
  CListFile(const CListFile&) = delete;
  CListFile& operator=(const CListFile&) = delete;

  bool NextLine(std::string& line) {
    const ssize_t length = ::getline(&m_line, &m_capacity, m_stream);
    if (length < 0) return false;
    // A name ends at its first NUL, as every name of the tool does.
    line.assign(m_line);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
  }

  // After the last line: a read error (not the end of the file) throws.
  void CheckReadError() {
    if (std::ferror(m_stream)) {
      SetSystemError(errno);
      throw CReadExcept(m_name);
    }
  }

 private:
  std::string m_name;
  FILE* m_stream = nullptr;
  char* m_line = nullptr;
  size_t m_capacity = 0;
};

void ReadNameFile(const char* fileName, std::vector<std::string>& names) {
  CListFile file(fileName);
  std::string line;
  while (file.NextLine(line)) {
    if (line.empty() || line[0] == '#') continue;
    names.push_back(line);
  }
  file.CheckReadError();
}

void TidyNames(std::vector<std::string>& names) {
  for (std::string& name : names) {
    Trim(name);
    ToForwardSlashes(name);
  }
  std::sort(names.begin(), names.end());
}

std::string ToUpper(const std::string& text) {
  std::string upper(text);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

}  // namespace

void ReadIncludeExcludeFiles(COptions* options) {
  if (options->includeFile == nullptr && options->excludeFile == nullptr) return;
  if (options->includeFile != nullptr) {
    ReadNameFile(options->includeFile, options->files);
    TidyNames(options->files);
  }
  if (options->excludeFile != nullptr) {
    ReadNameFile(options->excludeFile, options->excluded);
    TidyNames(options->excluded);
    const std::unordered_set<std::string> excluded(options->excluded.begin(), options->excluded.end());
    options->files.erase(std::remove_if(options->files.begin(), options->files.end(),
                                        [&](const std::string& name) { return excluded.count(name) != 0; }),
                         options->files.end());
  }
}

void ReadRenameFile(COptions* options) {
  if (options->renameFile == nullptr) return;
  CListFile file(options->renameFile);
  std::string line;
  while (file.NextLine(line)) {
    TrimLeft(line);
    if (line.empty() || line[0] == '#') continue;
    size_t separator = line.find('|');
    if (separator == std::string::npos) {
      separator = std::string::npos;
      for (size_t i = 0; i < line.size(); ++i) {
        if (IsSpace(line[i])) {
          separator = i;
          break;
        }
      }
    }
    if (separator == std::string::npos || separator + 1 == line.size())
      throw CExcept("QOVZUN: wrong format in file " + ShownName(options->renameFile), kExitRenameFormat, true);
    std::string oldName = line.substr(0, separator);
    std::string newName = line.substr(separator + 1);
    Trim(oldName);
    Trim(newName);
    ToForwardSlashes(oldName);
    ToForwardSlashes(newName);
    options->renames[oldName] = newName;
  }
  file.CheckReadError();
}

void ExpandArchiveNames(COptions* options) {
  if (options->archive == nullptr) {
    options->archiveNames.emplace_back("DEFAULT.ZUX");
    return;
  }
  const std::string value(options->archive);
  const bool commaMode = value.find(',') != std::string::npos;
  auto isSeparator = [&](char c) { return commaMode ? c == ',' : IsSpace(c); };

  std::vector<std::string> unmatched;
  size_t pos = 0;
  while (pos < value.size()) {
    size_t end = pos;
    while (end < value.size() && !isSeparator(value[end])) ++end;
    const std::string piece = value.substr(pos, end - pos);
    // An empty piece (a separator at the start) names no archive.
    if (!piece.empty()) {
      if (HasWildcard(piece) || options->ignoreCase) {
        if (ExpandArchivePattern(options->archiveNames, piece, options->ignoreCase) == 0) unmatched.push_back(piece);
      } else
        options->archiveNames.push_back(piece);
    }
    pos = end;
    if (pos >= value.size()) break;
    if (commaMode) {
      while (pos < value.size() && value[pos] == ',') ++pos;
    }
    while (pos < value.size() && IsSpace(value[pos])) ++pos;
  }
  // A pattern that finds nothing is said so, with the code an extraction without any archive ends
  // with; the archives the other pieces name are still processed. When nothing is left and the
  // command is refused for it, that refusal alone says so.
  if (unmatched.empty() || (options->archiveNames.empty() && RefusesEmptyArchiveList(*options))) return;
  SetExitCode(kExitNoFiles);
  for (const std::string& piece : unmatched)
    GetLogMan()->Print("QOVZUN: no archive matches " + ShownName(piece) + ExceptCodeSuffix(kExitNoFiles));
}

// The search lists the pattern's directory and matches the last component.
// Unlike a Windows search, names match case-sensitively unless -g is given,
// and "." and ".." never become archive names.
int ExpandArchivePattern(std::vector<std::string>& names, const std::string& pattern, bool ignoreCase) {
  std::string path(pattern);
  ToForwardSlashes(path);
  const std::string dir = GetPatternDirectory(path);
  const std::string search = ignoreCase ? JoinDirAndName(dir, "*") : path;

  // The directory to list and the pattern for its names: the search text
  // after its directory part (the part GetPatternDirectory gives, or for a
  // single leading character the character and its "/").
  const size_t slash = search.rfind('/');
  const std::string listDir = slash == std::string::npos ? std::string() : search.substr(0, slash + 1);
  const std::string namePattern = slash == std::string::npos ? search : search.substr(slash + 1);

  std::vector<std::string> found;
  if (!FindMatchingNames(listDir, namePattern.c_str(), found)) return 0;

  const std::string upperPattern = ToUpper(path);
  const std::string upperDir = ToUpper(dir);
  int count = 0;
  for (const std::string& name : found) {
    if (name == "." || name == "..") continue;
    if (ignoreCase) {
      const std::string candidate = JoinDirAndName(upperDir, ToUpper(name));
      if (!MatchWildcard(candidate.c_str(), upperPattern.c_str())) continue;
    }
    names.push_back(JoinDirAndName(dir, name));
    ++count;
  }
  return count;
}

std::string GetParentDirectory(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  if (slash == 0) return "/";
  if (slash == 1) return path.substr(0, 1);
  return path.substr(0, slash + 1);
}

std::string GetPatternDirectory(const std::string& path) {
  std::string dir = GetParentDirectory(path);
  if (dir == path) return std::string();
  return dir;
}
