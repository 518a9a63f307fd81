// Path normalisation, wildcard matching and white-space trimming.
#include "path_util.h"

#include <cctype>
#include <vector>

namespace {

bool IsSpace(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

void ToForwardSlashes(std::string& path) {
  for (char& c : path)
    if (c == '\\') c = '/';
}

bool StartsWithDrivePrefix(const std::string& path) {
  return path.size() >= 3 && path[1] == ':' && (path[2] == '/' || path[2] == '\\') &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

namespace {

// One pass of the normalisation; what it leaves may begin with another drive
// prefix ("C:/D:/x", "./C:/x", "a/../C:/x").
void NormalizeOnce(std::string& path) {
  // A leading drive prefix goes when a separator follows it ("C:/x"); "a:b"
  // is a name of its own, and a ':' anywhere else is an ordinary character
  // of a name ("logs/12:00.txt").
  if (StartsWithDrivePrefix(path)) path.erase(0, 2);

  size_t lead = 0;
  while (lead < path.size() && path[lead] == '/') ++lead;
  path.erase(0, lead);

  // A whole "." component goes; the search stays where the removal was, so
  // "././a" loses both. A '.' inside a component ("v1./n", the end of "../")
  // is part of the name.
  size_t pos = 0;
  while ((pos = path.find("./", pos)) != std::string::npos) {
    if (pos > 0 && path[pos - 1] != '/') {
      pos += 1;
      continue;
    }
    path.erase(pos, 2);
  }

  while (path.find("//") != std::string::npos) ReplaceAll(path, "//", "/");

  while (path.size() >= 3 && path.compare(0, 3, "../") == 0) path.erase(0, 3);

  while (!path.empty() && path.back() == '/') path.pop_back();

  std::vector<std::string> stack;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    if (slash == std::string::npos) break;
    std::string component = path.substr(start, slash - start);
    start = slash + 1;
    if (component.empty()) continue;
    if (component == "..") {
      if (!stack.empty()) stack.pop_back();
      continue;
    }
    stack.push_back(std::move(component));
  }
  std::string last = path.substr(start);
  if (last == "..") {
    if (stack.empty()) {
      stack.push_back("..");
    } else {
      stack.pop_back();
      if (stack.empty()) stack.push_back(".");
    }
  } else if (last == ".") {
    if (stack.empty()) stack.push_back(".");
  } else {
    stack.push_back(std::move(last));
  }

  std::string result;
  for (size_t i = 0; i < stack.size(); ++i) {
    if (i > 0) result += '/';
    result += stack[i];
  }
  path = std::move(result);
}

}  // namespace

void NormalizeArchivePath(std::string& path) {
  if (path.empty()) return;
  ToForwardSlashes(path);
  // Until no prefix is left: a stored name never becomes absolute. Each pass
  // that repeats takes at least the prefix off, so this ends.
  do NormalizeOnce(path);
  while (StartsWithDrivePrefix(path));
}

bool NormalizingDropsDrivePrefix(const std::string& path) {
  std::string normal = path;
  ToForwardSlashes(normal);
  if (StartsWithDrivePrefix(normal)) return true;
  // Without a prefix at its start, one pass drops none, but may uncover one the next pass drops.
  NormalizeOnce(normal);
  return StartsWithDrivePrefix(normal);
}

bool EndsWithParentRef(const std::string& path) {
  const size_t n = path.size();
  if (n >= 3) {
    const std::string last3 = path.substr(n - 3);
    const std::string last2 = path.substr(n - 2);
    return last3 == "/.." || last3 == "\\.." || last2 == "/." || last2 == "\\.";
  }
  if (n == 2) return path == ".." || path == "/." || path == "\\.";
  if (n == 1) return path == ".";
  return false;
}

// Iterative form with one backtracking point (the last "*"): linear in the
// name for each "*", where plain recursion is exponential on patterns such
// as "*a*a*a*b". A run of "*" acts as one "*", so a star run at the end
// also matches the empty rest of a name.
bool MatchWildcard(const char* name, const char* pattern) {
  const char* starPattern = nullptr;
  const char* starName = nullptr;
  while (*name != '\0') {
    if (*pattern == '*') {
      while (*pattern == '*') ++pattern;
      if (*pattern == '\0') return true;
      starPattern = pattern;
      starName = name;
      continue;
    }
    if (*pattern != '\0' && (*pattern == '?' || *pattern == *name)) {
      ++pattern;
      ++name;
      continue;
    }
    if (starPattern == nullptr) return false;
    pattern = starPattern;
    name = ++starName;
  }
  while (*pattern == '*') ++pattern;
  return *pattern == '\0';
}

size_t TrimLeft(std::string& text) {
  size_t count = 0;
  while (count < text.size() && IsSpace(text[count])) ++count;
  text.erase(0, count);
  return count;
}

void Trim(std::string& text) {
  TrimLeft(text);
  while (!text.empty() && IsSpace(text.back())) text.pop_back();
}

bool HasWildcard(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  return path.find_first_of("*?", start) != std::string::npos;
}

std::string JoinDirAndName(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/' || (!name.empty() && name.front() == '/')) return dir + name;
  return dir + "/" + name;
}

bool IsRelativePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return false;
  return !StartsWithDrivePrefix(path);
}

void JoinBaseDir(std::string& name, const std::string& base) {
  if (base.empty() || name.empty()) return;
  if (StartsWithDrivePrefix(name)) name.erase(0, 2);
  std::string prefix = base;
  ToForwardSlashes(prefix);
  if (prefix.back() != '/') prefix += '/';
  name = prefix + name;
}

void ApplyBaseDir(std::string& path, const char* base) {
  if (base != nullptr && IsRelativePath(path)) JoinBaseDir(path, base);
}
