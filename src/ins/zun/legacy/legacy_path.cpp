// Path rules of the legacy engine: normalisation in place, joining a base
// directory with a name, list nodes, creating parent directories, and the
// rebuilt directory texts of the free-space check.
//
// A drive prefix is one ASCII letter, a colon and a separator at the start of
// a path, as the version-2 reader takes it: "a:b", "C:x" and a directory "x:"
// are names of their own on this platform, and a colon anywhere else is an
// ordinary character of a file name.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "legacy_engine.h"
#include "path_util.h"
#include "qovplat.h"
#include "shown_name.h"

namespace {

bool IsSeparator(char c) {
  return c == '/' || c == '\\';
}

bool PathExists(const std::string& path) {
  PlatStatInfo info;
  return PlatStat(path.c_str(), true, &info);
}

char* CopyText(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

}  // namespace

size_t OldDrivePrefixLength(const char* path) {
  return path && StartsWithDrivePrefix(path) ? 2 : 0;
}

void OldNormalizePath(std::string& path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  const size_t drive = OldDrivePrefixLength(path.c_str());
  std::string p = path.substr(drive);

  // Runs of separators become one, except a pair at the very start (a
  // network path keeps its two slashes).
  std::string collapsed;
  collapsed.reserve(p.size());
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '/' && collapsed.size() >= 2 && collapsed.back() == '/') continue;
    collapsed.push_back(p[i]);
  }
  p.swap(collapsed);

  // "x/.." goes when x is preceded by a separator that is not the first
  // character; the first reference that cannot go ends the resolving.
  size_t from = 0;
  for (;;) {
    size_t pos = p.find("/..", from);
    while (pos != std::string::npos && pos + 3 < p.size() && p[pos + 3] != '/') pos = p.find("/..", pos + 1);
    if (pos == std::string::npos || pos == 0) break;
    const size_t slash = p.rfind('/', pos - 1);
    if (slash == std::string::npos || slash == 0) break;
    p.erase(slash, pos + 3 - slash);
    from = slash;
  }

  // "/." as a whole component goes.
  size_t pos = 0;
  while ((pos = p.find("/.", pos)) != std::string::npos) {
    if (pos + 2 == p.size() || p[pos + 2] == '/')
      p.erase(pos, 2);
    else
      pos += 2;
  }

  if (p.compare(0, 2, "./") == 0) p.erase(0, 2);
  if (p.size() >= 3 && p.back() == '/') p.pop_back();

  path.resize(drive);
  path += p;
}

char* OldNormalizePath(char* path) {
  if (!path) return nullptr;
  std::string text(path);
  OldNormalizePath(text);
  // The result is never longer than the input.
  std::memcpy(path, text.c_str(), text.size() + 1);
  return path;
}

bool OldJoinPath(const char* base, const char* name, size_t size, std::string& result) {
  result.clear();
  bool fits = true;
  auto append = [&](const std::string& part) {
    if (!fits) return;
    if (result.size() + part.size() >= size) {
      fits = false;
      return;
    }
    result += part;
  };
  if (base && !*base) base = nullptr;
  if (!name) name = "";

  const char* rest = name;
  const size_t drive = OldDrivePrefixLength(name);
  if (drive) {
    append(std::string(name, drive));
    rest = name + drive;
  }
  if (!IsSeparator(*rest) && base) {
    bool useBase = true;
    if (drive && OldDrivePrefixLength(base)) {
      if (std::strncmp(base, name, drive) != 0)
        useBase = false;
      else
        result.clear();  // the base brings the prefix
    }
    if (useBase) {
      append(base);
      if (fits && (result.empty() || !IsSeparator(result.back()))) append("/");
    }
  }
  append(rest);
  OldNormalizePath(result);
  return fits;
}

OldFileSpec* OldNewFileSpec(const char* name, void* /*unused*/, const char* base) {
  if (!name) return nullptr;
  OldFileSpec* spec = static_cast<OldFileSpec*>(std::calloc(1, sizeof(OldFileSpec)));
  if (!spec) return nullptr;
  std::string normalized(name);
  OldNormalizePath(normalized);
  spec->name = CopyText(normalized);
  if (!spec->name) {
    OldFreeFileSpec(spec);
    return nullptr;
  }
  if (base) {
    std::string joined;
    if (!OldJoinPath(base, spec->name, 4096, joined) || !(spec->fullPath = CopyText(joined))) {
      OldFreeFileSpec(spec);
      return nullptr;
    }
  }
  return spec;
}

void OldFreeFileSpec(OldFileSpec* spec) {
  if (!spec) return;
  std::free(spec->name);
  std::free(spec->fullPath);
  std::free(spec->directory);
  std::free(spec);
}

void OldAppendFileSpec(OldFileList* list, OldFileSpec* spec) {
  spec->next = nullptr;
  if (list->tail)
    list->tail->next = spec;
  else
    list->head = spec;
  list->tail = spec;
}

void OldFreeEntryList(OldFileList* list) {
  if (!list) return;
  OldFileSpec* spec = list->head;
  while (spec) {
    OldFileSpec* next = spec->next;
    OldFreeFileSpec(spec);
    spec = next;
  }
  list->head = list->tail = nullptr;
}

int OldMakeDirectories(char* path, int* code, char** message) {
  OldClear(code, message);
  if (!path) return OldFail(code, message, OLD_E_NULLPARAM, "needed parameter is null");
  const std::string text(path);
  const bool drive = OldDrivePrefixLength(path) != 0;

  // Back to the nearest prefix that exists.
  size_t start = 0;
  for (size_t i = text.size(); i-- > 0;) {
    if (drive && i == 1) {
      start = 2;
      break;
    }
    if (!IsSeparator(text[i])) continue;
    if (i == 0) {
      start = 1;
      break;
    }
    if (PathExists(text.substr(0, i))) {
      start = i + 1;
      break;
    }
  }

  // Forward from there, one directory per separator; the last component is
  // the target itself and is left alone.
  for (size_t j = start; j < text.size(); ++j) {
    if (!IsSeparator(text[j]) || j == 0 || (drive && j == 2) || IsSeparator(text[j - 1])) continue;
    const std::string dir = text.substr(0, j);
    // An existing directory is fine; anything else in the way is not.
    if (!PlatCreateDirectory(dir.c_str()))
      return OldFail(code, message, OLD_E_MKDIR,
                     OldJoinText("can't create directory " + ShownName(dir), "\n", OldSystemText(PlatGetLastError())));
  }
  return 1;
}

int OldFindSeparators(const char* text, int pairs[][2]) {
  int count = 0;
  if (!text) return 0;
  for (int offset = 0; offset <= 1024 && text[offset] != '\0' && count < 100; ++offset) {
    if (text[offset] == '/') {
      pairs[count][0] = offset;
      pairs[count][1] = offset + 1;
      ++count;
    }
  }
  return count;
}

const char* OldCleanPath(const char* path) {
  static char buffer[256];
  buffer[0] = '\0';
  if (!path) return buffer;
  const std::string copy(path, strnlen(path, 255));
  if (copy == ".") return buffer;

  int pairs[100][2];
  const int count = OldFindSeparators(copy.c_str(), pairs);
  std::string result;
  bool first = true;
  size_t from = 0;
  for (int i = 0; i <= count; ++i) {
    const size_t to = i < count ? static_cast<size_t>(pairs[i][0]) : copy.size();
    const size_t next = i < count ? static_cast<size_t>(pairs[i][1]) : copy.size();
    if (to > from) {
      const std::string component = copy.substr(from, to - from);
      if (first) {
        result = component;
        first = false;
      } else {
        std::string joined;
        // A rebuilt text over 255 characters keeps what fitted so far.
        if (!OldJoinPath(result.c_str(), component.c_str(), sizeof buffer, joined)) break;
        result = joined;
      }
    }
    from = next;
  }
  std::memcpy(buffer, result.c_str(), std::min(result.size(), sizeof buffer - 1));
  buffer[std::min(result.size(), sizeof buffer - 1)] = '\0';
  return buffer;
}
