// siwait.cpp: socket masks and the waits of the socket layer, on poll.
//
// The masks keep their select-set shape (sorted socket numbers) for the callers, but every wait is one
// poll over the union of the masks: no descriptor limit of 1024, no bitmap to overflow. A failed
// non-blocking connect shows here as writable (or hung up) with SO_ERROR set, never in an exception set,
// so the pending sockets are judged by SO_ERROR. Reading SO_ERROR clears it, so the value read is kept
// beside the socket in the broken set for every later question.
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "dptrc.h"
#include "ntport.h"
#include "qovsi.h"
#include "si_internal.h"

namespace {
// The three records describe one life cycle. SiMaskAddPending enters a socket here, SiSelect and
// SiPeekPendConn settle it after poll, and MarkBroken moves a failed one to g_broken with its
// error. They are shared between threads under SiLock. The helpers of this namespace that change
// them take no lock themselves, and SiLock guards a plain std::mutex, so taking it twice in one
// thread would deadlock.
SI_MASK g_pending;                     // sockets with a connect in progress
SI_MASK g_broken;                      // sockets whose pending connect failed
std::map<uint64_t, int> g_broken_err;  // their connect error (Winsock numbering)

// Binary search, so it holds only while the mask is sorted. A null mask counts as empty, which
// lets SiSelect ask about masks the caller left out.
bool InMask(const SI_MASK* m, uint64_t s) {
  return m != nullptr && std::binary_search(m->socks.begin(), m->socks.end(), s);
}
void Remove(SI_MASK* m, uint64_t s) {
  auto it = std::lower_bound(m->socks.begin(), m->socks.end(), s);
  if (it != m->socks.end() && *it == s) m->socks.erase(it);
}
// The duplicate test comes before the capacity test, so adding a socket already in a full mask
// does nothing and gives no warning. Inserting at pos keeps the sort order.
void AddSock(SI_MASK* m, uint64_t s, uint32_t capacity) {
  uint32_t pos = 0;
  if (SiMaskFind(s, m, &pos) != nullptr) return;
  if (m->count() >= capacity) {
    DPTRC_WARN("select mask %p full (%d)\n", static_cast<void*>(m), static_cast<int>(m->count()));
    return;
  }
  m->socks.insert(m->socks.begin() + pos, s);
}

// What a failed wait of SiSelect had in hand, for the one failure that means a bad argument
// (EFAULT): the error line from trace level 1, the rest whatever the level.
void SiTraceSelectError(int wsa, int nfds, const SI_MASK* readMask, const SI_MASK* writeMask,
                        const SI_MASK* exceptMask, int timeoutMs) {
  DPTRC_ERR("select %d\n", wsa);
  // Rebuilds the timeval shape for the trace: 2500 ms gives tv_sec 2 and tv_usec 500000. A
  // negative time-out, meaning no limit, shows as a null pointer.
  struct {
    long tv_sec, tv_usec;
  } timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000L};
  const void* pTimeout = timeoutMs >= 0 ? &timeout : nullptr;
  size_t pending;
  {
    // The count is copied under the lock and printed after its release. The caller must not hold
    // SiLock here.
    std::lock_guard<std::mutex> lk(SiLock());
    pending = g_pending.count();
  }
  ++trc_in_trace;
  DpTrc(trc_file, "maxFDp1:    %d\n", nfds);
  DpTrc(trc_file, "pReadSet:   %p\n", static_cast<const void*>(readMask));
  DpTrc(trc_file, "pWriteSet:  %p\n", static_cast<const void*>(writeMask));
  DpTrc(trc_file, "pExceptSet: %p\n", static_cast<const void*>(exceptMask));
  DpTrc(trc_file, "pTimeout:   %p\n", pTimeout);
  DpTrc(trc_file, "\n");
  DpTrc(trc_file, "gPendingConnSet.fd_count: %d\n", static_cast<int>(pending));
  if (readMask != nullptr) DpTrc(trc_file, "pReadSet->fd_count:       %d\n", static_cast<int>(readMask->count()));
  if (writeMask != nullptr) DpTrc(trc_file, "pWriteSet->fd_count:      %d\n", static_cast<int>(writeMask->count()));
  if (exceptMask != nullptr) DpTrc(trc_file, "pExceptSet->fd_count:     %d\n", static_cast<int>(exceptMask->count()));
  if (pTimeout != nullptr) {
    DpTrc(trc_file, "pTimeout->tv_sec:         %d\n", static_cast<int>(timeout.tv_sec));
    DpTrc(trc_file, "pTimeout->tv_usec:        %d\n", static_cast<int>(timeout.tv_usec));
  }
  DpTrc(trc_file, "\n");
  --trc_in_trace;
}

// poll, after EINTR again for the rest of the time-out; returns poll's result, errno kept.
int PollRetry(pollfd* fds, nfds_t n, int timeoutMs) {
  // The deadline is fixed once, before the first poll, so repeated signals cannot stretch the
  // wait. With 5000 ms and a signal after 2000 ms, the next poll gets about 3000 ms.
  const int64_t deadline = SiDeadline(timeoutMs);
  for (;;) {
    const int r = SiDoPoll(fds, n, timeoutMs < 0 ? -1 : SiTimeLeft(deadline, timeoutMs));
    if (r >= 0 || errno != EINTR) return r;
  }
}

// The connect error of a socket: SO_ERROR, read again (at most 100 times) while it is 0.
SI_RC FetchConnError(SI_SOCK* sock, const char* name) {
  int value = 0;
  for (int i = 0; i < 100; ++i) {
    SI_SOCKOPT_VAL val{};
    val.value = &value;
    SI_RC rc;
    do {
      rc = SiGetSockOpt(sock, SI_SO_ERROR, &val);
    } while (rc == SI_EINTR);
    if (rc != SI_OK) {
      if (rc == SI_ESYSCALL) {
        char txt[256];
        DPTRC_ERR("%s: SiGetSockOpt failed for sock %d(%d-%s)\n", name, sock->socketNo, sock->lastError,
                  SiErrorText(sock->lastError, txt));
      }
      return rc;
    }
    if (value != 0) {
      sock->lastError = value;
      return SI_OK;
    }
    // Gives way between two reads so the error has time to appear; after the last read there is
    // nothing left to wait for.
    if (i + 1 < 100) nt_sleep_ms(0);
  }
  DPTRC_INFO(2, "%s: could not get error code for sock %d\n", name, sock->socketNo);
  sock->lastError = SI_E_FAIL;
  return SI_OK;
}

// Judges a pending socket after poll reported it: true when its connect failed (error stored).
bool ConnectFailed(SI_SOCK* sock, short revents) {
  int value = 0;
  socklen_t len = sizeof(value);
  if (::getsockopt(sock->socketNo, SOL_SOCKET, SO_ERROR, &value, &len) == 0 && value != 0) {
    sock->lastError = SiErrnoToWsa(value);
    return true;
  }
  if ((revents & (POLLERR | POLLHUP)) != 0) {
    sock->lastError = SI_E_FAIL;
    return true;
  }
  return false;
}

// The caller holds SiLock and has already set lastError, which is copied here. The number is
// widened through uint32_t so that a negative int is not sign-extended and matches the key used by
// the other functions.
void MarkBroken(const SI_SOCK* sock) {
  const uint64_t s = static_cast<uint64_t>(static_cast<uint32_t>(sock->socketNo));
  Remove(&g_pending, s);
  AddSock(&g_broken, s, SI_FD_SETSIZE);
  g_broken_err[s] = sock->lastError;
}

// The monotonic clock keeps a wait correct when the wall clock is set during it.
int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
}  // namespace

// The result 0 for a zero or negative time-out is only a filler: SiTimeLeft decides those cases by
// timeoutMs and does not look at the deadline.
int64_t SiDeadline(int timeoutMs) {
  return timeoutMs <= 0 ? 0 : MonotonicMs() + timeoutMs;
}

// With a deadline of 10500 and a time-out of 500, the result is 300 at time 10200 and 0 at 10600.
// The upper limit of timeoutMs also keeps the cast to int in range.
int SiTimeLeft(int64_t deadline, int timeoutMs) {
  if (timeoutMs <= 0) return timeoutMs < 0 ? -1 : 0;
  const int64_t left = deadline - MonotonicMs();
  return left <= 0 ? 0 : left < timeoutMs ? static_cast<int>(left) : timeoutMs;
}

// Takes no lock itself, as do SiMasksForget and SiMaskAddPending; guarding the shared masks is
// left to the caller.
void SiMasksReset() {
  g_pending.clear();
  g_broken.clear();
  g_broken_err.clear();
}

// The system reuses the numbers of closed sockets, so an entry left behind would make a new socket
// look pending or broken. Forgetting an unknown number does nothing.
void SiMasksForget(int socketNo) {
  const uint64_t s = static_cast<uint64_t>(static_cast<uint32_t>(socketNo));
  Remove(&g_pending, s);
  Remove(&g_broken, s);
  g_broken_err.erase(s);
}

void SiMaskAddPending(const SI_SOCK* sock) {
  SiMaskAdd(sock, &g_pending, SI_FD_SETSIZE);
}

bool SiIsPendingConn(int socketNo) {
  std::lock_guard<std::mutex> lk(SiLock());
  return InMask(&g_pending, static_cast<uint64_t>(static_cast<uint32_t>(socketNo)));
}

bool SiIsBrokenConn(int socketNo) {
  std::lock_guard<std::mutex> lk(SiLock());
  return InMask(&g_broken, static_cast<uint64_t>(static_cast<uint32_t>(socketNo)));
}

// Has the shape qsort expects, on uint64_t elements of which only the low 32 bits count. Comparing
// instead of subtracting avoids a wrong sign for distant numbers such as 1 and 0xFFFFFFFF.
int SiCmpSock(const void* a, const void* b) {
  const uint32_t x = static_cast<uint32_t>(*static_cast<const uint64_t*>(a));
  const uint32_t y = static_cast<uint32_t>(*static_cast<const uint64_t*>(b));
  return x < y ? -1 : x > y ? 1 : 0;
}

// On a miss, pos is where the socket would have to be inserted: 5 in {3, 7} gives null and pos 1.
// The returned pointer goes into the vector and is invalid after the next insert or erase.
uint64_t* SiMaskFind(uint64_t sock, SI_MASK* mask, uint32_t* pos) {
  auto it = std::lower_bound(mask->socks.begin(), mask->socks.end(), sock);
  if (pos != nullptr) *pos = static_cast<uint32_t>(it - mask->socks.begin());
  if (it != mask->socks.end() && *it == sock) return &*it;
  return nullptr;
}

void SiMaskAdd(const SI_SOCK* sock, SI_MASK* mask, uint32_t capacity) {
  AddSock(mask, static_cast<uint64_t>(static_cast<uint32_t>(sock->socketNo)), capacity);
}

// The masks are input and output: on success each one passed is replaced by its ready sockets. On
// an error they keep their contents and readyCount is not written. A time-out is SI_OK with a
// count of 0.
SI_RC SiSelect(int nfds, SI_MASK* readMask, SI_MASK* writeMask, SI_MASK* exceptMask, int timeoutMs, int* readyCount,
               int* sysErr) {
  // poll needs no descriptor count; nfds shows only in the trace of a failed wait
  const bool empty = (readMask == nullptr || readMask->count() == 0) &&
                     (writeMask == nullptr || writeMask->count() == 0) &&
                     (exceptMask == nullptr || exceptMask->count() == 0);
  // With nothing to watch the call is a plain sleep for the time-out.
  if (empty) {
    nt_sleep_ms(timeoutMs < 0 ? 0xFFFFFFFFu : static_cast<NtDWORD>(timeoutMs));
    if (readyCount != nullptr) *readyCount = 0;
    return SI_OK;
  }
  // Sockets whose connect is pending and that the caller waits to write on are watched for failure.
  std::vector<uint64_t> watchFail;
  if (writeMask != nullptr) {
    // The pending sockets are copied out so that SiLock is free during the poll, which may block
    // for long.
    std::lock_guard<std::mutex> lk(SiLock());
    for (uint64_t s : writeMask->socks)
      if (InMask(&g_pending, s)) watchFail.push_back(s);
  }
  std::vector<uint64_t> all;
  for (SI_MASK* m : {readMask, writeMask, exceptMask})
    if (m != nullptr) all.insert(all.end(), m->socks.begin(), m->socks.end());
  // A socket in several masks gets one pollfd with the events combined: read {4, 9} and write {9}
  // give {4, 9}, with 9 asking for POLLIN and POLLOUT. fds[i] belongs to all[i] from here on.
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  std::vector<pollfd> fds(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    fds[i].fd = static_cast<int>(all[i]);
    fds[i].events =
        static_cast<short>((InMask(readMask, all[i]) ? POLLIN : 0) | (InMask(writeMask, all[i]) ? POLLOUT : 0) |
                           (InMask(exceptMask, all[i]) ? POLLPRI : 0));
  }
  const int r = PollRetry(fds.data(), fds.size(), timeoutMs);
  if (r < 0) {
    // errno is read before any other call can change it.
    const int wsa = SiErrnoToWsa(errno);
    if (sysErr != nullptr) *sysErr = wsa;
    if (wsa == WSAEINVAL) return SI_EINVAL;
    if (wsa == WSAEFAULT) SiTraceSelectError(wsa, nfds, readMask, writeMask, exceptMask, timeoutMs);
    return SI_ESYSCALL;
  }
  // Results are gathered apart because InMask still searches the caller's masks during the loop.
  // As all is sorted, the new masks come out sorted too, as the binary searches need.
  SI_MASK rOut, wOut, eOut;
  for (size_t i = 0; i < fds.size(); ++i) {
    const uint64_t s = all[i];
    const short rev = fds[i].revents;
    // One invalid descriptor fails the whole call, whatever the other sockets report.
    if ((rev & POLLNVAL) != 0) {
      if (sysErr != nullptr) *sysErr = WSAENOTSOCK;
      return SI_EINVAL_SOCK;
    }
    if (rev == 0) continue;
    bool failedConnect = false;
    if (std::find(watchFail.begin(), watchFail.end(), s) != watchFail.end() &&
        (rev & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      // Only the number is at hand, so a temporary record carries the error to MarkBroken. A
      // connect that succeeded stays in g_pending until SiPeekPendConn settles it.
      SI_SOCK tmp{static_cast<int32_t>(s), 0, 0, 0};
      if (ConnectFailed(&tmp, rev)) {
        failedConnect = true;
        std::lock_guard<std::mutex> lk(SiLock());
        MarkBroken(&tmp);
      }
    }
    if (failedConnect) {
      // Reported ready for reading and writing, so the caller finds out by its next call.
      if (readMask != nullptr) rOut.socks.push_back(s);
      if (writeMask != nullptr) wOut.socks.push_back(s);
      if (exceptMask != nullptr) eOut.socks.push_back(s);
      continue;
    }
    // A hang-up or error counts as ready in both directions, since the next read or write would
    // return at once instead of blocking.
    if (InMask(readMask, s) && (rev & (POLLIN | POLLHUP | POLLERR)) != 0) rOut.socks.push_back(s);
    if (InMask(writeMask, s) && (rev & (POLLOUT | POLLHUP | POLLERR)) != 0) wOut.socks.push_back(s);
    if (InMask(exceptMask, s) && (rev & POLLPRI) != 0) eOut.socks.push_back(s);
  }
  // A socket counts once per result mask: readable and writable adds 2, a failed connect with
  // three masks passed adds 3.
  const int ready = static_cast<int>(rOut.count() + wOut.count() + eOut.count());
  if (readMask != nullptr) readMask->socks = std::move(rOut.socks);
  if (writeMask != nullptr) writeMask->socks = std::move(wOut.socks);
  if (exceptMask != nullptr) exceptMask->socks = std::move(eOut.socks);
  if (readyCount != nullptr) *readyCount = ready;
  return SI_OK;
}

// Bit 1 of mode waits for reading, bit 2 for writing, 3 for either. SI_OK does not tell which one
// came, and an error or hang-up also gives SI_OK. The pending and broken masks are not consulted.
SI_RC SiPeek(SI_SOCK* sock, int mode, int timeoutMs) {
  pollfd fd{};
  fd.fd = sock->socketNo;
  fd.events = static_cast<short>(((mode & 1) != 0 ? POLLIN : 0) | ((mode & 2) != 0 ? POLLOUT : 0));
  const int r = PollRetry(&fd, 1, timeoutMs);
  if (r < 0) {
    const int wsa = SiErrnoToWsa(errno);
    if (wsa == WSAEINVAL) {
      sock->lastError = wsa;
      return SI_EINVAL;
    }
    sock->lastError = wsa;
    char txt[256];
    DPTRC_ERR("%s: SiSelectInt failed for sock %d(%d-%s)\n", "SiPeek", sock->socketNo, wsa, SiErrorText(wsa, txt));
    return SI_ESYSCALL;
  }
  if (r == 0) return SI_ETIMEOUT;
  if ((fd.revents & POLLNVAL) != 0) {
    sock->lastError = WSAENOTSOCK;
    return SI_EINVAL_SOCK;
  }
  return SI_OK;
}

// Unlike SiPeek, it hands the events to the caller, even an invalid descriptor (bit 4, with
// SI_OK). A request of 0x310 on a socket that is readable and hung up gives 0x102. revents and
// ready must not be null; sysErr may be.
SI_RC SiPollOne(int socketNo, int events, int timeoutMs, int* revents, int* ready, int* sysErr) {
  pollfd p{};
  p.fd = socketNo;
  p.events = static_cast<short>(((events & 0x300) != 0 ? POLLIN : 0) | ((events & 0x10) != 0 ? POLLOUT : 0));
  const int r = PollRetry(&p, 1, timeoutMs);
  *revents = 0;
  *ready = 0;
  if (r < 0) {
    if (sysErr != nullptr) *sysErr = SiErrnoToWsa(errno);
    return SI_ESYSCALL;
  }
  *ready = r;
  *revents = ((p.revents & POLLIN) != 0 ? 0x100 : 0) | ((p.revents & POLLOUT) != 0 ? 0x10 : 0) |
             ((p.revents & POLLERR) != 0 ? 1 : 0) | ((p.revents & POLLHUP) != 0 ? 2 : 0) |
             ((p.revents & POLLNVAL) != 0 ? 4 : 0);
  return SI_OK;
}

// Settles a pending connect: success removes the socket from g_pending, failure moves it to
// g_broken. After a time-out it stays pending, so the call can be repeated. A socket in neither
// mask gives SI_OK.
SI_RC SiPeekPendConn(SI_SOCK* sock, int timeoutMs) {
  const uint64_t s = static_cast<uint64_t>(static_cast<uint32_t>(sock->socketNo));
  bool pending, broken;
  int storedErr = 0;
  {
    std::lock_guard<std::mutex> lk(SiLock());
    // Pending wins over broken, so an entry from an earlier failure does not hide a new attempt.
    pending = InMask(&g_pending, s);
    broken = !pending && InMask(&g_broken, s);
    if (broken) storedErr = g_broken_err[s];
  }
  char txt[256];
  if (pending) {
    pollfd fd{};
    fd.fd = sock->socketNo;
    fd.events = POLLOUT;
    const int r = PollRetry(&fd, 1, timeoutMs);
    if (r < 0) {
      const int wsa = SiErrnoToWsa(errno);
      sock->lastError = wsa;
      if (wsa == WSAEINVAL) return SI_EINVAL;
      DPTRC_ERR("%s: SiSelectInt failed for sock %d(%d-%s)\n", "SiPeekPendConn", sock->socketNo, wsa,
                SiErrorText(wsa, txt));
      return SI_ESYSCALL;
    }
    if (r == 0) {
      DPTRC_INFO(3, "%s: SiSelectInt timed out for sock %d (%dms)\n", "SiPeekPendConn", sock->socketNo, timeoutMs);
      return SI_ETIMEOUT;
    }
    if ((fd.revents & POLLNVAL) != 0) {
      sock->lastError = WSAENOTSOCK;
      return SI_EINVAL_SOCK;
    }
    int value = 0;
    socklen_t len = sizeof(value);
    const bool gotErr = ::getsockopt(sock->socketNo, SOL_SOCKET, SO_ERROR, &value, &len) == 0 && value != 0;
    if (gotErr || (fd.revents & (POLLERR | POLLHUP)) != 0) {
      // A value already read is used directly, because reading cleared it and FetchConnError would
      // find 0. Only a hang-up or error without a value goes there to read again.
      if (gotErr) {
        sock->lastError = SiErrnoToWsa(value);
      } else {
        const SI_RC frc = FetchConnError(sock, "SiPeekPendConn");
        if (frc != SI_OK) return frc;
      }
      {
        std::lock_guard<std::mutex> lk(SiLock());
        MarkBroken(sock);
      }
      DPTRC_INFO(3, "%s: connection of sock %d broke (%d-%s)\n", "SiPeekPendConn", sock->socketNo, sock->lastError,
                 SiErrorText(sock->lastError, txt));
      return sock->lastError == WSAEADDRINUSE ? SI_EPORT_INUSE : SI_ECONN_REFUSE;
    }
    {
      std::lock_guard<std::mutex> lk(SiLock());
      Remove(&g_pending, s);
    }
    DPTRC_INFO(3, "%s: connection of sock %d established\n", "SiPeekPendConn", sock->socketNo);
    return SI_OK;
  }
  if (broken) {
    // Answers from the stored error without touching the socket, whose SO_ERROR was already
    // consumed.
    sock->lastError = storedErr != 0 ? storedErr : SI_E_FAIL;
    DPTRC_INFO(2, "%s: connection of sock %d marked as broken (%d-%s)\n", "SiPeekPendConn", sock->socketNo,
               sock->lastError, SiErrorText(sock->lastError, txt));
    return sock->lastError == WSAEADDRINUSE ? SI_EPORT_INUSE : SI_ECONN_REFUSE;
  }
  DPTRC_INFO(2, "%s: sock %d not in connecting status\n", "SiPeekPendConn", sock->socketNo);
  return SI_OK;
}
