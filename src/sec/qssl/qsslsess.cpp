// Session handles: creation, binding to a network handle, target name, handshake start,
// blocking reads and writes, and the end of a session.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>

#include "qsslcred.h"
#include "qsslint.h"
#include "qssllimit.h"

namespace {

// The format must consume exactly two strings; callers with fewer pass "" and end the format with
// a matching %s.
void ErrLine(const char* fmt, const char* a, const char* b) {
  if (trc_level < 1) return;
  ++trc_in_trace;
  DpTrcSetLocation(__FILE__, __LINE__);
  DpTrcErr(qssl_trace_file ? qssl_trace_file : trc_file, fmt, a, b);
  --trc_in_trace;
}

bool ValidHdl(QSSL_HDL hdl) {
  return QovISSLValidHdl(hdl);
}

// The exit line of a public call; it also records the result in the session.
int Exit(const char* fn, QSSL_HDL hdl, int rc) {
  return QovISSLTraceReturn(hdl, fn, rc, 0);
}
// The same with an input text argument, or with one numeric argument.
int ExitText(const char* fn, const char* label, const char* text, QSSL_HDL hdl, int rc) {
  return QovISSLTraceReturn(hdl, fn, rc, QSSL_ARG_TEXT | QSSL_ARG_IN, label, text, 0L);
}
int ExitNum(const char* fn, const char* label, unsigned long value, QSSL_HDL hdl, int rc) {
  return QovISSLTraceReturn(hdl, fn, rc, QSSL_ARG_NUMERIC, label, value);
}

// Every session record that exists, so that the layer's stop can end their provider sessions
// before the contexts and cache entries they hold go away.
std::mutex g_live_mutex;
// The set is built on first use. It has no locking of its own, so g_live_mutex must be held as
// long as the reference is used.
std::set<QSSL_HDL>& Live() {
  static std::set<QSSL_HDL> live;
  return live;
}

// Takes the record out of the live set, then releases the strings it owns and the record itself.
// It does not end the provider session, so callers must have done that or know that there is none.
// It takes g_live_mutex, which must therefore not be held by the caller.
void FreeRecord(QSSL_HDL hdl) {
  {
    std::lock_guard<std::mutex> lock(g_live_mutex);
    Live().erase(hdl);
  }
  std::free(hdl->target_host);
  std::free(hdl->local_path);
  std::free(hdl->peer_subject);
  std::free(hdl->peer_issuer);
  std::free(hdl->peer_serial);
  std::free(hdl->cipher_text);
  std::free(hdl->err_detail);
  std::free(hdl->alpn_buf);
  // Zeroed before it goes, so a stale handle never passes the magic test.
  std::memset(static_cast<void*>(hdl), 0, sizeof(*hdl));
  ::operator delete(static_cast<void*>(hdl), std::align_val_t(8));
}

// Checks that role and authentication type fit together, and may change the role: a ROLE_CLIENT
// that presents no certificate is turned into ROLE_ANON_CLIENT, so later code must read hdl->role
// and not the role the caller passed. Combinations that are merely out of range are refused
// without an error line.
int CheckCombination(const char* fn, QSSL_HDL hdl) {
  const int auth = hdl->auth_type;
  switch (hdl->role) {
    case ROLE_CLIENT:
      if (auth == AUTH_USE_CLIENT_CERT || auth == AUTH_SRVCERT_NO_VERIFY) return QOV_O_K;
      if (auth == AUTH_NO_CLIENT_CERT || auth == AUTH_ANON_SRVCERT_NO_VERIFY) {
        hdl->role = ROLE_ANON_CLIENT;
        return QOV_O_K;
      }
      if (auth == AUTH_ASK_CLIENT_CERT || auth == AUTH_REQUIRE_CLIENT_CERT)
        ErrLine("%.64s(ROLE_CLIENT,AUTH_%.64s) invalid combination\n", fn, QovISSLAuthTypeName(auth));
      return QSSLERR_BAD_AUTH_TYPE;
    case ROLE_SERVER:
      // A range test, so it depends on the order of the AUTH_ constants; the same holds for the
      // range in the anonymous client case.
      if (auth >= AUTH_NO_CLIENT_CERT && auth <= AUTH_REQUIRE_CLIENT_CERT) return QOV_O_K;
      if (auth == AUTH_USE_CLIENT_CERT)
        ErrLine("%.64s(ROLE_SERVER, AUTH_DEFAULT_CLIENT_CERT) invalid combination\n%s", fn, "");
      return QSSLERR_BAD_AUTH_TYPE;
    case ROLE_ANON_CLIENT:
      if (auth == AUTH_NO_CLIENT_CERT || auth == AUTH_ANON_SRVCERT_NO_VERIFY) return QOV_O_K;
      if (auth >= AUTH_ASK_CLIENT_CERT && auth <= AUTH_USE_CLIENT_CERT)
        ErrLine("%.64s(ROLE_ANON_CLIENT,AUTH_%.64s) invalid combination\n", fn, QovISSLAuthTypeName(auth));
      return QSSLERR_BAD_AUTH_TYPE;
    default:
      return QSSLERR_BAD_ROLE;
  }
}

}  // namespace

// Creates a session record, registers it as live, checks the role and authentication type and lets
// the provider set up its part. The handle reaches *out only after all of that succeeded; on
// failure past the null check *out holds QSSL_INVALID_HDL.
int QovSSLSessionInit(QSSL_HDL* out, QSSL_ROLE_T role, QSSL_AUTH_T auth_type) {
  static const char fn[] = "QovSSLSessionInit";
  QSSL_TRC(3, "->> %.64s(&qssl_hdl=%p, role=%d (%.64s), auth_type=%d (%.64s))\n", fn, static_cast<void*>(out),
           static_cast<int>(role), QovISSLRoleName(role), static_cast<int>(auth_type), QovISSLAuthTypeName(auth_type));
  char args[128];
  std::snprintf(args, sizeof(args), "role=%d (%.40s), auth_type=%d (%.40s)", static_cast<int>(role),
                QovISSLRoleName(role), static_cast<int>(auth_type), QovISSLAuthTypeName(auth_type));
  // out is captured by reference and read at the time of the call, so the exit line shows the
  // handle as it stands then. The flags of the second argument sit six bits above those of the
  // first.
  auto ExitInit = [&](QSSL_HDL h, int rc) {
    return QovISSLTraceReturn(h, fn, rc, (QSSL_ARG_TEXT | QSSL_ARG_IN) | ((QSSL_ARG_PTR | QSSL_ARG_OUT) << 6), "args",
                              args, 0L, "qssl_hdl", static_cast<const void*>(out ? *out : nullptr), 0L);
  };
  if (out == nullptr) return ExitInit(nullptr, QSSLERR_FUNC_ARGS);
  *out = QSSL_INVALID_HDL;
  const QSSL_PROVIDER* prov = QovISSLProvider();
  if (prov == nullptr) return ExitInit(nullptr, QSSLERR_INIT_FIRST);
  // The alignment has to match the one FreeRecord passes to operator delete, and nothrow turns a
  // failed allocation into a return code.
  void* mem = ::operator new(sizeof(QSSL_SESSION), std::align_val_t(8), std::nothrow);
  if (mem == nullptr) return ExitInit(nullptr, QSSLERR_OUT_OF_MEMORY);
  QSSL_HDL hdl = new (mem) QSSL_SESSION;
  {
    // Registered before the provider is involved, so that from then on QovISSLEndAllSessions can
    // find the record.
    std::lock_guard<std::mutex> lock(g_live_mutex);
    Live().insert(hdl);
  }
  hdl->role = role;
  hdl->auth_type = auth_type;
  int rc = CheckCombination(fn, hdl);
  if (rc == QOV_O_K) rc = prov->session_init(hdl);
  if (rc != QOV_O_K) {
    // session_done also runs when the combination was refused and session_init was never called,
    // so a provider must cope with that. If it reports would-block, the record is kept and stays
    // in the live set.
    if (prov->session_done(hdl) != QSSLRC_EWOULDBLOCK) FreeRecord(hdl);
    // The exit line gets no handle, since the record may already be gone.
    return ExitInit(nullptr, rc);
  }
  // Only a warning: the session is created all the same.
  if (auth_type == AUTH_ANON_SRVCERT_NO_VERIFY || auth_type == AUTH_SRVCERT_NO_VERIFY)
    QSSL_TRC(2, "  Warning: QSSL_AUTH_SERVER_CERT_NO_VERIFY requested for qssl_hdl=%p\n", static_cast<void*>(hdl));
  *out = hdl;
  return ExitInit(hdl, QOV_O_K);
}

// Ends the provider session, then frees the record and resets the caller's handle. Would-block is
// the one provider result that keeps both, so the caller can call again with the same handle;
// after any other result, errors included, the handle is gone.
int QovSSLSessionDone(QSSL_HDL* phdl) {
  static const char fn[] = "QovSSLSessionDone";
  QSSL_TRC(3, "->> %.64s(&qssl_hdl=%p)\n", fn, static_cast<void*>(phdl));
  if (phdl == nullptr) return Exit(fn, nullptr, QSSLERR_FUNC_ARGS);
  const QSSL_PROVIDER* prov = QovISSLProvider();
  if (prov == nullptr) return Exit(fn, nullptr, QSSLERR_INIT_FIRST);
  QSSL_HDL hdl = *phdl;
  if (!ValidHdl(hdl)) return Exit(fn, nullptr, QSSLERR_BAD_QSSL_HDL);
  // The provider reads the I/O fields of the handle during session_done, so leftovers of an
  // earlier read or write are replaced first.
  hdl->io_flags = 0;
  QovISSLSetCallTimeout(hdl, 10000);  // time allowed for the closing alert
  int rc = prov->session_done(hdl);
  if (rc == QSSLRC_EWOULDBLOCK) return Exit(fn, hdl, rc);
  // A network handle takes precedence over a socket; the socket is reported only if no network
  // handle was set.
  const bool with_ni = hdl->ni_hdl != NI_INVALID_HDL;
  const bool with_sock = !with_ni && hdl->sock != nullptr;
  const unsigned long endpoint =
      with_ni ? static_cast<unsigned long>(hdl->ni_hdl) : static_cast<unsigned long>(hdl->sock_no);
  // The exit line names the handle, so it is written while the record still exists.
  int ret;
  if (!with_ni && !with_sock)
    ret = QovISSLTraceReturn(nullptr, fn, rc, QSSL_ARG_PTR | QSSL_ARG_IN, "qssl_hdl  ", static_cast<void*>(hdl), 0L);
  else
    ret = QovISSLTraceReturn(nullptr, fn, rc, (QSSL_ARG_PTR | QSSL_ARG_IN) | ((QSSL_ARG_UNSIGNED | QSSL_ARG_IN) << 6),
                             "qssl_hdl  ", static_cast<void*>(hdl), 0L, with_ni ? "... ni_hdl" : "...    sock",
                             endpoint, static_cast<const char*>(nullptr));
  FreeRecord(hdl);
  *phdl = QSSL_INVALID_HDL;
  return ret;
}

// Binds the session to a network handle and takes the addresses of both ends from it. ni_hdl is
// stored only after the lookups succeeded, so a failure leaves the previous binding in place.
// Possible only before the handshake, in state 0 or 1.
int QovSSLSetNiHdl(QSSL_HDL hdl, NI_HDL ni_hdl) {
  static const char fn[] = "QovSSLSetNiHdl";
  QSSL_TRC(3, "->> %.64s(qssl_hdl=%p, ni_hdl=%lu)\n", fn, static_cast<void*>(hdl), static_cast<unsigned long>(ni_hdl));
  if (QovISSLProvider() == nullptr)
    return ExitNum(fn, "ni_hdl", static_cast<unsigned long>(ni_hdl), nullptr, QSSLERR_INIT_FIRST);
  if (!ValidHdl(hdl)) return ExitNum(fn, "ni_hdl", static_cast<unsigned long>(ni_hdl), nullptr, QSSLERR_BAD_QSSL_HDL);
  if (ni_hdl == NI_INVALID_HDL)
    return ExitNum(fn, "ni_hdl", static_cast<unsigned long>(ni_hdl), hdl, QSSLERR_BAD_NI_HDL);
  if (hdl->state >= 2)
    return ExitNum(fn, "ni_hdl", static_cast<unsigned long>(ni_hdl), hdl, QSSLERR_SESSION_ALREADY_STARTED);
  NI_NODEADDR own{};
  uint16_t own_port = 0;
  char path[108] = "";
  NI_RC nrc = NiHdlGetName(ni_hdl, &own, &own_port, path);
  if (nrc != 0) {
    QSSL_TRC(3, "%.64s(): NiHdlGetName(ni_hdl=%lu)==%d (%.128s)!\n", fn, static_cast<unsigned long>(ni_hdl), nrc,
             NiIErrorName(nrc));
    // Result -6 is reported as a closed connection, any other failure as a bad handle.
    return ExitNum(fn, "ni_hdl", static_cast<unsigned long>(ni_hdl), hdl,
                   nrc == -6 ? QSSLRC_CONN_CLOSED : QSSLERR_BAD_NI_HDL);
  }
  // A path means a local connection: it is stored in place of addresses, and the peer lookup and
  // the session description are skipped.
  if (path[0] != '\0') {
    // The copy is made before the old path is freed, so running out of memory changes nothing.
    char* copy = strdup(path);
    if (copy == nullptr) return ExitNum(fn, "ni_hdl", static_cast<unsigned long>(ni_hdl), hdl, QSSLERR_OUT_OF_MEMORY);
    std::free(hdl->local_path);
    hdl->local_path = copy;
    hdl->ni_hdl = ni_hdl;
    return ExitNum(fn, "ni_hdl", static_cast<unsigned long>(ni_hdl), hdl, QOV_O_K);
  }
  NI_NODEADDR peer{};
  uint16_t peer_port = 0;
  nrc = NiHdlGetPeer(ni_hdl, &peer, &peer_port, nullptr);
  if (nrc != 0) {
    QSSL_TRC(3, "%.64s(): NiHdlGetPeer(ni_hdl=%lu)==%d (%.128s)!\n", fn, static_cast<unsigned long>(ni_hdl), nrc,
             NiIErrorName(nrc));
    return ExitNum(fn, "ni_hdl", static_cast<unsigned long>(ni_hdl), hdl,
                   nrc == -6 ? QSSLRC_CONN_CLOSED : QSSLERR_BAD_NI_HDL);
  }
  // Own and peer address are sorted by role. On a server the own address becomes server_addr and
  // the peer's client_addr; for both client roles it is the other way round.
  const bool server = hdl->role == ROLE_SERVER;
  std::memcpy(server ? hdl->server_addr : hdl->client_addr, own.addr, 16);
  (server ? hdl->server_port : hdl->client_port) = own_port;
  std::memcpy(server ? hdl->client_addr : hdl->server_addr, peer.addr, 16);
  (server ? hdl->client_port : hdl->server_port) = peer_port;
  hdl->ni_hdl = ni_hdl;
  QovISSLTraceSessionDescr(2, hdl);
  return ExitNum(fn, "ni_hdl", static_cast<unsigned long>(ni_hdl), hdl, QOV_O_K);
}

// Stores a private copy of the name the client expects its server to have. QovSSLSessionStart and
// QovISSLSessionStartNB refuse a client session without one.
int QovSSLSetTargetHostname(QSSL_HDL hdl, const char* hostname) {
  static const char fn[] = "QovSSLSetTargetHostname";
  QSSL_TRC(3, "->> %.64s(qssl_hdl=%p, &hostname=%p)\n", fn, static_cast<void*>(hdl),
           static_cast<const void*>(hostname));
  // Leading dots are skipped to see whether anything follows: "" and "..." are refused, while
  // ".example" passes.
  if (hostname == nullptr || hostname[std::strspn(hostname, ".")] == '\0')
    return ExitText(fn, "hostname", hostname, nullptr, QSSLERR_FUNC_ARGS);
  if (QovISSLProvider() == nullptr) return ExitText(fn, "hostname", hostname, nullptr, QSSLERR_INIT_FIRST);
  if (!ValidHdl(hdl)) return ExitText(fn, "hostname", hostname, nullptr, QSSLERR_BAD_QSSL_HDL);
  if (hdl->state >= 2) return ExitText(fn, "hostname", hostname, hdl, QSSLERR_SESSION_ALREADY_STARTED);
  if (hdl->role == ROLE_SERVER) return ExitText(fn, "hostname", hostname, hdl, QSSLERR_CLIENT_ONLY);
  const size_t len = std::strlen(hostname);
  // Duplicated before the old name is released, so a failed allocation keeps the earlier name.
  char* copy = strdup(hostname);
  if (copy == nullptr) {
    QSSL_TRC(1, "mallocU(%lu) failed during %.64s()\n", static_cast<unsigned long>(len + 1), fn);
    return ExitText(fn, "hostname", hostname, hdl, QSSLERR_OUT_OF_MEMORY);
  }
  std::free(hdl->target_host);
  hdl->target_host = copy;
  hdl->target_host_len = len;
  return ExitText(fn, "hostname", hostname, hdl, QOV_O_K);
}

// The chain is a local that is dropped on return, so callers get only the result code and whatever
// the provider does while collecting it. The handle is not validated here.
int QovISSLGetPeerInfo2(QSSL_HDL hdl) {
  const QSSL_PROVIDER* prov = QovISSLProvider();
  if (prov == nullptr || prov->get_peer_info2 == nullptr) return QSSLERR_INIT_FIRST;
  QSSL_PEER_CHAIN chain;
  return prov->get_peer_info2(hdl, &chain, 0);
}

// Completes a handshake whose provider step returned rc: peer information, target matching, state.
int QovSSLISessionStartFin(const char* name, QSSL_HDL hdl, int rc) {
  const QSSL_PROVIDER* prov = QovISSLProvider();
  if (rc == QSSLERR_NO_CLIENT_CERT || (hdl->auth_type == AUTH_REQUIRE_CLIENT_CERT && !hdl->peer_cert_received))
    hdl->state = 5;
  // A cipher text that is already set is taken as the sign that the peer information has been
  // fetched, and the provider is not asked a second time.
  const bool got_info = hdl->cipher_text != nullptr;
  const int prc = got_info ? QOV_O_K : prov->get_peer_info(hdl, rc != 0);
  if (hdl->role == ROLE_SERVER) {
    // A refused client certificate: its chain goes into the trace for whoever has to find out why.
    if (prc == QOV_O_K && trc_level >= 2 &&
        (rc == QSSLERR_PEER_CERT_EXPIRED || rc == QSSLERR_PEER_CERT_UNTRUSTED || rc == QSSLERR_CLIENT_CERT_UNTRUSTED ||
         rc == QSSLERR_CLIENT_CERT_EXPIRED))
      QovISSLGetPeerInfo2(hdl);
    // An error of the handshake itself is kept; the failed lookup becomes the result only if the
    // handshake had succeeded.
    if (prc != QOV_O_K && rc == 0) {
      ErrLine("QovISSLGetPeerInfo() failed -- Failing Client Authentication!\n%s%s", "", "");
      rc = prc;
    }
  } else {
    const bool has_subject = hdl->peer_subject != nullptr && hdl->peer_subject[0] != '\0';
    // A refused server certificate: its chain goes into the trace, as a server shows a client's.
    if (prc == QOV_O_K && has_subject && trc_level >= 2 &&
        (rc == QSSLERR_PEER_CERT_EXPIRED || rc == QSSLERR_PEER_CERT_UNTRUSTED))
      QovISSLGetPeerInfo2(hdl);
    // A client needs a server certificate with a subject. An empty subject turns success into
    // QSSLERR_BAD_X500DN_IN_CERT, a failed lookup into QSSLERR_NO_SERVER_CERT; an earlier error
    // stays as it is.
    if (prc == QOV_O_K && !has_subject) {
      if (rc == 0) {
        ErrLine("QovISSLGetPeerInfo() returned empty subject DN -- Failing Server verification!\n%s%s", "", "");
        rc = QSSLERR_BAD_X500DN_IN_CERT;
      }
    } else if (prc != QOV_O_K && rc == 0) {
      ErrLine("QovISSLGetPeerInfo() failed -- Failing Server Verification!\n%s%s", "", "");
      rc = QSSLERR_NO_SERVER_CERT;
    }
    // The name is compared last and only when everything before it succeeded, so a mismatch never
    // hides another error.
    if (hdl->no_target_match) {
      QSSL_TRC(3, "  caller requested NO target matching for this session\n");
    } else if (rc == 0) {
      rc = prov->match_target_name(hdl);
    }
  }
  // A session whose server is not the one named stays established (the caller may look at it and
  // must end it), but nothing is written to it: data never goes to the wrong server.
  if (rc == QSSLERR_SERVER_CERT_MISMATCH) hdl->unverified_peer = 1;
  // State 4 is the one in which the data calls work, and 7 marks a failed handshake. A name
  // mismatch ends in state 4 while its error code is still returned, so the state alone does not
  // tell a caller that the start succeeded.
  if (rc != 0 && rc != QSSLERR_SERVER_CERT_MISMATCH) {
    hdl->state = 7;
  } else {
    hdl->state = 4;
  }
  // The status line describes an established session, so failed ones and lower trace levels leave
  // with the plain exit line.
  if (hdl->state != 4 || trc_level < 2) return QovISSLTraceReturn(hdl, name, rc, 0);
  const char* client_cert = "";
  // Only a server reports on the client certificate; for clients the text stays empty.
  if (hdl->role == ROLE_SERVER)
    client_cert = hdl->peer_cert_received                 ? ", received client cert"
                  : hdl->auth_type != AUTH_NO_CLIENT_CERT ? ", NO client cert"
                                                          : ", client cert NOT requested";
  char status[256];
  std::snprintf(status, sizeof(status), "%.16s SSL session,%.10s,%.64s%.64s", hdl->resumed ? "resumed" : "new",
                QovISSLProtocolVersionName(hdl->protocol_version), hdl->cipher_text ? hdl->cipher_text : "?cipher?",
                client_cert);
  rc = QovISSLTraceReturn(hdl, name, rc, QSSL_ARG_TEXT | QSSL_ARG_IN | QSSL_ARG_OUT, "status", status, 0L);
  if (hdl->peer_cert_received) {
    QSSL_TRC(2, "  Subject DN = \"%.256s\"\n", hdl->peer_subject ? hdl->peer_subject : "");
    QSSL_TRC(2, "  Issuer  DN = \"%.256s\"\n", hdl->peer_issuer ? hdl->peer_issuer : "");
    QSSL_TRC(2, "  SerialNum  = %.128s\n", hdl->peer_serial ? hdl->peer_serial : "??");
  }
  return rc;
}

// Runs the whole handshake in one blocking call. The session must be in state 0, bound to a
// network handle or socket and, for a client, have a target name.
int QovSSLSessionStart(QSSL_HDL hdl) {
  static const char fn[] = "QovSSLSessionStart";
  QSSL_TRC(3, "->> %.64s(qssl_hdl=%p)\n", fn, static_cast<void*>(hdl));
  const QSSL_PROVIDER* prov = QovISSLProvider();
  if (prov == nullptr) return Exit(fn, nullptr, QSSLERR_INIT_FIRST);
  if (!ValidHdl(hdl)) return Exit(fn, nullptr, QSSLERR_BAD_QSSL_HDL);
  if (hdl->ni_hdl == NI_INVALID_HDL && hdl->sock == nullptr) return Exit(fn, hdl, QSSLERR_NEED_NI_HDL);
  if (hdl->state == 1) return Exit(fn, hdl, QSSLERR_MISSING_SESSION_CRED);
  if (hdl->state != 0) return Exit(fn, hdl, QSSLERR_SESSION_ALREADY_STARTED);
  // The name is required even if QovSSLTargetMatchParam has switched the comparison off.
  if (hdl->role != ROLE_SERVER && hdl->target_host == nullptr) return Exit(fn, hdl, QSSLERR_MISSING_TARGET_HOSTNAME);
  // Set before the provider is called: from state 2 on, the functions that set host name, match
  // type, block mode or network handle refuse the session, and so does a second start.
  hdl->state = 2;
  if (hdl->block_mode == 2)
    QSSL_TRC(3,
             "   old blocking mode is no longer supported in kernels capable of TLS 1.3 -- switching to new "
             "blocking mode!\n");
  // Overrides whatever QovISSLSetBlockMode stored, because CheckDataState rejects blocking reads
  // and writes in mode 0.
  hdl->block_mode = 1;
  hdl->io_flags = 0;
  QovISSLSetCallTimeout(hdl, hdl->start_timeout);  // -1 unless a caller of this system set a limit
  hdl->io_state = 0;
  // The _nb entry serves the blocking start too, with block_mode and the call timeout set
  // beforehand. Whatever it returns is final, as there is no would-block exception like the one in
  // QovISSLSessionStartNB.
  const int rc = prov->session_start_nb(hdl);
  return QovSSLISessionStartFin(fn, hdl, rc);
}

// Accepts modes 0 to 2 before the start. Both start functions later write their own mode over it.
int QovISSLSetBlockMode(QSSL_HDL hdl, int mode) {
  if (QovISSLProvider() == nullptr) return QSSLERR_INIT_FIRST;
  if (!ValidHdl(hdl)) return QSSLERR_BAD_QSSL_HDL;
  if (mode < 0 || mode > 2) return QSSLERR_FUNC_ARGS;
  if (hdl->state >= 2) return QSSLERR_SESSION_ALREADY_STARTED;
  hdl->block_mode = static_cast<unsigned char>(mode);
  return QOV_O_K;
}

// Starts a handshake that may return before it is complete. Timeouts from -1 upwards are accepted.
// After a would-block the session remains in state 2, so calling this again gives
// QSSLERR_SESSION_ALREADY_STARTED.
int QovISSLSessionStartNB(QSSL_HDL hdl, int timeout) {
  static const char fn[] = "QovSSLSessionStart";
  const QSSL_PROVIDER* prov = QovISSLProvider();
  if (prov == nullptr) return Exit(fn, nullptr, QSSLERR_INIT_FIRST);
  if (!ValidHdl(hdl)) return Exit(fn, nullptr, QSSLERR_BAD_QSSL_HDL);
  if (timeout < -1) return Exit(fn, hdl, QSSLERR_FUNC_ARGS);
  if (hdl->ni_hdl == NI_INVALID_HDL && hdl->sock == nullptr) return Exit(fn, hdl, QSSLERR_NEED_NI_HDL);
  if (hdl->state == 1) return Exit(fn, hdl, QSSLERR_MISSING_SESSION_CRED);
  if (hdl->state != 0) return Exit(fn, hdl, QSSLERR_SESSION_ALREADY_STARTED);
  if (hdl->role != ROLE_SERVER && hdl->target_host == nullptr) return Exit(fn, hdl, QSSLERR_MISSING_TARGET_HOSTNAME);
  hdl->state = 2;
  hdl->block_mode = 0;
  hdl->io_flags = 0;
  QovISSLSetCallTimeout(hdl, timeout);
  hdl->io_state = 0;
  int rc = prov->session_start_nb(hdl);
  // Would-block with the state still 2 means the handshake is under way, so it is only traced.
  // Finishing it here would put the session into state 7.
  if (!(rc == QSSLRC_EWOULDBLOCK && hdl->state == 2))
    rc = QovSSLISessionStartFin(fn, hdl, rc);
  else
    QovISSLTraceReturn(hdl, fn, rc, 0);
  // A session on a network handle: the handle carries it from now on (its reads, writes and close).
  if (hdl->ni_hdl != NI_INVALID_HDL && (rc == QOV_O_K || rc == QSSLRC_EWOULDBLOCK)) {
    // The handle is told the I/O state and result so far. Sessions that failed or whose server
    // name did not match are not attached. If attaching fails, the handshake result is replaced by
    // QSSLERR_BAD_NI_HDL, but the session record stays and the caller still has to end it.
    const NI_RC nrc = NiHdlSetSslSession(hdl->ni_hdl, hdl, hdl->io_state, rc);
    if (nrc != 0) {
      QSSL_TRC(1, "%.64s(): NiHdlSetSslSession(ni_hdl=%lu)==%d (%.128s)\n", fn, static_cast<unsigned long>(hdl->ni_hdl),
               nrc, NiIErrorName(nrc));
      return QSSLERR_BAD_NI_HDL;
    }
  }
  return rc;
}

// Discards a record that has no provider session, without any closing alert; one that has a
// provider session must go through QovSSLSessionDone. The handle is passed by value, so the caller
// has to clear its own copy.
int QovISSLForgetSession(QSSL_HDL hdl) {
  if (!ValidHdl(hdl)) return QSSLERR_BAD_QSSL_HDL;
  if (hdl->provider_session != nullptr) return QSSLERR_SESSION_ALREADY_STARTED;
  FreeRecord(hdl);
  return QOV_O_K;
}

// Takes -1 or a positive number of milliseconds; 0 is refused. Only QovSSLSessionStart uses the
// value, since QovISSLSessionStartNB has its own timeout argument, so it must be set before the
// start.
int QovISSLSetStartTimeout(QSSL_HDL hdl, int ms) {
  if (!ValidHdl(hdl)) return QSSLERR_BAD_QSSL_HDL;
  if (ms == 0 || ms < -1) return QSSLERR_FUNC_ARGS;
  hdl->start_timeout = ms;
  return QOV_O_K;
}

namespace {

// Maps the session state to the result of a blocking data call; only state 4 lets it proceed.
int CheckDataState(QSSL_HDL hdl) {
  switch (hdl->state) {
    case 0:
    case 2:
      return QSSLERR_SESSION_NOT_STARTED;
    case 1:
      return QSSLERR_MISSING_SESSION_CRED;
    case 5:
      return QSSLERR_NO_CLIENT_CERT;
    case 4:
      // A session started by QovISSLSessionStartNB has mode 0, so QovSSLRead and QovSSLWrite on it
      // end with QSSLERR_BLOCKMODE_MISMATCH.
      return hdl->block_mode == 0 ? QSSLERR_BLOCKMODE_MISMATCH : QOV_O_K;
    default:
      return QSSLERR_NO_CONTEXT_YET;
  }
}

// The common entry of the blocking data calls: layer, handle and session state checked, the
// handle's I/O fields set for the provider call. False with the traced code in *result.
bool EnterData(const char* fn, QSSL_HDL hdl, int timeout, int* result) {
  if (QovISSLProvider() == nullptr) {
    *result = Exit(fn, nullptr, QSSLERR_INIT_FIRST);
    return false;
  }
  if (!ValidHdl(hdl)) {
    *result = Exit(fn, nullptr, QSSLERR_BAD_QSSL_HDL);
    return false;
  }
  const int rc = CheckDataState(hdl);
  if (rc != QOV_O_K) {
    *result = Exit(fn, hdl, rc);
    return false;
  }
  // Reached only after all checks passed, so a refused call leaves the I/O fields of the session
  // alone.
  hdl->io_flags = 0;
  QovISSLSetCallTimeout(hdl, timeout);
  hdl->io_state = 0;
  return true;
}

}  // namespace

int QovSSLRead(QSSL_HDL hdl, char* buf, int buf_max, int timeout, int* readlen) {
  static const char fn[] = "QovSSLRead";
  QSSL_TRC(3, "->> %.64s(qssl_hdl=%p, buf=%p, buf_max=%d, timeout=%d, &readlen=%p)\n", fn, static_cast<void*>(hdl),
           static_cast<void*>(buf), buf_max, timeout, static_cast<void*>(readlen));
  // Cleared before any check, so a caller that passed readlen finds 0 there after every failure.
  if (readlen != nullptr) *readlen = 0;
  if (buf == nullptr || readlen == nullptr) return Exit(fn, nullptr, QSSLERR_FUNC_ARGS);
  int rc = QOV_O_K;
  if (!EnterData(fn, hdl, timeout, &rc)) return rc;
  int n = 0;
  // Mode 1, which QovSSLSessionStart sets, uses the _nb entry; the timeout stored by EnterData
  // applies to it.
  rc = hdl->block_mode == 2 ? QovISSLProvider()->read(hdl, buf, buf_max, &n)
                            : QovISSLProvider()->read_nb(hdl, buf, buf_max, &n);
  char text[128] = "";
  if (rc == QOV_O_K) {
    *readlen = n;
    // A completely filled buffer is marked "(max)" in the trace, a hint that more data may be
    // waiting.
    std::snprintf(text, sizeof(text), "buf= %p, max=%lu, received=%lu%.16s", static_cast<void*>(buf),
                  static_cast<unsigned long>(buf_max), static_cast<unsigned long>(n), n == buf_max ? " (max)" : "");
  }
  return QovISSLTraceReturn(hdl, fn, rc, QSSL_ARG_TEXT, "...", text, 0L);
}

int QovSSLWrite(QSSL_HDL hdl, const void* buf, int len, int timeout, int* writelen) {
  static const char fn[] = "QovSSLWrite";
  QSSL_TRC(3, "->> %.64s(qssl_hdl=%p, buf=%p, len=%d, timeout=%d, &writelen=%p)\n", fn, static_cast<void*>(hdl), buf,
           len, timeout, static_cast<void*>(writelen));
  if (writelen != nullptr) *writelen = 0;
  // An empty write is an argument error here, not a success with 0 bytes.
  if (buf == nullptr || len <= 0 || writelen == nullptr) return Exit(fn, nullptr, QSSLERR_FUNC_ARGS);
  int rc = QOV_O_K;
  if (!EnterData(fn, hdl, timeout, &rc)) return rc;
  int n = 0;
  rc = hdl->block_mode == 2 ? QovISSLProvider()->write(hdl, buf, len, &n)
                            : QovISSLProvider()->write_nb(hdl, buf, len, &n);
  char text[128] = "";
  // Success does not promise that everything was written: the caller must compare *writelen with
  // len. The trace adds "(all)" only when they are equal.
  if (rc == QOV_O_K) {
    *writelen = n;
    std::snprintf(text, sizeof(text), "buf= %p, written= %lu of %lu%.16s", buf, static_cast<unsigned long>(n),
                  static_cast<unsigned long>(len), n == len ? " (all)" : "");
  }
  return QovISSLTraceReturn(hdl, fn, rc, QSSL_ARG_TEXT, "...", text, 0L);
}

// Switches off the comparison of the server's name for a client session that has not started.
// QovSSLISessionStartFin reads the flag and then skips match_target_name.
int QovSSLTargetMatchParam(QSSL_HDL hdl, const char* matchparam) {
  static const char fn[] = "QovSSLTargetMatchParam";
  if (QovISSLProvider() == nullptr) return ExitText(fn, "matchparam", matchparam, nullptr, QSSLERR_INIT_FIRST);
  if (!ValidHdl(hdl)) return ExitText(fn, "matchparam", matchparam, nullptr, QSSLERR_BAD_QSSL_HDL);
  if (matchparam == nullptr) return ExitText(fn, "matchparam", matchparam, hdl, QSSLERR_FUNC_ARGS);
  if (hdl->state >= 2) return ExitText(fn, "matchparam", matchparam, hdl, QSSLERR_SESSION_ALREADY_STARTED);
  if (hdl->role == ROLE_SERVER) return ExitText(fn, "matchparam", matchparam, hdl, QSSLERR_CLIENT_ONLY);
  // "NONE" is the only match type; anything else is refused rather than guessed at.
  if (std::strcmp(matchparam, "NONE") != 0) return ExitText(fn, "matchparam", matchparam, hdl, QSSLERR_BAD_MATCH_TYPE);
  // No value of matchparam clears this again. The comparison above is case-sensitive, so "none"
  // does not set it.
  hdl->no_target_match = 1;
  return ExitText(fn, "matchparam", matchparam, hdl, QOV_O_K);
}

// Reports the last recorded result of a session. It returns QOV_O_K even for an invalid handle,
// for which the caller sees code 0 and "<?>" texts. It does not use the traced exit, so asking
// does not replace the recorded result. Each output pointer may be null.
int QovSSLSessionLastError(QSSL_HDL hdl, int* rc, const char** rc_name, const char** rc_desc, const char** rc_detail) {
  QSSL_TRC(3, "->> %.64s(qssl_hdl=%p, &rc=%p, &rc_name=%p, &rc_desc=%p, &rc_detail=%p)\n", "QovSSLSessionLastError",
           static_cast<void*>(hdl), static_cast<void*>(rc), static_cast<void*>(rc_name), static_cast<void*>(rc_desc),
           static_cast<void*>(rc_detail));
  int code = 0;
  const char* name = "<?>";
  const char* desc = "<?>";
  if (QovISSLProvider() != nullptr && ValidHdl(hdl)) {
    code = hdl->last_rc;
    const char* text = QovISSLGetErrorText(code);
    if (text != nullptr) {
      name = QovISSLGetErrorName(code);
      desc = text;
    } else {
      // Per-thread storage keeps the name valid after return, until the next unknown code on the
      // same thread. Code 4660 gives "QSSLERR-Unknown-0x1234", with the description left at "<?>".
      thread_local char unknown[64];
      std::snprintf(unknown, sizeof(unknown), "QSSLERR-Unknown-0x%04x", static_cast<unsigned>(code));
      name = unknown;
    }
  }
  if (rc != nullptr) *rc = code;
  if (rc_name != nullptr) *rc_name = name;
  if (rc_desc != nullptr) *rc_desc = desc;
  // The detail text belongs to the session and is freed with it, so it must be copied if it is
  // needed after QovSSLSessionDone.
  if (rc_detail != nullptr)
    *rc_detail = (QovISSLProvider() != nullptr && ValidHdl(hdl) && hdl->err_detail != nullptr) ? hdl->err_detail : "";
  return QOV_O_K;
}

// Ends the provider sessions that are still open when the layer stops. The records are not freed,
// because their owners still hold the handles.
void QovISSLEndAllSessions() {
  const QSSL_PROVIDER* prov = QovISSLProvider();
  if (prov == nullptr) return;
  std::set<QSSL_HDL> live;
  {
    std::lock_guard<std::mutex> lock(g_live_mutex);
    // The set is copied so that the provider is called without the lock, which is not recursive
    // and is also taken by FreeRecord. The loop then reads the records unlocked, so no other
    // thread may free a session meanwhile.
    live = Live();
  }
  for (QSSL_HDL hdl : live) {
    // Records without a provider session have nothing to end.
    if (hdl->provider_session == nullptr) continue;
    QSSL_TRC(1, "  QovSSLDone(): ending the TLS session of qssl_hdl=%p that is still open\n", static_cast<void*>(hdl));
    hdl->io_flags = 0;
    QovISSLSetCallTimeout(hdl, 0);  // the closing alert goes out only when it can at once
    prov->session_done(hdl);
  }
}

// Returns 1 or 0, but a bad handle gives an error code through the same int, so compare with 1
// instead of testing for nonzero.
int QovISSLSessionTruncated(QSSL_HDL hdl) {
  if (!ValidHdl(hdl)) return QSSLERR_BAD_QSSL_HDL;
  return hdl->truncated ? 1 : 0;
}
