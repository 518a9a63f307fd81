// qovplat_find.cpp: find-first / find-next over a directory.
//
// The callers walk trees with a search that hands out one entry at a time and includes "." and ".."
// (an empty directory still "finds" something). The whole directory is read at find-first and sorted by
// name, so archives come out the same on every run and a search never sees entries change under it.
// Status is taken with fstatat relative to the open directory and without following links, so a FIFO,
// socket or device is only looked at, and a dangling link is reported, never waited on.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "qovplat.h"

struct PlatFind {
  std::vector<PlatFindData> entries;
  size_t next = 0;
};

namespace {

uint32_t MapType(mode_t mode) {
  if (S_ISDIR(mode)) return PLAT_TYPE_DIR;
  if (S_ISREG(mode)) return PLAT_TYPE_FILE;
  if (S_ISLNK(mode)) return PLAT_TYPE_LINK;
  return PLAT_TYPE_SPECIAL;
}

void SetTimes(const struct stat& st, PlatFindData* data) {
  data->mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
  data->mtimeNsec = static_cast<int32_t>(st.st_mtim.tv_nsec);
  data->atime = static_cast<int64_t>(st.st_atim.tv_sec);
  data->atimeNsec = static_cast<int32_t>(st.st_atim.tv_nsec);
}

// Fills `data` for `name` relative to `dirFd` (AT_FDCWD for a plain path). False when it cannot be
// looked at (it vanished, or no search permission).
bool Describe(int dirFd, const char* name, PlatFindData* data) {
  struct stat st;
  if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  data->type = MapType(st.st_mode);
  data->mode = data->type | (static_cast<uint32_t>(st.st_mode) & 07777u);
  data->targetType = data->type;
  data->size = data->type == PLAT_TYPE_DIR ? 0 : static_cast<uint64_t>(st.st_size);
  SetTimes(st, data);
  if (data->type == PLAT_TYPE_LINK) {
    struct stat target;
    if (fstatat(dirFd, name, &target, 0) == 0) {
      data->targetType = MapType(target.st_mode);
      data->size = data->targetType == PLAT_TYPE_DIR ? 0 : static_cast<uint64_t>(target.st_size);
      SetTimes(target, data);
    } else {
      data->targetType = PLAT_TYPE_NONE;
    }
  }
  return true;
}

bool HasWildcard(const char* text) {
  return strpbrk(text, "*?") != nullptr;
}

}  // namespace

bool PlatWildcardMatch(const char* pattern, const char* name) {
  // Iterative match with one back-tracking point: linear in practice, never exponential.
  const char* starPattern = nullptr;
  const char* starName = nullptr;
  while (*name) {
    if (*pattern == '*') {
      starPattern = ++pattern;
      starName = name;
    } else if (*pattern == '?' || *pattern == *name) {
      ++pattern;
      ++name;
    } else if (starPattern) {
      pattern = starPattern;
      name = ++starName;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == '\0';
}

PlatFind* PlatFindFirst(const char* pattern, PlatFindData* data) {
  if (pattern == nullptr || *pattern == '\0' || data == nullptr) {
    PlatSetLastError(pattern && *pattern == '\0' ? ENOENT : EINVAL);
    return nullptr;
  }
  std::string path(pattern);
  // Trailing separators name the directory itself ("dir/" is "dir"); "/" stays.
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);

  auto find = new PlatFind;
  if (!HasWildcard(last.c_str())) {
    PlatFindData one;
    if (!Describe(AT_FDCWD, path.c_str(), &one)) {
      PlatSetLastError(errno);
      delete find;
      return nullptr;
    }
    one.name = last.empty() ? path : last;
    find->entries.push_back(std::move(one));
  } else {
    if (HasWildcard(dir.c_str())) {
      // Wildcards are allowed in the last component only.
      PlatSetLastError(ENOENT);
      delete find;
      return nullptr;
    }
    int dirFd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
      PlatSetLastError(errno);
      delete find;
      return nullptr;
    }
    DIR* stream = fdopendir(dirFd);
    if (stream == nullptr) {
      PlatSetLastError(errno);
      close(dirFd);
      delete find;
      return nullptr;
    }
    for (;;) {
      errno = 0;
      struct dirent* entry = readdir(stream);
      if (entry == nullptr) {
        if (errno != 0) {
          PlatSetLastError(errno);
          closedir(stream);
          delete find;
          return nullptr;
        }
        break;
      }
      if (!PlatWildcardMatch(last.c_str(), entry->d_name)) continue;
      PlatFindData found;
      if (!Describe(dirfd(stream), entry->d_name, &found)) continue;  // vanished meanwhile
      found.name = entry->d_name;
      find->entries.push_back(std::move(found));
    }
    closedir(stream);
    std::sort(find->entries.begin(), find->entries.end(),
              [](const PlatFindData& a, const PlatFindData& b) { return a.name < b.name; });
  }
  if (find->entries.empty()) {
    PlatSetLastError(ENOENT);
    delete find;
    return nullptr;
  }
  *data = find->entries[0];
  find->next = 1;
  return find;
}

bool PlatFindNext(PlatFind* find, PlatFindData* data) {
  if (find == nullptr || data == nullptr) {
    PlatSetLastError(EINVAL);
    return false;
  }
  if (find->next >= find->entries.size()) {
    PlatSetLastError(PLAT_ERR_NO_MORE_FILES);
    return false;
  }
  *data = find->entries[find->next++];
  return true;
}

void PlatFindClose(PlatFind* find) {
  delete find;
}
