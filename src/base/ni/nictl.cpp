// nictl.cpp: block mode, socket options and connection status of a handle, the traffic-control list,
// and the local-address check.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dptrc.h"
#include "ni_internal.h"
#include "nibuf.h"
#include "qovplat.h"

// This platform stands in for a current Windows: major version 10, so keep-alive is postponed until
// the connection stands, exactly as there.
int ni_win_major = 10;

namespace {
// Held while NiITcDelHdl changes the mTcPrev and mTcNext links. Removing one handle writes into
// its neighbours, so a lock per handle would not be enough.
ThrRecMtx g_tc_mtx{0, -1, PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP, nullptr};
ThrRecMtx g_acl_mtx{0, -1, PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP, nullptr};
// True from a successful NiILHInit until NiILHExit. NiILocalCheck reads it to initialise on first
// use.
bool g_lh_init = false;
char g_host_name[256] = "";
int g_local_check_cache = 3;

NI_RC BlockSock(NIHDL* pHdl, SI_SOCK* s, int blocking) {
  SI_RC rc;
  do {
    rc = SiSetBlockMode(s, blocking);
  } while (rc == SI_EINTR);
  if (rc == SI_OK) return QOV_O_K;
  // The socket layer's result is not passed on as it is: WSAENOTSOCK is reported as an invalid
  // socket and everything else as a failed system call.
  return NiIMapSiError(s->lastError == WSAENOTSOCK ? SI_EINVAL_SOCK : SI_ESYSCALL, SI_FC_SETBLOCKMODE, pHdl, s,
                       s->lastError, nullptr, nullptr, nullptr, "NiIBlockMode", __FILE__, __LINE__, 1);
}
}  // namespace

// Sets the mode on the sockets the handle uses: up to two for a listen handle, one for a
// connection. Only the value 1 means blocking; any other value means non-blocking. With
// onlyWhenChanged the recorded mode is trusted and the system call saved; without it the call is
// made in any case.
NI_RC NiIBlockMode(NIHDL* pHdl, int blocking, int onlyWhenChanged) {
  const char* fn = "NiIBlockMode";
  const int want = blocking == 1 ? 1 : 0;
  if (onlyWhenChanged && want == pHdl->mBlockMode) {
    NI_HTRACE(pHdl, 3, "%s: leave blockmode for hdl %d %s\n", fn, pHdl->mHdl, want ? "TRUE" : "FALSE");
    return QOV_O_K;
  }
  const int kind = pHdl->mType & 0x0F;
  if (kind == 1) {
    if (pHdl->lis.mListenSock.socketNo != NI_INVALID_SOCK) {
      const NI_RC rc = BlockSock(pHdl, &pHdl->lis.mListenSock, want);
      if (rc != QOV_O_K) return rc;
    }
    if (pHdl->lis.mUdsSock.socketNo != NI_INVALID_SOCK) {
      const NI_RC rc = BlockSock(pHdl, &pHdl->lis.mUdsSock, want);
      if (rc != QOV_O_K) return rc;
    }
  } else if (kind == 2) {
    NiErrSet(__FILE__, __LINE__, NIEINVAL, NI_EINVAL_TEXT, "%s: not supported for RI hdl %d", fn, pHdl->mHdl);
    return NIEINVAL;
  } else {
    const NI_RC rc = BlockSock(pHdl, &pHdl->con.mSocket, want);
    if (rc != QOV_O_K) return rc;
  }
  // Recorded only after the sockets took the mode, since NiIHdlGetStatus and the shortcut above
  // rely on this field instead of asking the socket.
  pHdl->mBlockMode = static_cast<uint8_t>(want);
  NI_HTRACE(pHdl, 2, "%s: set blockmode for hdl %d %s\n", fn, pHdl->mHdl, want ? "TRUE" : "FALSE");
  return QOV_O_K;
}

// Serves trace and error texts only. The returned strings are constants, so nobody has to free
// them, and an unknown number gives "?" rather than null.
const char* NiISockOptName(int option) {
  switch (option) {
    case 1:
      return "TCP_NODELAY";
    case 4:
      return "SO_REUSEADDR";
    case 8:
      return "SO_KEEPALIVE";
    case 9:
      return "IP_MULTICAST_IF";
    case 10:
      return "IP_MULTICAST_TTL";
    case 11:
      return "IP_MULTICAST_LOOP";
    case 12:
      return "IP_ADD_MEMBERSHIP";
    case 13:
      return "IP_DROP_MEMBERSHIP";
    case 128:
      return "SO_LINGER";
    case 4097:
      return "SO_SNDBUF";
    case 4098:
      return "SO_RCVBUF";
    case 4103:
      return "SO_ERROR";
    default:
      return "?";
  }
}

// Sets an option at SOL_SOCKET level. valueText is only for the trace and may be null. QOV_O_K can
// also mean that keep-alive was merely noted for later, so it does not prove that the socket
// already has the option.
NI_RC NiISetSockOpt(NIHDL* pHdl, int option, SI_SOCKOPT_VAL* val, const char* valueText) {
  const char* fn = "NiISetSockOpt";
  SI_SOCK* s;
  const int kind = pHdl->mType & 0x0F;
  if (kind == 1) {
    // A listen handle with both sockets gets the option on its IP socket; the Unix domain socket
    // is used when there is no IP socket.
    s = pHdl->lis.mListenSock.socketNo != NI_INVALID_SOCK ? &pHdl->lis.mListenSock : &pHdl->lis.mUdsSock;
  } else if (kind == 2) {
    NiErrSet(__FILE__, __LINE__, NIEINVAL, NI_EINVAL_TEXT, "%s: not supported for RI hdl %d", fn, pHdl->mHdl);
    return NIEINVAL;
  } else {
    s = &pHdl->con.mSocket;
  }
  if (option == SI_SO_KEEPALIVE && pHdl->mType != NI_CONNECTED && pHdl->mType != NI_ACCEPTED && ni_win_major > 5) {
    // Example: a handle still in NI_INITIAL_CON with ni_win_major 10 gets bit 1 here and no system
    // call is made. The bit is the only record of the request, so it must survive until the
    // connection stands.
    pHdl->mSockOptPostponed |= 1;
    DPTRC_INFO(2, "%s: Windows Version %d.%d, SO_KEEPALIVE postponed\n", fn, ni_win_major, 0);
    return QOV_O_K;
  }
  SI_RC rc;
  do {
    rc = SiSetSockOpt(s, SI_SOL_SOCKET, option, val);
  } while (rc == SI_EINTR);
  if (rc != SI_OK) {
    char detail[64];
    std::snprintf(detail, sizeof(detail), "%s-%s", "SOL_SOCKET", NiISockOptName(option));
    return NiIMapSiError(rc, SI_FC_SETSOCKOPT, pHdl, s, s->lastError, detail, nullptr, nullptr, fn, __FILE__, __LINE__,
                         1);
  }
  NI_HTRACE(pHdl, 2, "%s: set option %s-%s of hdl %d to %s\n", fn, "SOL_SOCKET", NiISockOptName(option), pHdl->mHdl,
            valueText != nullptr ? valueText : "?");
  return QOV_O_K;
}

// Finds out whether the peer is still there without taking data from the socket. QOV_O_K means
// data is waiting, NIETIMEOUT that the connection is fine but idle, NIECONN_BROKEN that it is
// closed, and NIEINVAL that the socket has another error or the mode switch failed. NIETIMEOUT is
// thus a good answer here.
NI_RC NiIHdlGetStatus(NIHDL* pHdl) {
  const char* fn = "NiIHdlGetStatus";
  const bool switched = pHdl->mBlockMode == 1;
  // On a blocking socket the peek would wait for data on an idle connection. The mode is therefore
  // changed for the time of the check and restored at the end.
  if (switched && NiIBlockMode(pHdl, 0, 0) != QOV_O_K) {
    // The failure is told by the return code alone; the error information written by NiIBlockMode
    // is removed again.
    ErrClear();
    return NIEINVAL;
  }
  int n = 0;
  const SI_RC peek = SiPeekPending(&pHdl->con.mSocket, &n);
  NI_RC result;
  if (peek == SI_OK && n > 0) {
    NI_HTRACE(pHdl, 3, "%s: hdl %d/sock %d ok, data pending (len=%d)\n", fn, pHdl->mHdl, pHdl->con.mSocket.socketNo,
              static_cast<int>(n));
    // A successful peek with no bytes is how a stream socket shows that the peer has closed its
    // side, hence the split on n: 5 waiting bytes give QOV_O_K, 0 bytes NIECONN_BROKEN.
    result = QOV_O_K;
  } else if (peek == SI_OK) {
    NiITracePeerAddr(pHdl, 0, 3, "%s: hdl %d/sock %d connection has been closed by remote peer %%s\n", fn, pHdl->mHdl,
                     pHdl->con.mSocket.socketNo);
    result = NIECONN_BROKEN;
  } else {
    const int wsa = pHdl->con.mSocket.lastError;
    char txt[256];
    if (wsa == WSAEWOULDBLOCK) {
      NI_HTRACE(pHdl, 3, "%s: hdl %d/sock %d ok, no data pending\n", fn, pHdl->mHdl, pHdl->con.mSocket.socketNo);
      result = NIETIMEOUT;
    } else if (wsa == WSAECONNABORTED || wsa == WSAECONNRESET || wsa == WSAESHUTDOWN) {
      NiITracePeerAddr(pHdl, 0, 3, "%s: hdl %d/sock %d connection %%s has been closed (%d: %s)\n", fn, pHdl->mHdl,
                       pHdl->con.mSocket.socketNo, wsa, SiErrorText(wsa, txt));
      result = NIECONN_BROKEN;
    } else {
      NiITracePeerAddr(pHdl, 0, 3, "%s: hdl %d/sock %d connection %%s has pending error (%d: %s)\n", fn, pHdl->mHdl,
                       pHdl->con.mSocket.socketNo, wsa, SiErrorText(wsa, txt));
      result = NIEINVAL;
    }
  }
  // If blocking mode cannot be restored, the result found above is dropped, because the handle is
  // no longer in the mode its user expects.
  if (switched && NiIBlockMode(pHdl, 1, 0) != QOV_O_K) {
    ErrClear();
    return NIEINVAL;
  }
  return result;
}

// Takes the handle out of the doubly linked list. A handle that is not in the list gives NIEINVAL
// without error information or trace, so a caller may try the removal without checking first.
NI_RC NiITcDelHdl(NIHDL* pHdl) {
  if (pHdl == nullptr) {
    ErrSetText(NI_COMPONENT, NI_VERSION, __FILE__, __LINE__, "%s", NIEINVAL, "%s: parameter invalid (pHdl == NULL)",
               NI_EINVAL_TEXT, "NiITcDelHdl");
    DPTRC_WARN("%s: parameter invalid (pHdl == NULL)\n", "NiITcDelHdl");
    return NIEINVAL;
  }
  ThrRecMtxGuard g(&g_tc_mtx);
  if (!pHdl->mInTrafficControl) return NIEINVAL;
  // Each neighbour is joined to the other one; a missing neighbour means the handle was at that
  // end. Example: with A, B, C and B removed, A then points to C and C back to A.
  if (pHdl->mTcPrev != nullptr) pHdl->mTcPrev->mTcNext = pHdl->mTcNext;
  if (pHdl->mTcNext != nullptr) pHdl->mTcNext->mTcPrev = pHdl->mTcPrev;
  // Links and flag are cleared under the same lock, so a second removal stops at the flag and
  // cannot write through old neighbours.
  pHdl->mTcPrev = pHdl->mTcNext = nullptr;
  pHdl->mInTrafficControl = 0;
  DPTRC_INFO(2, "%s: removed hdl %d from traffic control list\n", "NiITcDelHdl", pHdl->mHdl);
  return QOV_O_K;
}

// ---------------------------------------------------------------------------------------------------
// Local-address check.

NI_RC NiILHInit() {
  // A second call without NiILHExit in between is refused with NIECALL. NiILocalCheck tests the
  // flag itself before calling, so its lazy start does not run into this.
  if (g_lh_init) {
    NiErrSet(__FILE__, __LINE__, NIECALL, "Unexpected function call", "%s: already initialized", "NiILHInit");
    return NIECALL;
  }
  std::string host;
  if (!PlatHostName(&host)) {
    // The platform gives an errno value, while the error information is kept in Winsock numbers,
    // so it is translated first.
    const int wsa = SiErrnoToWsa(PlatGetLastError());
    ErrSetSysText(NI_COMPONENT, NI_VERSION, __FILE__, __LINE__, 0, "%s", NIEINTERN, "%s", "gethostname", wsa,
                  "internal error", "NiPMyHostName");
    DPTRC_ERR("%s: gethostnameU failed\n", "NiPMyHostName");
    DPTRC_ERR("%s: NiPMyHostName failed (rc=%d)\n", "NiILHInit", -1);
    return NIEINTERN;
  }
  std::snprintf(g_host_name, sizeof(g_host_name), "%s", host.c_str());
  const char* v = std::getenv("QOV_NI_LOCAL_CHECK_CACHE");
  // An unset variable gives 3. Text that does not start with a number gives 0, because strtol
  // returns 0 for it.
  g_local_check_cache = v != nullptr ? static_cast<int>(std::strtol(v, nullptr, 10)) : 3;
  g_lh_init = true;
  return QOV_O_K;
}

// Clears the flag, so a later NiILocalCheck initialises again and reads host name and environment
// anew.
void NiILHExit() {
  g_lh_init = false;
  g_host_name[0] = '\0';
}

namespace {
// Lets the system decide whether an address is its own: a bind succeeds only for an address of
// this machine. A datagram socket is enough, as no connection is made and nothing is sent. Every
// bind failure counts as "not local", whatever its cause.
bool NiIBindLocalCheck(const NI_NODEADDR* pAddr, bool ipv4) {
  const char* fn = "NiIBindLocalCheck";
  SI_SOCK s{NI_INVALID_SOCK, 0, 0, 0};
  SI_RC rc = SiSocket(ipv4 ? SI_AF_INET : SI_AF_INET6, SI_SOCK_DGRAM, &s);
  char txt[256];
  if (rc != SI_OK) {
    NiErrSet(__FILE__, __LINE__, NIEINTERN, "internal error", "%s: SiSocket failed (sirc=%d)", fn, rc);
    DPTRC_ERR("%s: SiSocket failed (sirc=%d;%d-%s)\n", fn, rc, s.lastError, SiErrorText(s.lastError, txt));
    return false;
  }
  rc = ipv4 ? SiBind(&s, pAddr->addr + 12, 4, nullptr) : SiBind(&s, pAddr->addr, 16, nullptr);
  const bool bound = rc == SI_OK;
  if (!bound) {
    char a[NI_NODEADDR_STR_LEN];
    NiAddrToStr(pAddr, a, sizeof(a));
    DPTRC_INFO(3, "%s: SiBind failed (sirc=%d;%d-%s %s)\n", fn, rc, s.lastError, SiErrorText(s.lastError, txt), a);
  }
  const SI_RC crc = SiClose(&s);
  if (crc != SI_OK) DPTRC_INFO(2, "%s: SiClose returned with rc %d\n", fn, crc);
  return bound;
}
}  // namespace

// Answers from the address bytes where it can and opens a socket only for the rest. False covers
// both "not local" and "could not be checked", such as a null address or a failed initialisation;
// NiIConnect then refuses the connect when connects are restricted.
bool NiILocalCheck(const NI_NODEADDR* pAddr) {
  const char* fn = "NiILocalCheck";
  if (pAddr == nullptr) {
    ErrSetText(NI_COMPONENT, NI_VERSION, __FILE__, __LINE__, "%s", NIEINVAL,
               "%s: parameter invalid (pNodeAddr == NULL)", NI_EINVAL_TEXT, fn);
    DPTRC_WARN("%s: parameter invalid (pNodeAddr == NULL)\n", fn);
    return false;
  }
  if (!g_lh_init) {
    const NI_RC rc = NiILHInit();
    if (rc != QOV_O_K) {
      DPTRC_ERR("%s: NiILHInit failed (rc=%d)\n", fn, rc);
      return false;
    }
  }
  // The special forms tested below (IPv4-mapped, ::1 and ::) all begin with eight zero bytes. An
  // address such as fe80::1 fails this test and goes straight to the IPv6 bind.
  bool zero8 = true;
  for (int i = 0; i < 8; ++i)
    if (pAddr->addr[i] != 0) zero8 = false;
  char a[NI_NODEADDR_STR_LEN];
  NiAddrToStr(pAddr, a, sizeof(a));
  bool ipv4 = false;
  if (zero8) {
    static constexpr uint8_t kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr uint8_t kZero[16] = {0};
    static constexpr uint8_t kAny4[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0};
    if ((NiIIsIPv4(pAddr) && pAddr->addr[12] == 127) || std::memcmp(pAddr->addr, kLoop6, 16) == 0) {
      DPTRC_INFO(3, "%s: local loopback address: %s\n", fn, a);
      return true;
    }
    // Must come before the bind check: binding to the any address succeeds on every machine, so it
    // would be taken for a local address.
    if (std::memcmp(pAddr->addr, kZero, 16) == 0 || std::memcmp(pAddr->addr, kAny4, 16) == 0) return false;
    ipv4 = NiIIsIPv4(pAddr);
  }
  if (NiIBindLocalCheck(pAddr, ipv4)) {
    DPTRC_INFO(2, "%s: %s -> is a local address\n", fn, a);
    return true;
  }
  return false;
}

// Frees the access list of a listen handle (nothing here creates listen handles or lists).
NI_RC NiIAclDelete(NIHDL* pHdl) {
  const char* fn = "NiIAclDelete";
  auto refuse = [fn](const char* what) {
    ErrSetText(NI_COMPONENT, NI_VERSION, __FILE__, __LINE__, "%s", NIEINVAL, "%s: parameter invalid (%s)",
               NI_EINVAL_TEXT, fn, what);
    DPTRC_WARN("%s: parameter invalid (%s)\n", fn, what);
    return NIEINVAL;
  };
  // Null is refused before the lock. Type and list pointer are read under it, because another
  // thread could be deleting the same list.
  if (pHdl == nullptr) return refuse("pHdl == NULL");
  ThrRecMtxGuard g(&g_acl_mtx);
  if (pHdl->mType != NI_LISTEN) return refuse("pHdl->mType != NI_LISTEN");
  if (pHdl->lis.mAcl == nullptr) return refuse("pHdl->lis.mAcl == NULL");
  // The list must come from malloc or a related call, as it is released with free. Clearing the
  // pointer turns a second call into a refusal instead of a double free.
  std::free(pHdl->lis.mAcl);
  pHdl->lis.mAcl = nullptr;
  return QOV_O_K;
}

// ---------------------------------------------------------------------------------------------------
// TLS hooks. The TLS layer installs its non-blocking calls here when it starts; a handle that carries
// a session (NiHdlSetSslSession) then reads, writes and drives the handshake through them, and the
// state byte follows what the session reports.

NiSslHooks ni_ssl_hooks{};

// The hook table is copied, so the caller's structure may go away afterwards, but the functions it
// points to must stay loaded. Null resets all hooks; the users below test the pointers they need
// before calling.
void NiSetSslHooks(const NiSslHooks* hooks) {
  ni_ssl_hooks = hooks != nullptr ? *hooks : NiSslHooks{};
}

// Attaches a TLS session to a connected or accepted handle. The read and write hooks must be
// installed first and no session may be active. After a refusal the handle has not taken the
// session, so it stays with the caller; after success it is ended through NiISSLSetState when TLS
// is stopped.
NI_RC NiHdlSetSslSession(NI_HDL hdl, void* session, int ioState, int qsslRc) {
  const char* fn = "NiHdlSetSslSession";
  NIHDL* pHdl = NiICheckHdl(hdl, fn);
  if (pHdl == nullptr) return NIEINVAL;
  if (session == nullptr || (pHdl->mType != NI_CONNECTED && pHdl->mType != NI_ACCEPTED) || (pHdl->mSSLState & 1) != 0 ||
      ni_ssl_hooks.readNB == nullptr || ni_ssl_hooks.writeNB == nullptr) {
    ErrSetText(NI_COMPONENT, NI_VERSION, __FILE__, __LINE__, "%s", NIEINVAL, "%s: parameter invalid (hdl %d)",
               NI_EINVAL_TEXT, fn, static_cast<int>(hdl));
    return NIEINVAL;
  }
  // Example of the state passed next: rc -71 with ioState 1 becomes 0x101 and gives "active, wants
  // read". Without the added 0x100 the read wish would be lost and the handshake would have
  // nothing to wait for.
  pHdl->con.mSSLHandle = session;
  // A handshake that is still running shows in the I/O state; without it the session is connected.
  NiISSLSetState(pHdl, (qsslRc == -71 && (ioState & 0x300) == 0) ? (ioState | 0x100) : ioState, qsslRc, 0, fn,
                 __LINE__);
  return QOV_O_K;
}

// Translates the TLS layer's codes for callers of the interface. -71 (would block) has no case and
// would come out as NIESSL_ERROR, so it must be sorted out before, as NiISSLWritePending and
// NiISSLReadPending do.
NI_RC NiISSLRcToNiRc(int qsslRc) {
  switch (qsslRc) {
    case 0:
      return QOV_O_K;
    case -10:
      return NIESSL_CONN_CLOSED;
    case -14:
      return NIESSL_BAD_QSSL_HDL;
    case -15:
      return NIESSL_BAD_AUTH_TYPE;
    case -19:
      return NIESSL_PEER_INFO_FAILED;
    case -20:
      return NIESSL_NO_CLIENT_CERT;
    case -21:
      return NIESSL_NO_SERVER_CERT;
    case -25:
      return NIESSL_NO_SSL3_REQUEST;
    case -30:
      return NIESSL_SERVER_CERT_MISMATCH;
    case -40:
      return NIESSL_PSE_ERROR;
    case -42:
      return NIESSL_CRED_NOT_FOUND;
    case -47:
      return NIESSL_BAD_TARGET_NAME;
    case -48:
      return NIESSL_BAD_MATCH_TYPE;
    case -49:
      return NIESSL_BAD_MATCH_VALUE;
    default:
      return NIESSL_ERROR;
  }
}

namespace {
// Every hook given no handle says so in the error information and as a trace warning.
NI_RC NoHdl(const char* fn) {
  ErrSetText(NI_COMPONENT, NI_VERSION, __FILE__, __LINE__, "%s", NIEINVAL, "%s: parameter invalid (pHdl == NULL)",
             NI_EINVAL_TEXT, fn);
  DPTRC_WARN("%s: parameter invalid (pHdl == NULL)\n", fn);
  return NIEINVAL;
}
}  // namespace

// Gives a constant text for the state byte. A state that is not zero but lacks the active bit is
// inconsistent and shows as "NIEINVAL".
const char* NiSSLIStatStr(NIHDL* pHdl) {
  if (pHdl == nullptr) {
    NoHdl("NiSSLIStatStr");
    return "NIEINVAL";
  }
  const int s = pHdl->mSSLState;
  if (s == 0) return "SSL: INACTIVE";
  if ((s & NI_SSL_ACTIVE) == 0) return "NIEINVAL";
  const bool r = (s & NI_SSL_WANT_READ) != 0, w = (s & NI_SSL_WANT_WRITE) != 0;
  if ((s & NI_SSL_CONNECTED) != 0)
    return r && w ? "SSL: CONNECTED + READ/WRITE"
           : r    ? "SSL: CONNECTED + READ"
           : w    ? "SSL: CONNECTED + WRITE"
                  : "SSL: CONNECTED";
  return r && w ? "SSL: ACTIVE + HS + READ/WRITE"
         : r    ? "SSL: ACTIVE + HS + READ"
         : w    ? "SSL: ACTIVE + HS + WRITE"
                : "SSL: ACTIVE + HS + NO ACT";
}

// Derives the new state byte from what the TLS call reported. In ioState a bit of 0x300 means that
// a handshake is running, 1 that the session wants to read and 2 that it wants to write. Examples:
// 0x101 gives active with a read wish, 0x102 active with a write wish, and 0 with rc 0 the
// connected state. A nonzero stop gives 0 and ends the session.
NI_RC NiISSLSetState(NIHDL* pHdl, int ioState, int qsslRc, int stop, const char* caller, unsigned line) {
  const char* fn = "NiISSLSetState";
  if (pHdl == nullptr) return NoHdl(fn);
  const int old = pHdl->mSSLState;
  int ns;
  if (stop)
    ns = 0;
  else if ((ioState & 0x300) != 0)
    ns = (ioState & 1) != 0 ? NI_SSL_ACTIVE | NI_SSL_WANT_READ : NI_SSL_ACTIVE;
  else
    ns = (qsslRc == 0 || (old & NI_SSL_CONNECTED) != 0) ? NI_SSL_UP : NI_SSL_ACTIVE;
  if (!stop && (ioState & 2) != 0) ns |= NI_SSL_WANT_WRITE;
  // An unchanged state leaves early, so stopping a handle whose state is already 0 does not end a
  // session a second time.
  if (ns == old) return QOV_O_K;
  if ((ns & NI_SSL_CONNECTED) != 0 && (old & NI_SSL_CONNECTED) == 0)
    NI_HTRACE(pHdl, 2, "%s: SSL handshake finished now (SSLState %x)\n", fn, ns);
  if (ns == NI_SSL_ACTIVE) DPTRC_INFO(1, "%s: not connected but without read/write pending from %u\n", fn, line);
  if ((old & NI_SSL_ACTIVE) != 0 && (ns & NI_SSL_ACTIVE) == 0) {
    if (pHdl->con.mSSLHandle != nullptr && ni_ssl_hooks.sessionDone != nullptr) {
      const int rc = ni_ssl_hooks.sessionDone(pHdl->con.mSSLHandle);
      // -10 is the code for a connection already closed, which is normal when a session ends, so
      // it is not reported as a failure.
      if (rc != 0 && rc != -10) {
        NI_HTRACE(pHdl, 2, "%s: hdl %d QovSSLSessionDone failed rc = %x\n", fn, pHdl->mHdl, rc);
        // The session is gone whatever the end returned: its code is all there is to report.
        NiISetSslRcInErrInfo(rc, ni_ssl_hooks.errorName != nullptr ? ni_ssl_hooks.errorName(rc) : nullptr,
                             ni_ssl_hooks.errorText != nullptr ? ni_ssl_hooks.errorText(rc) : nullptr, line);
      }
    }
    // Cleared even if the hook is missing or failed, so that later calls cannot use a session that
    // has ended.
    pHdl->con.mSSLHandle = nullptr;
  }
  // Stored before the trace line, because NiSSLIStatStr reads the state from the handle.
  pHdl->mSSLState = static_cast<uint8_t>(ns);
  NI_HTRACE(pHdl, 2, "%s: hdl %d new SSLState %s (%x -> %x) [%s %u]\n", fn, pHdl->mHdl, NiSSLIStatStr(pHdl), old, ns,
            caller, line);
  return QOV_O_K;
}

namespace {
constexpr int kQsslWouldBlock = -71;
// The TLS layer's name of its code, when it gave us its name function.
const char* QsslName(int rc) {
  // Falls back twice, for a missing name function and for a null name, so the result can go
  // straight into a %s.
  const char* n = ni_ssl_hooks.errorName != nullptr ? ni_ssl_hooks.errorName(rc) : nullptr;
  return n != nullptr ? n : "QSSL";
}
}  // namespace

// Meant for closing a connection: harmless on a handle without TLS, as it does nothing unless the
// active bit is set. After it the handle has no session.
NI_RC NiISSLStopOnConn(NIHDL* pHdl) {
  if (pHdl == nullptr) return NoHdl("NiISSLStopOnConn");
  DPTRC_INFO(2, "%s: hdl %u SSLState %x\n", "NiISSLStopOnConn", static_cast<unsigned>(pHdl->mHdl), pHdl->mSSLState);
  if ((pHdl->mSSLState & NI_SSL_ACTIVE) != 0) NiISSLSetState(pHdl, 0, 0, 1, "NiISSLStopOnConn", __LINE__);
  return QOV_O_K;
}

// Copies the session's own last error into the error information. It needs the session, so it has
// to run before the state is stopped.
NI_RC NiISetSslErrorInErrInfo(NIHDL* pHdl, unsigned line) {
  const char* fn = "NiISetSslErrorInErrInfo";
  if (pHdl == nullptr) return NoHdl(fn);
  if (pHdl->con.mSSLHandle == nullptr) {
    ErrSetText(NI_COMPONENT, NI_VERSION, __FILE__, __LINE__, "%s", NIEINVAL,
               "%s: parameter invalid (pHdl->con.mSSLHandle == QSSL_INVALID_HDL)", NI_EINVAL_TEXT, fn);
    DPTRC_WARN("%s: parameter invalid (pHdl->con.mSSLHandle == QSSL_INVALID_HDL)\n", fn);
    return NIEINVAL;
  }
  int rc = 0;
  const char* name = nullptr;
  const char* descr = nullptr;
  // The entry line of the TLS layer's call, in the interface's own trace (the TLS layer's trace is
  // not reachable from here).
  DPTRC_INFO(3, "->> %.64s(qssl_hdl=%p, &rc=%p, &rc_name=%p, &rc_desc=%p, &rc_detail=%p)\n", "QovSSLSessionLastError",
             pHdl->con.mSSLHandle, static_cast<void*>(&rc), static_cast<void*>(&name), static_cast<void*>(&descr),
             nullptr);
  // Without the hook, or when the hook cannot tell, the error information stays as it is and
  // QOV_O_K is returned, since a missing detail text should not hide the error being reported.
  if (ni_ssl_hooks.lastError == nullptr) return QOV_O_K;
  if (ni_ssl_hooks.lastError(pHdl->con.mSSLHandle, &rc, &name, &descr) != 0) return QOV_O_K;
  NiISetSslRcInErrInfo(rc, name, descr, line);
  return QOV_O_K;
}

void NiISetSslRcInErrInfo(int qsslRc, const char* name, const char* descr, unsigned line) {
  char unknown[64];
  if (name == nullptr) {
    // Only the low 16 bits are printed, so the name has a fixed width: -71 gives
    // QSSLERR-Unknown-0xffb9. The full code still goes into the error information.
    std::snprintf(unknown, sizeof(unknown), "QSSLERR-Unknown-0x%04x", static_cast<unsigned>(qsslRc) & 0xFFFFu);
    name = unknown;
    descr = nullptr;
  }
  ErrSetText(NI_COMPONENT, NI_VERSION, "nixxi", static_cast<int>(line), "%s", qsslRc, "QSSL: %s", name,
             descr != nullptr ? descr : "<?>");
}

// A write of no bytes lets the TLS layer move its handshake or its own waiting output along
// without sending user data. QOV_O_K means the session is connected afterwards, NIETIMEOUT that
// the handshake is still running. The handle must carry a session.
NI_RC NiISSLWritePending(NIHDL* pHdl, int timeout, const char* caller, unsigned line) {
  const char* fn = "NiISSLWritePending";
  if (pHdl == nullptr) return NoHdl(fn);
  if (ni_ssl_hooks.writeNB == nullptr) return NIESSL_ERROR;
  int ioState = 0, written = 0;
  const int rc = ni_ssl_hooks.writeNB(pHdl->con.mSSLHandle, nullptr, 0, timeout, &ioState, &written);
  NI_HTRACE(pHdl, 2, "%s: hdl %d [%s %u] ssl %x (to %u rc %d state %x)\n", fn, pHdl->mHdl, caller, line,
            pHdl->mSSLState, static_cast<unsigned>(timeout), rc, ioState);
  // The state is updated even when the call failed, and the return value below depends on it, so
  // this must come before the test.
  NiISSLSetState(pHdl, ioState, rc, 0, caller, line);
  if (rc == 0 || rc == kQsslWouldBlock) return (pHdl->mSSLState & NI_SSL_CONNECTED) != 0 ? QOV_O_K : NIETIMEOUT;
  DPTRC_ERR("%s: QovSSLWriteNB failed, rc=%d, %s\n", fn, rc, QsslName(rc));
  NiISetSslErrorInErrInfo(pHdl, line);
  return NiISSLRcToNiRc(rc);
}

// Counterpart of NiISSLWritePending for the read hook: no buffer for user data is given, and state
// update and return codes follow the same rules.
NI_RC NiISSLReadPending(NIHDL* pHdl, const char* caller, unsigned line) {
  const char* fn = "NiISSLReadPending";
  if (pHdl == nullptr) return NoHdl(fn);
  if (ni_ssl_hooks.readNB == nullptr) return NIESSL_ERROR;
  int ioState = 0, got = 0;
  uint8_t byte = 0;
  const int rc = ni_ssl_hooks.readNB(pHdl->con.mSSLHandle, nullptr, 0, 0, 1, &byte, &ioState, &got);
  NI_HTRACE(pHdl, 2, "%s: hdl %d [%s %u] ssl %x (to %u rc %d state %x)\n", fn, pHdl->mHdl, caller, line,
            pHdl->mSSLState, 1u, rc, ioState);
  NiISSLSetState(pHdl, ioState, rc, 0, caller, line);
  if (rc == 0 || rc == kQsslWouldBlock) return (pHdl->mSSLState & NI_SSL_CONNECTED) != 0 ? QOV_O_K : NIETIMEOUT;
  DPTRC_ERR("%s: hdl %d QovSSLReadNB(0) rc=%d, %s\n", fn, pHdl->mHdl, rc, QsslName(rc));
  NiISetSslErrorInErrInfo(pHdl, line);
  return NiISSLRcToNiRc(rc);
}

// Drives a TLS handshake in progress before buffered input or output (and before a read through the
// session): QOV_O_K when nothing is to be done or the handshake is complete, NIETIMEOUT while it goes
// on, NIESSL_ERROR when the session reports nothing to wait for and still no finished handshake.
NI_RC NiISSLCheckState(NIHDL* pHdl, const char* caller, unsigned line) {
  const char* fn = "NiISSLCheckState";
  if (pHdl == nullptr) return NoHdl(fn);
  const int s = pHdl->mSSLState;
  if ((s & NI_SSL_ACTIVE) == 0) {
    NI_HTRACE(pHdl, 2, "%s: no SSL active on hdl %d [%s %u]\n", fn, pHdl->mHdl, caller, line);
    return QOV_O_K;
  }
  // Connected and with no open wish: the usual case once the handshake is over, so it leaves
  // without calling the TLS layer.
  if ((s & NI_SSL_ALL) == NI_SSL_UP) {
    NI_HTRACE(pHdl, 3, "%s: no SSL event to process on hdl %d [%s %u]\n", fn, pHdl->mHdl, caller, line);
    return QOV_O_K;
  }
  NI_RC rc = QOV_O_K;
  auto invalid = [&](NI_RC r) {
    DPTRC_INFO(1, "%s: hdl %d got invalid state from SSL layer rc = %d\n", fn, pHdl->mHdl, r);
    return r;
  };
  if ((pHdl->mSSLState & NI_SSL_CONNECTED) == 0) {
    NI_HTRACE(pHdl, 2, "%s: SSLState %x on hdl %d [%s %u]\n", fn, pHdl->mSSLState, pHdl->mHdl, caller, line);
    if ((pHdl->mSSLState & NI_SSL_WANT_IO) == 0) {
      DPTRC_INFO(1, "%s: SSLState %x, hdl %d in HS no pending event, get SSL state [%s %u]\n", fn, pHdl->mSSLState,
                 pHdl->mHdl, caller, line);
      // Neither reading nor writing is wanted, so there is nothing to wait for. The empty write
      // makes the TLS layer report its state again.
      rc = NiISSLWritePending(pHdl, 1, caller, line);
      if (rc != QOV_O_K && rc != NIETIMEOUT) return invalid(rc);
    }
    // mSSLState is read anew at each step, because the pending calls change it. Example: with a
    // write wish, the write reports 0x101, the read below then runs, and if it reports 0 with rc 0
    // the handshake is complete and QOV_O_K is returned.
    if ((pHdl->mSSLState & NI_SSL_CONNECTED) == 0) {
      if ((pHdl->mSSLState & NI_SSL_WANT_IO) == 0) {
        DPTRC_INFO(1, "%s: SSLState %x, hdl %d still in HS no pending event, return NIESSL_ERROR [%s %u]\n", fn,
                   pHdl->mSSLState, pHdl->mHdl, caller, line);
        // Returning NIETIMEOUT here would make the caller wait for an event that nobody has asked
        // for.
        return NIESSL_ERROR;
      }
      if ((pHdl->mSSLState & NI_SSL_WANT_WRITE) != 0) {
        rc = NiISSLWritePending(pHdl, 1, caller, line);
        if (rc != QOV_O_K && rc != NIETIMEOUT) return invalid(rc);
      }
      if ((pHdl->mSSLState & NI_SSL_CONNECTED) == 0 && (pHdl->mSSLState & NI_SSL_WANT_READ) != 0) {
        rc = NiISSLReadPending(pHdl, caller, line);
        if (rc != QOV_O_K && rc != NIETIMEOUT) return invalid(rc);
      }
    }
    if ((pHdl->mSSLState & NI_SSL_CONNECTED) == 0) {
      NI_HTRACE(pHdl, 2, "%s: SSLState %x on hdl %d handshake ongoing [%s %u]\n", fn, pHdl->mSSLState, pHdl->mHdl,
                caller, line);
      return NIETIMEOUT;
    }
  }
  // The TLS layer still has output of its own, and the empty out queue means that no user data is
  // waiting whose write would push it out. So it is driven here.
  if ((pHdl->mSSLState & NI_SSL_WANT_WRITE) != 0 && pHdl->mBufHdl != nullptr && pHdl->mBufHdl->mpOutQueue == nullptr) {
    rc = NiISSLWritePending(pHdl, 1, caller, line);
    if (rc != QOV_O_K && rc != NIETIMEOUT) return invalid(rc);
  }
  return rc;
}

// ---------------------------------------------------------------------------------------------------
// Keep-alive reply on a plain handle: the 8 bytes "NI_PONG" in message framing. A reply that cannot
// leave at once is completed with a short bounded wait, so the framing never stays half written.

NI_RC NiICheck(NIHDL* pHdl) {
  const char* fn = "NiICheck";
  if (pHdl->mBufHdl != nullptr) {
    NIBUFHDL* b = pHdl->mBufHdl;
    NI_RC rc = NiBufICheckError(pHdl, b);
    // In raw mode there is no message framing, so the reply would land in the middle of the user's
    // data and is refused. The test is skipped while mHandshake is set.
    if (rc == QOV_O_K && b->mHandshake == 0 && b->mTalkmode == NI_RAW_IO) {
      NiErrSet(__FILE__, __LINE__, NIEINVAL, NI_EINVAL_TEXT, "%s: invalid talkmode of hdl %d", "NiBufIWriteUserMsg",
               pHdl->mHdl);
      DPTRC_ERR("%s: invalid talkmode of hdl %d\n", "NiBufIWriteUserMsg", pHdl->mHdl);
      return NIEINVAL;
    }
    // The reply goes ahead of waiting user messages (it is the interface's own message); what cannot
    // go out now waits in the ready zone, which counts as sent.
    if (rc == QOV_O_K) rc = NiBufIPrivWrite(pHdl, b, reinterpret_cast<const uint8_t*>("NI_PONG"), 8, 0);
    if (rc == NIETIMEOUT) rc = QOV_O_K;
    if (rc != QOV_O_K) {
      DPTRC_INFO(1, "%s: NiBufIWriteUserMsg failed (rc=%d)\n", fn, rc);
      return rc;
    }
    NI_HTRACE(pHdl, 2, "%s: hdl %d sent %s to partner\n", fn, pHdl->mHdl, "NI_PONG");
    return QOV_O_K;
  }
  int w = 0;
  NI_RC rc = NiIWrite(pHdl, "NI_PONG", 8, 0, NI_MESG_IO, &w);
  // Only the rest is sent, with up to 1000 ms to leave. Example: if the first write took 3 bytes,
  // the second starts at "PONG" and sends 5, again with the terminating zero.
  if (rc == NIETIMEOUT) rc = NiIWrite(pHdl, "NI_PONG" + w, static_cast<uint32_t>(8 - w), 1000, NI_MESG_IO, &w);
  if (rc != QOV_O_K) {
    DPTRC_INFO(1, "%s: NiIWrite failed (rc=%d)\n", fn, rc);
    return rc;
  }
  NI_HTRACE(pHdl, 2, "%s: hdl %d sent %s to partner\n", fn, pHdl->mHdl, "NI_PONG");
  return QOV_O_K;
}
