// qovplat_process.cpp: the process, its threads, the machine, and pages of memory with access control.
//
// Failing calls capture errno as the thread's last error, as everywhere in this layer; the numbers
// (process, thread, page size, processors) are the system's own.
#include <pwd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "qovplat.h"

namespace {

bool Fail() {
  PlatSetLastError(errno);
  return false;
}

}  // namespace

int32_t PlatProcessId() {
  return static_cast<int32_t>(getpid());
}

int32_t PlatParentProcessId() {
  return static_cast<int32_t>(getppid());
}

int32_t PlatThreadId() {
  return static_cast<int32_t>(syscall(SYS_gettid));
}

bool PlatExecutablePath(std::string* path) {
  std::string target;
  if (!PlatReadLink("/proc/self/exe", &target) || target.empty()) return false;
  *path = std::move(target);
  return true;
}

bool PlatHostName(std::string* name) {
  char buffer[HOST_NAME_MAX + 1] = {0};
  // A name that fills the buffer may come without its terminator: keep the last byte for it.
  if (gethostname(buffer, sizeof buffer - 1) != 0) return Fail();
  *name = buffer;
  return true;
}

bool PlatUserName(std::string* name) {
  const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 1024);
  for (;;) {
    passwd entry;
    passwd* found = nullptr;
    const int rc = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == EINTR) continue;
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) {
      errno = rc != 0 ? rc : ENOENT;
      return Fail();
    }
    *name = found->pw_name;
    return true;
  }
}

long PlatProcessorsConfigured() {
  return sysconf(_SC_NPROCESSORS_CONF);
}

void PlatSleepMicros(uint32_t micros) {
  usleep(static_cast<useconds_t>(micros));
}

size_t PlatPageSize() {
  long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<size_t>(page) : 4096;
}

void* PlatMapPages(size_t bytes) {
  void* block = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) {
    Fail();
    return nullptr;
  }
  return block;
}

bool PlatProtectPages(void* address, size_t bytes, PlatPageAccess access) {
  const int protection = access == PlatPageAccess::kReadWrite ? PROT_READ | PROT_WRITE
                         : access == PlatPageAccess::kRead    ? PROT_READ
                                                              : PROT_NONE;
  if (mprotect(address, bytes, protection) != 0) return Fail();
  return true;
}

void PlatUnmapPages(void* address, size_t bytes) {
  if (address != nullptr) munmap(address, bytes);
}
