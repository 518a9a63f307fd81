// qovplat_signal.cpp: undoing a run's half-written files when it is interrupted.
//
// The handler may run between any two instructions of the program, so what it reads is kept in
// plain fixed-size records published through atomics, and it calls only async-signal-safe functions.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "qovplat.h"

namespace {

constexpr int kSlots = PLAT_INTERRUPT_SLOTS;
constexpr int kSlotFree = 0;
constexpr int kSlotFilling = 1;
constexpr int kSlotReady = 2;

struct TempSlot {
  std::atomic<int> state{kSlotFree};
  int dirFd = -1;
  char name[64] = {};
};
TempSlot g_slots[kSlots];

struct ArchiveRecord {
  std::atomic<bool> set{false};
  char path[4096] = {};
  dev_t device = 0;
  ino_t inode = 0;
  bool isNew = false;
  off_t lengthBefore = 0;
};
ArchiveRecord g_archive;

// The descriptor a helper thread writes the archive through, and how many of its writes are under
// way: the handler turns the descriptor into one that leads nowhere and lets those writes end before
// it cuts the archive back, so that no write lands behind the cut.
std::atomic<int> g_writerFd{-1};
std::atomic<int> g_writesUnderWay{0};

void StopWriter() {
  const int fd = g_writerFd.load();
  if (fd < 0) return;
  const int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (nowhere >= 0) {
    dup2(nowhere, fd);
    close(nowhere);
  }
  // A write that had its descriptor before the switch still goes to the archive: wait for it
  // (bounded: the handler may itself have interrupted a write of its own thread).
  for (int waited = 0; g_writesUnderWay.load() > 0 && waited < 1000; ++waited) {
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
}

// The journal of an archive whose end is being rewritten.
struct JournalRecord {
  std::atomic<bool> set{false};
  int fd = -1;
  char journalPath[4096] = {};
  char archivePath[4096] = {};
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t journalOffset = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
};
JournalRecord g_journal;

void RestoreJournal() {
  if (!g_journal.set.load()) return;
  PlatRestoreArchiveTail(g_journal.fd, g_journal.journalPath, g_journal.archivePath, g_journal.device,
                         g_journal.inode, g_journal.journalOffset, g_journal.offset, g_journal.length);
}

struct DirectorySlot {
  std::atomic<int> state{kSlotFree};
  int fd = -1;
  mode_t mode = 0;
};
DirectorySlot g_directories[kSlots];

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_previous[3];
bool g_installed = false;

void UndoArchive() {
  if (!g_archive.set.load()) return;
  PlatUndoArchive(g_archive.path, static_cast<uint64_t>(g_archive.device), static_cast<uint64_t>(g_archive.inode),
                  g_archive.isNew, static_cast<uint64_t>(g_archive.lengthBefore));
}

void OnInterrupt(int signal) {
  StopWriter();
  for (TempSlot& slot : g_slots)
    if (slot.state.load() == kSlotReady) unlinkat(slot.dirFd, slot.name, 0);
  // The old end goes back first; an appended archive is then at its old length already.
  RestoreJournal();
  UndoArchive();
  // Latest first: a directory registered twice ends with the mode it had before the first change.
  for (int i = kSlots - 1; i >= 0; --i)
    if (g_directories[i].state.load() == kSlotReady) fchmod(g_directories[i].fd, g_directories[i].mode);
  _exit(128 + signal);
}

}  // namespace

void PlatInterruptInstall() {
  if (g_installed) return;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = OnInterrupt;
  sigfillset(&action.sa_mask);
  for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &action, &g_previous[i]);
  g_installed = true;
}

void PlatInterruptUninstall() {
  if (!g_installed) return;
  for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
  g_installed = false;
}

int PlatInterruptAddFile(int dirFd, const char* name) {
  if (name == nullptr || std::strlen(name) >= sizeof g_slots[0].name) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int expected = kSlotFree;
    if (!g_slots[i].state.compare_exchange_strong(expected, kSlotFilling)) continue;
    g_slots[i].dirFd = dirFd;
    std::strcpy(g_slots[i].name, name);
    g_slots[i].state.store(kSlotReady);
    return i;
  }
  return -1;
}

void PlatInterruptRemoveFile(int slot) {
  if (slot < 0 || slot >= kSlots) return;
  g_slots[slot].state.store(kSlotFree);
}

void PlatUndoArchive(const char* absolutePath, uint64_t device, uint64_t inode, bool isNew, uint64_t lengthBefore) {
  const int savedErrno = errno;
  if (isNew) {
    struct stat st;
    if (lstat(absolutePath, &st) == 0 && static_cast<uint64_t>(st.st_dev) == device &&
        static_cast<uint64_t>(st.st_ino) == inode)
      unlink(absolutePath);
  } else {
    const int fd = open(absolutePath, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st;
      if (fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_dev) == device &&
          static_cast<uint64_t>(st.st_ino) == inode && st.st_size >= 0 &&
          static_cast<uint64_t>(st.st_size) > lengthBefore && lengthBefore <= static_cast<uint64_t>(INT64_MAX)) {
        if (ftruncate(fd, static_cast<off_t>(lengthBefore)) != 0) {
          // Nothing more can be done: the run has already failed or is ending.
        }
      }
      close(fd);
    }
  }
  errno = savedErrno;
}

bool PlatRestoreArchiveTail(int journalFd, const char* journalPath, const char* archivePath, uint64_t device,
                            uint64_t inode, uint64_t journalOffset, uint64_t offset, uint64_t length) {
  const int savedErrno = errno;
  bool restored = false;
  const int fd = open(archivePath, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_dev) == device &&
      static_cast<uint64_t>(st.st_ino) == inode && offset <= static_cast<uint64_t>(INT64_MAX) &&
      length <= static_cast<uint64_t>(INT64_MAX) - offset) {
    // On the stack: the handler may run while another thread holds the allocator's lock.
    unsigned char buffer[16384];
    restored = true;
    for (uint64_t done = 0; restored && done < length;) {
      const size_t want = length - done < sizeof buffer ? static_cast<size_t>(length - done) : sizeof buffer;
      const ssize_t got = pread(journalFd, buffer, want, static_cast<off_t>(journalOffset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        restored = false;
        break;
      }
      for (ssize_t put = 0; put < got;) {
        const ssize_t n = pwrite(fd, buffer + put, static_cast<size_t>(got - put), static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          restored = false;
          break;
        }
        put += n;
        done += static_cast<uint64_t>(n);
      }
    }
    restored = restored && ftruncate(fd, static_cast<off_t>(offset + length)) == 0 && fsync(fd) == 0;
  }
  if (fd >= 0) close(fd);
  if (restored) unlink(journalPath);
  errno = savedErrno;
  return restored;
}

void PlatInterruptSetJournal(int journalFd, const char* journalPath, const char* archivePath, uint64_t device,
                             uint64_t inode, uint64_t journalOffset, uint64_t offset, uint64_t length) {
  g_journal.set.store(false);
  if (journalPath == nullptr || archivePath == nullptr || std::strlen(journalPath) >= sizeof g_journal.journalPath ||
      std::strlen(archivePath) >= sizeof g_journal.archivePath)
    return;
  g_journal.fd = journalFd;
  std::strcpy(g_journal.journalPath, journalPath);
  std::strcpy(g_journal.archivePath, archivePath);
  g_journal.device = device;
  g_journal.inode = inode;
  g_journal.journalOffset = journalOffset;
  g_journal.offset = offset;
  g_journal.length = length;
  g_journal.set.store(true);
}

void PlatInterruptClearJournal() {
  g_journal.set.store(false);
}

void PlatInterruptSetArchive(const char* absolutePath, uint64_t device, uint64_t inode, bool isNew,
                             uint64_t lengthBefore) {
  g_archive.set.store(false);
  if (absolutePath == nullptr || std::strlen(absolutePath) >= sizeof g_archive.path) return;
  std::strcpy(g_archive.path, absolutePath);
  g_archive.device = static_cast<dev_t>(device);
  g_archive.inode = static_cast<ino_t>(inode);
  g_archive.isNew = isNew;
  g_archive.lengthBefore = static_cast<off_t>(lengthBefore);
  g_archive.set.store(true);
}

void PlatInterruptClearArchive() {
  g_archive.set.store(false);
}

void PlatInterruptSetWriter(int fd) {
  g_writerFd.store(fd);
}

void PlatInterruptWriteBegin() {
  g_writesUnderWay.fetch_add(1);
}

void PlatInterruptWriteEnd() {
  g_writesUnderWay.fetch_sub(1);
}

void PlatInterruptBlockInThisThread() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kSignals) sigaddset(&set, signal);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void PlatInterruptAddDirectoryMode(int dirFd, uint32_t mode) {
  for (int i = 0; i < kSlots; ++i) {
    int expected = kSlotFree;
    if (!g_directories[i].state.compare_exchange_strong(expected, kSlotFilling)) continue;
    g_directories[i].fd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    g_directories[i].mode = static_cast<mode_t>(mode & 07777u);
    g_directories[i].state.store(g_directories[i].fd >= 0 ? kSlotReady : kSlotFree);
    return;
  }
}

void PlatInterruptClearDirectoryModes() {
  for (DirectorySlot& slot : g_directories) {
    int expected = kSlotReady;
    if (!slot.state.compare_exchange_strong(expected, kSlotFilling)) continue;
    close(slot.fd);
    slot.fd = -1;
    slot.state.store(kSlotFree);
  }
}
