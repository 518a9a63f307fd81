// niconn.cpp: outgoing connections of the network interface (connect with time-out, pending connects
// completed by the first read or write) and the waits of a handle on its socket.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "dptrc.h"
#include "ni_internal.h"
#include "qovplat.h"

namespace {
// The per-thread record: of it only the local-interface address is used.
struct NiThrGlob {
  // Address that the thread's outgoing connections are bound to in NiIConnect. The any address
  // stands for "no choice": NiIConnect then skips the bind.
  NI_NODEADDR mLocalIf;
  bool set;
};
// Thread-local and zeroed at first, so "set" starts out false and NiIGetThrGlob can tell that the
// address still has to be filled in. A choice made in one thread is not seen by another.
thread_local NiThrGlob t_glob{};

// Does two late initialisations before it hands out the record: NiInit while the library's counter
// is below 1, then the record itself on the thread's first call. Returns null when NiInit fails,
// so callers must test the result. The pointer refers to the calling thread's storage and must not
// be kept beyond the life of that thread.
NiThrGlob* NiIGetThrGlob() {
  if (ni_init_counter < 1) {
    const NI_RC rc = NiInit();
    if (rc != QOV_O_K) {
      DPTRC_INFO(1, "%s: NiInit failed (rc=%d)\n", "NiIGetThrGlob", rc);
      return nullptr;
    }
  }
  if (!t_glob.set) {
    DPTRC_INFO(2, "%s enter\n", "NiThrInit");
    t_glob.mLocalIf = ni_any_addr;
    t_glob.set = true;
  }
  return &t_glob;
}

// Accepts both spellings of "no particular address": sixteen zero bytes (IPv6 ::) and the
// IPv4-mapped ::ffff:0.0.0.0. With only one of them tested, NiIConnect would make a needless
// explicit bind for the other.
bool IsAnyAddr(const NI_NODEADDR& a) {
  static constexpr uint8_t kZero[16] = {0};
  static constexpr uint8_t kAny4[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0};
  return std::memcmp(a.addr, kZero, 16) == 0 || std::memcmp(a.addr, kAny4, 16) == 0;
}
}  // namespace

namespace {
// "bound to" with the address and port the socket took.
void NiITraceBound(NIHDL* pHdl, SI_SOCK* s) {
  // A handle with mTrace set is traced from level 1, others from level 2. Leaving here also saves
  // the socket name query when nothing would be written.
  if (trc_level < (pHdl->mTrace ? 1 : 2)) return;
  char t[128] = "?";
  NI_NODEADDR la;
  uint16_t lp = 0;
  if (NiIGetSockName(pHdl, s, &la, &lp, nullptr, 0) == QOV_O_K) NiIAddrPortText(&la, lp, t, sizeof(t));
  // The low four bits of the type select the part of the handle in use: 1 means the lis part with
  // its two sockets, so mUdsSock is looked at for those types alone.
  const char* kind =
      (pHdl->mType & 0x0F) == 1 ? (pHdl->lis.mUdsSock.socketNo != NI_INVALID_SOCK ? " (inc. UDS)" : " (IP only)") : "";
  NI_HTRACE(pHdl, 2, "%s: hdl %d bound to %s%s\n", "NiIBind", pHdl->mHdl, t, kind);
}
}  // namespace

// Takes effect on later NiIConnect calls of the same thread; connections that already stand are
// not touched. A null address goes back to the any address, which removes the earlier choice.
NI_RC NiISetLocalInterface(const NI_NODEADDR* pAddr) {
  NiThrGlob* g = NiIGetThrGlob();
  if (g == nullptr) return NIECALL;
  g->mLocalIf = pAddr != nullptr ? *pAddr : ni_any_addr;
  return QOV_O_K;
}

// Creates a handle, opens a non-blocking socket, binds it if the thread chose an interface, and
// starts the connect. Both QOV_O_K and NIECONN_PENDING deliver a handle that the caller must close
// later. On other results the handle is already closed here and *ppHdl is left as it was, so
// callers should preset it to null, as NiConnectAddr does.
NI_RC NiIConnect(const NI_NODEADDR* pAddr, uint16_t port, int afFlags, int timeout, NIHDL** ppHdl) {
  const char* fn = "NiIConnect";
  NIHDL* h = nullptr;
  // The type NI_INITIAL_CON matters further down: NiIBind accepts it for a connection that has not
  // been started, and NiISetState replaces it only at the end.
  NI_RC rc = NiICreateHandle(&h, NI_INITIAL_CON);
  if (rc != QOV_O_K) return rc;
  // The early refusals close the handle they created, so refused connects cannot drain the table.
  if (ni_connect_restriction && !NiILocalCheck(pAddr)) {
    char a[NI_NODEADDR_STR_LEN];
    NiAddrToStr(pAddr, a, sizeof(a));
    NiErrSet(__FILE__, __LINE__, NIEINVAL, NI_EINVAL_TEXT, "%s: blocked connection to %s (QOV_CONNECT_RESTRICTION)", fn,
             a);
    NiICloseHandle(h, 0);
    return NIEINVAL;
  }
  // The value 1 asks for a connect over a Unix domain socket only. Just IP sockets are opened
  // below, so the request ends as a refused connection; the local check serves the trace line
  // alone.
  if (afFlags == 1) {
    char partner[64];
    std::snprintf(partner, sizeof(partner), "localhost:%u", static_cast<unsigned>(ntohs_port(port)));
    char text[128];
    std::snprintf(text, sizeof(text), "partner '%s' not reached", partner);
    ErrSetText(NI_COMPONENT, NI_VERSION, __FILE__, __LINE__, "%s", NIECONN_REFUSED, "%s: UDS connect only", text, fn);
    DPTRC_ERR("%s: force UDS connect to '%s' failed (%d; %d)\n", fn, partner, 0, NiILocalCheck(pAddr) ? 1 : 0);
    NiICloseHandle(h, 0);
    return NIECONN_REFUSED;
  }
  bool v6;
  // Bits 2 and 4 of afFlags force IPv4 and IPv6. With neither or both set (0 or 6) the
  // process-wide ni_ip_mode decides, and its bit 4 selects IPv6. NiConnectAddr passes 0 and so
  // follows that mode.
  if ((afFlags & 6) == 2)
    v6 = false;
  else if ((afFlags & 6) == 4)
    v6 = true;
  else
    v6 = (ni_ip_mode & 4) != 0;
  h->con.mSocket.family = v6 ? SI_AF_INET6 : SI_AF_INET;
  h->con.mSocket.type = SI_SOCK_STREAM;
  h->con.mSocket.socketNo = NI_INVALID_SOCK;
  rc = NiIInitSocket(h, &h->con.mSocket);
  if (rc != QOV_O_K) {
    DPTRC_INFO(1, "%s: NiIInitSocket failed (rc=%d)\n", fn, rc);
    NiICloseHandle(h, 0);
    return rc;
  }
  // The socket has to be non-blocking before the connect, because otherwise the connect itself
  // would wait and the caller's timeout could not be kept. A failure is traced but does not end
  // the attempt.
  const NI_RC brc = NiIBlockMode(h, 0, 0);
  if (brc != QOV_O_K) DPTRC_INFO(1, "%s: NiIBlockMode failed (rc=%d)\n", fn, brc);
  NiThrGlob* glob = NiIGetThrGlob();
  if (glob == nullptr) {
    DPTRC_INFO(1, "%s: NiIGetThrGlob failed\n", fn);
    NiICloseHandle(h, 0);
    return NIEINTERN;
  }
  // A local interface chosen for this thread: the connection leaves from it (any free port).
  if (!IsAnyAddr(glob->mLocalIf)) {
    // Target and interface of different address families are reported here, but the bind is still
    // tried and its result decides whether the connect goes on.
    if (NiIIsIPv4(pAddr) != NiIIsIPv4(&glob->mLocalIf)) {
      char to[NI_NODEADDR_STR_LEN], over[NI_NODEADDR_STR_LEN];
      NiAddrToStr(pAddr, to, sizeof(to));
      NiAddrToStr(&glob->mLocalIf, over, sizeof(over));
      DPTRC_ERR("%s: hdl %d tries to connect to '%s' over interface '%s'\n", fn, h->mHdl, to, over);
    }
    // Port 0 lets the system pick a free port. It also keeps NiIBind out of its own port search,
    // which starts only for 0xFFFF.
    uint16_t localPort = 0;
    rc = NiIBind(h, &glob->mLocalIf, &localPort);
    if (rc != QOV_O_K) {
      DPTRC_INFO(1, "%s: NiIBind failed (rc=%d)\n", fn, rc);
      NiICloseHandle(h, 0);
      return rc;
    }
  }
  // The last argument is the error level handed on to NiIMapSiError; 1 is also what the other
  // waits in this code use for real failures.
  rc = NiIConnectSocket(h, pAddr, port, timeout, 1);
  if ((rc == QOV_O_K || rc == NIECONN_PENDING) && trc_level >= (h->mTrace ? 1 : 2)) {
    NI_NODEADDR la;
    uint16_t lp = 0;
    if (NiIGetSockName(h, &h->con.mSocket, &la, &lp, nullptr, 0) == QOV_O_K) {
      char t[128];
      NiIAddrPortText(&la, lp, t, sizeof(t));
      NI_HTRACE(h, 2, "%s: hdl %d took local address %s\n", fn, h->mHdl, t);
    }
  }
  // A pending connect is not a failure: the handle stays open and is completed by a later
  // NiICheckPendConnection.
  if (rc != QOV_O_K && rc != NIECONN_PENDING) {
    NiICloseHandle(h, 0);
    return rc;
  }
  // The state is set here and not in NiIConnectSocket, which leaves the type alone. NI_CONN_WAIT
  // marks a handle whose connect still has to be confirmed.
  NiISetState(h, rc == NIECONN_PENDING ? NI_CONN_WAIT : NI_CONNECTED, fn);
  *ppHdl = h;
  return rc;
}

// Expects an open, non-blocking socket in the handle. Returns QOV_O_K when connected,
// NIECONN_PENDING when the connect is still running after the timeout, or an error. The handle is
// not closed and its type not changed; both are left to the caller.
NI_RC NiIConnectSocket(NIHDL* pHdl, const NI_NODEADDR* pAddr, uint16_t port, int timeout, int errLevel) {
  const char* fn = "NiIConnectSocket";
  uint8_t sa[108];
  int saLen = 0;
  NI_RC rc = NiIMakeSockAddr(pHdl, &pHdl->con.mSocket, pAddr, port, sa, &saLen);
  if (rc != QOV_O_K) return rc;
  // Peer address and port are stored before the connect because NiICheckPendConnection rebuilds
  // the socket address from them when a pending connect fails later.
  pHdl->con.mPeerAddr = *pAddr;
  pHdl->con.mPeerServNo = port;
  // The doubled percent sign survives formatting with the arguments given here as a plain %s; none
  // of these arguments is the peer address.
  NiITracePeerAddr(pHdl, 0, 3, "%s: hdl %d is connecting to %%s (timeout=%d)\n", fn, pHdl->mHdl, timeout);
  SI_RC src = SI_OK;
  int inUse = 0;
  // Only "port in use" is tried again, up to 20 times and without a pause; any other result ends
  // the loop. Example: two such answers and then a refusal leave inUse at 2 and src at the
  // refusal, which is the error reported below.
  for (int attempt = 0; attempt < 20; ++attempt) {
    src = SiConnect(&pHdl->con.mSocket, sa, saLen, port);
    if (src != SI_EPORT_INUSE) break;
    ++inUse;
  }
  if (src == SI_OK) {
    NiITracePeerAddr(pHdl, 0, 2, "%s: connection of hdl %d established to %%s\n", fn, pHdl->mHdl);
    return QOV_O_K;
  }
  // On a non-blocking socket these two results mean that the connect goes on in the background.
  // Calling connect again would not be right; the outcome has to be waited for.
  if (src == SI_EINTR || src == SI_ECONN_INPROG) {
    if (timeout != 0) {
      // setState is 0 because the handle is not in NI_CONN_WAIT yet and NiIConnect sets the state
      // itself. NIETIMEOUT becomes NIECONN_PENDING, so the caller can tell a connect still running
      // from a failed one.
      rc = NiICheckPendConnection(pHdl, timeout, 0);
      return rc == NIETIMEOUT ? NIECONN_PENDING : rc;
    }
    NiITracePeerAddr(pHdl, 0, 2, "%s: connection of hdl %d to %%s in progress (timeout=0)\n", fn, pHdl->mHdl);
    return NIECONN_PENDING;
  }
  if (src == SI_EPORT_INUSE)
    DPTRC_ERR("%s: port still in use after %d tries\n", fn, inUse);
  else if (inUse > 0)
    DPTRC_ERR("%s: error %s after %d SI_EPORT_INUSE\n", fn, SiErrorName(src), inUse);
  rc = NiIMapSiError(src, SI_FC_CONNECT, pHdl, &pHdl->con.mSocket, pHdl->con.mSocket.lastError, nullptr, sa, &port, fn,
                     __FILE__, __LINE__, errLevel);
  return rc == NIEINVAL ? NIEINTERN : rc;
}

// Asks the socket whether a started connect has finished, waiting up to timeout. With setState the
// handle's type follows the answer; without it the type is left to the caller. NIETIMEOUT means
// still running, and the call may be repeated.
NI_RC NiICheckPendConnection(NIHDL* pHdl, int timeout, int setState) {
  const char* fn = "NiICheckPendConnection";
  const SI_RC src = SiPeekPendConn(&pHdl->con.mSocket, timeout);
  if (src == SI_OK) {
    NiITracePeerAddr(pHdl, 0, 2, "%s: connection of hdl %d to %%s established\n", fn, pHdl->mHdl);
    if (setState) NiISetState(pHdl, pHdl->con.mSocket.type == SI_SOCK_STREAM ? NI_CONNECTED : NI_DG_CONNECTED, fn);
    return QOV_O_K;
  }
  if (src == SI_ETIMEOUT) {
    NiITracePeerAddr(pHdl, 0, 2, "%s: connection of hdl %d to %%s still in progress (%d)\n", fn, pHdl->mHdl, timeout);
    // With setState the handle is expected to be in NI_CONN_WAIT. If it is not, the mismatch is
    // traced and the state put right, so that the next check starts from the proper type.
    if (!setState || pHdl->mType == NI_CONN_WAIT) return NIETIMEOUT;
    DPTRC_ERR("%s: invalid state of hdl %d (%d)\n", fn, pHdl->mHdl, pHdl->mType);
    NiISetState(pHdl, NI_CONN_WAIT, fn);
    return NIETIMEOUT;
  }
  uint8_t sa[108];
  int saLen = 0;
  // The address is rebuilt from the peer stored at connect time, just so that the error
  // information can name it.
  NiIMakeSockAddr(pHdl, &pHdl->con.mSocket, &pHdl->con.mPeerAddr, pHdl->con.mPeerServNo, sa, &saLen);
  uint16_t port = pHdl->con.mPeerServNo;
  const NI_RC rc = NiIMapSiError(src, SI_FC_PEEKPENDCONN, pHdl, &pHdl->con.mSocket, pHdl->con.mSocket.lastError,
                                 nullptr, sa, &port, fn, __FILE__, __LINE__, 1);
  return rc == NIEINVAL ? NIEINTERN : rc;
}

// Waits until the socket can be read (mode 1) or written (other modes). It reads the con part of
// the handle, so it is not meant for listen handles.
NI_RC NiIPeek(NIHDL* pHdl, int mode, int timeout) {
  const char* fn = "NiIPeek";
  const char letter = mode == 1 ? 'r' : 'w';
  const SI_RC src = SiPeek(&pHdl->con.mSocket, mode, timeout);
  switch (src) {
    case SI_OK:
      NI_HTRACE(pHdl, 3, "%s: peek successful for hdl %d (%c)\n", fn, pHdl->mHdl, letter);
      return QOV_O_K;
    case SI_ETIMEOUT:
      NI_HTRACE(pHdl, 3, "%s: peek for hdl %d timed out (%c; %dms)\n", fn, pHdl->mHdl, letter, timeout);
      return NIETIMEOUT;
    default: {
      // A failed wait is an error here, never "ready": a caller that waits without limit would
      // otherwise send or receive, get "would block" and wait again for ever.
      char extra[32];
      std::snprintf(extra, sizeof(extra), "%c; %d", letter, timeout);
      const NI_RC rc = NiIMapSiError(src, SI_FC_PEEK, pHdl, &pHdl->con.mSocket, pHdl->con.mSocket.lastError, extra,
                                     nullptr, nullptr, fn, __FILE__, __LINE__, 1);
      return rc == NIEINVAL ? NIEINTERN : rc;
    }
  }
}

namespace {
// The highest socket and the sockets of both masks of a select, from the given trace level.
void TraceSelectMasks(const char* fn, int level, const SI_MASK* readMask, const SI_MASK* writeMask) {
  if (trc_level < level) return;
  DPTRC_INFO(level, "%s: maximum fd=%d\n", fn, ni_highest_socket);
  const struct {
    const SI_MASK* mask;
    const char* name;
  } masks[] = {{readMask, "read"}, {writeMask, "write"}};
  for (const auto& m : masks) {
    if (m.mask == nullptr) {
      DPTRC_INFO(level, "%s: %s-mask is NULL\n", fn, m.name);
      continue;
    }
    std::string line;
    for (uint64_t sock : m.mask->socks)
      if (sock <= 65535) line += std::to_string(sock) + " ";
    DPTRC_INFO(level, "%s: fds in %s-mask: %s\n", fn, m.name, line.c_str());
  }
}
}  // namespace

// Waits on whole masks rather than on one handle. QOV_O_K means at least one socket is ready,
// NIETIMEOUT none; failures are recorded and come back as NIEINTERN whatever their cause. A
// negative timeout waits without limit.
NI_RC NiISelect(SI_MASK* readMask, SI_MASK* writeMask, int timeout) {
  const char* fn = "NiISelect";
  if (timeout < 0)
    DPTRC_INFO(3, "%s: timeout NI_BLOCK\n", fn);
  else
    DPTRC_INFO(3, "%s: timeout %dms\n", fn, timeout);
  TraceSelectMasks(fn, 3, readMask, writeMask);
  int ready = 0, sysErr = 0;
  SI_RC src;
  do {
    // The first argument of select is the highest descriptor plus one, not a count of sockets:
    // with 7 as the highest socket it must be 8.
    src = SiSelect(ni_highest_socket + 1, readMask, writeMask, nullptr, timeout, &ready, &sysErr);
  } while (src == SI_EINTR);
  if (src == SI_OK) {
    if (ready > 0) return QOV_O_K;
    if (timeout != 0) DPTRC_INFO(3, "%s: TIMEOUT occured (%dms)\n", fn, timeout);
    return NIETIMEOUT;
  }
  // One bad descriptor makes the whole select fail without saying which, so both masks are written
  // at level 1 to let it be found.
  if (src == SI_EINVAL_SOCK) TraceSelectMasks(fn, 1, readMask, writeMask);
  NiIMapSiError(src, SI_FC_SELECT, nullptr, nullptr, sysErr, nullptr, nullptr, nullptr, fn, __FILE__, __LINE__, 1);
  return NIEINTERN;
}

// Waits on a single record; revents is filled in when the poll call itself succeeds. A timeout
// also stores revents, normally 0, so no bits of an earlier call remain.
NI_RC NiIPoll(NiPollFd* pfd, int timeout) {
  const char* fn = "NiIPoll";
  if (timeout < 0)
    DPTRC_INFO(3, "%s: timeout NI_BLOCK\n", fn);
  else
    DPTRC_INFO(3, "%s: timeout %dms\n", fn, timeout);
  NiITracePollFds(pfd, "IN");
  if (!si_poll_available) {
    NiIMapSiError(SI_ENOTIMPL, SI_FC_POLL, nullptr, nullptr, SI_ERR_NOTIMPL, nullptr, nullptr, nullptr, fn, __FILE__,
                  __LINE__, 1);
    return NIEINTERN;
  }
  // The record keeps the Winsock bits: read 0x300 (0x100 normal, 0x200 band), write 0x10, error 1,
  // hang-up 2, invalid 4; the socket layer translates them at the call.
  int seen = 0, r = 0, wsa = 0;
  if (SiPollOne(static_cast<int>(pfd->fd), pfd->events, timeout, &seen, &r, &wsa) != SI_OK) {
    const SI_RC src = (wsa == WSAEFAULT || wsa == WSAEINVAL) ? SI_EINVAL : wsa == WSAENOBUFS ? SI_EMEMORY : SI_ESYSCALL;
    if (wsa == WSAEFAULT) DPTRC_ERR("%s: poll(%p,%d,%d) caused EFAULT\n", fn, static_cast<void*>(pfd), 1, timeout);
    NiIMapSiError(src, SI_FC_POLL, nullptr, nullptr, wsa, nullptr, nullptr, nullptr, fn, __FILE__, __LINE__, 1);
    return NIEINTERN;
  }
  // An invalid descriptor does not make poll fail; it shows as a bit in the result and counts as
  // an event. It must be tested before r, or a dead socket would be returned as ready.
  if ((seen & 4) != 0) {
    pfd->revents = 4;
    NiIMapSiError(SI_EINVAL_SOCK, SI_FC_POLL, nullptr, nullptr, WSAENOTSOCK, nullptr, nullptr, nullptr, fn, __FILE__,
                  __LINE__, 1);
    return NIEINTERN;
  }
  pfd->revents = static_cast<int16_t>(seen);
  if (r > 0) {
    NiITracePollFds(pfd, "OUT");
    return QOV_O_K;
  }
  if (timeout != 0) DPTRC_INFO(3, "%s: TIMEOUT occured (%d ms)\n", fn, timeout);
  return NIETIMEOUT;
}

// The port is expected in network byte order. Besides the return code the caller must look at
// *pHdl: with NIECONN_PENDING it holds a valid handle that is still to be completed, and after a
// failure it is NI_INVALID_HDL.
NI_RC NiConnectAddr(const NI_NODEADDR* pAddr, uint16_t portNet, int timeout, NI_HDL* pHdl) {
  if (pAddr == nullptr || pHdl == nullptr) {
    NiErrSet(__FILE__, __LINE__, NIEINVAL, NI_EINVAL_TEXT, "%s: parameter invalid (%s == NULL)", "NiConnectAddr",
             pAddr == nullptr ? "pNodeAddr" : "pHdl");
    return NIEINVAL;
  }
  *pHdl = NI_INVALID_HDL;
  NIHDL* h = nullptr;
  const NI_RC rc = NiIConnect(pAddr, portNet, 0, timeout, &h);
  if (h != nullptr) *pHdl = h->mHdl;
  return rc;
}

// ---------------------------------------------------------------------------------------------------
// Binding and the free-port search (nothing on the archiver's road binds; the library has it).

namespace {
// Where the next port search starts, in network byte order and shared by all handles. Zero means
// no search has succeeded yet.
uint16_t g_last_port = 0;
constexpr int kPortLow = 10000, kPortHigh = 65000;

SI_RC SetReuse(SI_SOCK* s, int on) {
  SI_SOCKOPT_VAL val{};
  val.value = &on;
  SI_RC rc;
  do {
    rc = SiSetSockOpt(s, SI_SOL_SOCKET, SI_SO_REUSEADDR, &val);
  } while (rc == SI_EINTR);
  return rc;
}
}  // namespace

// Binds one socket and reports the port. *pPort is in network byte order; 0 asks for a free port
// and is replaced by the one the system gave. With report 0 a port in use is passed to the error
// mapping at level 0, because the search in NiIBind expects such answers.
NI_RC NiIBindSocket(NIHDL* pHdl, SI_SOCK* pSock, const NI_NODEADDR* pAddr, uint16_t* pPort, int report) {
  const char* fn = "NiIBindSocket";
  uint8_t sa[108];
  int saLen = 0;
  NI_RC rc = NiIMakeSockAddr(pHdl, pSock, pAddr != nullptr ? pAddr : &ni_any_addr, *pPort, sa, &saLen);
  if (rc != QOV_O_K) return rc;
  if (pSock->family == SI_AF_UNIX) {
    // For a Unix domain socket sa holds the file path. A file left from an earlier run would make
    // the bind fail, so it is deleted first; that it does not exist (ENOENT) is fine.
    if (!PlatDeleteFile(reinterpret_cast<const char*>(sa)) && PlatGetLastError() != ENOENT) {
      const int e = PlatGetLastError();
      ErrSetSysText(NI_COMPONENT, NI_VERSION, __FILE__, __LINE__, 0, "service '%s' in use", NIESERV_USED,
                    "%s: could not delete file '%s' for hdl %d", "unlink", e, reinterpret_cast<const char*>(sa), fn,
                    reinterpret_cast<const char*>(sa), pHdl->mHdl);
      DPTRC_ERR("%s: could not delete file '%s' (hdl %d; errno=%d)\n", fn, reinterpret_cast<const char*>(sa),
                pHdl->mHdl, e);
      return NIESERV_USED;
    }
  }
  SI_RC src;
  do {
    src = SiBind(pSock, sa, saLen, pPort);
  } while (src == SI_EINTR);
  if (src != SI_OK) {
    rc = NiIMapSiError(src, SI_FC_BIND, pHdl, pSock, pSock->lastError, nullptr, sa, pPort, fn, __FILE__, __LINE__,
                       (src == SI_EPORT_INUSE && report == 0) ? 0 : 1);
    return rc == NIEINVAL ? NIEINTERN : rc;
  }
  if (*pPort == 0) {
    uint16_t got = 0;
    do {
      src = SiGetSockName(pSock, nullptr, &got);
    } while (src == SI_EINTR);
    if (src != SI_OK) {
      NiIMapSiError(src, SI_FC_GETSOCKNAME, pHdl, pSock, pSock->lastError, nullptr, nullptr, nullptr, fn, __FILE__,
                    __LINE__, 1);
      return NIEINTERN;
    }
    *pPort = got;
  }
  return QOV_O_K;
}

// Binds at the given port, or at a free one between 10000 and 65000 when *pPort is 0xFFFF, a value
// that reads the same in both byte orders. Only handles not yet connected or listening, and
// datagram handles, are accepted. A listen handle without an IP socket has nothing to bind and
// returns QOV_O_K.
NI_RC NiIBind(NIHDL* pHdl, const NI_NODEADDR* pAddr, uint16_t* pPort) {
  const char* fn = "NiIBind";
  DPTRC_INFO(3, "Windows Version %d.%d, Build %d\n", ni_win_major, 0, 0);
  SI_SOCK* s = nullptr;
  switch (pHdl->mType) {
    case NI_INITIAL_LIS:
      s = pHdl->lis.mListenSock.socketNo != NI_INVALID_SOCK ? &pHdl->lis.mListenSock : nullptr;
      break;
    case NI_INITIAL_CON:
    case NI_DG_CONNECTED:
    case NI_DG_UNCONNECTED:
      s = &pHdl->con.mSocket;
      break;
    default:
      NiErrSet(__FILE__, __LINE__, NIEINTERN, "internal error", "%s: invalid type (%d) of hdl %d", fn, pHdl->mType,
               pHdl->mHdl);
      return NIEINTERN;
  }
  if (s != nullptr && *pPort == 0xFFFF) {
    // With address reuse on, a bind could succeed on a port that is already taken, and the search
    // would hand out a port that is not free.
    SetReuse(s, 0);
    uint16_t start = ntohs_port(g_last_port);
    // Example: on the first search g_last_port is 0, so the start is 65000. If 65000 is taken and
    // 64999 is free, 64999 is returned and the next search begins at 64998. Below 10000 it wraps
    // to 65000, and 55001 tries cover each port once.
    if (start < kPortLow || start > kPortHigh) start = kPortHigh;
    int port = start;
    const int tries = kPortHigh - kPortLow + 1;
    for (int i = 0; i < tries; ++i) {
      uint16_t net = htons_port(static_cast<uint16_t>(port));
      const NI_RC rc = NiIBindSocket(pHdl, s, pAddr, &net, 0);
      const int next = port == kPortLow ? kPortHigh : port - 1;
      if (rc == QOV_O_K) {
        g_last_port = htons_port(static_cast<uint16_t>(next));
        *pPort = htons_port(static_cast<uint16_t>(port));
        NiITraceBound(pHdl, s);
        return QOV_O_K;
      }
      // Only a port in use moves the search on. Other errors would most likely repeat for each
      // port, so they end it at once.
      if (rc != NIESERV_USED) return rc;
      NI_HTRACE(pHdl, 3, "%s: port %u already used (errno=%d) ...\n", fn, static_cast<unsigned>(port), s->lastError);
      // A socket whose bind failed is not bound again reliably everywhere: take a fresh one.
      DPTRC_INFO(2, "Closing socket and creating new socket.\n");
      SiClose(s);
      s->socketNo = NI_INVALID_SOCK;
      const NI_RC irc = NiIInitSocket(pHdl, s);
      if (irc != QOV_O_K) {
        ErrSetText(NI_COMPONENT, NI_VERSION, __FILE__, __LINE__, "%s", NIENOFREEPORT,
                   "%s: can not create socket hdl %d within min %d max %d", "no free connect port found within range",
                   fn, pHdl->mHdl, kPortLow, kPortHigh);
        return irc;
      }
      // The option belonged to the closed socket, so it has to be switched off again on the new
      // one.
      SetReuse(s, 0);
      port = next;
    }
    ErrSetText(NI_COMPONENT, NI_VERSION, __FILE__, __LINE__, "%s", NIENOFREEPORT,
               "%s: no free port for hdl %d within min %d max %d", "no free connect port found within range", fn,
               pHdl->mHdl, kPortLow, kPortHigh);
    DPTRC_ERR("%s: no more free ports (hdl %d; [%d,%d]; last port: %d; %d: %s)\n", fn, pHdl->mHdl, kPortLow, kPortHigh,
              ntohs_port(g_last_port), s->lastError, "");
    return NIENOFREEPORT;
  }
  if (s != nullptr) {
    const NI_RC rc = NiIBindSocket(pHdl, s, pAddr, pPort, 1);
    if (rc != QOV_O_K) return rc;
  }
  if (s != nullptr) NiITraceBound(pHdl, s);
  return QOV_O_K;
}

void NiIResetLastPortForTests() {
  g_last_port = 0;
}

void NiITracePollFds(const NiPollFd* pfd, const char* label) {
  if (trc_level < 2) return;
  // The bits are the Winsock ones of the record (read 0x300, write 0x10, hang-up 2, error 1).
  DPTRC_INFO(2, "pfd at %p: (%s)\n", static_cast<const void*>(pfd), label != nullptr ? label : "-");
  ++trc_in_trace;
  // The casts through uint16_t stop sign extension: a field of -1 prints as 0xffff and not as
  // 0xffffffff. The names in brackets decode revents, not events.
  DpTrcCont(trc_file, "index %d: sock %d, events = 0x%x revents = 0x%x (%s%s%s%s... \n", 0, static_cast<int>(pfd->fd),
            static_cast<unsigned>(static_cast<uint16_t>(pfd->events)),
            static_cast<unsigned>(static_cast<uint16_t>(pfd->revents)), (pfd->revents & 0x300) != 0 ? "POLLIN " : "",
            (pfd->revents & 0x10) != 0 ? "POLLOUT " : "", (pfd->revents & 2) != 0 ? "POLLHUP " : "",
            (pfd->revents & 1) != 0 ? "POLLERR " : "");
  --trc_in_trace;
}
