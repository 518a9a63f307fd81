// sint.cpp: the socket layer on POSIX sockets.
//
// The records keep the Winsock view (families 2/23/1, option numbers 4097..., error numbers 100xx) and
// every system call translates at its edge. Sends always carry MSG_NOSIGNAL, so a peer that went away
// is an SI_ECONN_BROKEN and never a SIGPIPE; close is never repeated after EINTR, because the descriptor
// is gone by then and a second close could hit one another thread has just opened.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "dptrc.h"
#include "errinfo.h"
#include "qovsi.h"
#include "si_internal.h"

// Opens, names, connects and closes sockets, moves data and descriptors over them, and hands each
// outcome back as an SI_RC with a Winsock-numbered detail in the record's lastError. A typical
// call checks the record, builds native arguments, makes the system call, then runs errno through
// SiErrnoToWsa and picks the result code from that number. SiInit clears the shared connect masks
// and settles the poll switches. SiConnect adds to those masks and SiClose removes from them,
// under SiLock. Send, receive, bind, connect and poll go through a replaceable call table.
int si_poll_available = 0;
// Only ever raised here: SiInit sets it when QOV_USE_WSAPOLL is in the environment, and neither
// SiExit nor a later SiInit puts it back to 0.
int si_use_wsapoll_set = 0;

namespace {
// A flag, not a count: after two SiInit calls a single SiExit already ends the initialised state.
int g_initialised = 0;
// Drops to 0 after the first lookup of NOPOLL and stays there across SiExit, so a later SiInit
// reuses the remembered answer even if the environment has changed.
int g_poll_lookup_pending = 1;
int g_poll_entry_known = 0;
// Empty entries mean the real system call. The wrappers below read it without a lock, so it has to
// be set while no other thread is using the layer.
SiSysCalls g_calls{};

// Indexed directly by result code, so the order must follow the SI_ codes. Slot 9 has no name, and
// SiErrorName returns null for it just as it does for a code out of range.
constexpr const char* kSiNames[] = {
    "SI_OK",           "SI_EINVAL",       "SI_EINVAL_SOCK", "SI_EINVAL_FAMI", "SI_EINVAL_OPT",   "SI_EINTR",
    "SI_ESYSCALL",     "SI_EADDR_NAVAIL", "SI_EPORT_INUSE", nullptr,          "SI_ECONN_REFUSE", "SI_ECONN_INPROG",
    "SI_ECONN_BROKEN", "SI_ETIMEOUT",     "SI_EINTERN",     "SI_ENOTIMPL",    "SI_EMEMORY",      "SI_EMFILE"};

// One row per function code: the interface function's name and the system calls reported for it.
// The second column keeps the Winsock names, so the row for SiClose says closesocket although
// close is what runs here.
struct FuncRow {
  const char* name;
  const char* syscall;
};
// The position is the function code: code 13 gives SiConnect and connect. A new row must go at the
// end, with the size 47 here and the limit 46 in SiSysCallName and SiFuncName raised together;
// inserting one in the middle would shift every code after it.
constexpr FuncRow kFuncs[47] = {{"(none)", "(none)"},
                                {"SiInit", "TcpipInit"},
                                {"SiExit", "WSACleanup"},
                                {"SiSocket", "WSASocket, socket"},
                                {"SiSocketIPv4", "WSASocket, socket"},
                                {"SiSocketIPv6", "WSASocket, socket"},
                                {"SiSocketUDS", "WSASocket, socket"},
                                {"SiClose", "closesocket"},
                                {"SiBind", "bind"},
                                {"SiBind2", "bind"},
                                {"SiListen", "listen"},
                                {"SiAccept", "accept"},
                                {"SiAccept2", "accept"},
                                {"SiConnect", "connect"},
                                {"SiConnect2", "connect"},
                                {"SiSend", "send"},
                                {"SiSendV", "WSASend"},
                                {"SiSendTo", "sendto"},
                                {"SiSendTo2", "sendto"},
                                {"SiSendMsg", "send, WSASend, sendto"},
                                {"SiSendMsg2", "send, WSASend, sendto"},
                                {"SiRecv", "recv"},
                                {"SiRecvV", "WSARecv"},
                                {"SiRecvFrom", "recvfrom"},
                                {"SiRecvFrom2", "recvfrom"},
                                {"SiRecvMsg", "recv, WSARecv, recvfrom"},
                                {"SiRecvMsg2", "recv, WSARecv, recvfrom"},
                                {"SiGetPendDataLen", "ioctlsocket"},
                                {"SiShutdown", "shutdown"},
                                {"SiGetSockName", "getsockname"},
                                {"SiGetSockName2", "getsockname"},
                                {"SiGetPeerName", "getpeername"},
                                {"SiGetPeerName2", "getpeername"},
                                {"SiGetSockOpt", "getsockopt"},
                                {"SiGetSockOpt2", "getsockopt"},
                                {"SiSetSockOpt", "setsockopt"},
                                {"SiSetSockOpt2", "setsockopt"},
                                {"SiGetBlockMode", "(none)"},
                                {"SiSetBlockMode", "ioctlsocket"},
                                {"SiGetCloseExec", "GetHandleInformation"},
                                {"SiSetCloseExec", "SetHandleInformation"},
                                {"SiSelect", "select"},
                                {"SiPoll", "(none)"},
                                {"SiPeek", "select"},
                                {"SiPeekPendConn", "select, getsockopt"},
                                {"SiSendSocket", "WSADuplicateSocket, send"},
                                {"SiRecvSocket", "recv, WSASocket, SetHandleInformation"}};

// Translates the family number because the record's values need not match the platform's. An
// unknown family gives -1, which SiSocket tests before it makes any system call.
int NativeFamily(int family) {
  switch (family) {
    case SI_AF_INET:
      return AF_INET;
    case SI_AF_INET6:
      return AF_INET6;
    case SI_AF_UNIX:
      return AF_UNIX;
    default:
      return -1;
  }
}

// Same contract as NativeFamily: -1 for a type with no native counterpart.
int NativeType(int type) {
  switch (type) {
    case SI_SOCK_STREAM:
      return SOCK_STREAM;
    case SI_SOCK_DGRAM:
      return SOCK_DGRAM;
    case SI_SOCK_RAW:
      return SOCK_RAW;
    default:
      return -1;
  }
}

// Stores the detailed number and hands rc back unchanged, so a caller can record and return in one
// statement. A null sock loses only the detail; the result code still reaches the caller.
SI_RC Fail(SI_SOCK* sock, int wsa, SI_RC rc) {
  if (sock != nullptr) sock->lastError = wsa;
  return rc;
}

// The replacement must behave like the system call, returning -1 and setting errno on failure,
// because the callers read errno straight afterwards. The other Do wrappers follow the same
// contract.
long DoSend(int fd, const void* buf, size_t len, int flags) {
  if (g_calls.send != nullptr) return g_calls.send(fd, buf, len, flags);
  return ::send(fd, buf, len, flags);
}
long DoSendMsg(int fd, const msghdr* msg, int flags) {
  if (g_calls.sendmsg != nullptr) return g_calls.sendmsg(fd, msg, flags);
  return ::sendmsg(fd, msg, flags);
}
long DoRecv(int fd, void* buf, size_t len, int flags) {
  if (g_calls.recv != nullptr) return g_calls.recv(fd, buf, len, flags);
  return ::recv(fd, buf, len, flags);
}
int DoBind(int fd, const sockaddr* addr, socklen_t len) {
  if (g_calls.bind != nullptr) return g_calls.bind(fd, addr, len);
  return ::bind(fd, addr, len);
}
int DoConnect(int fd, const sockaddr* addr, socklen_t len) {
  if (g_calls.connect != nullptr) return g_calls.connect(fd, addr, len);
  return ::connect(fd, addr, len);
}

// Builds the native socket address of a record's family from 4 or 16 address bytes (null: any).
bool MakeNative(int family, const void* addr, int addrLen, uint16_t portNet, sockaddr_storage* ss, socklen_t* len,
                SI_SOCK* sock, SI_RC* rc) {
  // The zero fill does real work: when addr is null the address bytes stay zero, which is the any
  // address in both families, and the padding never carries stack contents.
  std::memset(ss, 0, sizeof(*ss));
  if (family == SI_AF_INET) {
    // The length is checked only when there is an address, so a null addr may come with any
    // addrLen. A mismatch is reported as an internal error and leaves *len untouched.
    if (addr != nullptr && addrLen != 4) {
      *rc = Fail(sock, SI_ERR_INTERNAL, SI_EINTERN);
      return false;
    }
    auto* sin = reinterpret_cast<sockaddr_in*>(ss);
    sin->sin_family = AF_INET;
    // The port is already in network byte order and is copied as it stands. Port 80 must arrive as
    // htons(80); converting again here would swap the bytes on a little-endian machine.
    sin->sin_port = portNet;
    if (addr != nullptr) std::memcpy(&sin->sin_addr, addr, 4);
    *len = sizeof(sockaddr_in);
    return true;
  }
  if (family == SI_AF_INET6) {
    if (addr != nullptr && addrLen != 16) {
      *rc = Fail(sock, SI_ERR_INTERNAL, SI_EINTERN);
      return false;
    }
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = portNet;
    if (addr != nullptr) std::memcpy(&sin6->sin6_addr, addr, 16);
    *len = sizeof(sockaddr_in6);
    return true;
  }
  *rc = Fail(sock, SI_ERR_FAMILY, SI_EINVAL_FAMI);
  // Anything but the two internet families ends here, SI_AF_UNIX included, so SiBind and SiConnect
  // refuse a local socket before any system call.
  return false;
}
}  // namespace

// A function-local static is built on first use and its construction is thread-safe, so the lock
// works even for a caller that runs during static initialisation of another source.
std::mutex& SiLock() {
  static std::mutex m;
  return m;
}

// Has external linkage, unlike the other wrappers, because si_internal.h offers it to the rest of
// the socket layer. It returns poll's raw result and leaves errno for the caller to translate.
int SiDoPoll(struct pollfd* fds, unsigned long count, int timeoutMs) {
  if (g_calls.poll != nullptr) return g_calls.poll(fds, count, timeoutMs);
  return ::poll(fds, static_cast<nfds_t>(count), timeoutMs);
}

// Copies the table, so the caller's structure need not outlive the call. Null brings back the real
// system calls. SiSendSocket and SiRecvSocket call sendmsg and recvmsg directly and are not
// affected by it.
void SiSetSysCallsForTests(const SiSysCalls* calls) {
  g_calls = calls != nullptr ? *calls : SiSysCalls{};
}

// Maps many errno values to fewer Winsock numbers, so the result cannot be turned back: ENOMEM and
// ENOBUFS both become WSAENOBUFS, EPIPE and ESHUTDOWN both WSAESHUTDOWN. Code that needs the finer
// distinction must look at errno first, as SiConnect does.
int SiErrnoToWsa(int err) {
  switch (err) {
    case 0:
      return 0;
    case EINTR:
      return WSAEINTR;
    case EBADF:
      return WSAENOTSOCK;
    case EACCES:
    case EPERM:
      return WSAEACCES;
    case EFAULT:
      return WSAEFAULT;
    case EINVAL:
      return WSAEINVAL;
    case EMFILE:
    case ENFILE:
      return WSAEMFILE;
    case EAGAIN:
      return WSAEWOULDBLOCK;
    // Winsock reports a non-blocking connect under way as WSAEWOULDBLOCK, so EINPROGRESS shares
    // that number with EAGAIN.
    case EINPROGRESS:
      return WSAEWOULDBLOCK;
    case EALREADY:
      return WSAEALREADY;
    case ENOTSOCK:
      return WSAENOTSOCK;
    case EDESTADDRREQ:
      return WSAEDESTADDRREQ;
    case EMSGSIZE:
      return WSAEMSGSIZE;
    case EPROTOTYPE:
      return WSAEPROTOTYPE;
    case ENOPROTOOPT:
      return WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
      return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT:
      return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP:
      return WSAEOPNOTSUPP;
    case EPFNOSUPPORT:
      return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT:
      return WSAEAFNOSUPPORT;
    case EADDRINUSE:
      return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
      return WSAEADDRNOTAVAIL;
    case ENETDOWN:
      return WSAENETDOWN;
    case ENETUNREACH:
      return WSAENETUNREACH;
    case ENETRESET:
      return WSAENETRESET;
    case ECONNABORTED:
      return WSAECONNABORTED;
    case ECONNRESET:
      return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM:
      return WSAENOBUFS;
    case EISCONN:
      return WSAEISCONN;
    case ENOTCONN:
      return WSAENOTCONN;
    case EPIPE:
    case ESHUTDOWN:
      return WSAESHUTDOWN;
    case ETIMEDOUT:
      return WSAETIMEDOUT;
    case ECONNREFUSED:
      return WSAECONNREFUSED;
    case EHOSTDOWN:
      return WSAEHOSTDOWN;
    case EHOSTUNREACH:
      return WSAEHOSTUNREACH;
    default:
      // An errno without a counterpart passes through unchanged, so lastError can hold a plain
      // errno value; the callers' default branches turn it into a general failure such as
      // SI_ESYSCALL.
      return err;
  }
}

// Translates getaddrinfo-style results, which are a numbering of their own and must not go through
// SiErrnoToWsa. Unknown values become WSANO_RECOVERY instead of passing through.
int SiEaiToWsa(int eai) {
  switch (eai) {
    case 0:
      return 0;
    case EAI_NONAME:
      return WSAHOST_NOT_FOUND;
#ifdef EAI_NODATA
    case EAI_NODATA:
      return WSANO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
      return WSANO_DATA;
#endif
    case EAI_SERVICE:
      return WSATYPE_NOT_FOUND;
    case EAI_AGAIN:
      return WSATRY_AGAIN;
    case EAI_FAIL:
      return WSANO_RECOVERY;
    case EAI_MEMORY:
      return WSAENOBUFS;
    case EAI_FAMILY:
      return WSAEAFNOSUPPORT;
    case EAI_SYSTEM:
      // EAI_SYSTEM means the real reason is in errno, so this function has to be called before
      // anything else can overwrite it.
      return SiErrnoToWsa(errno);
    default:
      return WSANO_RECOVERY;
  }
}

SI_RC SiInit(int* sysErr) {
  (void)sysErr;
  // A repeated call returns at once and leaves the masks alone; resetting them again would lose
  // the connects that are still pending.
  if (g_initialised) return SI_OK;
  g_initialised = 1;
  {
    std::lock_guard<std::mutex> lk(SiLock());
    SiMasksReset();
  }
  // The platform's poll is always there; NOPOLL still switches its use off, once per process.
  if (g_poll_lookup_pending) {
    g_poll_entry_known = std::getenv("NOPOLL") == nullptr ? 1 : 0;
    g_poll_lookup_pending = 0;
  }
  // Copied from the remembered lookup on each effective initialisation. With NOPOLL set to
  // anything, even an empty value, g_poll_entry_known is 0 and so is this.
  si_poll_available = g_poll_entry_known;
  if (std::getenv("QOV_USE_WSAPOLL") != nullptr) si_use_wsapoll_set = 1;
  return SI_OK;
}

// Without a preceding SiInit it does nothing and still succeeds. It closes no sockets: only the
// connect masks are cleared, and each open descriptor remains its owner's to close.
SI_RC SiExit() {
  if (g_initialised) {
    g_initialised = 0;
    std::lock_guard<std::mutex> lk(SiLock());
    SiMasksReset();
  }
  return SI_OK;
}

// Fills the record only on success; on failure just lastError changes and the other fields keep
// their old values. An unsupported type is reported with the same WSAEAFNOSUPPORT detail as an
// unsupported family.
SI_RC SiSocket(int family, int type, SI_SOCK* sock) {
  const int nf = NativeFamily(family), nt = NativeType(type);
  if (nf < 0 || nt < 0) return Fail(sock, WSAEAFNOSUPPORT, SI_EINVAL);
  // SOCK_CLOEXEC sets the flag as part of the creation. With a separate fcntl afterwards, a fork
  // and exec in another thread could slip in between and the child would inherit the socket.
  const int fd = ::socket(nf, nt | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const int wsa = SiErrnoToWsa(errno);
    switch (wsa) {
      case WSAEINTR:
        return Fail(sock, wsa, SI_EINTR);
      case WSAEMFILE:
        return Fail(sock, wsa, SI_EMFILE);
      case WSAEPROTOTYPE:
      case WSAEPROTONOSUPPORT:
      case WSAESOCKTNOSUPPORT:
      case WSAEAFNOSUPPORT:
        return Fail(sock, wsa, SI_EINVAL);
      case WSAENOBUFS:
        return Fail(sock, wsa, SI_EMEMORY);
      default:
        return Fail(sock, wsa, SI_ESYSCALL);
    }
  }
  sock->socketNo = fd;
  sock->family = family;
  sock->type = type;
  sock->lastError = 0;
  return SI_OK;
}

// The record is not altered: socketNo still holds the old number afterwards, so the caller must
// not use the record again until a new socket is stored in it.
SI_RC SiClose(SI_SOCK* sock) {
  {
    std::lock_guard<std::mutex> lk(SiLock());
    // Must come before close. Once the descriptor is released, another thread may be given the
    // same number and start a connect on it, and forgetting the number then would wipe out that
    // new socket's entry.
    SiMasksForget(sock->socketNo);
  }
  if (::close(sock->socketNo) != 0) {
    const int wsa = SiErrnoToWsa(errno);
    // EINTR: the descriptor is released all the same; report it without asking for a retry.
    if (wsa == WSAEINTR) return SI_OK;
    if (wsa == WSAENOTSOCK) return Fail(sock, wsa, SI_EINVAL_SOCK);
    return Fail(sock, wsa, SI_ESYSCALL);
  }
  return SI_OK;
}

// Sockets from SiSocket and SiRecvSocket already carry this flag; the call matters for descriptors
// that came from elsewhere.
SI_RC SiSetCloseExec(SI_SOCK* sock) {
  if (::fcntl(sock->socketNo, F_SETFD, FD_CLOEXEC) != 0) {
    const int wsa = SiErrnoToWsa(errno);
    return Fail(sock, wsa, wsa == WSAENOTSOCK ? SI_EINVAL_SOCK : SI_ESYSCALL);
  }
  return SI_OK;
}

SI_RC SiBind(SI_SOCK* sock, const void* addr, int addrLen, const uint16_t* port) {
  sockaddr_storage ss;
  socklen_t len = 0;
  SI_RC rc = SI_OK;
  // A null port means 0, which lets the system choose a free one; SiGetSockName can then tell
  // which it was.
  if (!MakeNative(sock->family, addr, addrLen, port != nullptr ? *port : 0, &ss, &len, sock, &rc)) return rc;
  if (DoBind(sock->socketNo, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    const int wsa = SiErrnoToWsa(errno);
    switch (wsa) {
      case WSAEINTR:
        return Fail(sock, wsa, SI_EINTR);
      // A refusal for lack of rights, as with a privileged port, is reported like a port in use;
      // lastError still tells the two apart.
      case WSAEACCES:
      case WSAEADDRINUSE:
        return Fail(sock, wsa, SI_EPORT_INUSE);
      case WSAEINVAL:
        return Fail(sock, wsa, SI_EINVAL);
      case WSAENOTSOCK:
        return Fail(sock, wsa, SI_EINVAL_SOCK);
      case WSAEADDRNOTAVAIL:
        return Fail(sock, wsa, SI_EADDR_NAVAIL);
      default:
        return Fail(sock, wsa, SI_ESYSCALL);
    }
  }
  return SI_OK;
}

// On a non-blocking socket the usual outcome is SI_ECONN_INPROG: the attempt goes on in the
// background and the socket is entered in the pending mask. An immediate success never touches the
// masks and leaves lastError as it was.
SI_RC SiConnect(SI_SOCK* sock, const void* addr, int addrLen, uint16_t port) {
  sockaddr_storage ss;
  socklen_t len = 0;
  SI_RC rc = SI_OK;
  if (!MakeNative(sock->family, addr, addrLen, port, &ss, &len, sock, &rc)) return rc;
  if (DoConnect(sock->socketNo, reinterpret_cast<sockaddr*>(&ss), len) == 0) return SI_OK;
  // Saved at once, because later calls may change errno and the raw value is needed again below.
  const int err = errno;
  const int wsa = SiErrnoToWsa(err);
  sock->lastError = wsa;
  // Decided on errno because the translated numbers are split differently: EINPROGRESS and EAGAIN
  // become WSAEWOULDBLOCK, while EALREADY becomes WSAEALREADY.
  if (err == EINPROGRESS || err == EALREADY || err == EAGAIN) {
    std::lock_guard<std::mutex> lk(SiLock());
    SiMaskAddPending(sock);
    return SI_ECONN_INPROG;
  }
  switch (wsa) {
    case WSAEINTR:
      return SI_EINTR;
    case WSAEINVAL:
    case WSAEISCONN:
      return SI_EINVAL;
    case WSAENOTSOCK:
      return SI_EINVAL_SOCK;
    case WSAEADDRINUSE:
      return SI_EPORT_INUSE;
    case WSAEADDRNOTAVAIL:
    case WSAENETUNREACH:
      return SI_EADDR_NAVAIL;
    case WSAETIMEDOUT:
      return SI_ETIMEOUT;
    case WSAECONNREFUSED:
      return SI_ECONN_REFUSE;
    default:
      return SI_ESYSCALL;
  }
}

namespace {
// A failed send or receive as the interface's code. Only a send can run out of buffer space or
// exceed the message size.
SI_RC TransferError(SI_SOCK* sock, int wsa, bool sending) {
  switch (wsa) {
    case WSAEINTR:
      return Fail(sock, wsa, SI_EINTR);
    // No data or no room at the moment is reported as SI_ETIMEOUT. On a non-blocking socket it
    // therefore means try again later and not that the connection has failed.
    case WSAEWOULDBLOCK:
      return Fail(sock, wsa, SI_ETIMEOUT);
    case WSAENOTSOCK:
      return Fail(sock, wsa, SI_EINVAL_SOCK);
    case WSAEMSGSIZE:
    case WSAENOBUFS:
      return Fail(sock, wsa, sending ? SI_EMEMORY : SI_ESYSCALL);
    case WSAECONNABORTED:
    case WSAECONNRESET:
    // EPIPE arrives here as WSAESHUTDOWN, so writing to a connection the peer has closed counts as
    // broken, just like a reset.
    case WSAESHUTDOWN:
      return Fail(sock, wsa, SI_ECONN_BROKEN);
    case WSAENOTCONN:
      return Fail(sock, wsa, SI_EINVAL);
    default:
      return Fail(sock, wsa, SI_ESYSCALL);
  }
}
}  // namespace

// SI_OK does not mean that everything went out: with len 1000 and room for 600, a non-blocking
// send succeeds with *sent at 600, and the caller has to send the remaining 400. A null sent hides
// that.
SI_RC SiSend(SI_SOCK* sock, const void* buf, int len, int* sent) {
  if (sent != nullptr) *sent = 0;
  const long n = DoSend(sock->socketNo, buf, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n < 0) return TransferError(sock, SiErrnoToWsa(errno), true);
  if (sent != nullptr) *sent = static_cast<int>(n);
  return SI_OK;
}

// Sends two buffers with one system call, in order and without copying them together. *sent counts
// across both: with lengths 8 and 100, a value of 20 means all of the first and 12 bytes of the
// second.
SI_RC SiSendV(SI_SOCK* sock, const void* buf1, int len1, const void* buf2, int len2, int* sent) {
  if (sent != nullptr) *sent = 0;
  iovec iov[2];
  iov[0].iov_base = const_cast<void*>(buf1);
  iov[0].iov_len = static_cast<size_t>(len1);
  iov[1].iov_base = const_cast<void*>(buf2);
  iov[1].iov_len = static_cast<size_t>(len2);
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  // Cleared so that a failure which sets no errno can be recognised below; otherwise a value left
  // over from an earlier call would be reported as the reason.
  errno = 0;
  const long n = DoSendMsg(sock->socketNo, &msg, MSG_NOSIGNAL);
  if (n < 0) {
    if (errno == 0) return Fail(sock, 0, SI_ESENDV_ERROR0);
    return TransferError(sock, SiErrnoToWsa(errno), true);
  }
  if (sent != nullptr) *sent = static_cast<int>(n);
  return SI_OK;
}

// SI_OK with *received at 0 means that a stream peer has closed its side, provided size was not 0.
// Of the flags only SI_MSG_PEEK is passed on; other bits are ignored.
SI_RC SiRecv(SI_SOCK* sock, void* buf, int size, int flags, int* received) {
  if (received != nullptr) *received = 0;
  const long n = DoRecv(sock->socketNo, buf, static_cast<size_t>(size), (flags & SI_MSG_PEEK) != 0 ? MSG_PEEK : 0);
  if (n < 0) return TransferError(sock, SiErrnoToWsa(errno), false);
  if (received != nullptr) *received = static_cast<int>(n);
  return SI_OK;
}

// Tests the socket without consuming data or waiting, even in blocking mode. SI_OK with 1 means
// data is there, SI_OK with 0 on a stream means the peer has closed, and SI_ETIMEOUT means nothing
// has arrived yet. Other failures, a reset among them, come back as SI_ESYSCALL and not as
// SI_ECONN_BROKEN.
SI_RC SiPeekPending(SI_SOCK* sock, int* received) {
  if (received != nullptr) *received = 0;
  char byte;
  long n;
  do {
    // MSG_PEEK leaves the byte queued for the next real receive, and MSG_DONTWAIT applies to this
    // call only, so the socket's own blocking mode stays as it is.
    n = DoRecv(sock->socketNo, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int wsa = SiErrnoToWsa(errno);
    return Fail(sock, wsa, wsa == WSAEWOULDBLOCK ? SI_ETIMEOUT : SI_ESYSCALL);
  }
  if (received != nullptr) *received = static_cast<int>(n);
  return SI_OK;
}

namespace {
// Shared by SiGetSockName and SiGetPeerName. The caller's addr must have room for 4 or 16 bytes
// according to the record's family; either output may be null. The port is returned in network
// byte order, the form SiBind and SiConnect take.
SI_RC GetName(SI_SOCK* sock, uint8_t* addr, uint16_t* port, bool peer) {
  if (sock->family != SI_AF_INET && sock->family != SI_AF_INET6) return Fail(sock, SI_ERR_FAMILY, SI_EINVAL_FAMI);
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  const int r = peer ? ::getpeername(sock->socketNo, reinterpret_cast<sockaddr*>(&ss), &len)
                     : ::getsockname(sock->socketNo, reinterpret_cast<sockaddr*>(&ss), &len);
  if (r != 0) {
    const int wsa = SiErrnoToWsa(errno);
    if (wsa == WSAEINTR) return Fail(sock, wsa, SI_EINTR);
    if (wsa == WSAENOTSOCK) return Fail(sock, wsa, SI_EINVAL_SOCK);
    // Only the peer query treats a missing connection as a wrong call by the user; for the local
    // name the same error would be unexpected and falls to SI_ESYSCALL.
    if (peer && wsa == WSAENOTCONN) return Fail(sock, wsa, SI_EINVAL);
    return Fail(sock, wsa, SI_ESYSCALL);
  }
  if (sock->family == SI_AF_INET) {
    // Checks that the descriptor really has the family the record claims. If they disagree, the
    // bytes would be read with the wrong layout, so nothing is written to the outputs.
    if (len != sizeof(sockaddr_in) || ss.ss_family != AF_INET) return Fail(sock, SI_ERR_INTERNAL, SI_EINTERN);
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    if (addr != nullptr) std::memcpy(addr, &sin->sin_addr, 4);
    if (port != nullptr) *port = sin->sin_port;
  } else {
    if (len != sizeof(sockaddr_in6) || ss.ss_family != AF_INET6) return Fail(sock, SI_ERR_INTERNAL, SI_EINTERN);
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (addr != nullptr) std::memcpy(addr, &sin6->sin6_addr, 16);
    if (port != nullptr) *port = sin6->sin6_port;
  }
  return SI_OK;
}
}  // namespace

SI_RC SiGetSockName(SI_SOCK* sock, uint8_t* addr, uint16_t* port) {
  return GetName(sock, addr, port, false);
}
SI_RC SiGetPeerName(SI_SOCK* sock, uint8_t* addr, uint16_t* port) {
  return GetName(sock, addr, port, true);
}

// Reads integer options at socket level only. The result is stored as a full int, so val->value
// must point to storage for one; with a null val or value the query still runs and the result is
// dropped.
SI_RC SiGetSockOpt(SI_SOCK* sock, int option, SI_SOCKOPT_VAL* val) {
  int name = 0;
  switch (option) {
    case SI_SO_SNDBUF:
      name = SO_SNDBUF;
      break;
    case SI_SO_RCVBUF:
      name = SO_RCVBUF;
      break;
    case SI_SO_SNDLOWAT:
      name = SO_SNDLOWAT;
      break;
    case SI_SO_RCVLOWAT:
      name = SO_RCVLOWAT;
      break;
    // Reading SO_ERROR also clears it in the system, so a second query normally gives 0. A refused
    // connect yields ECONNREFUSED once, handed out as WSAECONNREFUSED.
    case SI_SO_ERROR:
      name = SO_ERROR;
      break;
    default:
      return Fail(sock, SI_ERR_OPTION, SI_EINVAL_OPT);
  }
  int value = 0;
  socklen_t len = sizeof(value);
  if (::getsockopt(sock->socketNo, SOL_SOCKET, name, &value, &len) != 0) {
    const int wsa = SiErrnoToWsa(errno);
    if (wsa == WSAEINTR) return Fail(sock, wsa, SI_EINTR);
    if (wsa == WSAEINVAL || wsa == WSAENOPROTOOPT) return Fail(sock, wsa, SI_EINVAL);
    if (wsa == WSAENOTSOCK) return Fail(sock, wsa, SI_EINVAL_SOCK);
    return Fail(sock, wsa, SI_ESYSCALL);
  }
  if (len != 4 && len != 1) return Fail(sock, SI_ERR_INTERNAL, SI_EINTERN);
  // A pending connect's error arrives as an errno: keep it in the Winsock numbering like every error.
  if (option == SI_SO_ERROR) value = SiErrnoToWsa(value);
  if (val != nullptr && val->value != nullptr) *static_cast<int*>(val->value) = value;
  return SI_OK;
}

// Translates level and option together, gathers the argument in the form that option needs and
// makes a single setsockopt call at the end. p and len start out describing ivalue; only group
// membership and linger point them at something else.
SI_RC SiSetSockOpt(SI_SOCK* sock, int level, int option, SI_SOCKOPT_VAL* val) {
  int nlevel = 0, name = 0;
  int ivalue = 0;
  const void* p = &ivalue;
  socklen_t len = sizeof(ivalue);
  unsigned char group[20];
  linger lg{};
  // On/off options are passed as a single byte, so reading an int there would take in three bytes
  // that do not belong to the value. A missing value counts as 0 and switches the option off.
  const auto firstByte = [&]() {
    return val != nullptr && val->value != nullptr ? *static_cast<unsigned char*>(val->value) : 0;
  };
  const auto intValue = [&]() { return val != nullptr && val->value != nullptr ? *static_cast<int*>(val->value) : 0; };
  if (level == SI_IPPROTO_TCP && option == SI_TCP_NODELAY) {
    nlevel = IPPROTO_TCP;
    name = TCP_NODELAY;
    ivalue = firstByte();
  } else if (level == SI_IPPROTO_IPV6) {
    nlevel = IPPROTO_IPV6;
    switch (option) {
      case SI_IPV6_MULTICAST_IF:
        name = IPV6_MULTICAST_IF;
        ivalue = intValue();
        break;
      case SI_IPV6_MULTICAST_HOPS:
        name = IPV6_MULTICAST_HOPS;
        ivalue = intValue();
        break;
      case SI_IPV6_MULTICAST_LOOP:
        name = IPV6_MULTICAST_LOOP;
        ivalue = firstByte();
        break;
      case SI_IPV6_V6ONLY:
        name = IPV6_V6ONLY;
        ivalue = firstByte();
        break;
      case SI_IPV6_ADD_MEMBERSHIP:
      case SI_IPV6_DROP_MEMBERSHIP:
        name = option == SI_IPV6_ADD_MEMBERSHIP ? IPV6_ADD_MEMBERSHIP : IPV6_DROP_MEMBERSHIP;
        // The group must be a full IPv6 address of 16 bytes; other lengths are refused before
        // anything is copied.
        if (val == nullptr || val->length != 16) return Fail(sock, SI_ERR_INTERNAL, SI_EINTERN);
        std::memcpy(group, val->value, 16);
        {
          // Lays out the native membership request by hand: address in bytes 0 to 15, interface
          // index in bytes 16 to 19, 20 in all. Index 0 leaves the choice of interface to the
          // system.
          const uint32_t idx = val->ifIndex != nullptr ? *val->ifIndex : 0;
          std::memcpy(group + 16, &idx, 4);
        }
        p = group;
        len = sizeof(group);
        break;
      default:
        return Fail(sock, SI_ERR_OPTION, SI_EINVAL_OPT);
    }
  } else if (level == SI_SOL_SOCKET) {
    nlevel = SOL_SOCKET;
    switch (option) {
      case SI_SO_SNDBUF:
        name = SO_SNDBUF;
        ivalue = intValue();
        break;
      case SI_SO_RCVBUF:
        name = SO_RCVBUF;
        ivalue = intValue();
        break;
      case SI_SO_SNDLOWAT:
        name = SO_SNDLOWAT;
        ivalue = intValue();
        break;
      case SI_SO_RCVLOWAT:
        name = SO_RCVLOWAT;
        ivalue = intValue();
        break;
      case SI_SO_REUSEADDR:
        name = SO_REUSEADDR;
        ivalue = firstByte();
        break;
      case SI_SO_KEEPALIVE:
        name = SO_KEEPALIVE;
        ivalue = firstByte();
        break;
      case SI_SO_LINGER:
        name = SO_LINGER;
        lg.l_onoff = firstByte();
        // The on/off switch comes from value and the seconds from the separate linger field.
        // Switched on with 0 seconds, closing a TCP connection aborts it and discards unsent data,
        // so a missing linger field is not the same as switching the option off.
        lg.l_linger = val != nullptr && val->linger != nullptr ? *val->linger : 0;
        p = &lg;
        len = sizeof(lg);
        break;
      // Exclusive address use has no counterpart here: ports are never taken over on this platform.
      default:
        return Fail(sock, SI_ERR_OPTION, SI_EINVAL_OPT);
    }
  } else {
    return Fail(sock, SI_ERR_OPTION, SI_EINVAL_OPT);
  }
  if (::setsockopt(sock->socketNo, nlevel, name, p, len) != 0) {
    const int wsa = SiErrnoToWsa(errno);
    if (wsa == WSAEINTR) return Fail(sock, wsa, SI_EINTR);
    if (wsa == WSAEINVAL || wsa == WSAENOPROTOOPT) return Fail(sock, wsa, SI_EINVAL);
    if (wsa == WSAENOTSOCK) return Fail(sock, wsa, SI_EINVAL_SOCK);
    if (wsa == WSAEADDRNOTAVAIL || wsa == WSAENETDOWN) return Fail(sock, wsa, SI_EADDR_NAVAIL);
    return Fail(sock, wsa, SI_ESYSCALL);
  }
  return SI_OK;
}

SI_RC SiSetBlockMode(SI_SOCK* sock, int blocking) {
  // Only exactly 1 means blocking: 1 gives nb 0, while 0, 2 or -1 all give nb 1. FIONBIO takes the
  // opposite sense, hence the inversion.
  int nb = blocking != 1 ? 1 : 0;
  if (::ioctl(sock->socketNo, FIONBIO, &nb) != 0) {
    const int wsa = SiErrnoToWsa(errno);
    if (wsa == WSAEINTR) return Fail(sock, wsa, SI_EINTR);
    if (wsa == WSAENOTSOCK) return Fail(sock, wsa, SI_EINVAL_SOCK);
    return Fail(sock, wsa, SI_ESYSCALL);
  }
  return SI_OK;
}

// Sends a fixed block of 372 bytes with family at offset 4 and type at offset 8, in host byte
// order since both ends are on one machine, and the descriptor beside it. The receiver gets its
// own duplicate; the sender's descriptor stays open and is still the caller's to close.
SI_RC SiSendSocket(SI_SOCK* sock, const SI_SOCK* passed) {
  if (sock->family != SI_AF_UNIX) return Fail(sock, SI_ERR_NOTIMPL, SI_ENOTIMPL);
  unsigned char data[372] = {};
  const int32_t fam = passed->family, type = passed->type;
  std::memcpy(data + 4, &fam, 4);
  std::memcpy(data + 8, &type, 4);
  iovec iov{data, sizeof(data)};
  // The buffer is accessed through a cmsghdr pointer, so it needs that type's alignment.
  // CMSG_SPACE includes the trailing padding, whereas cmsg_len below uses CMSG_LEN, which leaves
  // it out.
  alignas(cmsghdr) unsigned char cbuf[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = cbuf;
  msg.msg_controllen = sizeof(cbuf);
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  const int fd = static_cast<int>(passed->socketNo);
  std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  long n;
  do {
    n = ::sendmsg(sock->socketNo, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return TransferError(sock, SiErrnoToWsa(errno), true);
  // A partial block is an error and is not continued, since the descriptor has already gone with
  // the first part and sending the message again would pass it twice.
  if (n != static_cast<long>(sizeof(data))) {
    DPTRC_ERR("%s: invalid sent data length (%u<>%u)\n", "SiSendSocket", static_cast<unsigned>(n), 372u);
    return Fail(sock, SI_ERR_INTERNAL, SI_EINTERN);
  }
  return SI_OK;
}

// Gathers the description block, keeps the descriptor that came with it and fills newSock only
// when both are complete. Until then fd belongs to this function, so the error exits after its
// arrival close it.
SI_RC SiRecvSocket(SI_SOCK* sock, SI_SOCK* newSock) {
  // A socket can travel only over a local connection, as ancillary data beside its description.
  if (sock->family != SI_AF_UNIX) return Fail(sock, SI_ERR_NOTIMPL, SI_ENOTIMPL);
  unsigned char data[628];
  size_t got = 0;
  int fd = -1;
  // A stream may deliver the block in pieces: reads of 100 and 272 bytes reach 372 and end the
  // loop. The buffer has room for the longer 628-byte form, which is accepted when it arrives
  // whole; a total of 400 is refused below.
  while (got < 372) {
    iovec iov{data + got, sizeof(data) - got};
    alignas(cmsghdr) unsigned char cbuf[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = cbuf;
    msg.msg_controllen = sizeof(cbuf);
    // Makes the new descriptor close-on-exec on arrival, for the same reason SiSocket asks for it
    // at creation.
    const long n = ::recvmsg(sock->socketNo, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (fd >= 0) ::close(fd);
      return TransferError(sock, SiErrnoToWsa(errno), true);
    }
    // The peer closed before the block was complete. The length check after the loop turns this
    // into an error and releases a descriptor that had already come.
    if (n == 0) break;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int))) {
        int received = -1;
        std::memcpy(&received, CMSG_DATA(c), sizeof(int));
        // Only the first descriptor is kept. A further one is already open in this process and
        // would leak if it were merely ignored.
        if (fd >= 0)
          ::close(received);
        else
          fd = received;
      }
    }
    // The control data did not fit, so what was received is incomplete; the exchange is given up
    // and not continued with part of it.
    if ((msg.msg_flags & MSG_CTRUNC) != 0) {
      if (fd >= 0) ::close(fd);
      return Fail(sock, SI_ERR_INTERNAL, SI_EINTERN);
    }
    got += static_cast<size_t>(n);
  }
  if (got != 372 && got != 628) {
    DPTRC_ERR("%s: invalid received data length (%u<>%u|%u)\n", "SiRecvSocket", static_cast<unsigned>(got), 372u, 628u);
    if (fd >= 0) ::close(fd);
    return Fail(sock, SI_ERR_INTERNAL, SI_EINTERN);
  }
  // The right number of bytes alone is not enough: without a descriptor there is no socket to hand
  // over, and newSock stays untouched.
  if (fd < 0) {
    DPTRC_ERR("%s: no valid descriptor received; WSASocket failed (%d)\n", "SiRecvSocket", 0);
    return Fail(sock, SI_ERR_INTERNAL, SI_EINTERN);
  }
  int32_t fam = 0, type = 0;
  // Same offsets as SiSendSocket writes. They are copied out with memcpy because a byte buffer
  // guarantees no alignment for an int32_t.
  std::memcpy(&fam, data + 4, 4);
  std::memcpy(&type, data + 8, 4);
  newSock->socketNo = fd;
  newSock->family = fam;
  newSock->type = type;
  newSock->lastError = 0;
  DPTRC_INFO(2, "%s: received sock %d (%s, %s)\n", "SiRecvSocket", fd,
             fam == SI_AF_UNIX    ? "AF_UNIX"
             : fam == SI_AF_INET  ? "AF_INET"
             : fam == SI_AF_INET6 ? "AF_INET6"
                                  : "-",
             type == 1   ? "SOCK_STREAM"
             : type == 2 ? "SOCK_DGRAM"
             : type == 3 ? "SOCK_RAW"
                         : "-");
  return SI_OK;
}

// buf must hold at least 256 bytes and is also the return value, so the call can stand directly in
// a print argument. The layer's own numbers are answered here; all others go to ErrGetErrnoText.
char* SiErrorText(int number, char* buf) {
  switch (number) {
    case SI_ERR_FAMILY:
      std::snprintf(buf, 256, "%s", "protocol family not supported");
      break;
    case SI_ERR_OPTION:
      std::snprintf(buf, 256, "%s", "protocol level or option not supported");
      break;
    case SI_ERR_INTERNAL:
      std::snprintf(buf, 256, "%s", "unexpected value retured from system call, which cause invalid internal status");
      break;
    case SI_ERR_NOTIMPL:
      std::snprintf(buf, 256, "%s", "platform does not support a implementation");
      break;
    default:
      ErrGetErrnoText(number, buf, 256);
      break;
  }
  // Guarantees a terminated string whatever the lookup wrote; a longer text is cut to 255
  // characters.
  buf[255] = '\0';
  return buf;
}

// Can return null, so the caller has to check before printing.
const char* SiErrorName(SI_RC rc) {
  if (rc < 0 || rc > SI_EMFILE) return nullptr;
  return kSiNames[rc];
}

// Null for a code outside 0 to 46, unlike SiFuncName, whose result can be printed without a check.
const char* SiSysCallName(int code) {
  if (code < 0 || code > 46) return nullptr;
  return kFuncs[code].syscall;
}

const char* SiFuncName(int code) {
  if (code < 0 || code > 46) return "???";
  return kFuncs[code].name;
}
