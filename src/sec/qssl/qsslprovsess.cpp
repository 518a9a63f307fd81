// Provider sessions over the crypto library: the session record, the SSL object with its memory
// channels, the handshake (client and server) driven by the record reader, the data phase, the
// judgement of a finished handshake, peer information and the error traces of library calls.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "qsslprov.h"

namespace {

// Callers put the result straight into a trace line, so a kind outside 0 to 7 gives a fixed text
// and not a null pointer. ErrTraceDetail passes 7 when there is no SSL object to ask, which reads
// as SSL_ERROR_UNKNOWN.
const char* KindName(int kind) {
  static const char* const names[] = {"SSL_ERROR_NONE",
                                      "SSL_ERROR_CONNECTION_LOST",
                                      "SSL_ERROR_RECEIVED_CLOSE_NOTIFY",
                                      "SSL_ERROR_SHOULD_HANDSHAKE",
                                      "SSL_ERROR_SHOULD_READ",
                                      "SSL_ERROR_SHOULD_WRITE",
                                      "SSL_ERROR_SSL",
                                      "SSL_ERROR_UNKNOWN"};
  return (kind >= 0 && kind <= 7) ? names[kind] : "** unknown SSL error code ***";
}

// Null covers two cases: no session record at all, and a record whose SSL object has not been made
// yet or is already freed. Callers can therefore test this one result before they call the
// library.
VELT_SSL* SslOf(VeltPSess* ps) {
  return ps != nullptr ? static_cast<VELT_SSL*>(ps->head.ssl) : nullptr;
}

// Gives 0 when there is no SSL object. Unlike ShowState it traces nothing, so it suits checks made
// in passing, such as the one in SendPending.
unsigned long StateOf(VeltPSess* ps) {
  unsigned long st = 0;
  if (SslOf(ps) != nullptr) VFN(SSL_get_state)(SslOf(ps), &st);
  return st;
}

// "  SSL_get_state()==..." for a handshake that is not complete.
unsigned long ShowState(VeltPSess* ps) {
  unsigned long st = 0;
  VELT_SSL* ssl = SslOf(ps);
  if (ssl == nullptr) return 0;
  if (VFN(SSL_get_state)(ssl, &st) == 0) {
    veltssl_ErrTrace("veltssl_showstate", "SSL_get_state");
    return st;
  }
  // A finished handshake leaves here without a trace line; the state text is fetched for the other
  // states.
  if (st == VELT_STATE_OK) return st;
  // The pointer starts as null and is tested for null and for an empty text before printing, so a
  // failed lookup still gives a readable line.
  const char* text = nullptr;
  if (VFN(SSL_get_state_description_long)(ssl, &text) == 0)
    veltssl_ErrTrace("veltssl_showstate", "SSL_get_state_description_long");
  QSSL_TRC(1, "  SSL_get_state()==0x%04lx \"%.256s\"\n", st, (text && *text) ? text : "(internal ORVANE error)");
  return st;
}

// Writes the id as hex in groups of four bytes, for example "0A1B2C3D 4E5F". The text is cut with
// "..." once more than 122 characters stand, which happens after 55 bytes (110 digits and 13
// blanks). An id of 32 bytes needs 71 characters and is shown whole.
void HexId(const unsigned char* id, int n, char* out, size_t size) {
  size_t w = 0;
  out[0] = '\0';
  if (n <= 0) {
    std::snprintf(out, size, "<empty>");
    return;
  }
  // The margin of 4 is the most one turn can write: a blank, two digits and the ending NUL.
  for (int i = 0; i < n && w + 4 < size; ++i) {
    if (w > 122) {
      std::snprintf(out + w, size - w, "...");
      return;
    }
    w += std::snprintf(out + w, size - w, "%s%02X", (i > 0 && i % 4 == 0) ? " " : "", id[i]);
  }
}

// The length is set to 0 first and gets a value only after both library calls succeeded. A length
// of 0 thus means "no usable id" to AddToCache, which then drops the cache entry, and to
// ShowRenegoSession, which then puts the former id back.
void GetSessionId(VeltPSess* ps) {
  ps->sid_len = 0;
  VELT_SSL_SESSION* sess = nullptr;
  if (VFN(SSL_get_session)(SslOf(ps), &sess) == 0 || sess == nullptr) {
    veltssl_ErrTrace("veltssl_get_session_id", "SSL_get_session");
    return;
  }
  // Goes in as the size of the buffer and comes back as the length of the id.
  int len = static_cast<int>(sizeof ps->sid);
  std::memset(ps->sid, 0, sizeof ps->sid);
  if (VFN(SSL_SESSION_get_session_id)(sess, ps->sid, &len) == 0) {
    veltssl_ErrTrace("veltssl_get_session_id", "SSL_SESSION_get_session_id");
    return;
  }
  ps->sid_len = len;
}

// Has the untyped signature the session cache wants for its release callback. AddToCache also
// calls it directly for a copy the cache did not take. The test of the function pointer covers a
// library entry that is not bound.
void FreeSslCb(void* ssl) {
  if (ssl != nullptr && VFN(SSL_free) != nullptr) VFN(SSL_free)(static_cast<VELT_SSL*>(ssl));
}

// veltssl_AddSSL2Cache: keeps a copy of a new client session for resumption.
void AddToCache(QSSL_HDL hdl, VeltPSess* ps) {
  // Relies on GetSessionId having run just before. Without an id the session cannot be cached, and
  // the entry this connection had used is removed as well.
  if (ps->sid_len == 0) {
    QSSL_TRC(2, "  %.64s(): session_id_len==0 -- session not cache-able\n", "veltssl_AddSSL2Cache");
    QovISSLDeleteFromCache(&ps->head.cache_entry, 0, 0);
  } else if (QovISSLLimits().client_cache_size > 0) {
    // The cache gets a duplicate, since the session's own SSL object is freed in SessionDone. On
    // success the copy belongs to the cache, which releases it through FreeSslCb; when the cache
    // refuses it, it is freed here.
    VELT_SSL* copy = nullptr;
    if (VFN(SSL_duplicate)(SslOf(ps), &copy) == 0 || copy == nullptr) {
      veltssl_ErrTrace("veltssl_AddSSL2Cache", "SSL_duplicate");
    } else if (QovISSLAddToCache(hdl->target_host, hdl->target_host_len, ps->head.server_name, ps->head.session_csuites,
                                 ps->head.ctx, hdl->auth_type, copy, FreeSslCb, nullptr, &ps->head.cache_entry,
                                 &ps->head.cache_key) != QOV_O_K) {
      FreeSslCb(copy);
    } else {
      QSSL_TRC(3, "  %.64s(): QSSL_CACHE entry successfully added to cache\n", "veltssl_AddSSL2Cache");
    }
  }
  // The key has served its purpose whichever branch ran. It is set to null after the free because
  // SessionDone frees the same field again.
  std::free(ps->head.cache_key);
  ps->head.cache_key = nullptr;
}

// The last three hex digits of a code, read as a decimal number, are the TLS alert number:
// 0x20001040 is alert 40 (handshake_failure) and 0x20001112 is alert 112 (unrecognized_name). A
// new case must follow the same pattern.
int AlertToRc(unsigned code) {
  switch (code) {
    case 0x20001010:
      return QSSLERR_ALERT_UNEXPECTED_MESSAGE;
    case 0x20001020:
      return QSSLERR_ALERT_BAD_RECORD_MAC;
    case 0x20001040:
      return QSSLERR_ALERT_HANDSHAKE_FAILURE;
    case 0x20001042:
      return QSSLERR_ALERT_BAD_CERTIFICATE;
    case 0x20001043:
      return QSSLERR_ALERT_UNSUPP_CERTIFICATE;
    case 0x20001044:
      return QSSLERR_ALERT_CERTIFICATE_REVOKED;
    case 0x20001045:
      return QSSLERR_ALERT_CERTIFICATE_EXPIRED;
    case 0x20001046:
      return QSSLERR_ALERT_CERTIFICATE_UNKNOWN;
    case 0x20001047:
      return QSSLERR_ALERT_ILLEGAL_PARAMETER;
    case 0x20001048:
      return QSSLERR_ALERT_UNKNOWN_CA;
    case 0x20001049:
      return QSSLERR_ALERT_ACCESS_DENIED;
    case 0x20001050:
      return QSSLERR_ALERT_DECODE_ERROR;
    case 0x20001051:
      return QSSLERR_ALERT_DECRYPT_ERROR;
    case 0x20001070:
      return QSSLERR_ALERT_PROTOCOL_VERSION;
    case 0x20001071:
      return QSSLERR_ALERT_INSUFF_SECURITY;
    case 0x20001080:
      return QSSLERR_ALERT_INTERNAL_ERROR;
    case 0x20001112:
      return QSSLERR_ALERT_UNRECOGNIZED_NAME;
    // Alerts without a code of their own count as a failed handshake. FinishFailure calls this
    // after IsAlert has agreed, so codes that are no alerts do not end up here.
    default:
      return QSSLERR_HANDSHAKE_FAILURE;
  }
}

// Both ends of the range belong to it. Besides choosing the result code, this decides whether the
// library's error stack is printed: for an alert the cause lies with the peer, and the stack is
// left out.
bool IsAlert(unsigned code) {
  return code >= VELT_ERR_ALERT_BASE && code <= VELT_ERR_ALERT_LAST;
}

// Asks the bound socket when there is one, else the network handle. The second way is needed in
// GetSiSock, which checks the connection before the socket copy is attached.
int CheckConnection(QSSL_HDL hdl) {
  return hdl->sock != nullptr ? QovISSLSiSockStatus(hdl->sock, 0) : QovISSLCheckPeerClosed(hdl->ni_hdl);
}

// veltssl_ErrTrace_detail: the error description kept with the session for its caller.
void ErrTraceDetail(QSSL_HDL hdl, const char* failed) {
  // Builds a text for the caller out of the failed call, the handshake state, the credential, the
  // versions and suites, the host names and the error stack. It has to run before
  // veltssl_ErrTrace, which ends by clearing the library's errors; FinishFailure and MapReadError
  // keep to that order.
  VeltPSess* ps = VeltPS(hdl);
  // Read once at the start, before the state and cipher queries below, so that the text speaks of
  // the call that failed.
  const unsigned code = VFN(th_last_error)();
  std::string d;
  char line[512];
  const char* fn = failed ? failed : "??";
  if (code != 0) {
    const char* text = VFN(th_get_last_error_text)();
    if (text != nullptr)
      std::snprintf(line, sizeof line, "  SSL:%.48s() failed  (%lu/0x%04lx)\n  => \"%.256s\"", fn,
                    static_cast<unsigned long>(code), static_cast<unsigned long>(code), text);
    else
      std::snprintf(line, sizeof line, "  SSL:%.48s() failed  (%lu/0x%04lx) (?text missing?)", fn,
                    static_cast<unsigned long>(code), static_cast<unsigned long>(code));
  } else if (hdl->last_rc == QSSLRC_CONN_CLOSED) {
    // With no library error the cause may be a lost connection. WriteNB sets last_rc just before
    // it calls here so that this branch is taken.
    std::snprintf(line, sizeof line, "  %.48s() failed   rc==%s", fn, QovISSLGetErrorName(QSSLRC_CONN_CLOSED));
  } else {
    std::snprintf(line, sizeof line, "  %.48s()==%s", fn,
                  KindName(SslOf(ps) ? VFN(SSL_check_last_io)(SslOf(ps), 0) : 7));
  }
  d += line;
  d += "\n";
  if (SslOf(ps) != nullptr) {
    unsigned long st = StateOf(ps);
    if (st != VELT_STATE_OK) {
      const char* text = nullptr;
      VFN(SSL_get_state_description_long)(SslOf(ps), &text);
      std::snprintf(line, sizeof line, "  SSL:SSL_get_state()==0x%04lx \"%.128s\"\n", st,
                    (text && *text) ? text : "(?missing text?)");
      d += line;
    }
  }
  if (ps != nullptr && ps->head.pse_name != nullptr) {
    std::snprintf(line, sizeof line, "  %.6s SSL session PSE \"%.160s\"\n", QovISSLRoleShortName(hdl->role),
                  ps->head.pse_name);
    d += line;
  }
  if (ps != nullptr && ps->head.ctx != nullptr && ps->head.ctx->csuites != nullptr) {
    std::snprintf(line, sizeof line, "  SSL_CTX ciphersuites=%.256s\n", ps->head.ctx->csuites);
    d += line;
  }
  if (ps != nullptr && ps->head.ctx != nullptr) {
    // A session has its own protocol flags when CreateSsl set them on the SSL object; 0 means that
    // those of the context hold. The line names whichever object the flags belong to.
    const bool own = ps->pvflags != 0;
    const std::string pv = veltssl_pvflags_line("  ", static_cast<int>(ps->head.ctx->role), !own,
                                                own ? static_cast<void*>(SslOf(ps)) : ps->head.ctx->ssl_ctx,
                                                own ? ps->pvflags : ps->head.ctx->pvflags);
    if (!pv.empty()) d += pv + "\n";
    const unsigned long st = StateOf(ps);
    // In two early states of each role the line about the server's choice of version and
    // ciphersuite is left out.
    const bool version_known =
        hdl->role == ROLE_SERVER ? (st != 0x1110 && st != 0x1111) : (st != 0x2120 && st != 0x2121);
    unsigned id = 0;
    const char* name = nullptr;
    // The number holds three parts, split as in OpsVersion: 8005055 is 8, 5 and 55, and the line
    // needs a later library than that.
    if (velt_state.version > 8005055 && version_known && SslOf(ps) != nullptr) {
      if (VFN(SSL_get_cipher_suite_used)(SslOf(ps), &id) == 0 || VFN(SSL_CIPHER_SUITE_get_name_info)(id, &name) == 0)
        name = nullptr;
      // The suite is shown by name and by its two bytes, so an id of 0xC02F appears as {c0,2f}.
      std::snprintf(line, sizeof line, "  server-selected SSL/TLS-version=%.32s, ciphersuite=%.64s{%02x,%02x}\n\n",
                    QovISSLProtocolVersionName(static_cast<uint16_t>(ps->proto_version)),
                    name ? name : "<?missing cipher suite name?>", (id >> 8) & 0xFF, id & 0xFF);
      d += line;
    }
  }
  if (ps != nullptr && ps->head.server_name != nullptr && ps->head.server_name[0] != '\0') {
    std::snprintf(line, sizeof line, "  TLSextSNI server_name=\"%.192s\"\n", ps->head.server_name);
    d += line;
  } else if (hdl->role != ROLE_SERVER) {
    d += "  no TLSextSNI was sent\n";
  }
  if (hdl->target_host != nullptr) {
    std::snprintf(line, sizeof line, "  Target Hostname=\"%.192s\"\n", hdl->target_host);
    d += line;
  }
  if (code != 0 && !IsAlert(code)) {
    if (char* stack = VFN(aux_sprint_error)(3); stack != nullptr) {
      std::string s;
      for (const char* c = stack; *c; ++c)
        if (*c != '\r') s += *c;
      VFN(aux_free)(stack);
      // The 62 stands for the header and the footer line, 31 characters each with their newline.
      // As the sum must stay below 3000, one more character is left for the newline that is added
      // when the stack does not end with one. A stack that does not fit is left out whole.
      if (!s.empty() && d.size() + s.size() + 62 < 3000) {
        d += ">> ---- VeltSSL ErrStack: ----\n" + s;
        if (s.back() != '\n') d += "\n";
        d += "<< ---------------------------\n";
      }
    }
  }
  // Last bound on the whole text, whatever parts were added before.
  if (d.size() > 3000) d.resize(3000);
  QovISSLSetErrorDetail(hdl, d.c_str(), d.size(), 265);  // room for the failing call's name line
}

// ---------------------------------------------------------------- socket binding and sending

int SendPending(QSSL_HDL hdl, VeltPSess* ps, int* timeout) {
  // The library puts its output into the memory channel, and this moves it to the socket. out_sent
  // marks how far it got: with 300 bytes waiting and 100 sent, the next call goes on at byte 100
  // with the remaining 200. Blocking mode has no channel, and the call then succeeds without doing
  // anything.
  VELT_BIO_MEM* w = ps->wmem;
  if (w == nullptr || ps->out_sent >= w->count) return QOV_O_K;
  // Type 22 at the start of the channel is a handshake record. The flag makes ReadNB flush with
  // the caller's timeout and hold back reading until the output is out.
  if (static_cast<unsigned char>(w->data[0]) == 22) ps->hs_out_pending = true;
  int sent = 0;
  const int rc = QovISSLSiSend(hdl, w->data + ps->out_sent, w->count - ps->out_sent, timeout, &sent);
  // Counted before the result is looked at, because a send that would block may still have passed
  // on part of the bytes.
  ps->out_sent += sent;
  // Count and offset go back to 0 together. Resetting one alone would make OutputPending compare
  // values that do not belong to the same output.
  if (ps->out_sent >= w->count) {
    w->count = 0;
    ps->out_sent = 0;
    // The mark outlives the sending of a single flight and goes once the library also reports the
    // handshake as complete.
    if (ps->hs_out_pending && StateOf(ps) == VELT_STATE_OK) ps->hs_out_pending = false;
  }
  return rc;
}

// False when there is no memory channel, so the same test works for a session whose library object
// sits on the socket itself.
bool OutputPending(VeltPSess* ps) {
  return ps->wmem != nullptr && ps->out_sent < ps->wmem->count;
}

struct SockCopy {
  SI_SOCK sock;
};

// Sets the blocking mode, checks that the peer is still there, and binds a socket to the handle if
// it has none. Both start operations call it before anything else touches the network.
int GetSiSock(QSSL_HDL hdl, VeltPSess* ps, SI_SOCK* copy) {
  // Block mode 2 is the blocking mode, in which the library works on the socket itself; the other
  // modes use the memory channels.
  const char blocking = hdl->block_mode == 2 ? 1 : 0;
  if (hdl->sock != nullptr) {
    if (int rc = QovISSLSiSetBlockMode(hdl->sock, blocking); rc != QOV_O_K) return rc;
  } else {
    if (hdl->ni_hdl == NI_INVALID_HDL) return QSSLERR_NEED_NI_HDL;
    NI_RC nrc = NiHdlSetBlockmode(hdl->ni_hdl, blocking);
    if (nrc != 0) {
      QSSL_TRC(2, "NiHdlSetBlockmode(ni_hdl=%d,block=%s)==%d (%s)\n", static_cast<int>(hdl->ni_hdl),
               blocking ? "TRUE" : "FALSE", nrc, NiIErrorName(nrc));
      return QSSLERR_BAD_NI_HDL;
    }
  }
  int rc = CheckConnection(hdl);
  if (rc != QOV_O_K) return rc;
  if (hdl->sock == nullptr) {
    NI_RC nrc = NiGetSiSocket(hdl->ni_hdl, copy);
    if (nrc != 0) {
      QSSL_TRC(1, "%.64s(): NiGetSiSock(ni_hdl=%lu)==%d (%.128s)\n", "QovISSLGetSiSockFromNiHdl",
               static_cast<unsigned long>(hdl->ni_hdl), nrc, NiIErrorName(nrc));
      return QSSLERR_BAD_NI_HDL;
    }
    // The handle now points into the caller's copy, which lives in the session's box. SessionDone
    // takes the pointer back before the box is deleted.
    hdl->sock = copy;
    hdl->sock_no = copy->socketNo;
  }
  ps->hs_running = true;
  ps->hs_out_pending = true;
  // Tells ReadPass that the next record must be a ClientHello, to be inspected before the library
  // sees it. A client has no such record to expect.
  if (hdl->role == ROLE_SERVER) ps->first_record = true;
  // Every mode but the blocking one depends on a library that can work through memory channels, so
  // the session is refused here if it cannot.
  if (hdl->block_mode != 2 && !velt_state.nonblocking) return QSSLERR_LIB_WITHOUT_NONBLOCK;
  return QOV_O_K;
}

}  // namespace

// The provider record with the socket copy the handle points at while it is bound.
struct VeltPSessBox {
  // Record and socket copy share one allocation, held in provider_session. The copy therefore
  // lives exactly as long as the session, which is what allows hdl->sock to point at it.
  VeltPSess ps;
  SI_SOCK sock_copy{-1, 0, 0, 0};
};

namespace {

// The cast holds because SessionInit stores a box there. Before that, or after SessionDone, the
// result is null, and the callers test for it.
VeltPSessBox* Box(QSSL_HDL hdl) {
  return reinterpret_cast<VeltPSessBox*>(hdl->provider_session);
}

// ---------------------------------------------------------------- SSL object preparation

int VerifyMode(int role, int auth) {
  if (role == ROLE_CLIENT || role == ROLE_ANON_CLIENT) {
    switch (auth) {
      case AUTH_NO_CLIENT_CERT:
        return 11;
      case AUTH_USE_CLIENT_CERT:
        // An anonymous client has no certificate to show, so this type is refused for it;
        // AUTH_SRVCERT_NO_VERIFY below is kept to the named client role in the same way.
        return role == ROLE_CLIENT ? 3 : QSSLERR_BAD_AUTH_TYPE;
      case AUTH_ANON_SRVCERT_NO_VERIFY:
        return 8;
      case AUTH_SRVCERT_NO_VERIFY:
        return role == ROLE_CLIENT ? 0 : QSSLERR_BAD_AUTH_TYPE;
      default:
        return QSSLERR_BAD_AUTH_TYPE;
    }
  }
  if (role == ROLE_SERVER) {
    switch (auth) {
      case AUTH_NO_CLIENT_CERT:
        return 0;
      case AUTH_ASK_CLIENT_CERT:
        return 1;
      case AUTH_REQUIRE_CLIENT_CERT:
        return 3;
      default:
        return QSSLERR_BAD_AUTH_TYPE;
    }
  }
  return QSSLERR_BAD_AUTH_TYPE;
}

// The host part of a target ("host:port" gives "host").
std::string HostPart(const char* target) {
  // A null target gives an empty string, so the result can be used without a further test.
  std::string t = target ? target : "";
  size_t colon = t.find(':');
  return colon == std::string::npos ? t : t.substr(0, colon);
}

// Makes the SSL object from the session's context and applies what belongs to this one session:
// type, verify mode, ALPN names, protocol flags and ciphersuites. The object is stored in the
// session at the very end, so a failure on the way leaves the session without one.
int CreateSsl(QSSL_HDL hdl, VeltPSess* ps) {
  static const char fn[] = "veltssl_Create_SSL";
  ps->head.ssl = nullptr;
  ps->pvflags = 0;
  VELT_SSL* ssl = VFN(SSL_new)(static_cast<VELT_SSL_CTX*>(ps->head.ctx->ssl_ctx));
  if (ssl == nullptr) {
    veltssl_ErrTrace(fn, "SSL_new");
    return QSSLERR_SSL_NEW;
  }
  int rc = QOV_O_K;
  // Every failure after SSL_new leaves through here, so the new object is freed in one place and
  // the given code is passed on.
  auto fail = [&](int code) {
    if (VFN(SSL_free)(ssl) == 0) veltssl_ErrTrace(fn, "SSL_free");
    ps->head.ssl = nullptr;
    return code;
  };
  if (VFN(SSL_set_type)(ssl, hdl->role == ROLE_SERVER ? VELT_SSL_TYPE_SERVER : VELT_SSL_TYPE_CLIENT) == 0)
    return fail(QSSLERR_SSL_SET_TYPE);
  if (VFN(SSL_set_verify_mode)(ssl, ps->verify_mode) == 0) return fail(QSSLERR_SSL_SET_VERIFY_MODE);
  if (hdl->alpn_buf != nullptr && hdl->alpn_len > 0 && hdl->alpn_count > 0) {
    // A caller who asked for ALPN is told that the library cannot do it; going on without the
    // names would change what is negotiated.
    if (VFN(SSL_set_alpn_protocols) == nullptr) return fail(QSSLERR_NOT_SUPPORTED_BY_LIB);
    const char* names[256];
    int n = 0;
    // The names lie one after the other, each ended by a NUL. For "h2" and "http/1.1" the
    // positions are 0 and 3, and the next would be 12, which is the length of the list and ends
    // the loop. The given count and the size of the array bound it too.
    for (int pos = 0; pos < hdl->alpn_len && n < hdl->alpn_count && n < 256;
         pos += static_cast<int>(std::strlen(hdl->alpn_buf + pos)) + 1)
      names[n++] = hdl->alpn_buf + pos;
    if (VFN(SSL_set_alpn_protocols)(ssl, names, n) == 0) {
      veltssl_ErrTrace("veltssl_push_alpn_list", "SSL_set_alpn_protocols()");
      return fail(QSSLERR_SET_ALPN_PROTOCOLS);
    }
  }
  unsigned extra = 0;
  if (hdl->role != ROLE_SERVER) {
    // A client's target is needed for the host list below, so a missing one ends the preparation
    // instead of skipping that test.
    if (hdl->target_host == nullptr || hdl->target_host[0] == '\0') {
      QSSL_TRC(1, "  Unable to check the blocklist because of missing hostname!\n");
      return fail(QSSLERR_INTERNAL_BUG);
    }
    const std::string host = HostPart(hdl->target_host);
    if (qssl_tls13_blocklist != nullptr && QovISSLHostListMatch(&qssl_tls13_blocklist, host.c_str(), host.size())) {
      QSSL_TRC(2, "  Host '%.256s' blocklisted for TLS 1.3 \n", host.c_str());
      extra = 0x3C00;
      // The extra flags are applied in the block below, which needs a suite list of the session's
      // own. When there is none, the context's list is copied, at most 511 characters of it, to
      // let that block run.
      if (velt_state.session_csuites && ps->head.session_csuites == nullptr && ps->head.ctx->csuites != nullptr) {
        ps->head.session_csuites = strndup(ps->head.ctx->csuites, 511);
        if (ps->head.session_csuites == nullptr) return fail(QSSLERR_OUT_OF_MEMORY);
      }
    }
  }
  if (velt_state.session_csuites && ps->head.session_csuites != nullptr) {
    unsigned value = 0;
    const char* list = nullptr;
    veltssl_parse_csuite_spec(ps->head.session_csuites, &value, &list);
    // The list may name no protocol flags of its own. For a listed host the context's flags are
    // then the starting point, and veltssl_sanitize_pvflags gets the extra value along with them.
    if (value == 0 && extra != 0) value = ps->head.ctx->pvflags;
    if (value != 0) {
      ps->pvflags = veltssl_sanitize_pvflags(fn, value, hdl->role, extra);
      if (VFN(SSL_set_protocol_version_flags)(ssl, ps->pvflags) == 0) {
        VELT_ERR("SSL_set_protocol_version_Flags(%lu) failed!\n", static_cast<unsigned long>(ps->pvflags));
        veltssl_ErrTrace(fn, "SSL_set_protocol_version_flags");
        // The library refused the session's flags. The record takes over the context's flags so
        // that it matches what the next call tries to set; the session goes on either way.
        ps->pvflags = ps->head.ctx->pvflags;
        if (VFN(SSL_set_protocol_version_flags)(ssl, ps->pvflags) == 1)
          QSSL_TRC(1, "  Warning: restoring parent SSL_CTX pv_flags=%lu!\n", static_cast<unsigned long>(ps->pvflags));
      }
    }
    if (list != nullptr && VFN(SSL_set_cipher_suites)(ssl, list) == 0) {
      VELT_ERR("can not set ciphersuites \"%.500s\"\n  for PSE \"%.256s\"\n", list,
               ps->head.pse_name ? ps->head.pse_name : "?!");
      veltssl_ErrTrace(fn, "SSL_set_cipher_suites");
      // Other than the protocol flags, a suite list that cannot be set ends the session, since the
      // connection would otherwise run with suites the caller did not choose.
      return fail(QSSLERR_SESSION_CIPHERSUITES);
    }
  }
  ps->head.ssl = ssl;
  return rc;
}

// veltssl's server cache expiry: at most every lifetime/10 seconds (20..120), the first check only
// schedules the next one.
void ServerCacheExpiry(QSSL_CTX_ENTRY* ctx) {
  // Called for each server session in SslPrepare, so the common case must be cheap: no cache, or
  // not yet time, returns without taking the lock.
  if (ctx == nullptr || ctx->cache_size == 0) return;
  const int64_t now = QovISSLNow();
  if (now < ctx->next_srv_cache_check) return;
  // A lifetime of 1800 gives 180, cut to 120; 600 gives 60; 100 gives 10, raised to 20.
  int64_t step = ctx->cache_lifetime / 10;
  if (step < 20) step = 20;
  if (step > 120) step = 120;
  bool due = false;
  QovISSLLockCache();
  // Tested again under the lock, because another thread may have moved the time on since the first
  // look. Thus one thread does the cleanup and the others leave.
  if (now >= ctx->next_srv_cache_check) {
    // A time of 0 means that no check was planned yet; this call then just sets the next one.
    due = ctx->next_srv_cache_check != 0;
    ctx->next_srv_cache_check = now + step;
  }
  QovISSLUnlockCache();
  if (!due) return;
  QSSL_TRC(3, "  %.64s(): Calling ServerCacheCleanup() (lifetime=%lu)\n", "QovISSLServerCacheExpiration",
           static_cast<unsigned long>(QovISSLLimits().server_lifetime));
  int before = -1, after = -1;
  // Runs after the lock is released, so other sessions can use the cache lock while the library
  // goes through its entries.
  VeltSSL_ServerCacheCleanup(ctx, static_cast<long>(now), &before, &after);
  QSSL_TRC(3, "  %.64s(%.10s,\"%.256s\"): Cache max/before/now = %d/%d/%d\n", "QovISSLServerCacheExpiration",
           QovISSLRoleShortName(static_cast<int>(ctx->role)), ctx->cred_name ? ctx->cred_name : "", ctx->cache_size,
           before, after);
}

// Makes the session ready for its handshake: verify mode, context, SSL object, a cached session
// and the server name for a client, and then the way to the network. On a failure whatever was
// attached to the record stays there for SessionDone to release.
int SslPrepare(QSSL_HDL hdl, VeltPSess* ps) {
  static const char fn[] = "veltssl_SSL_prepare";
  // Clears errors left by earlier calls, so that a later trace does not blame this session for
  // them.
  VFN(aux_free_error)();
  const int vm = VerifyMode(hdl->role, hdl->auth_type);
  if (vm < 0) return vm;
  ps->verify_mode = vm;
  if (ps->head.ctx == nullptr) {
    // A server handle that carries a credential bundle must have had its context chosen before
    // this point; falling back to the default credential would present another certificate than
    // intended.
    if (hdl->role == ROLE_SERVER && hdl->cred_bundle != nullptr) return QSSLERR_MISSING_SESSION_CRED;
    CRED_HDL cred = hdl->cred;
    if (cred == nullptr) {
      veltssl_get_default_cred(hdl->role, &cred, nullptr);
      if (cred == nullptr) return QSSLERR_CRED_NOT_FOUND;
    }
    // The context obtained here is held by the session until SessionDone gives it back with
    // QovISSLReleaseCTX.
    int rc = QovISSLGetCredCTX(cred, &ps->head.ctx);
    if (rc != QOV_O_K) return rc;
    hdl->cred = cred;
    ps->head.pse_name = ps->head.ctx->cred_name;
  }
  // Done while the context is at hand and before the new SSL object is made from it.
  if (hdl->role == ROLE_SERVER) ServerCacheExpiry(ps->head.ctx);
  int rc = CreateSsl(hdl, ps);
  if (rc != QOV_O_K) return rc;
  VELT_SSL* ssl = SslOf(ps);
  if (hdl->role != ROLE_SERVER) {
    // The server name and the suite list take part in the lookup, so both must be settled by now:
    // SetSni runs earlier, and CreateSsl may have filled in the suites.
    rc = QovISSLUseSessionCache(hdl->target_host, hdl->target_host_len, ps->head.server_name, ps->head.session_csuites,
                                ps->head.ctx, hdl->auth_type, ssl, nullptr, &ps->head.cache_entry, &ps->head.cache_key);
    // An empty name means that none is to be sent. A failure here is traced but does not stop the
    // connection, which then goes on without the extension.
    if (ps->head.server_name != nullptr && ps->head.server_name[0] != '\0' && VFN(SSL_ctrl) != nullptr) {
      long r = VFN(SSL_ctrl)(ssl, VELT_CTRL_SET_SNI_HOSTNAME, 0, ps->head.server_name);
      if (r != 1)
        QSSL_TRC(1, "  SSL:SSL_ctrl(SSL_CTRL_SET_TLSEXT_SNI_HOSTNAME) FAILED with rc=%d\n", static_cast<int>(r));
    }
    // The result of the cache lookup is judged after the name is set.
    if (rc != QOV_O_K) return rc;
  }
  // In blocking mode the library reads and writes the socket itself. No memory channels are made,
  // and the session's pointers to them stay null.
  if (hdl->block_mode == 2) {
    if (VFN(SSL_set_fd)(ssl, hdl->sock ? hdl->sock->socketNo : -1) == 0) {
      veltssl_ErrTrace(fn, "SSL_set_fd(socket)");
      return QSSLERR_SSL_SET_FD;
    }
    return QOV_O_K;
  }
  VELT_BIO* r = VFN(BIO_new)(VELT_BIO_TYPE_MEM);
  VELT_BIO* w = r ? VFN(BIO_new)(VELT_BIO_TYPE_MEM) : nullptr;
  if (r == nullptr || w == nullptr) {
    // The second channel is tried only when the first exists, so the first is the one that may
    // need freeing here.
    if (r) VFN(BIO_free)(r);
    veltssl_ErrTrace(fn, "BIO_new(BIO_TYPE_MEM)");
    return QSSLERR_BIO_MEM_NEW;
  }
  if (VFN(SSL_set_bio)(ssl, r, w) == 0) {
    // The SSL object did not take the channels, so both are still owned here. After a successful
    // call they go with the SSL object.
    VFN(BIO_free)(r);
    VFN(BIO_free)(w);
    veltssl_ErrTrace(fn, "SSL_set_bio(SSL,BIO_MEM_read,BIO_MEM_write)");
    return QSSLERR_SSL_SET_BIO;
  }
  ps->rbio = r;
  ps->wbio = w;
  if (VFN(SSL_set_read_ahead_mode)(ssl, 1) == 0) veltssl_ErrTrace(fn, "SSL_set_read_ahead_mode(ON)");
  // Fetches the records behind the two channels. ReadPass points the read side at its own buffer,
  // and SendPending empties the write side, both without a copy through the library.
  if (VFN(BIO_mem_get_mem)(w, &ps->wmem) == 0 || ps->wmem == nullptr || VFN(BIO_mem_get_mem)(r, &ps->rmem) == 0 ||
      ps->rmem == nullptr)
    return QSSLERR_BIO_ERROR;
  return QOV_O_K;
}

// veltssl_set_sni: the server name a client sends.
void SetSni(QSSL_HDL hdl, VeltPSess* ps) {
  // A reference into the session record, so changes to it are changes to the session. Null means
  // that the caller said nothing; an empty string means that no name shall be sent, and SslPrepare
  // acts on it.
  char*& name = ps->head.server_name;
  if (name != nullptr) {
    if (name[0] == '\0') {
      QSSL_TRC(2, "  Caller requests supressing TLSextSNI for target '%.128s'\n",
               hdl->target_host ? hdl->target_host : "");
    } else if (qssl_sni_blocklist != nullptr && QovISSLHostListMatch(&qssl_sni_blocklist, name, std::strlen(name))) {
      QSSL_TRC(2, "  suppressing given TLSextSNI for blocklisted target '%.128s'\n", name);
      // Emptied rather than freed: a null name would read as "not set", while the empty one keeps
      // the decision.
      name[0] = '\0';
    }
    return;
  }
  if (hdl->target_host == nullptr || VFN(SSL_ctrl) == nullptr) return;
  const std::string t = hdl->target_host;
  std::string part;
  bool usable = true;
  if (t.empty()) {
    usable = false;
  } else if (t.find(':') != t.rfind(':')) {
    usable = false;  // an IPv6 address
  } else {
    size_t colon = t.find(':');
    // The port is cut off, so "web:443" gives "web". A target that starts with a colon is taken as
    // it stands and then fails the character test below.
    part = (colon == std::string::npos || colon == 0) ? t : t.substr(0, colon);
    // The server name extension carries a host name without the trailing dot of its absolute form.
    while (!part.empty() && part.back() == '.') part.pop_back();
    if (part.size() > 255) {
      QSSL_TRC(1, "%.32s(): supplied hostname too long (%lu chars, max=255)", "VeltSSL_SetSessionParam",
               static_cast<unsigned long>(part.size()));
      usable = false;
    }
    bool letter = false;
    // The name is put into lower case and checked in the same pass. "Web-1.Example" becomes
    // "web-1.example", while a blank or a slash makes the target unusable as a server name.
    for (char& c : part) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c >= 'a' && c <= 'z')
        letter = true;
      else if (!((c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'))
        usable = false;
    }
    if (!letter) usable = false;  // an IPv4 address
  }
  // The list is searched with the cleaned name, after port, trailing dots and capitals are gone.
  if (usable && qssl_sni_blocklist != nullptr && QovISSLHostListMatch(&qssl_sni_blocklist, part.c_str(), part.size())) {
    QSSL_TRC(2, "  No automagic TLSextSNI for blocklisted target '%.128s'\n", part.c_str());
    usable = false;
  }
  if (usable) {
    // The copy belongs to the session and is freed in SessionDone.
    name = strdup(part.c_str());
    QSSL_TRC(2, "  automagic TLSextSNI for target '%.128s'\n", part.c_str());
  } else {
    QSSL_TRC(2, "  Can not use TLSextSNI for target '%.128s'\n", t.c_str());
  }
}

// ---------------------------------------------------------------- handshake completion

int ShowCaDNames(VeltPSess* ps, int level, bool renego);

// Turns a failed handshake into a result code. Plain closes are sorted out first, then the causes
// that a server knows by their code, then a lost connection; what remains is traced in full and
// mapped by library code or alert. The order matters, as each early return decides which code the
// caller sees.
int FinishFailure(const char* fn, const char* op, int fail_code, QSSL_HDL hdl, VeltPSess* ps, bool server,
                  bool resumed) {
  // Kept in a local because the tracing calls further down clear the library's errors, while the
  // code is still needed for the final choice.
  const unsigned code = VFN(th_last_error)();
  const int kind = VFN(SSL_check_last_io)(SslOf(ps), 0);
  if (!server && code == VELT_ERR_ALPN_SERVER_ABORTED) return QSSLERR_ALPN_SERVER_ABORTED;
  // No error code and a kind no higher than close-notify: the peer ended the connection, which is
  // reported as such and not as a failed handshake.
  if (kind <= VELT_IO_CLOSE_NOTIFY && code == 0) {
    QSSL_TRC(3, "  peer has closed connection\n");
    VFN(aux_free_error)();
    return QSSLRC_CONN_CLOSED;
  }
  if (code == VELT_ERR_NO_CLOSE_NOTIFY) {
    QSSL_TRC(2, "  no TLS close notify alert messages have been exchanged\n");
    VFN(aux_free_error)();
    return QSSLRC_CONN_CLOSED;
  }
  if (server) {
    // The server's own refusals come before the connection check. The client often hangs up after
    // them, and the check would then hide the cause behind a closed connection.
    if (code == VELT_ERR_NO_COMMON_CIPHER || code == VELT_ERR_NO_COMMON_CIPHER2) {
      QSSL_TRC(1, " *** ERROR => No common SSL/TLS ciphersuite with SSL/TLS client!\n");
      VFN(aux_free_error)();
      return QSSLERR_NO_COMMON_CIPHERSUITE;
    }
    if (code == VELT_ERR_INAPPROPRIATE_FALLBACK) {
      QSSL_TRC(1, " *** SSL-Info: Client-requested \"Kick Me!\" Handshake failure (rfc7507 TLS_FALLBACK_SCSV)\n");
      return QSSLERR_INAPPROPRIATE_FALLBACK;
    }
    if (code == VELT_ERR_NO_CLIENT_CERT_SENT) {
      QSSL_TRC(1, " *** SSL-Info: Server-configured Handshake failure, client did not send _required_ client cert\n");
      return QSSLERR_MISSING_CLIENT_CERT;
    }
  }
  // A server whose client went away reports that; a client reports what the server said.
  if (server) {
    if (int crc = CheckConnection(hdl); crc != QOV_O_K) {
      VFN(aux_free_error)();
      return crc;
    }
  }
  if (server && code == VELT_ERR_NO_COMMON_ALPN) return QSSLERR_ALPN_NO_COMMON_PROTOCOL;
  // Comes before veltssl_ErrTrace, which clears the errors this text is made from.
  ErrTraceDetail(hdl, op);
  const int alert_rc = IsAlert(code) ? AlertToRc(code) : 0;
  veltssl_ErrTrace(fn, op, ps, SslOf(ps), -1);
  // A server that refused the handshake after asking for a certificate (typically one this client
  // has not got): which CAs it would have taken tells the reader what is missing.
  if (!server && !resumed && StateOf(ps) > 0x215F && (trc_level >= 2 || code == VELT_ERR_ALERT_BASE + 0x40))
    ShowCaDNames(ps, 1, false);
  // Works on the saved code. The expired and untrusted cases are named from the point of view of
  // each side: a server speaks of the client's certificate, a client of its peer's.
  switch (code) {
    case VELT_ERR_CERT_EXPIRED:
      return server ? QSSLERR_CLIENT_CERT_EXPIRED : QSSLERR_PEER_CERT_EXPIRED;
    case VELT_ERR_CERT_UNTRUSTED:
      return server ? QSSLERR_CLIENT_CERT_UNTRUSTED : QSSLERR_PEER_CERT_UNTRUSTED;
    case VELT_ERR_HANDSHAKE_FAILURE:
      return QSSLERR_HANDSHAKE_FAILURE;
    case VELT_ERR_SRV_UNSUPP_VERSION:
      // This code has a meaning for a server alone; a client gets the general code of the failed
      // call, and the next case does the reverse.
      return server ? QSSLERR_UNSUPP_PROTOCOL_VERSION : fail_code;
    case VELT_ERR_CLI_UNSUPP_VERSION:
    case VELT_ERR_CLI_UNSUPP_VERSION2:
      return server ? fail_code : QSSLERR_UNSUPP_PROTOCOL_VERSION;
    default:
      break;
  }
  // An alert from the peer says more than the general code, so it is preferred where there was
  // one.
  return alert_rc != 0 ? alert_rc : fail_code;
}

// veltssl_ShowCaDNames: the CA names of the server's certificate request, at the given level.
int ShowCaDNames(VeltPSess* ps, int level, bool renego) {
  // A library without this call is no error: the list is extra information for the trace.
  auto fn = VFN(SSL_get_certificate_request_ca_dnames);
  if (fn == nullptr || SslOf(ps) == nullptr) return QOV_O_K;
  char** names = nullptr;
  int count = 0;
  if (fn(SslOf(ps), renego ? 1 : 0, &names, &count) == 1) {
    QSSL_TRC(level, "  Server's List of trusted CAs (from %s CertRequest message):\n", renego ? "renego" : "initial");
    for (int i = 0; i < count; ++i) {
      if (names[i] != nullptr && names[i][0] != '\0')
        QSSL_TRC(level, "    #%-2d \"%.512s\"\n", i + 1, names[i]);
      else
        QSSL_TRC(level, "    #%-2d HUH!? -- EMPTY DNAME\n", i + 1);
      // Each name and then the array itself come from the library and are given back through its
      // own free function.
      VFN(aux_free)(names[i]);
    }
    VFN(aux_free)(names);
  } else if (VFN(th_last_error)() == VELT_ERR_NO_CERT_REQUEST) {
    QSSL_TRC(level, "  (No certificate request received from Server)\n");
  }
  // Nothing that went wrong in here may be taken later for a failure of the session. Callers who
  // still need the last error must have read it before.
  VFN(aux_free_error)();
  return QOV_O_K;
}

// veltssl_finish_connect / veltssl_finish_accept: judges the end of a handshake.
int Finish(const char* fn, const char* op, int fail_code, QSSL_HDL hdl, int r) {
  // Both ways of running a handshake end here. Version and ALPN are read first, so that they are
  // known for failures as well; r of 0 or less goes to FinishFailure. For a success the
  // certificates are judged, then completeness, and then the session is cached if it is a client's
  // and may be resumed.
  VeltPSess* ps = VeltPS(hdl);
  VELT_SSL* ssl = SslOf(ps);
  const bool server = hdl->role == ROLE_SERVER;
  int version = 0;
  // When the library cannot tell the version, the one found earlier by ReadPass stays in place.
  if (VFN(SSL_get_protocol_version_numbers) != nullptr && VFN(SSL_get_protocol_version_numbers)(ssl, &version) == 1)
    ps->proto_version = version;
  const char* vtext = QovISSLProtocolVersionName(static_cast<uint16_t>(ps->proto_version));
  if ((hdl->alpn_buf != nullptr || (ps->head.ctx && ps->head.ctx->alpn.buf)) && VFN(SSL_get_alpn_protocol) != nullptr) {
    // The array is filled with zeros and the library is offered 255 of its 256 bytes, so the text
    // has an end in each case.
    char alpn[256] = "";
    if (VFN(SSL_get_alpn_protocol)(ssl, alpn, 255) == 1) {
      QSSL_TRC(3, "  ALPN-result: \"%.256s\"\n", alpn);
      if (alpn[0] != '\0') {
        // A second handshake on the same session may bring a new result, so the old string is
        // freed first.
        std::free(ps->head.alpn_result);
        ps->head.alpn_result = strdup(alpn);
      }
    } else {
      QSSL_TRC(2, "  Huh?  SSL::SSL_get_alpn_protocol() failed!?\n");
    }
  }
  int resumed = 0;
  const bool resumed_ok = VFN(SSL_is_session_resumed)(ssl, &resumed) == 1;
  if (!resumed_ok) veltssl_ErrTrace(fn, "SSL_is_session_resumed");
  if (r <= 0) {
    int rc = FinishFailure(fn, op, fail_code, hdl, ps, server, resumed_ok && resumed);
    // A client whose handshake failed forgets the cached session it tried, so that its next
    // attempt starts a full handshake and does not fail over the same entry.
    if (!server) {
      QovISSLDeleteFromCache(&ps->head.cache_entry, 0, 0);
      std::free(ps->head.cache_key);
      ps->head.cache_key = nullptr;
    }
    return rc;
  }
  const unsigned long st = ShowState(ps);
  const bool complete = st == VELT_STATE_OK;
  if (!server && resumed_ok) {
    if (resumed)
      QSSL_TRC(3, "  SSLSessionStart: resumed SSL session (%.32s) %.32s\n", vtext, "");
    else
      QSSL_TRC(3, "  SSLSessionStart: %.20s SSL session (%.32s) %.32s\n", ps->hs_count < 2 ? "new" : "renego", vtext,
               "");
  }
  // A server that did not ask for a certificate has none to look for. A client goes through this
  // block each time, because it expects one from its server.
  if (!server || hdl->auth_type == AUTH_ASK_CLIENT_CERT || hdl->auth_type == AUTH_REQUIRE_CLIENT_CERT) {
    VELT_CERTIFICATES* certs = nullptr;
    if (VFN(SSL_get_peer_certificates)(ssl, &certs) == 0 || certs == nullptr) {
      // A missing certificate is an ordinary outcome here and is cleared quietly; the other errors
      // are traced.
      if (VFN(th_last_error)() == VELT_ERR_NO_PEER_CERT)
        VFN(aux_free_error)();
      else
        veltssl_ErrTrace(fn, "SSL_get_peer_certificates");
      if (server) {
        QSSL_TRC(1, "  No Client Certificate\n");
      } else if (complete) {
        QSSL_TRC(3, "  Stop! Required server certificate not present\n");
        return QSSLERR_NO_SERVER_CERT;
      }
    } else {
      // Counts the certificates behind the peer's own, which has number 1. With three in all,
      // numbers 2 and 3 are found and 4 is not, so the count is 2.
      int chain = 0;
      while (VFN(aux_get_Certificate_n_from_Certificates)(certs, chain + 2) != nullptr) ++chain;
      // Kept for GetPeerInfo, GetPeerInfo2 and OpsPeerServerCert, which use it instead of asking
      // the library again.
      ps->head.peer_certs = certs;
      hdl->peer_cert_received = 1;
      if (server)
        QSSL_TRC(3, "  %.32s Client Certificate available (FCPath-Len= %d)\n",
                 hdl->auth_type == AUTH_ASK_CLIENT_CERT ? "Optional" : "REQUIRED", chain);
      else
        QSSL_TRC(3, "  Server Certificate available (FCPath-Len= %d)\n", chain);
    }
    if (!server && !resumed && trc_level >= 2 && (complete || st > 0x215F)) ShowCaDNames(ps, 2, false);
  } else {
    QSSL_TRC(3, "  No Client Cert requested (AUTH_%.64s)\n", QovISSLAuthTypeName(hdl->auth_type));
  }
  // The call succeeded, yet the library is not in its final state. For a client the cached session
  // goes too, since it did not lead to a working connection.
  if (!complete) {
    QSSL_TRC(1, "%.64s(): incomplete %s SSL/TLS handshake\n", fn, ps->hs_count < 2 ? "initial" : "renego");
    if (!server) QovISSLDeleteFromCache(&ps->head.cache_entry, 0, 0);
    return server ? QSSLERR_UNKNOWN_BEHAVIOUR : fail_code;
  }
  // Asked for again after the handshake: a server that requires a certificate does not accept a
  // session in which none was received, even if the library let it through.
  if (server && hdl->auth_type == AUTH_REQUIRE_CLIENT_CERT && !hdl->peer_cert_received) {
    QSSL_TRC(3, "  Stop! Required client certificate not present\n");
    return QSSLERR_NO_CLIENT_CERT;
  }
  if (server) {
    if (trc_level >= 3) {
      char offered[1024] = "";
      if (VFN(SSL_get_cipher_suites_peer)(ssl, offered, sizeof offered - 1) == 1)
        QSSL_TRC(3, "  Client-offered Ciphersuites: \"%.1024s\"\n", offered);
    }
    unsigned id = 0;
    const char* name = nullptr;
    if (VFN(SSL_get_cipher_suite_used)(ssl, &id) == 0 || VFN(SSL_CIPHER_SUITE_get_name_info)(id, &name) == 0) {
      VFN(aux_free_error)();
      name = nullptr;
    }
    QSSL_TRC(2, "  %s (%.32s, %.64s{%02x,%02x})\n", resumed ? "Cached session resumed" : "New session", vtext,
             name ? name : "<?missing cipher suite name?>", (id >> 8) & 0xFF, id & 0xFF);
  }
  // A new server session gets the lifetime of its context, or 1800 when the context has none. A
  // resumed one keeps the time it was given at first.
  if (server && !resumed && ps->head.ctx != nullptr) {
    VELT_SSL_SESSION* sess = nullptr;
    if (VFN(SSL_get_session)(ssl, &sess) == 1 && sess != nullptr)
      VFN(SSL_SESSION_set_timeout)(sess, ps->head.ctx->cache_lifetime > 0 ? ps->head.ctx->cache_lifetime : 1800);
  }
  hdl->resumed = resumed ? 1 : 0;
  // A new TLS 1.3 client session can be cached only once its NewSessionTicket has arrived.
  if (!server && !resumed && ps->proto_version == 0x0304) return QOV_O_K;
  // Must come before AddToCache, which decides by the length of the id.
  GetSessionId(ps);
  if (!server && !resumed) AddToCache(hdl, ps);
  char hex[160];
  HexId(ps->sid, ps->sid_len, hex, sizeof hex);
  QSSL_TRC(2, "  %s TLS session_id=\"%s\"\n", ps->hs_count > 1 ? "renego " : resumed ? "resumed" : "new    ", hex);
  return QOV_O_K;
}

// veltssl_check_session_ticket (client, TLS 1.3): caches the session once its ticket arrived.
int CheckSessionTicket(QSSL_HDL hdl, VeltPSess* ps) {
  // ReadPass calls this after records of the data phase until the ticket flag is set, because the
  // ticket comes at a time the server chooses.
  static const char fn[] = "veltssl_check_session_ticket";
  if (VFN(SSL_ctrl) == nullptr) {
    QSSL_TRC(2,
             "%s():  Cannot query the TLS 1.3 session ticket status because KRV too old. No session will be cached.\n",
             fn);
    return QOV_O_K;
  }
  int status = 0;
  if (VFN(SSL_ctrl)(SslOf(ps), VELT_CTRL_NEW_SESSION_TICKET, 0, &status) != 1) {
    QSSL_TRC(1, "%s():  SSL:SSL_ctrl(SSL_CTRL_NEW_SESSION_TICKET) FAILED!\n", fn);
    QSSL_TRC(1, "%s():  Cannot query the TLS 1.3 session ticket status because of error. No session will be cached.\n",
             fn);
    return QSSLERR_SSL_CTRL;
  }
  // No ticket yet. The flag stays unset, so the question is put again after the next record.
  if (status != 1) return QOV_O_K;
  QSSL_TRC(3, "%s():  received NewSessionTicket message. Session is now cacheable.\n", fn);
  // Ends the asking: later tickets of this session are not looked for.
  ps->ticket = true;
  GetSessionId(ps);
  // Also a resumed session keeps the ticket it got now, in place of the one it used: the next
  // connection resumes with it (a ticket once used may not be good again).
  AddToCache(hdl, ps);
  char hex[160];
  HexId(ps->sid, ps->sid_len, hex, sizeof hex);
  QSSL_TRC(2, "  %s TLS session_id=\"%s\"\n", hdl->resumed ? "resumed" : "new    ", hex);
  return QOV_O_K;
}

// Sorts out why SSL_read gave nothing. The different forms of a closed connection all become
// QSSLRC_CONN_CLOSED with the errors cleared; what is left is a real failure, kept with the
// session and traced.
int MapReadError(const char* fn, QSSL_HDL hdl, int r) {
  VeltPSess* ps = VeltPS(hdl);
  if (r > 0) return QOV_O_K;
  const int kind = VFN(SSL_check_last_io)(SslOf(ps), 0);
  const unsigned code = VFN(th_last_error)();
  if (kind < VELT_IO_SHOULD_HANDSHAKE) {
    // Remembers that the peer ended the session properly. ReadNB and ReadBlocking mark the data as
    // possibly truncated when a close comes without this flag.
    if (kind == VELT_IO_CLOSE_NOTIFY) ps->close_notify = true;
    QSSL_TRC(3, "  peer has closed connection\n");
    VFN(aux_free_error)();
    return QSSLRC_CONN_CLOSED;
  }
  if (code == VELT_ERR_NO_CLOSE_NOTIFY) {
    QSSL_TRC(2, "  no SSL close notify alert messages have been exchanged\n");
    VFN(aux_free_error)();
    return QSSLRC_CONN_CLOSED;
  }
  if (code == VELT_ERR_FUNCTION_NOT_AVAIL) {
    QSSL_TRC(3, "  Huh? Converting ESSL_API_FUNCTIONALITY_NOT_AVAILABLE into CONN_CLOSED\n");
    VFN(aux_free_error)();
    return QSSLRC_CONN_CLOSED;
  }
  if (r == 0) {
    veltssl_ErrTrace(fn, "SSL_read");
    return QSSLRC_CONN_CLOSED;
  }
  // The socket is asked before the library is blamed: if the connection is gone, that is the
  // result, and the library's error is a mere consequence of it.
  if (int crc = CheckConnection(hdl); crc != QOV_O_K) {
    VFN(aux_free_error)();
    return crc;
  }
  // The text for the caller is made first, as the trace below clears the errors.
  ErrTraceDetail(hdl, "SSL_read");
  veltssl_ErrTrace(fn, "SSL_read", ps, SslOf(ps), r);
  return code == VELT_ERR_CERT_EXPIRED ? QSSLERR_PEER_CERT_EXPIRED : QSSLERR_SSL_READ;
}

// ---------------------------------------------------------------- the record reader

const char* RecKind(unsigned char type, int len) {
  // The length includes the 5 header bytes. A change_cipher_spec record alone has 6; 7 or more
  // means that MergeRecords joined the following records to it.
  switch (type) {
    case 20:
      return len < 7 ? "ccs" : "css+fin";
    case 21:
      return "alert";
    case 22:
      return "hs";
    case 23:
      return "data";
    default:
      return "-?-";
  }
}

const char* RecTypeName(unsigned char type) {
  switch (type) {
    case 20:
      return "ChangeCipherSpec";
    case 21:
      return "Alert";
    case 22:
      return "Handshake";
    case 23:
      return "Application Data";
    default:
      return "??";
  }
}

// Reads and drops the byte a cautious read left in the socket (it is already in the buffer).
int DropHeldByte(QSSL_HDL hdl, VeltPSess* ps) {
  // A cautious read leaves the last byte of a record in the socket although the buffer already has
  // it. It must be taken out before the next read, or it would arrive a second time and shift the
  // whole stream by one byte. The zero timeout is enough, since the byte is known to be there.
  if (!ps->byte_held) return QOV_O_K;
  // Cleared before the receive, so a drop that fails is not tried again.
  ps->byte_held = false;
  char c = 0;
  int got = 0;
  int no_wait = 0;
  return QovISSLSiRecv(hdl, &c, 1, 1, &no_wait, &got, 0);
}

// Merges the complete records that follow a complete handshake, alert or change_cipher_spec record
// in the buffer into one run, fed to the library at once; application data and incomplete or
// oversized records end the run.
void MergeRecords(QSSL_HDL hdl, VeltNetBuf& nb) {
  for (;;) {
    // With a 6-byte record followed by one of 45 bytes, avail is 51 and rest is 45. The second is
    // complete, rec_len grows to 51, and the next turn finds a rest of 0 and stops.
    const int avail = nb.len - nb.off;
    const int rest = avail - nb.rec_len;
    if (rest < 5) return;
    const unsigned char* h = nb.data + nb.off + nb.rec_len;
    int total = 0;
    unsigned char type = 0;
    // A record that fails the check is not reported here. It stays in the buffer and comes up
    // again at the head of the reader's loop, where the error is returned.
    if (veltssl_check_non_tls_peer(hdl, h, rest, &total, &type) != QOV_O_K || type == 23 || total - 5 > 0x4800 ||
        total > rest)
      return;
    nb.rec_len += total;
    // rec_type keeps the type of the first record, so a change_cipher_spec further back needs its
    // own mark; ReadPass uses it to count handshakes.
    if (type == 20) nb.ccs_seen = true;
    QSSL_TRC(4, "  merging TLS record type=%d (%s)  len=%d  (total=%d)\n", type, RecTypeName(type), total, nb.rec_len);
  }
}

// One reader pass: reads TLS records from the socket into the network buffer, checks them and hands
// each complete record (or run of merged records) to the library; drives a running handshake to its
// end; delivers application data into buf. Without read-ahead (I/O flag 4) records are read exactly:
// a header, then the bytes the record still lacks.
int ReadPass(QSSL_HDL hdl, VeltPSess* ps, char* buf, int buflen, int* timeout, int* delivered) {
  static const char fn[] = "veltssl_read";
  *delivered = 0;
  // The bytes from off up to len are received but not yet fed to the library. rec_len is the
  // length of the record at off, header included, or 0 while its header has not been judged. All
  // of this survives a return, so a pass that would block is taken up again by the next call.
  VeltNetBuf& nb = ps->nb;
  int flush_rc = QOV_O_K;
  const int entry_timeout = *timeout;
  int zero_timeout = 0;
  if (ps->byte_held) {
    // The record is complete in the buffer, and the held byte just keeps the socket readable for
    // the caller. A call without a buffer still does not want the data, so it gets the result of
    // the earlier read again.
    if (buflen == 0) return ps->remembered_rc;
    QSSL_TRC(3, "%s(): Cleaning peeked byte from socket (after cautious read).\n", fn);
    if (int rc = DropHeldByte(hdl, ps); rc != QOV_O_K) return rc;
  }
  for (;;) {
    VELT_SSL* ssl = SslOf(ps);
    // Data the library has already decrypted goes out before new records are read, and it keeps
    // its order that way.
    if (ssl != nullptr && buflen > *delivered && !ps->hs_running) {
      int pend = 0;
      if (VFN(SSL_pending)(ssl, &pend) == 1 && pend > 0) {
        int r = VFN(SSL_read)(ssl, buf + *delivered, buflen - *delivered);
        // After some bytes were delivered the error waits: the caller gets the data now and meets
        // the error on the next call.
        if (r < 1) return *delivered > 0 ? QOV_O_K : MapReadError(fn, hdl, r);
        *delivered += r;
        continue;
      }
    }
    // As soon as there is data the pass ends, so it does not wait on the socket for more.
    if (*delivered > 0) return QOV_O_K;
    int avail = nb.len - nb.off;
    // A server's first bytes may be an SSLv2-form CLIENT-HELLO, judged once 11 bytes are there.
    const bool v2_start =
        nb.rec_len == 0 && ps->first_record && avail >= 3 && (nb.data[nb.off] & 0x80) && nb.data[nb.off + 2] == 1;
    if (v2_start && avail >= 5) {
      const unsigned char* h = nb.data + nb.off;
      // Either byte order of version 2.0 counts as a client that offers nothing newer.
      if ((h[3] == 2 && h[4] == 0) || (h[3] == 0 && h[4] == 2)) {
        QSSL_TRC(1, "*** WARNING => %s(): Client offers only SSL 2.0 -- which we do not support\n", fn);
        return QSSLRC_SSLV2_IS_REJECTED;
      }
    }
    if (v2_start && avail >= 11) {
      const unsigned char* h = nb.data + nb.off;
      if (h[3] == 3 && h[4] <= 31 && h[7] == 0 && (h[8] == 0 || h[8] == 16) && h[9] == 0 && h[10] != 0) {
        // The length must be the sum of its parts. With 24 bytes of cipher specs, no session id
        // and a challenge of 16, that is 9 + 24 + 0 + 16 = 49. The record then takes 51 bytes,
        // since the two length bytes are not part of the count.
        const int len15 = ((h[0] & 0x7F) << 8) | h[1];
        if (len15 != 9 + ((h[5] << 8) | h[6]) + h[8] + h[10]) {
          QSSL_TRC(1, "%s(): Invalid SSLv2 record length (%02x %02x)\n", fn, h[0], h[1]);
          return QSSLERR_BAD_SSL2_CLIENTHELLO;
        }
        nb.rec_len = len15 + 2;
        nb.rec_type = 22;
        ps->hs_running = true;
        ps->ch_inspected = true;
        // Tells the code further down to leave out the checks for TLS records, whose layout this
        // hello does not have.
        ps->sslv2_hello = true;
        QSSL_TRC(1, "  Initial SSL 2.0 CLIENT-HELLO (clv=%d,%d)\n", 3, h[4]);
      }
    }
    // Bytes that may begin an SSLv2 hello are not judged as TLS until 11 of them are there. If
    // they then prove to be something else, the TLS check sees them and reports it.
    if (nb.rec_len == 0 && avail >= 5 && !(v2_start && avail < 11)) {
      const unsigned char* h = nb.data + nb.off;
      int total = 0;
      unsigned char type = 0;
      int rc = veltssl_check_non_tls_peer(hdl, h, avail, &total, &type);
      if (rc != QOV_O_K) return rc;
      nb.rec_len = total;
      nb.rec_type = type;
      QSSL_TRC(4, "  TLS record type=%d (%s)  len=%d\n", type, RecTypeName(type), total);
      if (type == 22) ps->hs_running = true;
    }
    // First the header is needed, then the record. After a header that announces 100 bytes, 105
    // are needed in all.
    const int need = nb.rec_len != 0 ? nb.rec_len : (v2_start ? 11 : 5);
    if (avail < need) {
      const bool tls13 = ps->proto_version == 0x0304;
      const bool unwanted_data = buflen == 0 && nb.rec_len != 0 && nb.rec_type == 23 && !ps->hs_running;
      // Under TLS 1.2 an application-data record nobody waits for stays in the socket, which then
      // shows readable to the caller; under TLS 1.3 it is read (post-handshake messages come that
      // way) with its last byte only peeked, for the same reason.
      if (unwanted_data && !tls13) return QOV_O_K;
      const int want = need - avail;
      // want is what is still missing, size is the room offered to the receive call. With an empty
      // buffer 5 bytes are missing and 16 are offered, unless I/O flag 1 asks for the exact
      // amount; inside a record both are the same.
      int size = nb.rec_len != 0 ? want : ((hdl->io_flags & 0x1) ? want : (want > 16 ? want : 16));
      if ((hdl->io_flags & 0x4) && !(hdl->io_flags & 0x1) && !unwanted_data && !(buflen == 0 && !ps->hs_running)) {
        // Read ahead into the free room (whole 16-byte units).
        const int room = ((nb.cap - avail) / 16) * 16;
        if (room > size) size = room;
      }
      // First the waiting bytes are moved to the front, which makes the space before off usable
      // again; the buffer grows when even that is not enough. Pointers into the buffer are taken
      // anew in each turn of the loop, after this step.
      if (nb.off + avail + size > nb.cap) {
        if (nb.off > 0 && avail > 0) std::memmove(nb.data, nb.data + nb.off, static_cast<size_t>(avail));
        nb.off = 0;
        nb.len = avail;
        if (avail + size > nb.cap) {
          int rc = veltssl_grow_netbuf(avail + size, &nb, false, false);
          if (rc != QOV_O_K) return rc;
        }
      }
      int got = 0;
      const char cautious = unwanted_data ? 1 : 0;
      if (cautious)
        QSSL_TRC(3, "%.32s(): cautious read - last byte remains in socket to preserve readable event for caller.\n",
                 fn);
      // A cautious read offers room for the missing bytes alone, so nothing of a following record
      // is taken along with the peeked byte.
      int rc = QovISSLSiRecv(hdl, reinterpret_cast<char*>(nb.data) + nb.len, cautious ? want : size, want, timeout,
                             &got, cautious);
      // Counted before the result is judged: bytes that came before a timeout are kept, and the
      // next call goes on from there.
      nb.len += got;
      if (cautious && rc == QOV_O_K) ps->byte_held = true;
      if (rc != QOV_O_K) return rc;
      continue;
    }
    // A first hello and the pieces of a split one are left unmerged, since each of them is
    // inspected as a record of its own.
    if (nb.rec_len != 0 && nb.rec_type != 23 && !ps->first_record && ps->ch_copy == nullptr && !ps->sslv2_hello)
      MergeRecords(hdl, nb);
    // A complete record.
    const unsigned char* rec = nb.data + nb.off;
    // The part behind the 5-byte header. For an SSLv2 hello the value has no meaning, and the
    // checks on it are skipped.
    const int content = nb.rec_len - 5;
    const bool v2_hello = ps->sslv2_hello;
    const bool first = ps->first_record && !v2_hello;
    if (v2_hello) {
      // Its own checks were made above; the library reads it as it stands.
      ps->sslv2_hello = false;
      ps->first_record = false;
      // A server gets its SSL object here or after the TLS hello was checked, and not when the
      // session starts. Until then the pointer is null, which the tests on ssl in this loop allow
      // for.
      if (SslOf(ps) == nullptr) {
        int rc = SslPrepare(hdl, ps);
        if (rc != QOV_O_K) return rc;
      }
      ssl = SslOf(ps);
    } else if (first && content < 4) {
      QSSL_TRC(1,
               "  ClientHello initial record is too small to allow for proper processing - at least 4 bytes of "
               "record content are needed to process the handshake header!\n");
      return QSSLERR_TLS_RECORD_TOO_SMALL;
    }
    if (!v2_hello && content > 0x4800) {
      QSSL_TRC(2, "  Record size is too large or may result in arithmetic errors (reclen=%d)!\n", content);
      return QSSLERR_TLS_RECORD_TOO_LARGE;
    }
    // An odd version in the header is traced, but the record still goes on to the library.
    if (!v2_hello && (rec[1] != 3 || rec[2] > 15))
      QSSL_TRC(2, "  Invalid record protocol version! (major byte=%d, minor byte=%d)\n", rec[1], rec[2]);
    if (first) {
      if (nb.rec_type != 22) {
        QSSL_TRC(1, "  Expected a handshake record but received something else (rectype=%d)\n", nb.rec_type);
        return QSSLRC_NOT_CLIENT_HELLO;
      }
      if (rec[5] != 1) {
        QSSL_TRC(1, "%.32s(): error in ClientHello!\n", fn);
        return QSSLRC_NOT_CLIENT_HELLO;
      }
      // A length of three bytes: 00 01 FC is 508. With the 4 header bytes the message takes 512,
      // so a record content of 512 or more holds it whole.
      const int hs_len = (rec[6] << 16) | (rec[7] << 8) | rec[8];
      if (hs_len + 4 <= content) {
        int rc = veltssl_check_TLSextSNI(hdl, rec, rec[1], rec[2], nb.rec_len, hs_len);
        if (rc != QOV_O_K) return rc;
      } else {
        // Fragmented: the records go to the library as they come; a copy is assembled for inspection.
        if (hs_len > 0xFFFF) {
          QSSL_TRC(
              1,
              "  TLS ClientHello handshake message exceeds the maximum allowed size of 64 kB (hsmlen=%d, reclen=%d)!\n",
              hs_len, nb.rec_len);
          QSSL_TRC(1, "%.32s(): error in ClientHello!\n", fn);
          return QSSLERR_TLS_RECORD_TOO_LARGE;
        }
        QSSL_TRC(2, "  receiving a fragmented TLS ClientHello handshake message (hsmlen=%d, reclen=%d)\n", hs_len,
                 nb.rec_len);
        // The copy is laid out as a single record: 5 bytes of record header, 4 of handshake header
        // and the message, hence the 9. It serves the inspection alone, while the library is fed
        // the records as they came.
        ps->ch_copy = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(hs_len) + 9));
        if (ps->ch_copy == nullptr) return QSSLERR_OUT_OF_MEMORY;
        // The record header has two bytes for the length, so the sum of message and header must
        // not pass 0xFFFF. A message longer than 0xFFFB gets 0 there; the real length is handed
        // over separately.
        const int whole = hs_len > 0xFFFB ? 0 : hs_len + 4;
        const unsigned char head[5] = {22, rec[1], rec[2], static_cast<unsigned char>(whole >> 8),
                                       static_cast<unsigned char>(whole)};
        std::memcpy(ps->ch_copy, head, 5);
        // The content fits, as this branch is taken when it is smaller than the message with its
        // header.
        std::memcpy(ps->ch_copy + 5, rec + 5, static_cast<size_t>(content));
        ps->ch_need = hs_len + 4;
        ps->ch_have = content;
        ps->ch_frags = 1;
        QSSL_TRC(2, "  Received a fragmented record of type handshake (%d/%d octets read, fragment count=1)\n",
                 ps->ch_have, ps->ch_need);
      }
      // From here on the records belong to a running handshake. When the hello was split, ch_copy
      // leads the following ones through the branch below.
      ps->first_record = false;
      if (SslOf(ps) == nullptr) {
        int rc = SslPrepare(hdl, ps);
        if (rc != QOV_O_K) return rc;
      }
      ssl = SslOf(ps);
    } else if (ps->ch_copy != nullptr) {
      int rc = QOV_O_K;
      if (nb.rec_type != 22) {
        QSSL_TRC(1, "  Expected a handshake record but received something else (rectype=%d)\n", nb.rec_type);
        rc = QSSLRC_NOT_CLIENT_HELLO;
      } else if (content == 0) {
        QSSL_TRC(1, "  Peer sent a zero-length fragment, which is not allowed!\n");
        rc = QSSLERR_TLS_RECORD_TOO_SMALL;
      } else if (++ps->ch_frags > 25) {
        QSSL_TRC(
            1, "%.32s(): client sent too many fragments! Received fragment no. %d but maximum allowed number is %d!\n",
            fn, ps->ch_frags, 25);
        rc = QSSLERR_TOO_MANY_FRAGMENTS;
      }
      if (rc != QOV_O_K) {
        QSSL_TRC(1, "%.32s(): error in fragmented record header!\n", fn);
        return rc;
      }
      // The last piece may also hold the start of another message. Copying stops at the end of the
      // hello, which is also the end of the allocated block.
      const int take = content < ps->ch_need - ps->ch_have ? content : ps->ch_need - ps->ch_have;
      std::memcpy(ps->ch_copy + 5 + ps->ch_have, rec + 5, static_cast<size_t>(take));
      ps->ch_have += take;
      QSSL_TRC(2, "  Received a fragmented record of type handshake (%d/%d octets read, fragment count=%d)\n",
               ps->ch_have, ps->ch_need, ps->ch_frags);
      if (ps->ch_have >= ps->ch_need) {
        unsigned char* copy = ps->ch_copy;
        // Taken out of the session before the check, so that the block is freed once here whatever
        // the check says. A hello that never gets complete is freed in SessionDone.
        ps->ch_copy = nullptr;
        const int hs_len = ps->ch_need - 4;
        rc = veltssl_check_TLSextSNI(hdl, copy, copy[1], copy[2], hs_len + 9, hs_len);
        std::free(copy);
        if (rc != QOV_O_K) return rc;
      }
    }
    if (ssl == nullptr) return QSSLERR_INTERNAL_BUG;
    // Marks that a change_cipher_spec goes to the library with this feed; hs_count is raised on
    // account of it once the library has accepted the bytes.
    if (nb.rec_type == 20 || nb.ccs_seen) ps->nb.ccs_fed = true;
    nb.ccs_seen = false;
    // A handshake record in the data phase opens a handshake anew. The loop then drives it to its
    // end with the same code as the first one.
    if (nb.rec_type == 20 || nb.rec_type == 22) ps->hs_running = true;
    // Feed the record in place.
    const VELT_BIO_MEM saved = *ps->rmem;
    ps->rmem->data = reinterpret_cast<char*>(nb.data + nb.off);
    ps->rmem->count = ps->rmem->size = nb.rec_len;
    const unsigned char type = nb.rec_type;
    const int rec_len = nb.rec_len;
    const int r = VFN(SSL_read)(ssl, buflen > 0 ? buf : nullptr, buflen);
    // The library lowers the count by what it took, so the difference is what was used of the
    // record.
    const int consumed = rec_len - ps->rmem->count;
    *ps->rmem = saved;
    nb.off += consumed;
    // The next turn has to judge a new header at the new offset.
    nb.rec_len = 0;
    if (nb.off > nb.len) {
      QSSL_TRC(1, "Something went wrong when calculating network buffer offset fields! (len=%d, skip=%d)\n", nb.len,
               nb.off);
      return QSSLERR_INTERNAL_BUG;
    }
    // An emptied buffer starts again from the front, which gives the next read the full room
    // without moving bytes.
    if (nb.off == nb.len) nb.off = nb.len = 0;
    if (ps->hs_running)
      QSSL_TRC(2, "  SSL:SSL_read(netin=%5d) %.8s, processed=%5d%.32s\n", rec_len, RecKind(type, rec_len), consumed,
               "");
    else
      QSSL_TRC(2, "  SSL:SSL_read(reclen=%5d) %.8s, out=%5d%.32s\n", rec_len, RecKind(type, rec_len), r > 0 ? r : 0,
               "");
    // Flush what the library wrote.
    if (ps->hs_running || ps->hs_out_pending) {
      // In a handshake the peer waits for this output before it answers, so sending may use the
      // caller's timeout.
      flush_rc = SendPending(hdl, ps, timeout);
    } else if (!(hdl->io_flags & 0x2000)) {  // the caller sends the data phase's output itself
      // In the data phase reading must not wait for sending. What the socket does not take now
      // stays in the channel, and would-block is therefore no error here; ReadNB and WriteNB try
      // again.
      int no_wait = 0;
      int frc = SendPending(hdl, ps, &no_wait);
      if (frc != QSSLRC_EWOULDBLOCK) flush_rc = frc;
    }
    if (flush_rc != QOV_O_K) return flush_rc;
    // A TLS 1.3 ticket arrives after the handshake inside an ordinary data record. The question is
    // put after a read that went well or that just wants more input.
    if (hdl->role != ROLE_SERVER && !ps->hs_running && !ps->ticket && ps->proto_version == 0x0304 &&
        (r >= 1 || VFN(SSL_check_last_io)(ssl, r) == VELT_IO_SHOULD_READ))
      CheckSessionTicket(hdl, ps);
    if (r >= 1 && !ps->hs_running) {
      // Once the handshake is over, payload can come from an application data record alone;
      // anything else shows that the bookkeeping of the records is wrong.
      if (type != 23) {
        QSSL_TRC(1, "%s(): Huh!? app data (len=%d) returned from handshake message!?\n", fn, r);
        return QSSLERR_INTERNAL_BUG;
      }
      *delivered += r;
      continue;
    }
    int version = 0;
    if (VFN(SSL_get_protocol_version_numbers) != nullptr && VFN(SSL_get_protocol_version_numbers)(ssl, &version) == 1 &&
        version != 0)
      ps->proto_version = version;
    const unsigned long st = StateOf(ps);
    const int kind = VFN(SSL_check_last_io)(ssl, r);
    if (ps->hs_running) {
      // The library took the record and wants the next one, or it already returned data. Both mean
      // that the handshake is going well.
      if (kind == VELT_IO_SHOULD_READ || r >= 1) {
        if (ps->nb.ccs_fed) {
          ++ps->hs_count;
          ps->nb.ccs_fed = false;
        }
        if (st == VELT_STATE_OK) {
          ps->hs_running = false;
          // Counts finished handshakes, while hs_count goes by change_cipher_spec records and is
          // set to 1 below when a handshake had none.
          ++ps->hs_completed;
          if (!OutputPending(ps)) ps->hs_out_pending = false;
          if (ps->hs_count == 0) ps->hs_count = 1;
          // SSL_read gives -1 when the handshake ended without data, and Finish takes values below
          // 1 as failure. The result is therefore raised to 1.
          int rc = Finish(fn, "SSL_read", QSSLERR_SSL_READ, hdl, r >= 1 ? r : 1);
          if (rc != QOV_O_K) return rc;
          if (r >= 1) *delivered += r;
          // A call without a buffer wanted the handshake alone and is done. A call with one goes
          // on to wait for data unless some came along.
          if (buflen == 0 || *delivered > 0) return QOV_O_K;
        }
        continue;
      }
      // The library wants neither more input nor has it data, so the handshake failed; Finish
      // finds the reason.
      return Finish(fn, "SSL_read", QSSLERR_SSL_READ, hdl, r);
    }
    if (r == -1 && kind == VELT_IO_SHOULD_READ) {
      QSSL_TRC(3, "  TLS app_data(23) record with 0 Bytes payload received (SSL_read()==-1)\n");
      // Nobody waits for data, and the record is dealt with, so the pass can end.
      if (buflen == 0) return QOV_O_K;
      if (ps->proto_version == 0x0304) {
        // A post-handshake message (a session ticket) took the place of data.
        if (ps->byte_held) {
          QSSL_TRC(3, "%s(): No app data received. Cleaning up socket after cautious read.\n", fn);
          if (int rc = DropHeldByte(hdl, ps); rc != QOV_O_K) return rc;
        }
        const int left = nb.len - nb.off;
        // Looks whether the next record is already here in full. Length bytes 00 40 mean 64, so 69
        // bytes must be in the buffer. If so, the loop goes on without touching the socket.
        const bool complete_next = left >= 5 && left >= (((nb.data[nb.off + 3] << 8) | nb.data[nb.off + 4]) + 5);
        if (!complete_next) {
          if (hdl->io_flags & 0x8000) {
            // The pointer is turned to a local zero, so the caller's own timeout value stays as it
            // is.
            timeout = &zero_timeout;  // read on, but do not wait for the socket any more
          } else if (entry_timeout != -1 && entry_timeout < 4000) {
            // A caller with a short timeout gets control back, as the record brought no data for
            // it. I/O flag 0x800 chooses between success with 0 bytes and would-block. A timeout
            // of -1 or of 4000 and more reads on.
            return (hdl->io_flags & 0x800) ? QOV_O_K : QSSLRC_EWOULDBLOCK;
          }
        }
      }
      continue;
    }
    return MapReadError(fn, hdl, r);
  }
}

// Tells the caller what to wait for: 0x1 for input, 0x2 for output, with 0x100 added while a
// handshake is involved. Each of the non-blocking operations calls it when it has done its work.
void SetIoState(QSSL_HDL hdl, VeltPSess* ps, int rc) {
  int io = 0;
  if (OutputPending(ps)) io |= static_cast<unsigned char>(ps->wmem->data[ps->out_sent]) == 23 ? 0x2 : 0x102;
  if (ps->hs_running) {
    io |= OutputPending(ps) ? 0x100 : 0x101;
  } else {
    int pend = 0;
    if (SslOf(ps) != nullptr && VFN(SSL_pending)(SslOf(ps), &pend) == 1 && pend > 0) {
      // The socket need not become readable for data the library already holds, so the caller is
      // told by this flag. A complete record in the network buffer counts the same way; an
      // incomplete one needs more input.
      hdl->more_data = 1;
    } else if (ps->nb.len > ps->nb.off) {
      if (ps->nb.rec_len != 0 && ps->nb.len - ps->nb.off >= ps->nb.rec_len)
        hdl->more_data = 1;
      else if (rc != QSSLRC_CONN_CLOSED)
        io |= 0x1;
      else if (ps->nb.rec_len != 0)
        QSSL_TRC(2, "  Incomplete TLS record (%d of %d bytes) on conn close!\n", ps->nb.len - ps->nb.off,
                 ps->nb.rec_len);
      else
        QSSL_TRC(2, "  Incomplete TLS record header (%d bytes) on conn close!\n", ps->nb.len - ps->nb.off);
    }
  }
  hdl->io_state = io;
}

// ---------------------------------------------------------------- provider operations

int SessionInit(QSSL_HDL hdl) {
  // Makes the session record and checks that a credential for the role exists, but takes none yet;
  // SslPrepare or a later call does that.
  auto* box = new (std::nothrow) VeltPSessBox;
  if (box == nullptr) return QSSLERR_OUT_OF_MEMORY;
  // Attached before the checks below, so that SessionDone finds and frees the box even after one
  // of the error returns.
  hdl->provider_session = box;
  box->ps.hs_running = true;
  bool have = false;
  switch (hdl->role) {
    case ROLE_CLIENT:
      if (hdl->auth_type == AUTH_USE_CLIENT_CERT || hdl->auth_type == AUTH_SRVCERT_NO_VERIFY) {
        have = qssl_defcred[ROLE_CLIENT].cred != nullptr;
      } else if (qssl_defcred[ROLE_ANON_CLIENT].cred != nullptr) {
        // A client that shows no certificate of its own is moved to the anonymous role when that
        // role has a credential. Later code goes by the changed role, for example VerifyMode.
        hdl->role = ROLE_ANON_CLIENT;
        have = true;
      }
      break;
    case ROLE_SERVER:
      have = qssl_defcred[ROLE_SERVER].cred != nullptr;
      break;
    case ROLE_ANON_CLIENT:
      if (hdl->auth_type != AUTH_NO_CLIENT_CERT && hdl->auth_type != AUTH_ANON_SRVCERT_NO_VERIFY)
        return QSSLERR_FUNC_ARGS;
      have = qssl_defcred[ROLE_ANON_CLIENT].cred != nullptr;
      break;
    default:
      return QSSLERR_BAD_ROLE;
  }
  // Without a default credential the session can still be used if the library setup allows for
  // that; otherwise the role is reported as not available.
  if (!have) {
    hdl->state = 1;
    return velt_state.no_default_cred ? QOV_O_K : QSSLERR_ROLE_NOT_AVAIL;
  }
  return QOV_O_K;
}

// Sends what is still waiting, then the closing alert, and then frees everything. When the caller
// allows for another try, a send that would block returns before anything is freed, so the session
// stays whole for the next call. Once it has run to its end, a further call finds no box and
// succeeds at once.
int SessionDone(QSSL_HDL hdl) {
  if (VFN(aux_free_error) != nullptr) VFN(aux_free_error)();
  VeltPSessBox* box = hdl != nullptr ? Box(hdl) : nullptr;
  if (box == nullptr) return QOV_O_K;
  VeltPSess* ps = &box->ps;
  int prov = QOV_O_K;
  int send_rc = QOV_O_K;
  // The held byte belongs to a record that was already read. If it stayed, whoever uses the socket
  // next would find it there.
  if (ps->byte_held) {
    QSSL_TRC(2, "%s(): Cleaning up leftover byte from socket before ending the session.\n", "VeltSSL_SessionDone");
    if (DropHeldByte(hdl, ps) != QOV_O_K) {
      QSSL_TRC(1, "%s(): Unable to read last byte from network.\n", "VeltSSL_SessionDone");
      prov = QSSLRC_CONN_CLOSED;
    }
  }
  bool unsent_data = false;
  if (hdl->block_mode == 0 && SslOf(ps) != nullptr && OutputPending(ps)) {
    // Application data still waiting: it goes first, within the session's time.
    int timeout = hdl->timeout;
    const int rc = hdl->sock == nullptr ? QSSLERR_NEED_SI_SOCK : SendPending(hdl, ps, &timeout);
    if (rc == QSSLRC_EWOULDBLOCK) {
      if (hdl->io_flags & 0x400) return QSSLRC_EWOULDBLOCK;  // the caller calls again later
      send_rc = QSSLERR_UNSENT_DATA;
      // Remembers that the output is cut short, so that no closing alert is tried after it.
      unsent_data = true;
    } else if (rc != QOV_O_K) {
      send_rc = rc;
      unsent_data = true;
    }
  }
  if (VELT_SSL* ssl = SslOf(ps); ssl != nullptr) {
    if (hdl->io_flags & 0x1000) VFN(SSL_set_shutdown_mode)(ssl, 0);
    // Puts the closing alert into the write channel; the block below sends it. If the peer has
    // already gone, the failure is expected and just cleared.
    if (VFN(SSL_shutdown)(ssl) == 0) {
      const unsigned code = VFN(th_last_error)();
      const int kind = VFN(SSL_check_last_io)(ssl, 0);
      if (kind < VELT_IO_SHOULD_HANDSHAKE || code == VELT_ERR_NO_CLOSE_NOTIFY) {
        VFN(aux_free_error)();
      } else {
        veltssl_ErrTrace("VeltSSL_SessionDone", "SSL_shutdown");
        prov = QSSLERR_SSL_SHUTDOWN;
      }
    }
    // The alert has its place behind the application data in the same channel. If that data could
    // not be sent, the alert cannot follow it and is left out.
    if (hdl->block_mode != 2 && !unsent_data && OutputPending(ps)) {
      if (hdl->io_flags & 0x80000000u) {
        // Debugging aid: a damaged last record shows how the peer reports a bad record MAC.
        QSSL_TRC(1, "%s: DEBUG option QSSL_FLAG_WDEBUG_BAD_RECORD_MAC -- corrupting last byte of TLS record!\n",
                 "VeltSSL_SessionDone");
        ps->wmem->data[ps->wmem->count - 1] = static_cast<char>(ps->wmem->data[ps->wmem->count - 1] + 1);
      }
      int timeout = hdl->timeout;
      send_rc = hdl->sock == nullptr ? QSSLERR_NEED_SI_SOCK : SendPending(hdl, ps, &timeout);
      if (send_rc == QSSLRC_CONN_CLOSED) {
        prov = QOV_O_K;
      } else if (send_rc == QSSLRC_EWOULDBLOCK) {
        if (hdl->io_flags & 0x400) return QSSLRC_EWOULDBLOCK;
        send_rc = QSSLERR_UNSENT_CLNOTIFY;
      }
    }
    // The list is not freed on its own here; the pointer is dropped together with the SSL object
    // it was fetched from.
    ps->head.peer_certs = nullptr;
    VFN(SSL_free)(ssl);  // frees both memory channels too
    ps->head.ssl = nullptr;
    // All four pointers led into the channels that were just freed. With null, OutputPending and
    // SendPending treat the session as one without channels.
    ps->rbio = ps->wbio = nullptr;
    ps->rmem = ps->wmem = nullptr;
  }
  QovISSLReleaseCacheEntry(&ps->head.cache_entry, 0);
  ps->head.pse_name = nullptr;
  hdl->cred = nullptr;
  // Given back after the SSL object and the cache entry, which were both made with this context.
  QovISSLReleaseCTX(&ps->head.ctx, 0);
  std::free(ps->head.cache_key);
  std::free(ps->head.server_name);
  std::free(ps->head.alpn_result);
  std::free(ps->head.session_csuites);
  std::free(ps->nb.data);
  std::free(ps->ch_copy);
  // The handle may still point at the copy inside the box. A socket the caller brought along is
  // another pointer and stays.
  if (hdl->sock == &box->sock_copy) hdl->sock = nullptr;
  delete box;
  hdl->provider_session = nullptr;
  // A failure to send outweighs the others, since it tells the caller that the peer did not get
  // everything.
  return send_rc != QOV_O_K ? send_rc : prov;
}

// Flushes waiting output, runs the reader, and reports what to wait for next. A server also runs
// its whole handshake through this with an empty buffer.
int ReadNB(QSSL_HDL hdl, char* buf, int buf_max, int* readlen) {
  *readlen = 0;
  hdl->io_state = 0;
  hdl->more_data = 0;
  VFN(aux_free_error)();
  VeltPSess* ps = VeltPS(hdl);
  if (ps == nullptr) return QSSLERR_INTERNAL_BUG;
  int rc = QOV_O_K;
  bool skip = false;
  if (OutputPending(ps)) {
    if (ps->hs_running || ps->hs_out_pending) {
      // Handshake output must be out completely before reading makes sense, because the peer
      // answers to it. If something is left, the read is skipped and the io state shows the
      // waiting output.
      rc = hdl->sock == nullptr ? QSSLERR_NEED_SI_SOCK : SendPending(hdl, ps, &hdl->timeout);
      skip = rc != QOV_O_K || OutputPending(ps);
    } else if (!(hdl->io_flags & 0x2000)) {
      int no_wait = 0;
      int frc = SendPending(hdl, ps, &no_wait);
      // A full socket does not keep the caller from reading. Other send errors do, and they become
      // the result.
      if (frc != QOV_O_K && frc != QSSLRC_EWOULDBLOCK) {
        rc = frc;
        skip = true;
      }
    }
  }
  int got = 0;
  // A call with no buffer and no running handshake has nothing to read for, unless I/O flag 0x800
  // asks for a pass.
  if (!skip && (ps->hs_running || buf_max > 0 || (hdl->io_flags & 0x800))) {
    rc = ReadPass(hdl, ps, buf, buf_max, &hdl->timeout, &got);
    // With read-ahead, further application data already at hand fills the rest of the buffer.
    while (rc == QOV_O_K && (hdl->io_flags & 0x4) && got > 0 && got < buf_max && !ps->hs_running) {
      int more = 0;
      int no_wait = 0;
      // Uses a zero timeout, as the caller already has data and should not wait for more. An error
      // in this extra pass is left for the next call to find, and the result stays that of the
      // first pass.
      const int r2 = ReadPass(hdl, ps, buf + got, buf_max - got, &no_wait, &more);
      if (more <= 0) break;
      got += more;
      if (r2 != QOV_O_K) break;
    }
    // ReadPass returns this value to calls without a buffer for as long as the byte is held.
    if (ps->byte_held) ps->remembered_rc = rc;
  }
  SetIoState(hdl, ps, rc);
  if (rc == QSSLRC_CONN_CLOSED && !ps->close_notify && !ps->hs_running && !hdl->truncated) {
    // The connection ended without the peer's close_notify: a clean end cannot be told from a
    // cut one, so the session says so for a caller that can act on it.
    hdl->truncated = 1;
    QSSL_TRC(2, "  connection closed without close_notify -- data may be truncated\n");
  }
  *readlen = got;
  if (got > 0) {
    ps->bytes_read += got;
    // Bytes that were read count more than a wait or a close behind them. The next call meets that
    // condition again and reports it with no data.
    if (rc == QSSLRC_EWOULDBLOCK || rc == QSSLRC_CONN_CLOSED) rc = QOV_O_K;
  }
  return rc;
}

// Data for a server whose certificate did not name the target is refused with the mismatch code.
bool RefuseUnverifiedPeer(QSSL_HDL hdl, int len) {
  // A length of 0 passes, because SessionStartNB uses an empty WriteNB to drive the handshake.
  if (!hdl->unverified_peer || len <= 0) return false;
  QSSL_TRC(1, "  refusing to send %d bytes: the server's certificate does not match target '%.256s'\n", len,
           hdl->target_host ? hdl->target_host : "");
  return true;
}

// First sends what was left from before, then finishes a running handshake, and then encrypts and
// sends the new data piece by piece. With a length of 0 just the first two steps happen, which is
// how a client starts its session.
int WriteNB(QSSL_HDL hdl, const void* buf, int len, int* written) {
  static const char fn[] = "VeltSSL_WriteNB";
  *written = 0;
  hdl->io_state = 0;
  if (RefuseUnverifiedPeer(hdl, len)) return QSSLERR_SERVER_CERT_MISMATCH;
  VFN(aux_free_error)();
  VeltPSess* ps = VeltPS(hdl);
  if (ps == nullptr || SslOf(ps) == nullptr) return QSSLERR_INTERNAL_BUG;
  // Tells of a lost connection on the client side. In state 2, the session start, it sets last_rc
  // before it calls ErrTraceDetail, which chooses its first line by that value.
  auto on_fail = [&](int rc, const char* what) {
    if (hdl->role != ROLE_SERVER && rc == QSSLRC_CONN_CLOSED) {
      if (hdl->state == 4) {
        ShowState(ps);
      } else if (hdl->state == 2) {
        hdl->last_rc = QSSLRC_CONN_CLOSED;
        QSSL_TRC(1, "*** ERROR during %.64s() from %.64s()==%.128s\n", fn, what, "QSSLRC_CONN_CLOSED");
        ErrTraceDetail(hdl, what);
      }
    }
  };
  int rc = hdl->sock == nullptr ? QSSLERR_NEED_SI_SOCK : SendPending(hdl, ps, &hdl->timeout);
  if (rc != QOV_O_K) {
    on_fail(rc, "SSL::SiSend");
    SetIoState(hdl, ps, rc);
    return rc;
  }
  // The older output is not all out, so nothing new is taken: the caller sees success with 0 bytes
  // written and the io state for output.
  if (OutputPending(ps)) {
    SetIoState(hdl, ps, rc);
    return rc;
  }
  if (ps->hs_running) {
    int got = 0;
    // Application data cannot be encrypted before the handshake is done, so the reader runs it to
    // its end without a buffer for data.
    rc = ReadPass(hdl, ps, nullptr, 0, &hdl->timeout, &got);
    if (rc != QOV_O_K || (ps->hs_out_pending && OutputPending(ps))) {
      if (rc != QOV_O_K) on_fail(rc, "SSL::SiRecv");
      SetIoState(hdl, ps, rc);
      return rc;
    }
  }
  const char* p = static_cast<const char*>(buf);
  int done = 0;
  while (rc == QOV_O_K && done < len) {
    // 0x4000 bytes is the most a TLS record carries. A write of 40000 bytes goes out as 16384,
    // 16384 and 7232.
    const int chunk = len - done > 0x4000 ? 0x4000 : len - done;
    const int r = VFN(SSL_write)(SslOf(ps), p + done, chunk);
    if (r == 0) {
      QSSL_TRC(1, "%.64s(): strange -- SSL_write()==0 ?\n", fn);
      break;
    }
    if (trc_level >= 3) {
      // The write as a line, or at level 4 as the title of a dump of its first 16 bytes.
      char text[128];
      if (r > 0)
        std::snprintf(text, sizeof text, "SSL:SSL_write(len=%u) net=%u  (out=%u of %u, prev=%lu)",
                      static_cast<unsigned>(chunk), static_cast<unsigned>(ps->wmem->count),
                      static_cast<unsigned>(done + r), static_cast<unsigned>(len),
                      static_cast<unsigned long>(ps->bytes_written));
      else
        std::snprintf(text, sizeof text, "SSL:SSL_write(len=%u)==%d", static_cast<unsigned>(chunk), r);
      if (trc_level >= 4)
        QovISSLHexDump(4, text, reinterpret_cast<const unsigned char*>(p + done), chunk > 16 ? 16 : chunk);
      else
        QSSL_TRC(3, "  %s\n", text);
    }
    if (r < 0) {
      veltssl_ErrTrace(fn, "SSL_write", ps, SslOf(ps), r);
      rc = QSSLERR_SSL_WRITE;
      break;
    }
    ps->bytes_written += r;
    // Counts what the library took and encrypted, even if the socket has not taken it yet. Those
    // records wait in the write channel, so the caller must not hand in the same bytes again.
    done += r;
    if (!OutputPending(ps)) {
      QSSL_TRC(1, "%.64s(): strange -- SSL_write()>0, but no network write data ?\n", fn);
      rc = QSSLERR_SSL_WRITE;
      break;
    }
    int no_wait = 0;
    rc = SendPending(hdl, ps, (hdl->io_flags & 0x4000) ? &no_wait : &hdl->timeout);
  }
  SetIoState(hdl, ps, rc);
  *written = done;
  // Some data was accepted, so the call is a success with a shorter count; the rest of the
  // encrypted output goes first in the next call.
  if (rc == QSSLRC_EWOULDBLOCK && done > 0) rc = QOV_O_K;
  return rc;
}

// Binds the socket, readies the buffer, and starts the handshake as far as it goes without more
// input. Would-block is a normal result: the state stays 2, and ReadNB or WriteNB carry the
// handshake on. Other errors set state 7.
int SessionStartNB(QSSL_HDL hdl) {
  hdl->io_state = 0;
  hdl->state = 2;
  VeltPSessBox* box = Box(hdl);
  if (box == nullptr) return QSSLERR_INTERNAL_BUG;
  VeltPSess* ps = &box->ps;
  int rc = GetSiSock(hdl, ps, &box->sock_copy);
  if (rc == QOV_O_K) rc = veltssl_grow_netbuf(3500, &ps->nb, false, false);
  if (rc == QOV_O_K) {
    int n = 0;
    if (hdl->role == ROLE_SERVER) {
      // A server has nothing to say first. The empty read waits for the ClientHello and drives the
      // handshake from there, making the SSL object on the way.
      rc = ReadNB(hdl, nullptr, 0, &n);
    } else {
      // Has to precede SslPrepare, which uses the name for the cache lookup and hands it to the
      // library.
      if (qssl_param.automagic_sni) SetSni(hdl, ps);
      rc = SslPrepare(hdl, ps);
      if (rc == QOV_O_K) {
        const int r = VFN(SSL_connect)(SslOf(ps));
        // -1 with "should read" is the good case: the ClientHello lies in the write channel, and
        // the library waits for the answer.
        if (r < 1 && !(r == -1 && VFN(SSL_check_last_io)(SslOf(ps), r) == VELT_IO_SHOULD_READ)) {
          veltssl_ErrTrace("VeltSSL_SessionStartNB", "SSL_connect", ps, SslOf(ps), r);
          ShowState(ps);
          hdl->state = 7;
          return QSSLERR_SSL_CONNECT;
        }
        // The empty write sends the ClientHello and then reads the server's records until the
        // handshake is done.
        rc = WriteNB(hdl, nullptr, 0, &n);
        if (rc == QSSLRC_CONN_CLOSED && ps->hs_running) {
          // Called with 1 to have the interrupted handshake judged and its cached session dropped.
          // Its own result is not used, since the lost connection is what the caller should learn.
          Finish("VeltSSL_SessionStartNB", "SSL_write", QSSLERR_SSL_WRITE, hdl, 1);
          hdl->state = 7;
          return QSSLRC_CONN_CLOSED;
        }
      }
    }
  }
  if (rc != QOV_O_K && rc != QSSLRC_EWOULDBLOCK) hdl->state = 7;
  return rc;
}

// Puts subject, issuer, serial number, protocol version and cipher of the connection into the
// handle as texts of its own. After a failed handshake it is called with a nonzero second
// argument, and missing details then pass without a trace.
int GetPeerInfo(QSSL_HDL hdl, int failed) {
  static const char fn[] = "VeltSSL_GetPeerInfo";
  const bool quiet = failed != 0;
  VeltPSess* ps = VeltPS(hdl);
  if (ps == nullptr || SslOf(ps) == nullptr) return QOV_O_K;
  VELT_SSL* ssl = SslOf(ps);
  VELT_CERTIFICATES* certs = static_cast<VELT_CERTIFICATES*>(ps->head.peer_certs);
  if (certs == nullptr && VFN(SSL_get_peer_certificates)(ssl, &certs) == 1)
    ps->head.peer_certs = certs;
  else if (certs == nullptr)
    VFN(aux_free_error)();
  if (certs != nullptr) {
    // Certificate number 1 is the peer's own; the ones behind it are read by GetPeerInfo2.
    VELT_CERTIFICATE* c = VFN(aux_get_Certificate_n_from_Certificates)(certs, 1);
    if (c == nullptr) {
      if (!quiet) veltssl_ErrTrace(fn, "aux_get_Certificate_n_from_Certificates");
      return QSSLERR_PEER_INFO_FAILED;
    }
    char* subject = VFN(aux_sprint_DName)(VFN(aux_get_subject_of_Certificate)(c));
    char* issuer = VFN(aux_sprint_DName)(VFN(aux_get_issuer_of_Certificate)(c));
    // The handle may hold texts from an earlier call. They are freed just before their
    // replacements are stored.
    std::free(hdl->peer_subject);
    std::free(hdl->peer_issuer);
    // A certificate may have no subject. The placeholder tells that case apart from a peer without
    // a certificate.
    hdl->peer_subject = strdup((subject && *subject) ? subject : "<EMPTY_Subject_Name>");
    hdl->peer_issuer = strdup(issuer ? issuer : "");
    VFN(aux_free_String)(&subject);
    VFN(aux_free_String)(&issuer);
    std::string serial;
    if (VELT_OCTETSTRING* sn = VFN(aux_get_serialnumber_of_Certificate)(c); sn != nullptr) {
      char hx[4];
      // Gives pairs of hex digits with colons between them, such as "01:A3:FF".
      for (uint32_t i = 0; i < sn->length; ++i) {
        std::snprintf(hx, sizeof hx, "%02X", sn->data[i]);
        if (i) serial += ':';
        serial += hx;
      }
      VFN(aux_free_OctetString)(&sn);
    }
    std::free(hdl->peer_serial);
    hdl->peer_serial = strdup(serial.c_str());
    if (hdl->peer_subject == nullptr || hdl->peer_issuer == nullptr || hdl->peer_serial == nullptr)
      return QSSLERR_OUT_OF_MEMORY;
  }
  int version = 0;
  if (VFN(SSL_get_protocol_version_numbers) != nullptr && VFN(SSL_get_protocol_version_numbers)(ssl, &version) == 1 &&
      version >= 0x0300 && version <= 0x03FF)
    hdl->protocol_version = static_cast<uint16_t>(version & 0x3FF);
  unsigned id = 0;
  const char* name = nullptr;
  if (VFN(SSL_get_cipher_suite_used)(ssl, &id) == 0 || VFN(SSL_CIPHER_SUITE_get_name_info)(id, &name) == 0 ||
      name == nullptr) {
    if (quiet) {
      VFN(aux_free_error)();
      // After a failure there may be no cipher yet; what was found so far is kept, and the call
      // counts as done.
      return QOV_O_K;
    }
    veltssl_ErrTrace(fn, "SSL_get_cipher_suite_used");
    return QSSLERR_PEER_INFO_FAILED;
  }
  std::free(hdl->cipher_text);
  hdl->cipher_text = strdup(name);
  hdl->cipher_id = id & 0xFFFF;
  return hdl->cipher_text != nullptr ? QOV_O_K : QSSLERR_OUT_OF_MEMORY;
}

// ---------------------------------------------------------------- old blocking mode, pending count, prefill

// VeltSSL_SessionStart: the whole handshake with the library on the (blocking) socket.
int SessionStart(QSSL_HDL hdl) {
  // Here the library does its own reading and writing on the socket, so neither ReadPass nor the
  // network buffer takes part. The preparation and the judgement in Finish are the same as in the
  // non-blocking start.
  hdl->resumed = 0;
  VeltPSessBox* box = Box(hdl);
  if (box == nullptr) return QSSLERR_INTERNAL_BUG;
  VeltPSess* ps = &box->ps;
  int rc = GetSiSock(hdl, ps, &box->sock_copy);
  if (rc != QOV_O_K) return rc;
  if (hdl->role != ROLE_SERVER && qssl_param.automagic_sni) SetSni(hdl, ps);
  rc = SslPrepare(hdl, ps);
  if (rc != QOV_O_K) return rc;
  // SslPrepare may leave errors behind from steps that were allowed to fail; without this they
  // would be read as the cause of a failed handshake.
  VFN(aux_free_error)();
  const bool server = hdl->role == ROLE_SERVER;
  const int r = server ? VFN(SSL_accept)(SslOf(ps)) : VFN(SSL_connect)(SslOf(ps));
  ps->hs_running = false;
  ps->hs_out_pending = false;
  // Finish and the traces take a count below 2 as the initial handshake; ReadPass, which counts
  // otherwise, is not used in this mode.
  if (r == 1 && ps->hs_count == 0) ps->hs_count = 1;
  return server ? Finish("VeltSSL_SessionStart", "SSL_accept", QSSLERR_SSL_ACCEPT, hdl, r)
                : Finish("VeltSSL_SessionStart", "SSL_connect", QSSLERR_SSL_CONNECT, hdl, r);
}

// veltssl_show_renego_session: a renegotiation inside the library's read gave the session a new id;
// the cache then keeps the new session in place of the old one.
void ShowRenegoSession(QSSL_HDL hdl, VeltPSess* ps) {
  if (ps->proto_version >= 0x0304) return;  // TLS 1.3 knows no renegotiation
  unsigned char before[sizeof ps->sid];
  // Saved first, since GetSessionId clears both the id and its length before it asks the library.
  std::memcpy(before, ps->sid, sizeof before);
  const int before_len = ps->sid_len;
  GetSessionId(ps);
  // The comparison of the bytes is reached when both lengths are equal, so before_len fits both
  // ids.
  const bool changed = ps->sid_len >= 1 && ps->sid_len <= 32 &&
                       (ps->sid_len != before_len || std::memcmp(ps->sid, before, static_cast<size_t>(before_len)) != 0);
  if (changed) {
    ++ps->hs_count;
    if (hdl->role != ROLE_SERVER) {
      // The old entry goes before the new one is added, because both use the same cache_entry
      // field.
      QovISSLDeleteFromCache(&ps->head.cache_entry, 0, 0);
      AddToCache(hdl, ps);
    }
    if (trc_level >= 2) ShowCaDNames(ps, 2, true);
    char hex[160];
    HexId(ps->sid, ps->sid_len, hex, sizeof hex);
    QSSL_TRC(2, "  renego  TLS session_id=\"%s\"\n", hex);
  } else if (ps->sid_len == 0 && before_len > 0) {
    std::memcpy(ps->sid, before, sizeof before);  // the id could not be read: keep the one known
    ps->sid_len = before_len;
  }
  std::free(ps->head.cache_key);
  ps->head.cache_key = nullptr;
}

// VeltSSL_Read: a blocking read on the socket-bound SSL object.
int ReadBlocking(QSSL_HDL hdl, char* buf, int len, int* read) {
  *read = 0;
  // The other modes keep their records in the network buffer, and a direct library read would go
  // past them.
  if (hdl->block_mode != 2) return QSSLERR_BLOCKMODE_MISMATCH;
  VeltPSess* ps = VeltPS(hdl);
  if (ps == nullptr || SslOf(ps) == nullptr) return QSSLERR_INTERNAL_BUG;
  VFN(aux_free_error)();
  const int r = VFN(SSL_read)(SslOf(ps), buf, len);
  if (r <= 0) {
    ps->pending = 0;
    const int rc = MapReadError("VeltSSL_Read", hdl, r);
    // Without the peer's close_notify a cut connection looks like the end of the data, so the
    // handle is marked.
    if (rc == QSSLRC_CONN_CLOSED && !ps->close_notify) hdl->truncated = 1;
    return rc;
  }
  *read = r;
  ps->pending = 0;
  int pend = 0;
  // The library is asked when the buffer was filled completely; a shorter read leaves the count at
  // 0.
  if (r == len && VFN(SSL_pending)(SslOf(ps), &pend) == 1) ps->pending = pend;
  ps->bytes_read += r;
  // A renegotiation may have happened unseen inside SSL_read, so the session id is compared after
  // each successful read.
  ShowRenegoSession(hdl, ps);
  return QOV_O_K;
}

// VeltSSL_Write: a blocking write of the whole buffer on the socket-bound SSL object.
int WriteBlocking(QSSL_HDL hdl, const void* buf, int len, int* written) {
  *written = 0;
  if (hdl->block_mode != 2) return QSSLERR_BLOCKMODE_MISMATCH;
  // Tested before any library call, so no byte of the data is encrypted for a server that failed
  // the name match.
  if (RefuseUnverifiedPeer(hdl, len)) return QSSLERR_SERVER_CERT_MISMATCH;
  VeltPSess* ps = VeltPS(hdl);
  if (ps == nullptr || SslOf(ps) == nullptr) return QSSLERR_INTERNAL_BUG;
  VFN(aux_free_error)();
  const int r = VFN(SSL_write)(SslOf(ps), buf, len);
  if (r < 1) {
    // Taken right after the write and with its result, before the other library calls below.
    const int kind = VFN(SSL_check_last_io)(SslOf(ps), r);
    if (VFN(th_last_error)() == VELT_ERR_NO_CLOSE_NOTIFY) {
      QSSL_TRC(2, "  no SSL close notify alert messages have been exchanged\n");
      VFN(aux_free_error)();
      return QSSLRC_CONN_CLOSED;
    }
    // Kinds above close-notify are failures of the write, but a lost connection found on the
    // socket still takes precedence. The lower kinds mean that the peer closed.
    if (kind > VELT_IO_CLOSE_NOTIFY) {
      if (int crc = CheckConnection(hdl); crc != QOV_O_K) {
        VFN(aux_free_error)();
        return crc;
      }
      veltssl_ErrTrace("VeltSSL_Write", "SSL_write");
      return QSSLERR_SSL_WRITE;
    }
    QSSL_TRC(3, "  peer has closed connection\n");
    VFN(aux_free_error)();
    return QSSLRC_CONN_CLOSED;
  }
  // The caller of a blocking write expects all or nothing, so a short count is an error and
  // written stays 0.
  if (r != len) {
    QSSL_TRC(1, "SSL_write() wrote less than requested ?!\n");
    return QSSLERR_SSL_WRITE;
  }
  *written = r;
  ps->bytes_written += r;
  return QOV_O_K;
}

// VeltSSL_Pending: decrypted bytes the library holds (0 unless the library can tell).
int Pending(QSSL_HDL hdl, int* count) {
  *count = 0;
  VeltPSess* ps = VeltPS(hdl);
  int n = 0;
  // A library that cannot answer gives 0 and not an error, so the result code carries no news
  // about the session.
  if (ps != nullptr && SslOf(ps) != nullptr && VFN(SSL_pending)(SslOf(ps), &n) == 1) *count = n;
  return QOV_O_K;
}

// VeltSSL_PrefillReadBuffer: bytes the caller already took from the socket go first to the reader.
int PrefillReadBuffer(QSSL_HDL hdl, const void* data, int len, int* used) {
  static const char fn[] = "VeltSSL_PrefillReadBuffer";
  *used = 0;
  // The start operations set state 2 or higher. From then on the reader uses the buffer, and bytes
  // put in later would stand in the wrong place.
  if (hdl->state > 1) return QSSLERR_SESSION_ALREADY_STARTED;
  VeltPSess* ps = VeltPS(hdl);
  if (ps == nullptr) return QSSLERR_INTERNAL_BUG;
  if (len < 0 || len >= 66560 || (len > 0 && data == nullptr)) {
    QSSL_TRC(1, "%.64s(): unacceptable data_len value (%d) (0<=x<=%d)\n", fn, len, 66560);
    return QSSLERR_BAD_PARAM_VALUE;
  }
  VeltNetBuf& nb = ps->nb;
  // The limit holds for all calls together, as each one adds behind the bytes of the last.
  if (nb.len + len > 66560) {
    QSSL_TRC(1, "%.64s(): data_len value (%d) exceeds preread buffer (len=%d, max=%d)\n", fn, len, nb.len, 66560);
    return QSSLERR_BAD_PARAM_VALUE;
  }
  // In blocking mode the library reads from the socket directly and would not see these bytes. The
  // session is therefore moved to a mode that goes through the network buffer.
  if (hdl->block_mode == 2) hdl->block_mode = 1;
  hdl->prefill = 1;
  int rc = veltssl_grow_netbuf(nb.len + len, &nb, true, false);
  if (rc != QOV_O_K) return rc;
  if (len > 0) std::memcpy(nb.data + nb.len, data, static_cast<size_t>(len));
  nb.len += len;
  *used = len;
  return QOV_O_K;
}

// ---------------------------------------------------------------- the peer's chain

std::string Base64(const unsigned char* p, size_t n) {
  // Takes three bytes at a time as 24 bits and writes them as four characters. A single last byte
  // 0x4D gives the values 19 and 16, so "TQ" followed by two "=" signs.
  static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    const unsigned v = (p[i] << 16) | ((i + 1 < n ? p[i + 1] : 0) << 8) | (i + 2 < n ? p[i + 2] : 0);
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += i + 1 < n ? a[(v >> 6) & 63] : '=';
    out += i + 2 < n ? a[v & 63] : '=';
  }
  return out;
}

// QovISSLDumpCert: a certificate in PEM form, written in pieces of about 6000 characters.
void DumpCert(int level, const char* what, const unsigned char* der, size_t len) {
  if (len == 0) {
    QSSL_TRC(level, " %.128s contains no data { &cert= %p, cert_len= %lu }\n", what, static_cast<const void*>(der),
             static_cast<unsigned long>(len));
    return;
  }
  QSSL_TRC(level, "Base64-Dump of %.128s (len=%lu bytes)\n", what, static_cast<unsigned long>(len));
  const std::string b64 = Base64(der, len);
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  pem += "-----END CERTIFICATE-----\n";
  size_t start = 0;
  // Each piece ends at the first newline from position 6000 on, so no line is torn apart. Lines
  // have 64 characters and a newline, which keeps a piece at 6065 characters at most; a rest of up
  // to 6143 goes out in one go.
  while (pem.size() - start > 6143) {
    const size_t nl = pem.find('\n', start + 6000);
    if (nl == std::string::npos) break;
    QSSL_TRC(level, "%.*s", static_cast<int>(nl + 1 - start), pem.c_str() + start);
    start = nl + 1;
  }
  QSSL_TRC(level, "%s", pem.c_str() + start);
}

// veltssl_getcertificate: certificate n of the peer (1 its own, 2... the chain) as DER bytes; a
// self-signed one (subject equal to issuer) sets *root to n.
int GetCertificate(VeltPSess* ps, int n, unsigned char** der, int* der_len, int* root, bool dump) {
  static const char fn[] = "veltssl_getcertificate";
  *der = nullptr;
  *der_len = 0;
  auto* certs = static_cast<VELT_CERTIFICATES*>(ps->head.peer_certs);
  VELT_CERTIFICATE* c = certs != nullptr ? VFN(aux_get_Certificate_n_from_Certificates)(certs, n) : nullptr;
  // The value 1 means the end of the list and is neither success nor an error; GetPeerInfo2 ends
  // its loop with it.
  if (c == nullptr) return 1;  // no such certificate
  // The peer's own certificate is left out of the root test, which is meant for the chain behind
  // it.
  if (n > 1) {
    VELT_DNAME* subject = VFN(aux_get_subject_of_Certificate)(c);
    VELT_DNAME* issuer = VFN(aux_get_issuer_of_Certificate)(c);
    if (subject == nullptr || issuer == nullptr) {
      veltssl_ErrTrace(fn, subject == nullptr ? "aux_get_subject_of_Certificate" : "aux_get_issuer_of_Certificate");
      return QSSLERR_PEER_INFO_FAILED;
    }
    if (VFN(aux_cmp_DName)(subject, issuer) == 0) *root = n;
  }
  VELT_OCTETSTRING* enc = VFN(e_Certificate)(c);
  if (enc == nullptr) {
    veltssl_ErrTrace(fn, "e_Certificate");
    return QSSLERR_PEER_INFO_FAILED;
  }
  *der = static_cast<unsigned char*>(std::malloc(enc->length ? enc->length : 1));
  // At least one byte was asked for, so null here means a lack of memory even for an empty
  // encoding. On success the block belongs to the caller; for a QSSL_PEER_CHAIN its destructor
  // frees it.
  if (*der == nullptr) {
    QSSL_TRC(3, "ERROR: %.64s(): malloc(%lu) failed!\n", fn, static_cast<unsigned long>(enc->length));
    VFN(aux_free_OctetString)(&enc);
    return QSSLERR_OUT_OF_MEMORY;
  }
  std::memcpy(*der, enc->data, enc->length);
  *der_len = static_cast<int>(enc->length);
  // With dump set the certificate already shows at trace level 2, otherwise from 3 on.
  if (trc_level >= 3 || (dump && trc_level >= 2)) {
    char what[160];
    if (n == 1)
      std::snprintf(what, sizeof what, "peer certificate");
    else
      std::snprintf(what, sizeof what, "peer chain certificate #%d%.32s", n - 1, *root == n ? " =rootCA" : "");
    DumpCert(trc_level >= 3 ? 3 : 2, what, enc->data, enc->length);
  }
  VFN(aux_free_OctetString)(&enc);
  return QOV_O_K;
}

// VeltSSL_GetPeerInfo2: the chain behind the peer's certificate, shown in the trace as it is read.
int GetPeerInfo2(QSSL_HDL hdl, QSSL_PEER_CHAIN* chain, int quiet) {
  // Fills the chain and adds key size and suite id. If an error stops it, the certificates read so
  // far stay in the chain and are freed with it.
  static const char fn[] = "VeltSSL_GetPeerInfo2";
  VeltPSess* ps = VeltPS(hdl);
  if (ps == nullptr || SslOf(ps) == nullptr || chain == nullptr) return QSSLERR_PEER_INFO_FAILED;
  if (ps->head.peer_certs == nullptr) {
    VELT_CERTIFICATES* certs = nullptr;
    if (VFN(SSL_get_peer_certificates)(SslOf(ps), &certs) == 1)
      ps->head.peer_certs = certs;
    else
      VFN(aux_free_error)();
  }
  int root = 0;
  // Certificate 1 is the peer's own, so the chain starts with number 2 in place 0. The loop ends
  // at the first missing number or when the array is full.
  for (int n = 2; chain->count < QSSL_PEER_CHAIN::kMax; ++n) {
    const int rc = GetCertificate(ps, n, &chain->der[chain->count], &chain->der_len[chain->count], &root, true);
    if (rc == 1) break;
    if (rc != QOV_O_K) return rc;
    ++chain->count;
  }
  if (root != 0) {
    // With two chain certificates the numbers are 2 and 3, and count + 1 is 3. A root with number
    // 3 stands last, as it should; with number 2 other certificates follow it, which is traced.
    if (root == chain->count + 1)
      chain->root_is_last = true;
    else if (!quiet)
      QSSL_TRC(2, "Misconfigured Peer %.256s? Cert %d of %d is RootCA certificate\n",
               hdl->target_host ? hdl->target_host : "", root, chain->count + 1);
  }
  unsigned id = 0;
  if (VFN(SSL_get_cipher_suite_used)(SslOf(ps), &id) == 0) {
    if (!quiet)
      veltssl_ErrTrace(fn, "SSL_get_cipher_suite_used");
    else
      VFN(aux_free_error)();
    return QSSLERR_PEER_INFO_FAILED;
  }
  if (VFN(SSL_CIPHER_SUITE_get_sym_key_size)(id, &chain->key_bits) == 0) {
    if (!quiet)
      veltssl_ErrTrace(fn, "SSL_CIPHER_SUITE_get_key_size");
    else
      VFN(aux_free_error)();
    return QSSLERR_PEER_INFO_FAILED;
  }
  // The length goes in as the room in the id field. If the library cannot give the id, two bytes
  // of 0xFF stand for an unknown one.
  chain->id_len = 4;
  if (VFN(SSL_get_cipher_suite_used_id) == nullptr ||
      VFN(SSL_get_cipher_suite_used_id)(SslOf(ps), chain->id, &chain->id_len) != 1) {
    chain->id[0] = chain->id[1] = 0xFF;
    chain->id_len = 2;
  }
  return QOV_O_K;
}

// ---------------------------------------------------------------- library operations for the credential code

struct EntryList {
  // Holds the library's whole list and the wanted kind. The functions below filter while they
  // walk, so one list from the library serves both kinds of names.
  VELT_CERT_ENTRY* all = nullptr;
  int kind = 0;  // 1 subject names, 2 alternative names
};

// Kind 1 picks common names of the subject; any other value picks the alternative names, both DNS
// and IP.
bool EntryOfKind(const VELT_CERT_ENTRY* e, int kind) {
  return kind == 1 ? e->type == VELT_CE_SUBJECT_CN : (e->type == VELT_CE_SAN_DNS || e->type == VELT_CE_SAN_IP);
}

int OpsCreateCtx(uint16_t method, int ssl_type, int role, unsigned options, const char* pse, const char* fallback,
                 const char* cs, const QSSL_ALPN_LIST* alpn, char* fb_used, void** out, unsigned* pv,
                 const char** cs_out) {
  return veltssl_Create_SSL_CTX(method, ssl_type, role, options, pse, fallback, cs, alpn, fb_used, out, pv, cs_out);
}
// This and the small functions after it adapt the library's typed calls to the table velt_lib_ops,
// which passes contexts as untyped pointers. They hand through the library's own results, where 0
// means failure.
int OpsCtxFree(void* c) {
  return VFN(SSL_CTX_free)(static_cast<VELT_SSL_CTX*>(c));
}
int OpsCacheMode(void* c, int m) {
  return VFN(SSL_CTX_set_session_cache_mode)(static_cast<VELT_SSL_CTX*>(c), m);
}
int OpsCacheMax(void* c, int n) {
  return VFN(SSL_CTX_set_session_cache_max_items)(static_cast<VELT_SSL_CTX*>(c), n);
}
int OpsCacheNumber(void* c, int* n) {
  return VFN(SSL_CTX_get_session_cache_number)(static_cast<VELT_SSL_CTX*>(c), n);
}
int OpsCacheFlush(void* c, long now) {
  return VFN(SSL_CTX_flush_session_cache)(static_cast<VELT_SSL_CTX*>(c), now);
}
int OpsCtxAlpn(void* c, const char* const* names, int n) {
  // A missing library function is answered like a failed call.
  if (VFN(SSL_CTX_set_alpn_protocols) == nullptr) return 0;
  return VFN(SSL_CTX_set_alpn_protocols)(static_cast<VELT_SSL_CTX*>(c), const_cast<const char**>(names), n);
}
void OpsErrTrace(const char* fn, const char* call) {
  veltssl_ErrTrace(fn, call);
}
int OpsTls13() {
  return velt_state.tls13 ? 1 : 0;
}
// Switches off the flag that OpsTls13 reports. It is one flag for all sessions, and nothing here
// sets it again.
void OpsNoTls13() {
  velt_state.tls13 = false;
}
// The version is a single number with three decimal digits for each of the two lower parts:
// 8005055 gives 8, 5 and 55.
void OpsVersion(int* ma, int* mi, int* pa) {
  *ma = velt_state.version / 1000000;
  *mi = velt_state.version / 1000 % 1000;
  *pa = velt_state.version % 1000;
}
// Gives a new SSL object the session of a cached one. AddToCache stores SSL duplicates for this
// purpose.
int OpsCopySession(void* new_ssl, void* cached) {
  if (VFN(SSL_set_session_by_ssl)(static_cast<VELT_SSL*>(new_ssl), static_cast<VELT_SSL*>(cached)) == 0) {
    QSSL_TRC(3, "  %.64s(): SSL_set_session_by_ssl() failed!\n", "veltssl_CopySessionBySSL");
    veltssl_ErrTrace("veltssl_CopySessionBySSL", "SSL_set_session_by_ssl");
    return QSSLERR_INTERNAL_BUG;
  }
  return QOV_O_K;
}
void* OpsPeerServerCert(QSSL_HDL hdl) {
  VeltPSess* ps = VeltPS(hdl);
  if (ps == nullptr || SslOf(ps) == nullptr) return nullptr;
  VELT_CERTIFICATES* certs = static_cast<VELT_CERTIFICATES*>(ps->head.peer_certs);
  // The list is fetched once and then kept with the session, where the peer information functions
  // find it too.
  if (certs == nullptr && VFN(SSL_get_peer_certificates)(SslOf(ps), &certs) == 0) {
    veltssl_ErrTrace("veltssl_MatchServerNameToCert", "SSL_get_peer_certificates");
    return nullptr;
  }
  ps->head.peer_certs = certs;
  return VFN(aux_get_Certificate_n_from_Certificates)(certs, 1);
}
int OpsCertEntryList(void* cert, int kind, void** list) {
  *list = nullptr;
  auto* l = new (std::nothrow) EntryList;
  if (l == nullptr) return QSSLERR_OUT_OF_MEMORY;
  // The kind is stored with the list, so the later calls need the list alone. On a failure the
  // caller's pointer stays null, and nothing has to be freed.
  l->kind = kind;
  int rc = VFN(qovvelt_create_CertEntryList)(static_cast<VELT_CERTIFICATE*>(cert), &l->all);
  if (rc != 0) {
    delete l;
    return rc;
  }
  *list = l;
  return 0;
}
int OpsCertEntryAt(void* list, int index, int* kind, const char** text, size_t* len) {
  auto* l = static_cast<EntryList*>(list);
  int i = 0;
  for (const VELT_CERT_ENTRY* e = l ? l->all : nullptr; e; e = e->next) {
    if (!EntryOfKind(e, l->kind)) continue;
    // The index counts matching entries alone. In a list of a common name, a DNS name and an IP
    // address with kind 2, index 0 is the DNS name, 1 the address, and 2 finds nothing and returns
    // 0.
    if (i++ == index) {
      *kind = e->type == VELT_CE_SAN_DNS  ? QSSL_CERTNAME_DNS
              : e->type == VELT_CE_SAN_IP ? QSSL_CERTNAME_IP
                                          : QSSL_CERTNAME_CN;
      *text = e->text;
      *len = e->text != nullptr ? e->length : 0;
      return 1;
    }
  }
  return 0;
}
char* OpsSprintEntries(void* list) {
  // Joins the matching names with ", " into one text. The copy it returns is to be freed with
  // OpsFreeString.
  auto* l = static_cast<EntryList*>(list);
  std::string out;
  for (const VELT_CERT_ENTRY* e = l ? l->all : nullptr; e; e = e->next) {
    if (!EntryOfKind(e, l->kind)) continue;
    if (!out.empty()) out += ", ";
    for (size_t i = 0; e->text != nullptr && i < e->length; ++i)
      out += e->text[i] == '\0' ? std::string("\\0") : std::string(1, e->text[i]);  // a NUL shown, not a cut
  }
  return strdup(out.c_str());
}
void OpsFreeEntries(void* list) {
  auto* l = static_cast<EntryList*>(list);
  if (l == nullptr) return;
  // The library's list goes first, while the wrapper that points to it still exists.
  VFN(qovvelt_free_CertEntryList)(&l->all);
  delete l;
}
char* OpsSubject(void* cert) {
  char* t = VFN(aux_sprint_DName)(VFN(aux_get_subject_of_Certificate)(static_cast<VELT_CERTIFICATE*>(cert)));
  // The library's text is copied into malloc memory and then given back to the library.
  // OpsFreeString uses free, which would not fit memory from another allocator.
  char* copy = strdup(t ? t : "");
  VFN(aux_free_String)(&t);
  return copy;
}
char* OpsIssuer(void* cert) {
  char* t = VFN(aux_sprint_DName)(VFN(aux_get_issuer_of_Certificate)(static_cast<VELT_CERTIFICATE*>(cert)));
  char* copy = strdup(t ? t : "");
  VFN(aux_free_String)(&t);
  return copy;
}
void OpsFreeString(char* t) {
  std::free(t);
}
// The context's own certificate (borrowed from the context, never freed here).
int OpsOwnCert(void* ssl_ctx, void** cert, int* seconds, char time_text[33]) {
  VELT_CERTIFICATE* c = nullptr;
  const int ok = VFN(SSL_CTX_get_default_pse_cert)(static_cast<VELT_SSL_CTX*>(ssl_ctx), &c, seconds, time_text);
  // A context without a certificate is an answer, not a fault, so the library's error is cleared
  // and the caller gets null.
  if (ok == 0) VFN(aux_free_error)();
  if (cert) *cert = ok ? c : nullptr;
  return ok;
}
// veltssl_print_cert: subject, issuer, serial number and validity of a certificate.
void OpsPrintCert(int level, const char* prefix, void* cert) {
  auto* c = static_cast<VELT_CERTIFICATE*>(cert);
  // Checked first, so that no texts are built which the trace level would drop.
  if (c == nullptr || trc_level < level) return;
  const char* pfx = prefix ? prefix : "  ";
  char* subject = VFN(aux_sprint_DName)(VFN(aux_get_subject_of_Certificate)(c));
  char* issuer = VFN(aux_sprint_DName)(VFN(aux_get_issuer_of_Certificate)(c));
  QSSL_TRC(level, "%s  Subject : %s\n", pfx, subject ? subject : "");
  QSSL_TRC(level, "%s  Issuer  : %s\n", pfx, issuer ? issuer : "");
  VFN(aux_free_String)(&subject);
  VFN(aux_free_String)(&issuer);
  if (VELT_OCTETSTRING* sn = VFN(aux_get_serialnumber_of_Certificate)(c); sn != nullptr) {
    std::string serial;
    char hx[4];
    for (uint32_t i = 0; i < sn->length; ++i) {
      std::snprintf(hx, sizeof hx, i ? ":%02X" : "%02X", sn->data[i]);
      serial += hx;
    }
    VFN(aux_free_OctetString)(&sn);
    QSSL_TRC(level, "%s  SerialNo: %s\n", pfx, serial.c_str());
  }
  if (char* v = VFN(aux_sprint_Validity)(VFN(aux_get_validity_of_Certificate)(c)); v != nullptr) {
    // The validity comes as text that may have two lines. Each gets the prefix; the second is
    // printed with no newline added.
    if (const char* nl = std::strchr(v, '\n'); nl != nullptr) {
      QSSL_TRC(level, "%s  %.*s\n", pfx, static_cast<int>(nl - v), v);
      if (nl[1] != '\0') QSSL_TRC(level, "%s  %s", pfx, nl + 1);
    } else {
      QSSL_TRC(level, "%s  %s\n", pfx, v);
    }
    VFN(aux_free)(v);
  }
}
void OpsShowSuites(const char* prefix, QSSL_CTX_ENTRY* ctx) {
  if (ctx == nullptr || trc_level < 2) return;
  // The array size and the limit in the call below must stay the same number.
  unsigned ids[63];
  int n = 0;
  if (VFN(SSL_CTX_get_default_cipher_suites)(static_cast<VELT_SSL_CTX*>(ctx->ssl_ctx), ids, &n, 63) == 0) {
    veltssl_ErrTrace("veltssl_show_cipher_suites", "SSL_CTX_get_default_cipher_suites");
    return;
  }
  if (ctx->csuites) QSSL_TRC(2, "%.32s SSL_CTX ciphersuites=%.256s\n", prefix, ctx->csuites);
  QSSL_TRC(2, "%.32sThe %.80s SSL_CTX provides these %d cipher suites:\n", prefix,
           ctx->role == ROLE_SERVER        ? "Server"
           : ctx->role == ROLE_CLIENT      ? "Client"
           : ctx->role == ROLE_ANON_CLIENT ? "AnonClient"
                                           : "<?huh?>",
           n);
  for (int i = 0; i < n; ++i) {
    const char* name = nullptr;
    char line[300];
    if (VFN(SSL_CIPHER_SUITE_get_name_info)(ids[i], &name) == 0 || name == nullptr)
      std::snprintf(line, sizeof line, "%3d.  error!", i + 1);
    else if (std::strlen(name) >= 256)
      std::snprintf(line, sizeof line, "%3d.  name too long to display (%u)", i + 1,
                    static_cast<unsigned>(std::strlen(name)));
    else
      std::snprintf(line, sizeof line, "%3d.  %s", i + 1, name);
    QSSL_TRC(2, "%.32s    %.256s\n", prefix, line);
  }
}
long OpsSslCtrl(void* ssl, int cmd, long larg, void* parg) {
  // Returns 0 when the library lacks the call. Callers take 1 as success, so they treat this like
  // a refused command.
  return VFN(SSL_ctrl) ? VFN(SSL_ctrl)(static_cast<VELT_SSL*>(ssl), cmd, larg, parg) : 0;
}

}  // namespace

// Takes the number of cached sessions before and after the library drops those that have expired
// by the given time. -1 stands for a count that is not known, and either pointer may be null.
// Cleaning is a side task, so a failure is traced while the result stays good.
int VeltSSL_ServerCacheCleanup(QSSL_CTX_ENTRY* ctx, long now, int* before, int* after) {
  if (before) *before = -1;
  if (after) *after = -1;
  if (ctx == nullptr) {
    QSSL_TRC(1, "Huh? %s() called with NULL ctx!\n", "VeltSSL_ServerCacheCleanup");
    return QOV_O_K;
  }
  auto* c = static_cast<VELT_SSL_CTX*>(ctx->ssl_ctx);
  if (before) VFN(SSL_CTX_get_session_cache_number)(c, before);
  if (VFN(SSL_CTX_flush_session_cache)(c, now) == 0)
    veltssl_ErrTrace("VeltSSL_ServerCacheCleanup", "SSL_CTX_flush_session_cache");
  if (after) VFN(SSL_CTX_get_session_cache_number)(c, after);
  return QOV_O_K;
}

// Writes the library's last error to the trace and then clears it, so a caller that needs the code
// must read it before. With an SSL object given, a first line tells what kind of failure the
// library reports for that result. Without the basic error function the library is not usable, and
// nothing is done.
void veltssl_ErrTrace(const char* fn, const char* op, void* psess, VELT_SSL* ssl, int result) {
  if (VFN(th_last_error) == nullptr) return;
  const unsigned code = VFN(th_last_error)();
  if (ssl != nullptr) {
    const int kind = VFN(SSL_check_last_io)(ssl, result);
    if (kind == VELT_IO_SSL && code != 0) {
      QSSL_TRC(1, "*** ERROR in %.64s: %.64s() lasterr 0x%08x\n", fn, op, code);
      const char* text = VFN(th_get_last_error_text)();
      QSSL_TRC(1, "  => \"%.128s\"\n", text ? text : "");
    } else {
      QSSL_TRC(1, "*** ERROR during %.64s() from %.64s()==%.128s\n", fn, op, KindName(kind));
    }
    (void)psess;
  }
  // No error is recorded, so there is neither a text nor a stack to show and nothing to clear.
  if (code == 0) {
    QSSL_TRC(1, "  (No LastError / Velt-SSL ErrorStack available!)\n");
    return;
  }
  const char* text = VFN(th_get_last_error_text)();
  QSSL_TRC(1, "%.40s: %.40s() failed  (%lu/0x%08lx)\n   => \"%.200s\"\n", fn, op, static_cast<unsigned long>(code),
           static_cast<unsigned long>(code), text ? text : "none");
  // An alert tells what the peer objected to, and the local stack would add nothing to it.
  if (!IsAlert(code)) {
    if (char* stack = VFN(aux_sprint_error)(3); stack != nullptr) {
      std::string s;
      for (const char* c = stack; *c; ++c)
        if (*c != '\r') s += *c;
      VFN(aux_free)(stack);
      // Below full detail the library's generic header line is left out.
      if (trc_level < 3 && (s.rfind("QOVCRYPTO API error", 0) == 0 || s.rfind("SSL API error", 0) == 0)) {
        size_t nl = s.find('\n');
        // The header line is dropped when more text follows it; a stack made of this line alone is
        // kept.
        if (nl != std::string::npos && nl + 1 < s.size()) s = s.substr(nl + 1);
      }
      if (!s.empty()) {
        if (s.back() != '\n') s += '\n';
        QSSL_TRC(1, ">> ===== VeltSSL ErrStack: =====\n%.5120s", s.c_str());
        QSSL_TRC(1, "<< =============================\n");
      }
    }
  }
  // The error has been reported; leaving it would let the next failure of another call appear with
  // this cause.
  VFN(aux_free_error)();
}

// The table through which sessions reach this provider. The start, read and write entries without
// a suffix serve the blocking mode, those ending in _nb the mode with memory channels. The two
// sets must not be mixed on one session, which the blocking read and write enforce with their mode
// check.
const QSSL_PROVIDER velt_provider_ops = {
    .init = VeltSSL_Init,
    .done = VeltSSL_Done,
    .session_init = SessionInit,
    .session_done = SessionDone,
    .session_start = SessionStart,
    .read = ReadBlocking,
    .write = WriteBlocking,
    .pending = Pending,
    .get_peer_info = GetPeerInfo,
    .get_peer_info2 = GetPeerInfo2,
    .server_cache_cleanup = VeltSSL_ServerCacheCleanup,
    .set_session_cred = VeltSSL_SetSessionCred,
    .create_cred_hdl = VeltSSL_CreateCredHdl,
    .set_session_cred_hdl = VeltSSL_SetSessionCredHdl,
    .reload = VeltSSL_Reload,
    .reload_cred_hdl = VeltSSL_ReloadCredHdl,
    .modify_cache_by_cred_hdl = VeltSSL_ModifyCacheByCredHdl,
    .match_target_name = QovISSLMatchTargetNameOp,
    .session_start_nb = SessionStartNB,
    .read_nb = ReadNB,
    .write_nb = WriteNB,
    .set_session_param = VeltSSL_SetSessionParam,
    .get_session_param = VeltSSL_GetSessionParam,
    .set_cred_param = VeltSSL_SetCredParam,
    .get_cred_param = VeltSSL_GetCredParam,
    .get_default_cred_info = VeltSSL_GetDefaultCredInfo,
    .set_param = VeltSSL_SetParam,
    .prefill_read_buffer = PrefillReadBuffer,
    .end = nullptr,
};

QSSL_PEER_CHAIN::~QSSL_PEER_CHAIN() {
  // Places that were never filled must be null, which free accepts; GetCertificate keeps to this
  // by clearing its target before it does anything else.
  for (unsigned char* d : der) std::free(d);
}

// The library operations offered to the credential code. It can be changed at run time, unlike the
// provider table, and its three has_ fields start at 0. Functions with a null entry have no
// counterpart here, so whoever calls through the table has to test those first.
QSSL_LIBOPS velt_lib_ops = {
    .create_ssl_ctx = OpsCreateCtx,
    .ctx_free = OpsCtxFree,
    .ctx_set_session_cache_mode = OpsCacheMode,
    .ctx_set_session_cache_max_items = OpsCacheMax,
    .ctx_get_session_cache_number = OpsCacheNumber,
    .ctx_flush_session_cache = OpsCacheFlush,
    .ctx_set_property = nullptr,
    .ctx_get_default_pse_cert = OpsOwnCert,
    .ctx_set_alpn_protocols = OpsCtxAlpn,
    .print_cert = OpsPrintCert,
    .free_cert = nullptr,
    .err_trace = OpsErrTrace,
    .tls13_enabled = OpsTls13,
    .disable_tls13 = OpsNoTls13,
    .lib_version = OpsVersion,
    .copy_session_by_ssl = OpsCopySession,
    .peer_server_cert = OpsPeerServerCert,
    .cert_entry_list = OpsCertEntryList,
    .cert_entry_at = OpsCertEntryAt,
    .sprint_cert_entry_list = OpsSprintEntries,
    .free_cert_entry_list = OpsFreeEntries,
    .cert_subject_text = OpsSubject,
    .cert_issuer_text = OpsIssuer,
    .free_string = OpsFreeString,
    .get_pse_names = veltssl_get_pse_names_op,
    .show_cipher_suites = OpsShowSuites,
    .has_ssl_ctrl = 0,
    .has_session_alpn = 0,
    .has_session_csuites = 0,
    .ssl_ctrl = OpsSslCtrl,
};
