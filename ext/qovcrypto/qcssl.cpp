// qcssl.cpp: the SSL side of the library over OpenSSL: contexts with a key file (PSE), SSL
// objects, memory BIOs whose buffers the caller can see, the last error of the calling thread,
// and the certificate helpers. Names spelled like OpenSSL's are this library's own functions
// (defined as qcs_<name>); inside this file those spellings mean OpenSSL's (qcossl.h).
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qc_internal.h"
#include "qsslvelt.h"

// Wraps OpenSSL contexts, connections and memory BIOs in records of its own and exports functions
// that work on those records. A context is configured first, objects are made from it and given a
// socket or a pair of BIOs, and handshake, read and write calls then go to OpenSSL. Their
// unsuccessful results pass through judge, which sets the kind that SSL_check_last_io reports and,
// for a real failure, the calling thread's last error. OpenSSL's callbacks find the object through
// the app data set when it is created. Memory key files, the key-store directory and the GOST
// plugin are process-wide, each behind its own mutex.
struct VeltBio {
  VELT_BIO_MEM mem{};
  BIO* ossl = nullptr;
  char* own = nullptr;  // the write buffer this library allocated
  // Allocated size of own, kept apart from mem.size because the caller can change every field of
  // mem.
  int32_t cap = 0;
  // Set once an SSL object has taken the BIO over. From then on freeing that object frees the BIO,
  // so BIO_free refuses it and it cannot be given to a second object.
  bool attached = false;
};

// Objects made from a context keep a bare pointer to this record, and on a server the ALPN
// callback receives it as its argument. It therefore has to outlive every object created from it.
struct VeltSslCtx {
  SSL_CTX* ctx = nullptr;
  int type = VELT_SSL_TYPE_CLIENT;
  unsigned pvflags = 0;
  int verify = 0;
  unsigned options = 0;
  // Outcome of the last key file that held both a key and a certificate. A file with certificates
  // alone leaves it unchanged, since it only adds trust anchors.
  bool has_key = false;
  std::string alpn;  // wire form, for a server's choice
};

// Holds one reference to each certificate in the stack; dropPeer gives them back together with the
// record.
struct VeltCertificates {
  STACK_OF(X509) * certs = nullptr;
};

// One connection. The record owns ssl, peer, kept and seen and releases them in SSL_free, while
// ctx is borrowed from the caller.
struct VeltSsl {
  SSL* ssl = nullptr;
  VeltSslCtx* ctx = nullptr;
  int type = VELT_SSL_TYPE_CLIENT;
  int verify = 0;
  unsigned pvflags = 0;
  // Kind of the last handshake, read, write or shutdown result. It is stored because a return
  // value of -1 alone does not tell a caller whether to supply input, drain output or give up.
  int last_kind = VELT_IO_NONE;
  int shutdown_mode = 1;
  VeltCertificates* peer = nullptr;
  SSL_SESSION* kept = nullptr;  // a duplicate's session, offered for resumption
  // Turned on by newSessionCb when OpenSSL reports a new session, and read through SSL_ctrl with
  // VELT_CTRL_NEW_SESSION_TICKET.
  bool ticket = false;
  STACK_OF(X509) * seen = nullptr;  // the chain the peer presented, as verification met it
};

namespace {

// Key files handed over in memory, by the names this library gave them.
constexpr const char* kMemPsePrefix = "#_MemPSE_#";
// Guards both the map and the name counter, so two threads creating memory key files at once get
// different names.
std::mutex g_memPseMutex;
std::map<std::string, std::string> g_memPse;
unsigned g_memPseNext = 0;

// The GOST plugin loaded through this library.
std::mutex g_gostMutex;
// Handle from dlopen. A non-null value means a plugin is loaded, and a second one is refused until
// the first is unloaded.
void* g_gost = nullptr;

// ------------------------------------------------------------ last error of the thread

struct SslError {
  // Zero means no error; the text functions then return null instead of an empty string.
  unsigned code = 0;
  std::string text;
  std::string stack;
};
thread_local SslError t_err;

// Only SSL_API_cleanup and aux_free_error call this. A successful call leaves t_err as it was, so
// the last error means something only after a call that reported a failure.
void clearErr() {
  t_err = SslError();
  ERR_clear_error();
}

// Records a failure with OpenSSL's error queue as the stack. Returns 0 (the failure result).
int setErr(unsigned code, const std::string& text) {
  t_err.code = code;
  t_err.text = text;
  // A very long text is cut in this first line of the stack; t_err.text keeps it whole.
  char line[300];
  std::snprintf(line, sizeof line, "SSL API error\n0x%08x %s\n", code, text.c_str());
  t_err.stack = line;
  unsigned long e;
  char buf[256];
  // ERR_get_error removes the oldest entry each time, so the stack lists the errors in the order
  // they were raised.
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, buf, sizeof buf);
    t_err.stack += "0x";
    char hex[24];
    std::snprintf(hex, sizeof hex, "%08lx ", e);
    t_err.stack += hex;
    t_err.stack += buf;
    t_err.stack += "\n";
  }
  qc::trace(3, "ssl", text);
  return 0;
}

// Alert 40 gives 0x040 and alert 112 gives 0x112, so the decimal alert number can be read directly
// in the hex code. Each digit takes four bits above VELT_ERR_ALERT_BASE.
unsigned alertCode(int alert) {
  // The alert number's decimal digits read as hex digits.
  return VELT_ERR_ALERT_BASE | (unsigned)(((alert / 100) % 10) << 8 | ((alert / 10) % 10) << 4 | (alert % 10));
}

// Code of a failed handshake or record operation from OpenSSL's queue and the peer's verification.
unsigned failureCode(VeltSsl* s) {
  // Peeks at the newest entry without removing it, because judge and setErr still need the queue.
  // An entry from a library other than SSL, or a reason not listed below, ends as the general
  // handshake failure.
  unsigned long e = ERR_peek_last_error();
  int reason = ERR_GET_REASON(e);
  if (ERR_GET_LIB(e) == ERR_LIB_SSL) {
    const bool server = s->type == VELT_SSL_TYPE_SERVER;
    // A server that turns down the versions of a client's hello says so with this alert: for the
    // client the same verdict as a server answering with a version it does not speak.
    if (!server && reason == SSL_AD_REASON_OFFSET + SSL_AD_PROTOCOL_VERSION && SSL_in_before(s->ssl) == 0 &&
        SSL_is_init_finished(s->ssl) == 0)
      return VELT_ERR_CLI_UNSUPP_VERSION;
    // OpenSSL reports an alert received from the peer as reason 1000 plus the alert number, so
    // reason 1040 is alert 40. This test has to come after the protocol-version case above, which
    // would otherwise be returned as a plain alert code.
    if (reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256)
      return alertCode(reason - SSL_AD_REASON_OFFSET);
    switch (reason) {
      case SSL_R_CERTIFICATE_VERIFY_FAILED: {
        // The SSL reason says only that verification failed; the verify result of the connection
        // says why. A certificate outside its validity period, on either side, gets the expired
        // code and every other cause the untrusted one.
        long v = SSL_get_verify_result(s->ssl);
        return (v == X509_V_ERR_CERT_HAS_EXPIRED || v == X509_V_ERR_CERT_NOT_YET_VALID) ? VELT_ERR_CERT_EXPIRED
                                                                                        : VELT_ERR_CERT_UNTRUSTED;
      }
      case SSL_R_NO_SHARED_CIPHER:
        return VELT_ERR_NO_COMMON_CIPHER;
      case SSL_R_UNSUPPORTED_PROTOCOL:
      case SSL_R_VERSION_TOO_LOW:
      case SSL_R_VERSION_TOO_HIGH:
      case SSL_R_UNKNOWN_PROTOCOL:
      case SSL_R_WRONG_VERSION_NUMBER:
        // The same reasons give different codes depending on which side this object plays, taken
        // from s->type.
        return server ? VELT_ERR_SRV_UNSUPP_VERSION : VELT_ERR_CLI_UNSUPP_VERSION;
      case SSL_R_HTTP_REQUEST:
      case SSL_R_HTTPS_PROXY_REQUEST:
        return VELT_ERR_NOT_TLS_PEER;
      case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
        return VELT_ERR_NO_CLIENT_CERT_SENT;
      case SSL_R_INAPPROPRIATE_FALLBACK:
        return VELT_ERR_INAPPROPRIATE_FALLBACK;
      case SSL_R_NO_APPLICATION_PROTOCOL:
        return VELT_ERR_NO_COMMON_ALPN;
      default:
        break;
    }
  }
  return VELT_ERR_HANDSHAKE_FAILURE;
}

// Judges a non-positive OpenSSL result: sets the result kind and, for a failure, the last error.
int judge(VeltSsl* s, int r, const char* what) {
  // SSL_get_error looks at the thread's error queue as well as at r. The queue therefore has to be
  // emptied before the OpenSSL call being judged, and no other OpenSSL call may come in between.
  int e = SSL_get_error(s->ssl, r);
  switch (e) {
    case SSL_ERROR_NONE:
      s->last_kind = VELT_IO_NONE;
      return r;
    case SSL_ERROR_WANT_READ:
      s->last_kind = VELT_IO_SHOULD_READ;
      // Waiting for input or output is no failure: the queue is emptied and the last error stays
      // untouched, so the caller sees only -1 and the kind.
      ERR_clear_error();
      return -1;
    case SSL_ERROR_WANT_WRITE:
      s->last_kind = VELT_IO_SHOULD_WRITE;
      ERR_clear_error();
      return -1;
    case SSL_ERROR_ZERO_RETURN:
      // The peer closed its side in an orderly way. The result is 0 here and for a lost
      // connection, and last_kind tells the two apart.
      s->last_kind = VELT_IO_CLOSE_NOTIFY;
      ERR_clear_error();
      return 0;
    case SSL_ERROR_SYSCALL:
      // With an empty queue there is nothing to report beyond the loss of the transport, so no
      // last error is recorded. When the queue does hold entries, the case is handled like a
      // protocol failure below.
      if (ERR_peek_error() == 0) {
        s->last_kind = VELT_IO_CONNECTION_LOST;
        return 0;
      }
      [[fallthrough]];
    default: {
      s->last_kind = VELT_IO_SSL;
      // The code and the text are both taken before setErr, which drains the queue they come from.
      unsigned code = failureCode(s);
      char buf[256] = "";
      unsigned long top = ERR_peek_last_error();
      if (top) ERR_error_string_n(top, buf, sizeof buf);
      std::string text = std::string(what) + ": " + (buf[0] ? buf : "failed");
      long v = SSL_get_verify_result(s->ssl);
      // The verification reason is added only when the code speaks of the certificate, because the
      // verify result can be non-zero on a connection that failed for another reason.
      if (v != X509_V_OK && (code == VELT_ERR_CERT_EXPIRED || code == VELT_ERR_CERT_UNTRUSTED))
        text += std::string(" (") + X509_verify_cert_error_string(v) + ")";
      setErr(code, text);
      return -1;
    }
  }
}

// ------------------------------------------------------------ memory BIOs

int bioWrite(BIO* b, const char* in, int n) {
  auto* v = static_cast<VeltBio*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (v == nullptr || n < 0) return -1;
  if (v->mem.data != v->own) {  // the caller pointed it elsewhere: start over in our own buffer
    v->mem.data = v->own;
    v->mem.count = 0;
  }
  // The caller can write to count directly, so it is checked against the real allocation before it
  // is used as an offset.
  if (v->mem.count < 0 || v->mem.count > v->cap) return -1;
  if ((int64_t)v->mem.count + n > v->cap) {
    // The buffer at least doubles, or grows to the need plus 4096 if that is more. A first write
    // of 100 bytes allocates 4196; with 4000 bytes held, 300 more exceed that and give max(8392,
    // 8396) = 8396. The sum is done in 64 bits so that it cannot wrap before the limit check.
    int64_t want = std::max<int64_t>((int64_t)v->cap * 2, (int64_t)v->mem.count + n + 4096);
    if (want > 0x7fffff00) return -1;
    char* p = static_cast<char*>(std::realloc(v->own, (size_t)want));
    if (p == nullptr) return -1;
    // realloc may move the block, so own and mem.data change together. A pointer the caller copied
    // from mem.data earlier is no longer valid after a write.
    v->own = v->mem.data = p;
    v->cap = v->mem.size = (int32_t)want;
  }
  std::memcpy(v->mem.data + v->mem.count, in, (size_t)n);
  v->mem.count += n;
  return n;
}

// Called by OpenSSL to fetch incoming records. The unread bytes are the last count bytes of a
// block of size bytes, so consuming input only lowers count: with size 100 and count 30, reading
// starts at offset 70.
int bioRead(BIO* b, char* out, int n) {
  auto* v = static_cast<VeltBio*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (v == nullptr || n < 0) return -1;
  if (v->mem.count <= 0 || v->mem.data == nullptr || v->mem.count > v->mem.size) {
    // The retry flag turns "no input yet" into SSL_ERROR_WANT_READ, which judge reports as
    // should-read. Without it OpenSSL would treat the empty buffer as a broken transport. A count
    // larger than size is handled the same way, since the start offset would be negative.
    BIO_set_retry_read(b);
    return -1;
  }
  int k = std::min(n, (int)v->mem.count);
  std::memcpy(out, v->mem.data + (v->mem.size - v->mem.count), (size_t)k);
  v->mem.count -= k;
  return k;
}

// Flush has to succeed because OpenSSL flushes the write BIO after a handshake flight and would
// stop if it failed. Written bytes are at once visible to the caller, so there is nothing to do
// for it.
long bioCtrl(BIO* b, int cmd, long, void*) {
  auto* v = static_cast<VeltBio*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return v ? v->mem.count : 0;
    case BIO_CTRL_WPENDING:
      return 0;
    default:
      return 0;
  }
}

int bioCreate(BIO* b) {
  // BIO_read and BIO_write refuse a BIO that is not marked as initialised. The record is attached
  // afterwards by the exported BIO_new, which is why the callbacks test for null data.
  BIO_set_init(b, 1);
  return 1;
}

// Runs when OpenSSL drops the last reference, either from BIO_free or from freeing the SSL object.
// It deletes the VeltBio record too, so the caller's handle ends here. A buffer the caller put
// into mem.data is not freed, only own.
int bioDestroy(BIO* b) {
  auto* v = static_cast<VeltBio*>(BIO_get_data(b));
  if (v != nullptr) {
    std::free(v->own);
    delete v;
    BIO_set_data(b, nullptr);
  }
  return 1;
}

// The method table is built once and kept for the life of the process, since every BIO made from
// it points to it. If its creation fails, null is returned on this and every later call.
BIO_METHOD* bioMethod() {
  static std::once_flag once;
  static BIO_METHOD* m = nullptr;
  std::call_once(once, [] {
    m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qovcrypto memory");
    if (m == nullptr) return;
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    BIO_meth_set_destroy(m, bioDestroy);
  });
  return m;
}

// ------------------------------------------------------------ cipher-suite texts

// The library's cipher-suite syntax: an optional protocol-version number and ':', then suite
// selectors; "::" separates the key-exchange groups. PFS keeps forward-secret key exchanges only;
// EC_X25519, EC_P256, EC_P384, EC_P521 and EC_HIGH name groups. Other words pass to OpenSSL.
bool translateSuites(const char* spec, std::string* ciphers, std::string* groups) {
  std::string s = spec ? spec : "";
  size_t i = s.find_first_not_of(" \t");
  s = i == std::string::npos ? std::string() : s.substr(i);
  size_t d = 0;
  while (d < s.size() && s[d] >= '0' && s[d] <= '9') ++d;
  // Leading digits count as a version number only if a colon or the end follows. "3DES" therefore
  // stays whole as a selector.
  if (d > 0 && (d == s.size() || s[d] == ':')) s = d == s.size() ? std::string() : s.substr(d + 1);
  std::string cpart = s, gpart;
  size_t dd = s.find("::");
  if (dd != std::string::npos) {
    cpart = s.substr(0, dd);
    gpart = s.substr(dd + 2);
  }
  bool pfs = false;
  std::string out;
  size_t p = 0;
  while (p <= cpart.size()) {
    size_t q = cpart.find(':', p);
    std::string w = cpart.substr(p, q == std::string::npos ? std::string::npos : q - p);
    if (w == "PFS")
      pfs = true;
    else if (!w.empty())
      out += (out.empty() ? "" : ":") + w;
    if (q == std::string::npos) break;
    p = q + 1;
  }
  if (out.empty() && !pfs) return false;
  // PFS on its own names no suites, so the selection starts from everything and is narrowed by the
  // exclusions that follow.
  if (out.empty()) out = "ALL";
  if (pfs) out += ":!kRSA:!kPSK:!kSRP:!kECDH:!kDH:!kECDHEPSK:!kDHEPSK:!kRSAPSK";
  // In OpenSSL's syntax a suite removed with "!" cannot be brought back by another word of the
  // list. Suites without authentication or without encryption therefore stay out whatever the
  // caller's words select.
  out += ":!aNULL:!eNULL";
  *ciphers = out;
  groups->clear();
  p = 0;
  while (!gpart.empty() && p <= gpart.size()) {
    size_t q = gpart.find(':', p);
    std::string w = gpart.substr(p, q == std::string::npos ? std::string::npos : q - p);
    std::string g;
    if (w == "EC_X25519")
      g = "X25519";
    else if (w == "EC_P256")
      g = "P-256";
    else if (w == "EC_P384")
      g = "P-384";
    else if (w == "EC_P521")
      g = "P-521";
    else if (w == "EC_HIGH")
      g = "P-384:P-521";
    else
      g = w;
    // The check against groups already listed keeps a repeated name out: "EC_P256:EC_P256" gives
    // just "P-256".
    if (!g.empty() && groups->find(g) == std::string::npos) *groups += (groups->empty() ? "" : ":") + g;
    if (q == std::string::npos) break;
    p = q + 1;
  }
  return true;
}

struct SuiteInfo {
  std::string name;
  int bits;
};

// Asks OpenSSL once for its suites and keeps name and key size by the two-byte protocol number.
// The table is not changed after that, which is why lookups need no lock and the name pointers
// handed out stay valid for the life of the process.
const std::map<unsigned, SuiteInfo>& suiteTable() {
  static std::once_flag once;
  static std::map<unsigned, SuiteInfo> table;
  std::call_once(once, [] {
    SSL_CTX* c = SSL_CTX_new(TLS_method());
    if (c == nullptr) return;
    // Level 0 and COMPLEMENTOFALL bring in suites that a normal connection would not offer. This
    // context is used for the listing alone and is freed below.
    SSL_CTX_set_cipher_list(c, "ALL:COMPLEMENTOFALL:@SECLEVEL=0");
    SSL* s = SSL_new(c);
    if (s != nullptr) {
      STACK_OF(SSL_CIPHER)* all = SSL_get_ciphers(s);
      for (int i = 0; all && i < sk_SSL_CIPHER_num(all); ++i) {
        const SSL_CIPHER* ci = sk_SSL_CIPHER_value(all, i);
        int alg = 0;
        table[SSL_CIPHER_get_protocol_id(ci)] = {SSL_CIPHER_get_name(ci), SSL_CIPHER_get_bits(ci, &alg)};
      }
      SSL_free(s);
    }
    SSL_CTX_free(c);
    // Leftover errors from building the list must not show up in the caller's next failure.
    ERR_clear_error();
  });
  return table;
}

int fillIds(STACK_OF(SSL_CIPHER) * list, unsigned* ids, int* count, int room) {
  if (count == nullptr) return setErr(VELT_ERR_FUNCTION_NOT_AVAIL, "no count given");
  *count = 0;
  for (int i = 0; list && i < sk_SSL_CIPHER_num(list) && *count < room; ++i)
    if (ids) ids[(*count)++] = SSL_CIPHER_get_protocol_id(sk_SSL_CIPHER_value(list, i));
  return 1;
}

// ------------------------------------------------------------ protocol versions

bool applyVersions(SSL_CTX* c, SSL* s, unsigned f) {
  static const struct {
    unsigned bit;
    int version;
  } map[] = {{VELT_PV_SSL3, SSL3_VERSION},
             {VELT_PV_TLS10, TLS1_VERSION},
             {VELT_PV_TLS11, TLS1_1_VERSION},
             {VELT_PV_TLS12, TLS1_2_VERSION},
             {VELT_PV_TLS13, TLS1_3_VERSION}};
  // BEST stands for the best version of the classic handshake, TLS 1.2 (TLS 1.3 is asked for by its
  // own bit); it reaches this library only from a caller that does not tidy its flags.
  if (f & VELT_PV_BEST) f |= VELT_PV_TLS12;
  // The table runs from oldest to newest, so the first match is the lower bound and the last match
  // the upper one. OpenSSL takes a range, not a set: flags for SSL 3 and TLS 1.3 alone become TLS
  // 1.2 to TLS 1.3 after the lift below, and TLS 1.2 is then allowed without its own bit.
  int lo = 0, hi = 0;
  for (const auto& m : map)
    if (f & m.bit) {
      if (lo == 0) lo = m.version;
      hi = m.version;
    }
  if (lo == 0) return false;
  // Nothing below TLS 1.2 is ever spoken, whatever the flags, cipher string or security level say:
  // older versions in the flags are lifted to TLS 1.2, and a peer that offers only an older version
  // is refused with the protocol-version error.
  if (hi < TLS1_2_VERSION) hi = TLS1_2_VERSION;
  if (lo < TLS1_2_VERSION) lo = TLS1_2_VERSION;
  if (c) return SSL_CTX_set_min_proto_version(c, lo) == 1 && SSL_CTX_set_max_proto_version(c, hi) == 1;
  return SSL_set_min_proto_version(s, lo) == 1 && SSL_set_max_proto_version(s, hi) == 1;
}

// ------------------------------------------------------------ key files

// The key file's password, when it has one, stands in "<file>.pin" (first line), readable by its
// owner only; a key file without a password needs none.
bool readPin(const std::string& path, std::string* pin) {
  std::string p = path + ".pin";
  struct stat st;
  // Any permission for group or others makes the file count as absent: mode 0600 passes, while
  // 0640 leaves 040 after the mask and is refused. The caller then reports that the key file needs
  // a password.
  if (stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) return false;
  FILE* f = std::fopen(p.c_str(), "rb");
  if (f == nullptr) return false;
  char buf[512];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // Stops at the first line break, so a newline added by an editor does not become part of the
  // password. At most 511 bytes are read.
  size_t len = std::strcspn(buf, "\r\n");
  pin->assign(buf, len);
  // The stack copy is wiped; wiping the string in pin is left to the caller.
  OPENSSL_cleanse(buf, sizeof buf);
  return true;
}

// Keeps the chain the peer presented, so that it can be reported also when its verification
// failed (the session then holds no peer certificate of its own). The verdict is left as it is.
int verifyCb(int ok, X509_STORE_CTX* x) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* s = ssl != nullptr ? static_cast<VeltSsl*>(SSL_get_app_data(ssl)) : nullptr;
  X509* leaf = X509_STORE_CTX_get0_cert(x);
  // OpenSSL calls this several times for one chain. The first call that has the data stores the
  // leaf first and then the other certificates; later calls find seen set and skip the copying.
  if (s != nullptr && s->seen == nullptr && leaf != nullptr) {
    s->seen = sk_X509_new_null();
    // The stack holds its own reference, because the store context and its certificates go away
    // after verification. If the push fails, that reference is given back at once.
    if (s->seen != nullptr && X509_up_ref(leaf) == 1 && sk_X509_push(s->seen, leaf) <= 0) X509_free(leaf);
    STACK_OF(X509)* more = X509_STORE_CTX_get0_untrusted(x);
    for (int i = 0; s->seen != nullptr && more != nullptr && i < sk_X509_num(more); ++i) {
      X509* c = sk_X509_value(more, i);
      // The presented list can contain the leaf again; skipping it keeps the leaf in first place
      // and listed once.
      if (X509_cmp(c, leaf) == 0 || X509_up_ref(c) != 1) continue;
      if (sk_X509_push(s->seen, c) <= 0) X509_free(c);
    }
  }
  return ok;
}

int newSessionCb(SSL* ssl, SSL_SESSION*) {
  auto* s = static_cast<VeltSsl*>(SSL_get_app_data(ssl));
  if (s != nullptr) s->ticket = true;
  // Returning 0 tells OpenSSL that no reference to the session was kept. Returning 1 without
  // storing it would leak the session.
  return 0;  // the caller keeps its own cache
}

// Walks the server's own list first, so the server's order of preference decides and not the
// client's. Without a common protocol the handshake ends with a fatal alert instead of going on
// without ALPN.
int alpnSelectCb(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                 void* arg) {
  auto* c = static_cast<VeltSslCtx*>(arg);
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, reinterpret_cast<const unsigned char*>(c->alpn.data()),
                            (unsigned)c->alpn.size(), in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

// Each name is preceded by its length in one byte: "h2" and "http/1.1" become 02 h2 08 http/1.1,
// 12 bytes in all. An empty, null or over-long name, or an empty list, makes the whole list
// invalid, since a zero or cut length byte would break the format.
bool alpnWire(const char** names, int count, std::string* wire) {
  wire->clear();
  for (int i = 0; i < count; ++i) {
    size_t n = names && names[i] ? std::strlen(names[i]) : 0;
    if (n == 0 || n > 255) return false;
    *wire += (char)n;
    *wire += names[i];
  }
  return !wire->empty();
}

// Uses malloc because callers release the text with aux_free or aux_free_String, which call free.
// The result is null when memory runs out.
char* dupText(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// Record and data are two malloc blocks, released together by aux_free_OctetString. One byte is
// allocated even for empty input, so a null data pointer means out of memory.
VELT_OCTETSTRING* newOctets(const unsigned char* data, size_t n) {
  auto* o = static_cast<VELT_OCTETSTRING*>(std::calloc(1, sizeof(VELT_OCTETSTRING)));
  if (o == nullptr) return nullptr;
  o->data = static_cast<unsigned char*>(std::malloc(n ? n : 1));
  if (o->data == nullptr) {
    std::free(o);
    return nullptr;
  }
  if (n) std::memcpy(o->data, data, n);
  o->length = (uint32_t)n;
  return o;
}

// Translates OpenSSL's handshake state to this library's numbers: those beginning 0x1 belong to
// the server side and those beginning 0x2 to the client side. Several client states at the end of
// the handshake share 0x21D0, and an unlisted state gives 0x1FFF or 0x2FFF, so the mapping cannot
// be reversed.
unsigned long stateNumber(VeltSsl* s) {
  OSSL_HANDSHAKE_STATE st = SSL_get_state(s->ssl);
  if (st == TLS_ST_OK) return VELT_STATE_OK;
  const bool server = SSL_is_server(s->ssl) == 1;
  switch (st) {
    case TLS_ST_BEFORE:
      return server ? 0x1100 : 0x2100;
    case TLS_ST_CW_CLNT_HELLO:
      return 0x2110;
    case TLS_ST_CR_SRVR_HELLO:
      return 0x2120;
    case TLS_ST_CR_ENCRYPTED_EXTENSIONS:
      return 0x2128;
    case TLS_ST_CR_CERT:
      return 0x2130;
    case TLS_ST_CR_CERT_STATUS:
      return 0x2140;
    case TLS_ST_CR_KEY_EXCH:
      return 0x2150;
    case TLS_ST_CR_CERT_REQ:
      return 0x2160;
    case TLS_ST_CR_SRVR_DONE:
      return 0x2170;
    case TLS_ST_CW_CERT:
      return 0x2180;
    case TLS_ST_CW_KEY_EXCH:
      return 0x2190;
    case TLS_ST_CW_CERT_VRFY:
      return 0x21A0;
    case TLS_ST_CW_CHANGE:
      return 0x21B0;
    case TLS_ST_CW_FINISHED:
      return 0x21C0;
    case TLS_ST_CR_CHANGE:
    case TLS_ST_CR_FINISHED:
    case TLS_ST_CR_SESSION_TICKET:
      return 0x21D0;
    case TLS_ST_SR_CLNT_HELLO:
      return 0x1110;
    case TLS_ST_SW_SRVR_HELLO:
      return 0x1120;
    case TLS_ST_SW_ENCRYPTED_EXTENSIONS:
      return 0x1125;
    case TLS_ST_SW_CERT:
      return 0x1130;
    case TLS_ST_SW_KEY_EXCH:
      return 0x1140;
    case TLS_ST_SW_CERT_REQ:
      return 0x1150;
    case TLS_ST_SW_SRVR_DONE:
      return 0x1160;
    case TLS_ST_SR_CERT:
      return 0x1170;
    case TLS_ST_SR_KEY_EXCH:
      return 0x1180;
    case TLS_ST_SR_CERT_VRFY:
      return 0x1190;
    case TLS_ST_SR_CHANGE:
      return 0x11A0;
    case TLS_ST_SR_FINISHED:
      return 0x11B0;
    case TLS_ST_SW_CHANGE:
      return 0x11C0;
    case TLS_ST_SW_FINISHED:
      return 0x11D0;
    case TLS_ST_SW_SESSION_TICKET:
      return 0x11E0;
    default:
      return server ? 0x1FFF : 0x2FFF;
  }
}

// Ends the life of the list and drops its references. Certificate pointers taken from it must not
// be used afterwards unless another reference holds them.
void dropPeer(VeltSsl* s) {
  if (s->peer) {
    sk_X509_pop_free(s->peer->certs, X509_free);
    delete s->peer;
    s->peer = nullptr;
  }
}

}  // namespace

// ================================================================ library start, errors

QC_SSL_EXPORT(int, SSL_API_startup, (void)) {
  OPENSSL_init_ssl(0, nullptr);
  bioMethod();
  return 1;
}
QC_SSL_EXPORT(int, SSL_API_cleanup, (void)) {
  clearErr();
  return 1;
}
QC_SSL_EXPORT(unsigned, SSL_API_get_last_error, (void)) {
  return t_err.code;
}
QC_SSL_EXPORT(unsigned, th_last_error, (void)) {
  return t_err.code;
}
// The pointer goes into the thread's own error record. It is valid until the next failure or clear
// on this thread, and the caller must not free it; aux_sprint_error returns a copy instead.
QC_SSL_EXPORT(const char*, th_get_last_error_text, (void)) {
  return t_err.code ? t_err.text.c_str() : nullptr;
}
QC_SSL_EXPORT(void, aux_free_error, (void)) {
  clearErr();
}
QC_SSL_EXPORT(char*, aux_sprint_error, (int)) {
  return t_err.code ? dupText(t_err.stack) : nullptr;
}
QC_SSL_EXPORT(void, aux_free, (void* p)) {
  std::free(p);
}

// ================================================================ contexts

QC_SSL_EXPORT(int, SSL_CTX_new, (VELT_SSL_CTX * *out, unsigned short, int type, int)) {
  if (out == nullptr) return setErr(VELT_ERR_FUNCTION_NOT_AVAIL, "SSL_CTX_new: no result place");
  *out = nullptr;
  SSL_CTX* c = SSL_CTX_new(TLS_method());
  if (c == nullptr) return setErr(VELT_ERR_HANDSHAKE_FAILURE, "SSL_CTX_new failed");
  auto* v = new (std::nothrow) VeltSslCtx;
  if (v == nullptr) {
    SSL_CTX_free(c);
    return setErr(VELT_ERR_HANDSHAKE_FAILURE, "out of memory");
  }
  v->ctx = c;
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  v->type = type == VELT_SSL_TYPE_SERVER ? VELT_SSL_TYPE_SERVER : VELT_SSL_TYPE_CLIENT;
  // A client keeps no sessions inside OpenSSL but still needs the client cache mode, because
  // OpenSSL calls newSessionCb only when that mode is on.
  if (v->type == VELT_SSL_TYPE_CLIENT) {
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(c, newSessionCb);
  } else {
    // OpenSSL requires an id context for a server that asks for client certificates; without one,
    // resuming such a session fails. The 9 is the length of the text.
    SSL_CTX_set_session_id_context(c, reinterpret_cast<const unsigned char*>("qovcrypto"), 9);
  }
  // Empty trust store until a key file brings its certificates.
  X509_STORE* store = X509_STORE_new();
  if (store) {
    // With this flag any certificate in the store can end a chain. Otherwise an intermediate or
    // server certificate in the key file would not count as an anchor without its root.
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    // The context takes over the store, so it is not freed here.
    SSL_CTX_set_cert_store(c, store);
  }
  *out = v;
  return 1;
}

// OpenSSL counts references to its context, but this record is deleted at once. Objects made from
// it still point to the record, so they have to be freed first.
QC_SSL_EXPORT(int, SSL_CTX_free, (VELT_SSL_CTX * v)) {
  if (v == nullptr) return 0;
  SSL_CTX_free(v->ctx);
  delete v;
  return 1;
}

QC_SSL_EXPORT(int, SSL_CTX_set_options, (VELT_SSL_CTX * v, unsigned options)) {
  if (v == nullptr) return 0;
  v->options = options;
  return 1;
}

QC_SSL_EXPORT(int, SSL_CTX_set_default_verify_mode, (VELT_SSL_CTX * v, int mode)) {
  if (v == nullptr) return 0;
  v->verify = mode;
  return 1;
}

// Loads a PKCS#12 key file, from memory or from disk, and fills the trust store and the context's
// own identity from it. A file without a private key is accepted and supplies anchors only.
// Anchors add up over several calls, because the store is never emptied here.
QC_SSL_EXPORT(int, SSL_CTX_set_default_pse_by_name, (VELT_SSL_CTX * v, const char* name)) {
  if (v == nullptr || name == nullptr || *name == '\0') return setErr(VELT_ERR_PSE_NOT_FOUND, "no key file named");
  std::string path = qc::resolvePse(name);
  PKCS12* p12 = nullptr;
  bool in_memory = false;
  if (std::strncmp(name, kMemPsePrefix, std::strlen(kMemPsePrefix)) == 0) {
    // A key file held in memory: read from its bytes, never from a file of that name.
    std::string bytes;
    {
      std::lock_guard<std::mutex> lock(g_memPseMutex);
      auto it = g_memPse.find(name);
      if (it == g_memPse.end()) return setErr(VELT_ERR_PSE_NOT_FOUND, std::string("key file ") + name + " not found");
      // The bytes are copied under the lock and parsed outside it, so another thread can delete
      // the key file meanwhile. The copy is wiped once it has been decoded.
      bytes = it->second;
    }
    BIO* mem = BIO_new_mem_buf(bytes.data(), (int)bytes.size());
    if (mem != nullptr) p12 = d2i_PKCS12_bio(mem, nullptr);
    qc_ossl_BIO_free(mem);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    in_memory = true;
  } else {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return setErr(VELT_ERR_PSE_NOT_FOUND, std::string("key file ") + name + " not found");
    p12 = d2i_PKCS12_fp(f, nullptr);
    std::fclose(f);
  }
  if (p12 == nullptr) return setErr(0x4502, std::string("key file ") + name + " is not a PKCS#12 key file");
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* others = nullptr;
  // An empty password and no password at all are encoded differently in PKCS#12, so both are tried
  // before the file counts as protected. The password file is looked up last, and only for a key
  // file on disk.
  int ok = PKCS12_parse(p12, "", &key, &cert, &others);
  if (!ok) {
    ERR_clear_error();
    ok = PKCS12_parse(p12, nullptr, &key, &cert, &others);
  }
  if (!ok) {
    ERR_clear_error();
    std::string pin;
    if (!in_memory && readPin(path, &pin)) {
      ok = PKCS12_parse(p12, pin.c_str(), &key, &cert, &others);
      OPENSSL_cleanse(pin.data(), pin.size());
    }
  }
  PKCS12_free(p12);
  if (!ok) {
    ERR_clear_error();
    return setErr(VELT_ERR_PSE_NEEDS_PIN, std::string("key file ") + name + " is protected with a password");
  }
  // Every certificate of the key file is a trust anchor; the own one with its key is presented.
  X509_STORE* store = SSL_CTX_get_cert_store(v->ctx);
  if (cert) X509_STORE_add_cert(store, cert);
  for (int i = 0; others && i < sk_X509_num(others); ++i) X509_STORE_add_cert(store, sk_X509_value(others, i));
  bool good = true;
  if (key && cert) {
    // The certificate goes in before the key so that OpenSSL can compare the two, and the explicit
    // check confirms the pair.
    good = SSL_CTX_use_certificate(v->ctx, cert) == 1 && SSL_CTX_use_PrivateKey(v->ctx, key) == 1 &&
           SSL_CTX_check_private_key(v->ctx) == 1;
    for (int i = 0; good && others && i < sk_X509_num(others); ++i)
      SSL_CTX_add1_chain_cert(v->ctx, sk_X509_value(others, i));
    v->has_key = good;
  }
  // The store and the context took references of their own, so the local ones are released whether
  // or not the key could be used.
  EVP_PKEY_free(key);
  X509_free(cert);
  sk_X509_pop_free(others, X509_free);
  if (!good) return setErr(0x4502, std::string("key file ") + name + ": key and certificate cannot be used");
  ERR_clear_error();
  return 1;
}

// Reports how long the context's own certificate remains valid and which date limits it. The
// seconds are -2 before its start, 0 once it has expired and otherwise at least 1. The certificate
// is borrowed from the context, so the caller must not free it.
QC_SSL_EXPORT(int, SSL_CTX_get_default_pse_cert,
              (VELT_SSL_CTX * v, VELT_CERTIFICATE** cert, int* seconds, char* time_text)) {
  if (cert) *cert = nullptr;
  if (seconds) *seconds = 0;
  if (time_text) time_text[0] = '\0';
  if (v == nullptr || v->ctx == nullptr || cert == nullptr || seconds == nullptr || time_text == nullptr)
    return setErr(VELT_ERR_FUNCTION_NOT_AVAIL, "SSL_CTX_get_default_pse_cert: missing argument");
  X509* x = v->has_key ? SSL_CTX_get0_certificate(v->ctx) : nullptr;
  if (x == nullptr) return setErr(VELT_ERR_PSE_NOT_FOUND, "the context holds no certificate of its own");
  const ASN1_TIME* before = X509_get0_notBefore(x);
  const ASN1_TIME* after = X509_get0_notAfter(x);
  if (before == nullptr || after == nullptr) return setErr(0x4502, "own certificate without validity");
  const ASN1_TIME* limit = after;
  int remaining = 0;
  int day = 0, sec = 0;
  if (X509_cmp_current_time(before) > 0) {
    remaining = -2;  // not yet valid: the start is the limit
    limit = before;
  } else if (X509_cmp_current_time(after) > 0 && ASN1_TIME_diff(&day, &sec, nullptr, after) == 1) {
    // Two days and 3600 seconds left give 2 * 86400 + 3600 = 176400. The sum is formed in 64 bits
    // and capped, because 30000 days would already exceed an int.
    const long long total = (long long)day * 86400 + sec;
    remaining = total < 1 ? 1 : total > 2147483647LL ? 2147483647 : (int)total;
  }
  // At most 32 characters and a closing NUL are written, so time_text needs room for 33 bytes. The
  // text is the ASN.1 time as it stands in the certificate.
  const int n = std::min(ASN1_STRING_length(limit), 32);
  std::memcpy(time_text, ASN1_STRING_get0_data(limit), (size_t)std::max(n, 0));
  time_text[std::max(n, 0)] = '\0';
  *seconds = remaining;
  *cert = reinterpret_cast<VELT_CERTIFICATE*>(x);
  return 1;
}

QC_SSL_EXPORT(int, SSL_CTX_set_session_cache_mode, (VELT_SSL_CTX * v, int mode)) {
  if (v == nullptr) return 0;
  // For a client the call succeeds without changing anything: the mode set in SSL_CTX_new has to
  // stay, or newSessionCb would no longer be called.
  if (v->type == VELT_SSL_TYPE_SERVER)
    SSL_CTX_set_session_cache_mode(v->ctx, mode ? SSL_SESS_CACHE_SERVER : SSL_SESS_CACHE_OFF);
  return 1;
}

QC_SSL_EXPORT(int, SSL_CTX_set_session_cache_max_items, (VELT_SSL_CTX * v, int items)) {
  if (v == nullptr) return 0;
  // OpenSSL reads a size of 0 as no limit, so a negative count also lifts the limit.
  SSL_CTX_sess_set_cache_size(v->ctx, items < 0 ? 0 : items);
  return 1;
}

QC_SSL_EXPORT(int, SSL_CTX_get_session_cache_number, (VELT_SSL_CTX * v, int* count)) {
  if (v == nullptr || count == nullptr) return 0;
  *count = (int)SSL_CTX_sess_number(v->ctx);
  return 1;
}

QC_SSL_EXPORT(int, SSL_CTX_flush_session_cache, (VELT_SSL_CTX * v, long now)) {
  if (v == nullptr) return 0;
  // Removes the sessions that have expired at the given time; OpenSSL takes 0 to mean all of them.
  SSL_CTX_flush_sessions(v->ctx, now);
  return 1;
}

QC_SSL_EXPORT(int, SSL_CTX_set_default_cipher_suites, (VELT_SSL_CTX * v, const char* list)) {
  std::string ciphers, groups;
  if (v == nullptr || !translateSuites(list, &ciphers, &groups))
    return setErr(VELT_ERR_HANDSHAKE_FAILURE, std::string("invalid cipher suites \"") + (list ? list : "") + "\"");
  // OpenSSL skips words it does not know and fails only if no suite is left. The suites are set
  // before the groups, so a failure on the groups leaves the new suites in place.
  if (SSL_CTX_set_cipher_list(v->ctx, ciphers.c_str()) != 1)
    return setErr(VELT_ERR_HANDSHAKE_FAILURE, std::string("no usable cipher suite in \"") + list + "\"");
  if (!groups.empty() && SSL_CTX_set1_groups_list(v->ctx, groups.c_str()) != 1)
    return setErr(VELT_ERR_HANDSHAKE_FAILURE, std::string("unknown groups in \"") + list + "\"");
  return 1;
}

QC_SSL_EXPORT(int, SSL_CTX_get_default_cipher_suites, (VELT_SSL_CTX * v, unsigned* ids, int* count, int room)) {
  if (v == nullptr) return setErr(VELT_ERR_FUNCTION_NOT_AVAIL, "no context");
  return fillIds(SSL_CTX_get_ciphers(v->ctx), ids, count, room);
}

QC_SSL_EXPORT(int, SSL_CTX_set_protocol_version_flags, (VELT_SSL_CTX * v, unsigned flags)) {
  if (v == nullptr || !applyVersions(v->ctx, nullptr, flags))
    return setErr(VELT_ERR_HANDSHAKE_FAILURE, "protocol version flags without a version");
  // Stored as the caller gave them, before any lifting to TLS 1.2. The getter therefore returns
  // the request and not the range in force.
  v->pvflags = flags;
  return 1;
}

QC_SSL_EXPORT(int, SSL_CTX_get_protocol_version_flags, (VELT_SSL_CTX * v, unsigned* flags)) {
  if (v == nullptr || flags == nullptr) return 0;
  *flags = v->pvflags;
  return 1;
}

QC_SSL_EXPORT(int, SSL_CTX_set_alpn_protocols, (VELT_SSL_CTX * v, const char** names, int count)) {
  std::string wire;
  if (v == nullptr || !alpnWire(names, count, &wire)) return setErr(VELT_ERR_FUNCTION_NOT_AVAIL, "bad ALPN list");
  v->alpn = wire;
  if (v->type == VELT_SSL_TYPE_SERVER)
    SSL_CTX_set_alpn_select_cb(v->ctx, alpnSelectCb, v);
  else if (SSL_CTX_set_alpn_protos(v->ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                   (unsigned)wire.size()) != 0)
    return setErr(VELT_ERR_FUNCTION_NOT_AVAIL, "ALPN list refused");
  return 1;
}

// ================================================================ SSL objects

QC_SSL_EXPORT(VELT_SSL*, SSL_new, (VELT_SSL_CTX * v)) {
  if (v == nullptr) {
    setErr(VELT_ERR_FUNCTION_NOT_AVAIL, "SSL_new without context");
    return nullptr;
  }
  SSL* ssl = SSL_new(v->ctx);
  if (ssl == nullptr) {
    setErr(VELT_ERR_HANDSHAKE_FAILURE, "SSL_new failed");
    return nullptr;
  }
  auto* s = new (std::nothrow) VeltSsl;
  if (s == nullptr) {
    SSL_free(ssl);
    setErr(VELT_ERR_HANDSHAKE_FAILURE, "out of memory");
    return nullptr;
  }
  s->ssl = ssl;
  s->ctx = v;
  s->type = v->type;
  s->pvflags = v->pvflags;
  // Has to be set before any handshake, because verifyCb and newSessionCb get back from OpenSSL's
  // object to this record through it.
  SSL_set_app_data(ssl, s);
  if (v->type == VELT_SSL_TYPE_SERVER)
    SSL_set_accept_state(ssl);
  else
    SSL_set_connect_state(ssl);
  return s;
}

// Releases everything the object owns, including both attached BIOs with their records and the
// list from SSL_get_peer_certificates. Handles to any of these are invalid afterwards.
QC_SSL_EXPORT(int, SSL_free, (VELT_SSL * s)) {
  if (s == nullptr) return 0;
  dropPeer(s);
  if (s->kept) SSL_SESSION_free(s->kept);
  if (s->seen) sk_X509_pop_free(s->seen, X509_free);
  SSL_free(s->ssl);  // frees the BIOs set on it
  delete s;
  return 1;
}

// The copy is a fresh object of the same context that only keeps the session; it shares no
// connection with the original. SSL_set_session_by_ssl later offers that session on a third
// object, so the original can be freed in the meantime.
QC_SSL_EXPORT(int, SSL_duplicate, (VELT_SSL * s, VELT_SSL** copy)) {
  if (s == nullptr || copy == nullptr) return setErr(VELT_ERR_DUPLICATE, "nothing to duplicate");
  *copy = nullptr;
  SSL_SESSION* sess = SSL_get1_session(s->ssl);
  if (sess == nullptr) return setErr(VELT_ERR_DUPLICATE, "no session to keep");
  VELT_SSL* c = qcs_SSL_new(s->ctx);
  if (c == nullptr) {
    SSL_SESSION_free(sess);
    // SSL_new has already recorded the reason, so it is not overwritten here.
    return 0;
  }
  c->kept = sess;
  *copy = c;
  return 1;
}

QC_SSL_EXPORT(int, SSL_set_session_by_ssl, (VELT_SSL * s, VELT_SSL* cached)) {
  if (s == nullptr || cached == nullptr || cached->kept == nullptr) return setErr(VELT_ERR_DUPLICATE, "no session");
  // Has to happen before the handshake starts, since the session is offered in the client's hello.
  // OpenSSL takes its own reference, so one duplicate can serve several new connections.
  if (SSL_set_session(s->ssl, cached->kept) != 1) return setErr(VELT_ERR_DUPLICATE, "session refused");
  return 1;
}

QC_SSL_EXPORT(int, SSL_clear, (VELT_SSL * s)) {
  return s != nullptr && SSL_clear(s->ssl) == 1 ? 1 : 0;
}

QC_SSL_EXPORT(int, SSL_set_fd, (VELT_SSL * s, int fd)) {
  if (s == nullptr || SSL_set_fd(s->ssl, fd) != 1) return setErr(VELT_ERR_FUNCTION_NOT_AVAIL, "SSL_set_fd failed");
  return 1;
}

// Call this before SSL_set_verify_mode and SSL_set_alpn_protocols, because both choose their
// behaviour by the type at the time they are called.
QC_SSL_EXPORT(int, SSL_set_type, (VELT_SSL * s, int type)) {
  if (s == nullptr || (type != VELT_SSL_TYPE_CLIENT && type != VELT_SSL_TYPE_SERVER)) return 0;
  s->type = type;
  if (type == VELT_SSL_TYPE_SERVER)
    SSL_set_accept_state(s->ssl);
  else
    SSL_set_connect_state(s->ssl);
  return 1;
}

QC_SSL_EXPORT(int, SSL_set_verify_mode, (VELT_SSL * s, int mode)) {
  if (s == nullptr || mode < 0 || mode > 15) return 0;
  s->verify = mode;
  int m = SSL_VERIFY_NONE;
  if (s->type == VELT_SSL_TYPE_SERVER) {
    // On a server PEER asks the client for a certificate and REQUIRE makes its absence an error.
    // CLIENT_ONCE avoids asking again on a renegotiation.
    if (mode & VELT_VERIFY_PEER) m = SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE;
    if (mode & VELT_VERIFY_REQUIRE) m |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_set_verify(s->ssl, m, verifyCb);
  } else {
    // A TLS server with certificate suites always presents one, so for a client PEER and REQUIRE
    // come to the same check.
    if (mode & (VELT_VERIFY_PEER | VELT_VERIFY_REQUIRE)) m = SSL_VERIFY_PEER;
    SSL_set_verify(s->ssl, m, verifyCb);
    // An anonymous client presents no certificate of its own.
    if (mode & VELT_VERIFY_ANONYMOUS) SSL_certs_clear(s->ssl);
  }
  return 1;
}

QC_SSL_EXPORT(int, SSL_set_read_ahead_mode, (VELT_SSL * s, int)) {
  return s != nullptr ? 1 : 0;
}

QC_SSL_EXPORT(int, SSL_set_bio, (VELT_SSL * s, VELT_BIO* r, VELT_BIO* w)) {
  if (s == nullptr || r == nullptr || w == nullptr || r == w || r->attached || w->attached) return 0;
  // OpenSSL takes over both BIOs here. The caller may go on using their memory through
  // BIO_mem_get_mem, but only until the object is freed.
  SSL_set_bio(s->ssl, r->ossl, w->ossl);
  r->attached = w->attached = true;
  return 1;
}

QC_SSL_EXPORT(int, SSL_check_last_io, (VELT_SSL * s, int result)) {
  if (s == nullptr) return VELT_IO_UNKNOWN;
  return result > 0 ? VELT_IO_NONE : s->last_kind;
}

namespace {

// One handshake call of OpenSSL on the object, judged as the library reports failures.
int handshakeCall(VELT_SSL* s, int (*call)(SSL*), const char* name) {
  if (s == nullptr) return 0;
  // An old entry left in the queue would make SSL_get_error report a failure for what is merely a
  // wait for input.
  ERR_clear_error();
  int r = call(s->ssl);
  if (r == 1) {
    s->last_kind = VELT_IO_NONE;
    return 1;
  }
  return judge(s, r, name);
}

}  // namespace

QC_SSL_EXPORT(int, SSL_connect, (VELT_SSL * s)) {
  // The export macro pastes and quotes its name argument, which keeps the preprocessor from
  // expanding it, so the exported symbol stays SSL_connect. In the body the same spelling is
  // expanded and means OpenSSL's function.
  return handshakeCall(s, SSL_connect, "SSL_connect");
}

QC_SSL_EXPORT(int, SSL_accept, (VELT_SSL * s)) {
  return handshakeCall(s, SSL_accept, "SSL_accept");
}

QC_SSL_EXPORT(int, SSL_do_handshake, (VELT_SSL * s)) {
  return handshakeCall(s, SSL_do_handshake, "SSL_do_handshake");
}

QC_SSL_EXPORT(int, SSL_renegotiate, (VELT_SSL * s)) {
  // OpenSSL only schedules the new handshake here and carries it out in later calls. TLS 1.3 has
  // no renegotiation, so there this fails.
  if (s == nullptr || SSL_renegotiate(s->ssl) != 1) return setErr(VELT_ERR_FUNCTION_NOT_AVAIL, "renegotiation refused");
  return 1;
}

// Reads application data; while the handshake runs it drives it instead. A read without room, or a
// handshake step that needs more input, gives -1 with the kind "should read".
QC_SSL_EXPORT(int, SSL_read, (VELT_SSL * s, void* buf, int len)) {
  if (s == nullptr || len < 0) return 0;
  ERR_clear_error();
  if (!SSL_is_init_finished(s->ssl)) {
    // If the handshake completes in this call and the caller gave room, reading goes on directly
    // below, since application data may already have arrived with the peer's last flight.
    int r = SSL_do_handshake(s->ssl);
    if (r != 1) return judge(s, r, "SSL_read");
    if (len == 0) {
      s->last_kind = VELT_IO_SHOULD_READ;
      return -1;
    }
  }
  if (len == 0 || buf == nullptr) {
    // Nothing to hand out: process what has arrived (post-handshake messages) and keep any data.
    char c;
    // Peeking decrypts the next record without consuming it. A caller can read with length 0, ask
    // SSL_pending how much is waiting, and then read that amount.
    int r = SSL_peek(s->ssl, &c, 1);
    if (r > 0) {
      s->last_kind = VELT_IO_SHOULD_READ;
      return -1;
    }
    return judge(s, r, "SSL_read");
  }
  int r = SSL_read(s->ssl, buf, len);
  if (r > 0) {
    s->last_kind = VELT_IO_NONE;
    return r;
  }
  return judge(s, r, "SSL_read");
}

QC_SSL_EXPORT(int, SSL_write, (VELT_SSL * s, const void* buf, int len)) {
  // An empty write returns 0 and leaves last_kind from the previous call.
  if (s == nullptr || buf == nullptr || len <= 0) return 0;
  ERR_clear_error();
  int r = SSL_write(s->ssl, buf, len);
  if (r > 0) {
    s->last_kind = VELT_IO_NONE;
    return r;
  }
  return judge(s, r, "SSL_write");
}

QC_SSL_EXPORT(int, SSL_pending, (VELT_SSL * s, int* count)) {
  if (s == nullptr || count == nullptr) return 0;
  *count = SSL_pending(s->ssl);
  return 1;
}

QC_SSL_EXPORT(int, SSL_set_shutdown_mode, (VELT_SSL * s, int mode)) {
  if (s == nullptr) return 0;
  s->shutdown_mode = mode;
  // Mode 0 makes OpenSSL close without sending close_notify; any other value sends it.
  SSL_set_quiet_shutdown(s->ssl, mode == 0 ? 1 : 0);
  return 1;
}

QC_SSL_EXPORT(int, SSL_shutdown, (VELT_SSL * s)) {
  if (s == nullptr) return 0;
  ERR_clear_error();
  if (!SSL_is_init_finished(s->ssl)) {
    s->last_kind = VELT_IO_SSL;
    return setErr(VELT_ERR_NO_CLOSE_NOTIFY, "no close_notify exchanged: handshake not complete");
  }
  int r = SSL_shutdown(s->ssl);
  // OpenSSL returns 0 when its own close_notify is out and the peer's has not come yet. That
  // counts as success here, as does a wait for input or output below, so the call does not wait
  // for the peer's answer.
  if (r >= 0) {
    s->last_kind = VELT_IO_NONE;
    return 1;
  }
  int e = SSL_get_error(s->ssl, r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    ERR_clear_error();
    s->last_kind = VELT_IO_NONE;
    return 1;
  }
  // judge is called for the kind and the last error; its own return value can be -1, while this
  // function reports failure as 0.
  judge(s, r, "SSL_shutdown");
  return 0;
}

QC_SSL_EXPORT(long, SSL_ctrl, (VELT_SSL * s, int cmd, long, void* parg)) {
  if (s == nullptr) return 0;
  switch (cmd) {
    case VELT_CTRL_SET_SNI_HOSTNAME:
      return parg != nullptr && SSL_set_tlsext_host_name(s->ssl, static_cast<const char*>(parg)) == 1 ? 1 : 0;
    case VELT_CTRL_NEW_SESSION_TICKET:
      if (parg == nullptr) return 0;
      *static_cast<int*>(parg) = s->ticket ? 1 : 0;
      return 1;
    case VELT_CTRL_CERT_REQUEST_STATUS:
    default:
      setErr(VELT_ERR_FUNCTION_NOT_AVAIL, "control code not supported");
      return 0;
  }
}

QC_SSL_EXPORT(int, SSL_get_state, (VELT_SSL * s, unsigned long* state)) {
  if (s == nullptr || state == nullptr) return 0;
  *state = stateNumber(s);
  return 1;
}

QC_SSL_EXPORT(int, SSL_get_state_description_long, (VELT_SSL * s, const char** text)) {
  if (s == nullptr || text == nullptr) return 0;
  *text = SSL_state_string_long(s->ssl);
  return 1;
}

QC_SSL_EXPORT(int, SSL_is_session_resumed, (VELT_SSL * s, int* resumed)) {
  if (s == nullptr || resumed == nullptr) return 0;
  *resumed = SSL_session_reused(s->ssl) ? 1 : 0;
  return 1;
}

QC_SSL_EXPORT(int, SSL_get_session, (VELT_SSL * s, VELT_SSL_SESSION** session)) {
  if (s == nullptr || session == nullptr) return 0;
  // The session is borrowed from the connection with no reference added. It must not be freed by
  // the caller and may not outlive the object.
  SSL_SESSION* x = SSL_get_session(s->ssl);
  *session = reinterpret_cast<VELT_SSL_SESSION*>(x);
  return x != nullptr ? 1 : setErr(VELT_ERR_FUNCTION_NOT_AVAIL, "no session");
}

QC_SSL_EXPORT(int, SSL_SESSION_get_session_id, (VELT_SSL_SESSION * session, unsigned char* buf, int* len)) {
  if (session == nullptr || buf == nullptr || len == nullptr) return 0;
  unsigned n = 0;
  const unsigned char* id = SSL_SESSION_get_id(reinterpret_cast<SSL_SESSION*>(session), &n);
  // len carries the room in and the copied length out. An id longer than the room is cut without
  // an error.
  if ((int)n > *len) n = (unsigned)*len;
  if (n) std::memcpy(buf, id, n);
  *len = (int)n;
  return 1;
}

QC_SSL_EXPORT(int, SSL_SESSION_set_timeout, (VELT_SSL_SESSION * session, long seconds)) {
  if (session == nullptr) return 0;
  return SSL_SESSION_set_timeout(reinterpret_cast<SSL_SESSION*>(session), seconds) == 1 ? 1 : 0;
}

QC_SSL_EXPORT(int, SSL_get_protocol_version_numbers, (VELT_SSL * s, int* version)) {
  if (s == nullptr || version == nullptr) return 0;
  *version = SSL_is_init_finished(s->ssl) || SSL_get_state(s->ssl) > TLS_ST_CR_SRVR_HELLO ? SSL_version(s->ssl) : 0;
  return 1;
}

QC_SSL_EXPORT(int, SSL_set_protocol_version_flags, (VELT_SSL * s, unsigned flags)) {
  if (s == nullptr || !applyVersions(nullptr, s->ssl, flags))
    return setErr(VELT_ERR_HANDSHAKE_FAILURE, "protocol version flags without a version");
  s->pvflags = flags;
  return 1;
}

QC_SSL_EXPORT(int, SSL_get_protocol_version_flags, (VELT_SSL * s, unsigned* flags)) {
  if (s == nullptr || flags == nullptr) return 0;
  *flags = s->pvflags;
  return 1;
}

QC_SSL_EXPORT(int, SSL_set_cipher_suites, (VELT_SSL * s, const char* list)) {
  std::string ciphers, groups;
  if (s == nullptr || !translateSuites(list, &ciphers, &groups))
    return setErr(VELT_ERR_HANDSHAKE_FAILURE, std::string("invalid cipher suites \"") + (list ? list : "") + "\"");
  if (SSL_set_cipher_list(s->ssl, ciphers.c_str()) != 1)
    return setErr(VELT_ERR_HANDSHAKE_FAILURE, std::string("no usable cipher suite in \"") + list + "\"");
  if (!groups.empty() && SSL_set1_groups_list(s->ssl, groups.c_str()) != 1)
    return setErr(VELT_ERR_HANDSHAKE_FAILURE, std::string("unknown groups in \"") + list + "\"");
  return 1;
}

QC_SSL_EXPORT(int, SSL_set_alpn_protocols, (VELT_SSL * s, const char** names, int count)) {
  std::string wire;
  if (s == nullptr || !alpnWire(names, count, &wire)) return setErr(VELT_ERR_FUNCTION_NOT_AVAIL, "bad ALPN list");
  if (s->type == VELT_SSL_TYPE_SERVER) {
    s->ctx->alpn = wire;
    // OpenSSL has this callback on the context, not on the single object, so a server's list set
    // here applies to all objects of the same context.
    SSL_CTX_set_alpn_select_cb(s->ctx->ctx, alpnSelectCb, s->ctx);
    return 1;
  }
  if (SSL_set_alpn_protos(s->ssl, reinterpret_cast<const unsigned char*>(wire.data()), (unsigned)wire.size()) != 0)
    return setErr(VELT_ERR_FUNCTION_NOT_AVAIL, "ALPN list refused");
  return 1;
}

QC_SSL_EXPORT(int, SSL_get_alpn_protocol, (VELT_SSL * s, char* buf, int max)) {
  if (s == nullptr || buf == nullptr || max <= 0) return 0;
  const unsigned char* p = nullptr;
  unsigned n = 0;
  SSL_get0_alpn_selected(s->ssl, &p, &n);
  // One byte of max is kept for the closing NUL, and a longer name is cut. If no protocol was
  // agreed, n stays 0 and the text is empty.
  if ((int)n >= max) n = (unsigned)max - 1;
  if (n) std::memcpy(buf, p, n);
  buf[n] = '\0';
  return 1;
}

// Builds the list on the first successful call and returns the same one later. The leaf comes
// first, and the object owns the list, so the caller frees neither the list nor its certificates.
QC_SSL_EXPORT(int, SSL_get_peer_certificates, (VELT_SSL * s, VELT_CERTIFICATES** certs)) {
  if (s == nullptr || certs == nullptr) return 0;
  *certs = nullptr;
  if (s->peer == nullptr) {
    X509* leaf = SSL_get1_peer_certificate(s->ssl);
    if (leaf == nullptr && s->seen != nullptr && sk_X509_num(s->seen) > 0) {
      // Verification refused the chain: report it as the peer presented it.
      auto* list = new (std::nothrow) VeltCertificates;
      STACK_OF(X509)* copy = list != nullptr ? X509_chain_up_ref(s->seen) : nullptr;
      if (copy == nullptr) {
        delete list;
        return setErr(VELT_ERR_HANDSHAKE_FAILURE, "out of memory");
      }
      list->certs = copy;
      s->peer = list;
      *certs = s->peer;
      return 1;
    }
    if (leaf == nullptr) return setErr(VELT_ERR_NO_PEER_CERT, "peer sent no certificate");
    auto* list = new (std::nothrow) VeltCertificates;
    STACK_OF(X509)* st = sk_X509_new_null();
    if (list == nullptr || st == nullptr) {
      delete list;
      sk_X509_free(st);
      X509_free(leaf);
      return setErr(VELT_ERR_HANDSHAKE_FAILURE, "out of memory");
    }
    // The stack takes over the reference that SSL_get1_peer_certificate returned, so leaf is not
    // freed separately.
    sk_X509_push(st, leaf);
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(s->ssl);
    for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
      X509* c = sk_X509_value(chain, i);
      // OpenSSL's chain contains the leaf on a client but not on a server. Putting the leaf in
      // first and skipping it here gives the same order on both sides.
      if (X509_cmp(c, leaf) == 0) continue;
      X509_up_ref(c);
      sk_X509_push(st, c);
    }
    list->certs = st;
    s->peer = list;
  }
  *certs = s->peer;
  return 1;
}

QC_SSL_EXPORT(int, SSL_get_cipher_suite_used, (VELT_SSL * s, unsigned* id)) {
  if (s == nullptr || id == nullptr) return 0;
  const SSL_CIPHER* c = SSL_get_current_cipher(s->ssl);
  if (c == nullptr) return setErr(VELT_ERR_FUNCTION_NOT_AVAIL, "no cipher suite negotiated");
  *id = SSL_CIPHER_get_protocol_id(c);
  return 1;
}

QC_SSL_EXPORT(int, SSL_get_cipher_suite_used_id, (VELT_SSL * s, unsigned char* bytes, int* len)) {
  unsigned id = 0;
  if (bytes == nullptr || len == nullptr || *len < 2 || !qcs_SSL_get_cipher_suite_used(s, &id)) return 0;
  // High byte first, as in the TLS messages: 0xC02F becomes C0 2F.
  bytes[0] = (unsigned char)(id >> 8);
  bytes[1] = (unsigned char)id;
  *len = 2;
  return 1;
}

QC_SSL_EXPORT(int, SSL_CIPHER_SUITE_get_name_info, (unsigned id, const char** name)) {
  if (name == nullptr) return 0;
  const auto& t = suiteTable();
  // The mask also admits OpenSSL's longer form of the number, so 0x0300C02F finds the entry for
  // 0xC02F.
  auto it = t.find(id & 0xFFFF);
  if (it == t.end()) return setErr(VELT_ERR_FUNCTION_NOT_AVAIL, "unknown cipher suite");
  *name = it->second.name.c_str();
  return 1;
}

QC_SSL_EXPORT(int, SSL_CIPHER_SUITE_get_sym_key_size, (unsigned id, int* bits)) {
  if (bits == nullptr) return 0;
  const auto& t = suiteTable();
  auto it = t.find(id & 0xFFFF);
  if (it == t.end()) return setErr(VELT_ERR_FUNCTION_NOT_AVAIL, "unknown cipher suite");
  *bits = it->second.bits;
  return 1;
}

QC_SSL_EXPORT(int, SSL_CIPHER_SUITE_get_info, (unsigned, int*, int*, int*)) {
  return setErr(VELT_ERR_FUNCTION_NOT_AVAIL, "SSL_CIPHER_SUITE_get_info not available");
}

QC_SSL_EXPORT(int, SSL_get_cipher_suites, (VELT_SSL * s, unsigned* ids, int* count, int room)) {
  if (s == nullptr) return 0;
  return fillIds(SSL_get_ciphers(s->ssl), ids, count, room);
}

QC_SSL_EXPORT(int, SSL_get_cipher_suites_peer, (VELT_SSL * s, char* buf, int max)) {
  if (s == nullptr || buf == nullptr || max <= 0) return 0;
  buf[0] = '\0';
  // OpenSSL has this list only on a server, from the client's hello. Elsewhere it is null and the
  // result is an empty text.
  STACK_OF(SSL_CIPHER)* list = SSL_get_client_ciphers(s->ssl);
  std::string out;
  for (int i = 0; list && i < sk_SSL_CIPHER_num(list); ++i) {
    std::string n = SSL_CIPHER_get_name(sk_SSL_CIPHER_value(list, i));
    // Stops at a whole name instead of cutting one. The extra 1 stands for the separator and the
    // comparison leaves room for the NUL, so a first name of 10 characters needs max of at least
    // 12.
    if ((int)(out.size() + n.size() + 1) >= max) break;
    out += (out.empty() ? "" : ":") + n;
  }
  std::memcpy(buf, out.c_str(), out.size() + 1);
  return 1;
}

// ================================================================ BIOs

QC_SSL_EXPORT(VELT_BIO*, BIO_new, (int type)) {
  if (type != VELT_BIO_TYPE_MEM || bioMethod() == nullptr) {
    setErr(VELT_ERR_FUNCTION_NOT_AVAIL, "BIO type not supported");
    return nullptr;
  }
  auto* v = new (std::nothrow) VeltBio;
  if (v == nullptr) return nullptr;
  v->ossl = BIO_new(bioMethod());
  if (v->ossl == nullptr) {
    delete v;
    setErr(VELT_ERR_FUNCTION_NOT_AVAIL, "BIO_new failed");
    return nullptr;
  }
  // Ties the two halves together: OpenSSL's callbacks find the record through this pointer, and
  // bioDestroy deletes the record through it.
  BIO_set_data(v->ossl, v);
  return v;
}

QC_SSL_EXPORT(int, BIO_free, (VELT_BIO * v)) {
  // An attached BIO belongs to its SSL object, which frees it. Freeing it here as well would
  // release it twice.
  if (v == nullptr || v->attached) return 0;
  BIO_free(v->ossl);  // its destroy step frees the record
  return 1;
}

QC_SSL_EXPORT(void, BIO_free_all, (VELT_BIO * v)) {
  qcs_BIO_free(v);
}

QC_SSL_EXPORT(int, BIO_read, (VELT_BIO * v, void* buf, int len)) {
  if (v == nullptr || buf == nullptr || len <= 0) return 0;
  return BIO_read(v->ossl, buf, len);
}

QC_SSL_EXPORT(int, BIO_write, (VELT_BIO * v, const void* buf, int len)) {
  if (v == nullptr || buf == nullptr || len <= 0) return 0;
  return BIO_write(v->ossl, buf, len);
}

// Gives direct access to the fields that bioRead and bioWrite use. To feed input the caller sets
// data, size and count, and keeps its buffer alive until count is 0; for output it takes the first
// count bytes and lowers count. The pointer is valid as long as the BIO.
QC_SSL_EXPORT(int, BIO_mem_get_mem, (VELT_BIO * v, VELT_BIO_MEM** mem)) {
  if (v == nullptr || mem == nullptr) return 0;
  *mem = &v->mem;
  return 1;
}

// ================================================================ certificates

QC_SSL_EXPORT(VELT_CERTIFICATE*, aux_get_Certificate_n_from_Certificates, (VELT_CERTIFICATES * c, int n)) {
  // Counts from 1, so n = 1 is the leaf in a list from SSL_get_peer_certificates. The certificate
  // stays owned by the list.
  if (c == nullptr || c->certs == nullptr || n < 1 || n > sk_X509_num(c->certs)) return nullptr;
  return reinterpret_cast<VELT_CERTIFICATE*>(sk_X509_value(c->certs, n - 1));
}

QC_SSL_EXPORT(VELT_OCTETSTRING*, e_Certificate, (VELT_CERTIFICATE * cert)) {
  if (cert == nullptr) return nullptr;
  unsigned char* der = nullptr;
  int n = i2d_X509(reinterpret_cast<X509*>(cert), &der);
  if (n <= 0) return nullptr;
  VELT_OCTETSTRING* o = newOctets(der, (size_t)n);
  OPENSSL_free(der);
  return o;
}

QC_SSL_EXPORT(VELT_OCTETSTRING*, aux_get_serialnumber_of_Certificate, (VELT_CERTIFICATE * cert)) {
  if (cert == nullptr) return nullptr;
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(reinterpret_cast<X509*>(cert)), nullptr);
  if (bn == nullptr) return nullptr;
  // Only the magnitude is returned: a DER serial of 00 9A gives the single byte 9A, and a serial
  // of zero gives an empty string.
  std::vector<unsigned char> b((size_t)BN_num_bytes(bn));
  BN_bn2bin(bn, b.data());
  BN_free(bn);
  return newOctets(b.data(), b.size());
}

QC_SSL_EXPORT(VELT_VALIDITY*, aux_get_validity_of_Certificate, (VELT_CERTIFICATE * cert)) {
  // No separate validity object exists: the certificate itself is passed under another type, and
  // aux_sprint_Validity casts it back. It is thus valid only as long as the certificate.
  return reinterpret_cast<VELT_VALIDITY*>(cert);
}

QC_SSL_EXPORT(VELT_DNAME*, aux_get_subject_of_Certificate, (VELT_CERTIFICATE * cert)) {
  if (cert == nullptr) return nullptr;
  // Points into the certificate, as the issuer does below, so the caller must not free it or use
  // it after the certificate is gone.
  return reinterpret_cast<VELT_DNAME*>(X509_get_subject_name(reinterpret_cast<X509*>(cert)));
}

QC_SSL_EXPORT(VELT_DNAME*, aux_get_issuer_of_Certificate, (VELT_CERTIFICATE * cert)) {
  if (cert == nullptr) return nullptr;
  return reinterpret_cast<VELT_DNAME*>(X509_get_issuer_name(reinterpret_cast<X509*>(cert)));
}

QC_SSL_EXPORT(int, aux_cmp_DName, (const VELT_DNAME* a, const VELT_DNAME* b)) {
  // Two missing names are equal, and a missing name differs from any present one.
  if (a == nullptr || b == nullptr) return a == b ? 0 : 1;
  return X509_NAME_cmp(reinterpret_cast<const X509_NAME*>(a), reinterpret_cast<const X509_NAME*>(b));
}

QC_SSL_EXPORT(char*, aux_sprint_DName, (const VELT_DNAME* name)) {
  if (name == nullptr) return nullptr;
  return dupText(qc::nameText(reinterpret_cast<const X509_NAME*>(name)));
}

QC_SSL_EXPORT(char*, aux_sprint_Validity, (const VELT_VALIDITY* validity)) {
  if (validity == nullptr) return nullptr;
  const X509* x = reinterpret_cast<const X509*>(validity);
  BIO* b = BIO_new(BIO_s_mem());
  if (b == nullptr) return nullptr;
  BIO_puts(b, "NotBefore: ");
  ASN1_TIME_print(b, X509_get0_notBefore(x));
  BIO_puts(b, "\nNotAfter : ");
  ASN1_TIME_print(b, X509_get0_notAfter(x));
  BIO_puts(b, "\n");
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // The text belongs to the BIO, so it is copied before the BIO is freed.
  std::string out(data ? data : "", n > 0 ? (size_t)n : 0);
  BIO_free(b);
  return dupText(out);
}

QC_SSL_EXPORT(void, aux_free_String, (char** text)) {
  if (text == nullptr) return;
  std::free(*text);
  *text = nullptr;
}

QC_SSL_EXPORT(void, aux_free_OctetString, (VELT_OCTETSTRING * *bytes)) {
  if (bytes == nullptr || *bytes == nullptr) return;
  std::free((*bytes)->data);
  std::free(*bytes);
  *bytes = nullptr;
}

QC_SSL_EXPORT(int, qovvelt_free_CertEntryList, (VELT_CERT_ENTRY * *list)) {
  if (list == nullptr) return ZRP_API_INVALID_FUNCARGS;
  VELT_CERT_ENTRY* e = *list;
  while (e) {
    // The successor is read first, because the entry holding it is freed in this step.
    VELT_CERT_ENTRY* next = e->next;
    std::free(e->text);
    std::free(e);
    e = next;
  }
  *list = nullptr;
  return 0;
}

// The names a certificate is valid for: subjectAltName DNS names and addresses, then the
// subject's common names.
QC_SSL_EXPORT(int, qovvelt_create_CertEntryList, (VELT_CERTIFICATE * cert, VELT_CERT_ENTRY** list)) {
  if (cert == nullptr || list == nullptr) return ZRP_API_INVALID_FUNCARGS;
  *list = nullptr;
  X509* x = reinterpret_cast<X509*>(cert);
  // Points to the place where the next entry is to be linked: first the caller's list head, then
  // the next field of the last entry. Entries keep their order, and the list is correctly ended
  // after each step because calloc leaves next null.
  VELT_CERT_ENTRY** tail = list;
  auto add = [&](int type, const std::string& text) {
    auto* e = static_cast<VELT_CERT_ENTRY*>(std::calloc(1, sizeof(VELT_CERT_ENTRY)));
    if (e == nullptr || (e->text = dupText(text)) == nullptr) {
      std::free(e);
      return false;
    }
    e->type = type;
    e->length = text.size();  // all of it: a name holding a NUL must not pass for its first part
    *tail = e;
    tail = &e->next;
    return true;
  };
  bool ok = true;
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; ok && sans && i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
    if (g->type == GEN_DNS) {
      const ASN1_IA5STRING* s = g->d.dNSName;
      ok = add(VELT_CE_SAN_DNS,
               std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), (size_t)ASN1_STRING_length(s)));
    } else if (g->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* o = g->d.iPAddress;
      char buf[64] = "";
      const unsigned char* p = ASN1_STRING_get0_data(o);
      // Four bytes are an IPv4 address and sixteen an IPv6 one. With any other length buf stays
      // empty and the entry is left out.
      if (ASN1_STRING_length(o) == 4)
        std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
      else if (ASN1_STRING_length(o) == 16)
        inet_ntop(AF_INET6, p, buf, sizeof buf);
      if (buf[0]) ok = add(VELT_CE_SAN_IP, buf);
    }
  }
  GENERAL_NAMES_free(sans);
  const X509_NAME* subject = X509_get_subject_name(x);
  int idx = -1;
  // The search resumes after the index passed in, so -1 starts at the beginning and a subject with
  // several common names yields each of them.
  while (ok && (idx = X509_NAME_get_index_by_NID(subject, NID_commonName, idx)) >= 0) {
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, s);
    if (n >= 0) ok = add(VELT_CE_SUBJECT_CN, std::string(reinterpret_cast<char*>(utf8), (size_t)n));
    OPENSSL_free(utf8);
  }
  ERR_clear_error();
  if (!ok) {
    // Running out of memory halfway gives no partial list: the entries made so far are freed and
    // the head is set back to null.
    qcs_qovvelt_free_CertEntryList(list);
    return ZRP_API_NOMEMORY;
  }
  return 0;
}

QC_SSL_EXPORT(int, qovvelt_sprint_CertEntryList, (const VELT_CERT_ENTRY* list, char** text)) {
  if (text == nullptr) return ZRP_API_INVALID_FUNCARGS;
  std::string out;
  for (const VELT_CERT_ENTRY* e = list; e; e = e->next) {
    out += e->type == VELT_CE_SAN_DNS ? "DNS:" : e->type == VELT_CE_SAN_IP ? "IP:" : "CN=";
    // Goes by the stored length and not by the first NUL. A null list gives an empty text, not a
    // null pointer.
    for (size_t i = 0; e->text != nullptr && i < e->length; ++i)
      out += e->text[i] == '\0' ? std::string("\\0") : std::string(1, e->text[i]);  // a NUL shown, not a cut
    out += "\n";
  }
  *text = dupText(out);
  return *text ? 0 : ZRP_API_NOMEMORY;
}

// ================================================================ key-store directory

namespace {
std::mutex g_dirMutex;
std::string g_veltdir;
}  // namespace

QC_SSL_EXPORT(int, qovcr_set_veltdir, (const char* dir)) {
  if (dir == nullptr || *dir == '\0') return 34;
  std::lock_guard<std::mutex> lock(g_dirMutex);
  g_veltdir = dir;
  return 0;
}

// The directory in use: the one set, else $VELTDIR, else the library's default key-store directory
// (never the current directory).
QC_SSL_EXPORT(int, qovcr_get_veltdir, (const char** source, const char** dir)) {
  // A value found in the environment is stored on first use, so later changes of VELTDIR have no
  // effect. The pointer returned in dir can become invalid with the next qovcr_set_veltdir, so a
  // caller that keeps the path should copy it.
  std::lock_guard<std::mutex> lock(g_dirMutex);
  static const char* g_source = "qovcr_set_veltdir()";
  if (g_veltdir.empty()) {
    const char* env = std::getenv("VELTDIR");
    if (env != nullptr && *env != '\0') {
      g_veltdir = env;
      g_source = "VELTDIR environment variable";
    }
  }
  static const std::string fallback = qc::defaultKeyStoreDir();
  if (source) *source = g_veltdir.empty() ? "library key-store directory (default)" : g_source;
  if (dir) *dir = g_veltdir.empty() ? fallback.c_str() : g_veltdir.c_str();
  return 0;
}

// ================================================================ key files in memory, GOST plugin

QC_EXPORT int qov_create_memory_PSE(char* name, int size) {
  if (name == nullptr || size <= 0) return -1;
  std::lock_guard<std::mutex> lock(g_memPseMutex);
  // The counter only goes up, so a name is not reused after its key file was deleted. The first
  // name, "#_MemPSE_#1", has 11 characters and needs size 12 with the NUL.
  const std::string n = std::string(kMemPsePrefix) + std::to_string(++g_memPseNext);
  if ((int)n.size() >= size) return -1;
  std::memcpy(name, n.c_str(), n.size() + 1);
  // Creates an empty entry, which reserves the name. qov_load_memory_PSE fills only names that
  // exist and does not create any.
  g_memPse[n];
  return 0;
}

QC_EXPORT int qov_load_memory_PSE(const char* name, const void* data, unsigned length) {
  if (name == nullptr || data == nullptr || length == 0) return -1;
  std::lock_guard<std::mutex> lock(g_memPseMutex);
  auto it = g_memPse.find(name);
  if (it == g_memPse.end()) return -1;
  // Replaces earlier content with a copy, so the caller may release its own buffer right away.
  it->second.assign(static_cast<const char*>(data), length);
  return 0;
}

QC_EXPORT int qov_delete_memory_PSE(const char* name) {
  if (name == nullptr) return -1;
  std::lock_guard<std::mutex> lock(g_memPseMutex);
  auto it = g_memPse.find(name);
  if (it == g_memPse.end()) return -1;
  // The bytes can hold a private key, so they are overwritten before the memory is returned.
  // Contexts already loaded from this key file keep working, as they hold their own key and
  // certificates.
  OPENSSL_cleanse(it->second.data(), it->second.size());
  g_memPse.erase(it);
  return 0;
}

// A GOST plugin is a shared library with "qov_gost_plugin_init" (0 on success) and, optionally,
// "qov_gost_plugin_done". 0 when it is loaded and started.
QC_EXPORT int load_GOST_plugin(const char* path) {
  if (path == nullptr || *path == '\0') return -1;
  std::lock_guard<std::mutex> lock(g_gostMutex);
  if (g_gost != nullptr) return -1;
  // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a later call, and
  // RTLD_LOCAL keeps the plugin's symbols from satisfying other libraries.
  void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return -1;
  auto init = reinterpret_cast<int (*)(void)>(dlsym(h, "qov_gost_plugin_init"));
  // The init function runs with the mutex held, so it must not call back into the load or unload
  // function. If it fails, the library is closed and g_gost stays null, which allows another try.
  if (init == nullptr || init() != 0) {
    dlclose(h);
    return -1;
  }
  g_gost = h;
  return 0;
}

QC_EXPORT int unload_GOST_plugin(void) {
  std::lock_guard<std::mutex> lock(g_gostMutex);
  if (g_gost == nullptr) return -1;
  // The plugin's end function has to run before dlclose unmaps its code. A plugin without one is
  // simply closed.
  if (auto done = reinterpret_cast<int (*)(void)>(dlsym(g_gost, "qov_gost_plugin_done"))) done();
  dlclose(g_gost);
  g_gost = nullptr;
  return 0;
}

// ================================================================ CA names of a certificate request

QC_SSL_EXPORT(int, SSL_get_certificate_request_ca_dnames, (VELT_SSL * s, int, char*** names, int* count)) {
  if (names) *names = nullptr;
  if (count) *count = 0;
  if (s == nullptr || names == nullptr || count == nullptr)
    return setErr(VELT_ERR_FUNCTION_NOT_AVAIL, "SSL_get_certificate_request_ca_dnames: missing argument");
  const STACK_OF(X509_NAME)* list = SSL_get0_peer_CA_list(s->ssl);
  if (list == nullptr) return setErr(VELT_ERR_NO_CERT_REQUEST, "no certificate request received");
  const int n = sk_X509_NAME_num(list);
  // One extra slot stays null and ends the array, so an empty list still gives a valid array. The
  // caller frees each text and then the array with aux_free.
  char** out = static_cast<char**>(std::calloc((size_t)n + 1, sizeof(char*)));
  if (out == nullptr) return setErr(VELT_ERR_FUNCTION_NOT_AVAIL, "out of memory");
  for (int i = 0; i < n; ++i) {
    const X509_NAME* nm = sk_X509_NAME_value(list, i);
    out[i] = nm != nullptr ? dupText(qc::nameText(nm)) : dupText("");
  }
  *names = out;
  *count = n;
  return 1;
}
