// A fresh temporary directory for a test, removed with everything in it.
//
// Tests make read-only directories, files nobody may read and symlinks out of
// the tree; the clean-up opens every directory it will descend into (never
// following a link) before it removes anything, so none of that can leave
// debris in /tmp or reach outside the tree.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace qovtest {

// Makes a new directory "<temp>/<prefix>XXXXXX" (mode 0700); "" when it cannot.
inline std::string MakeTempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const char* made = ::mkdtemp(buffer.data());
  return made != nullptr ? std::string(made) : std::string();
}

// Gives the owner full access to `dir` and every directory below it, so that
// the tree can be removed whatever modes a test left. Links are not followed.
inline void MakeRemovable(const std::filesystem::path& dir) {
  ::chmod(dir.c_str(), 0700);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (!it->is_symlink(kind) && it->is_directory(kind)) MakeRemovable(it->path());
  }
}

// Removes the tree at `root` (nothing when it is empty or gone).
inline void RemoveTree(const std::string& root) {
  if (root.empty()) return;
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(root, ec))) return;
  MakeRemovable(root);
  std::filesystem::remove_all(root, ec);
}

// Owns one temporary directory for its lifetime.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "qovtest-") : path_(MakeTempDir(prefix)) {}
  ~TempDir() { RemoveTree(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // False when the directory could not be made; Path() is then "".
  bool ok() const { return !path_.empty(); }
  const std::string& Path() const { return path_; }
  // A name inside the directory.
  std::string Path(const std::string& rel) const { return rel.empty() ? path_ : path_ + "/" + rel; }

 private:
  std::string path_;
};

}  // namespace qovtest
