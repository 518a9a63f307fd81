// Process-wide state of the TLS layer: start, stop, cache limits and the trace stream.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "qsslcred.h"
#include "qsslint.h"

// Starts and stops the TLS layer and holds its process-wide state: the provider table, the cache
// limits, the locks and the trace stream. A start creates the locks and the credential table,
// settles the limits, loads the provider, and only then marks the layer initialised, builds the
// cache and installs the network hooks. Those hooks route a network handle's calls to the session
// functions. The stop undoes this in an order that keeps the provider reachable while sessions
// end, and it also cleans up after a failed provider start.
CTrcHandle qssl_trace_file = nullptr;

namespace {

struct QsslGlobal {
  void* provider = nullptr;
  bool initialised = false;
  int read_profile = 0;
  bool locks_created = false;
  int cred_slot_count = 0;
  char release_tag[32] = "?";
};

QsslGlobal qssl_global;
QsslLimits qssl_limits;

// Recursive, as the layer may re-enter its own locked sections.
std::recursive_mutex* qssl_cache_lock = nullptr;
std::recursive_mutex* qssl_hostlist_lock = nullptr;

constexpr const char* QSSL_PLATFORM_TAG = "linuxx86_64-gcc12";
// Version identification of the layer; the release tag is its second path element.
constexpr const char* QSSL_VERSION_ID = "qssl/754_REL/src/sec/qssl";

// Copies what lies between the first two slashes, here 754_REL, cut to 31 characters so that the
// NUL fits.
void SetReleaseTag() {
  const char* p = QSSL_VERSION_ID;
  const char* slash = std::strchr(p, '/');
  if (slash == nullptr) return;
  const char* start = slash + 1;
  const char* end = std::strchr(start, '/');
  size_t len = end ? static_cast<size_t>(end - start) : std::strlen(start);
  if (len > sizeof(qssl_global.release_tag) - 1) len = sizeof(qssl_global.release_tag) - 1;
  std::memcpy(qssl_global.release_tag, start, len);
  qssl_global.release_tag[len] = '\0';
}

}  // namespace

const QsslLimits& QovISSLLimits() {
  return qssl_limits;
}

// A field whose flag is not set keeps the value already in lim, so a restart without a record
// keeps the earlier limits.
void QovISSLSettleLimits(QsslLimits* lim, const qovssl_init_params* p) {
  if (p != nullptr) {
    if (p->flags & QSSL_IPF_SRV_CACHE_SIZE) lim->server_cache_size = p->server_cache_size;
    if (p->flags & QSSL_IPF_SRV_LIFETIME) lim->server_lifetime = p->server_lifetime;
    if (p->flags & QSSL_IPF_CLI_CACHE_SIZE) lim->client_cache_size = p->client_cache_size;
    if (p->flags & QSSL_IPF_CLI_LIFETIME) lim->client_lifetime = p->client_lifetime;
  }
  // A zero in either field switches the client cache off, and then both become zero: size 500 with
  // lifetime 0 ends as 0 and 0.
  if (lim->client_cache_size != 0 && lim->client_lifetime != 0) {
    if (lim->client_cache_size < 0) lim->client_cache_size = 500;
    if (lim->client_cache_size > 20000) lim->client_cache_size = 20000;
    // Must come before the lower bound: -1 means the default and becomes 3600, while 5 is raised
    // to 10. In the other order -1 would end as 10.
    if (lim->client_lifetime < 0) lim->client_lifetime = 3600;
    if (lim->client_lifetime < 10) lim->client_lifetime = 10;
    if (lim->client_lifetime > 14400) lim->client_lifetime = 14400;
  } else {
    lim->client_cache_size = 0;
    lim->client_lifetime = 0;
  }
  if (lim->server_cache_size != 0 && lim->server_lifetime != 0) {
    // Negative server values, unlike the client's, pass through unchanged; only 1 to 9 are raised
    // to 10.
    if (lim->server_lifetime >= 0 && lim->server_lifetime < 10) lim->server_lifetime = 10;
    if (lim->server_lifetime > 14400) lim->server_lifetime = 14400;
    if (lim->server_cache_size > 1000000) lim->server_cache_size = 1000000;
  } else {
    lim->server_cache_size = 0;
    lim->server_lifetime = 0;
  }
}

int QovSSLSetTraceFile() {
  qssl_trace_file = trc_file;
  // Written after the assignment, so this line already goes to the newly set stream.
  QSSL_TRC(2, "<<- QovSSLSetTraceFile(fp=%p)==QOV_O_K\n", static_cast<void*>(qssl_trace_file));
  return QOV_O_K;
}

const QSSL_PROVIDER* QovISSLProvider() {
  return qssl_global.initialised ? static_cast<const QSSL_PROVIDER*>(qssl_global.provider) : nullptr;
}

// Null removes the table and marks the layer stopped. Locks, credential table and cache are not
// touched.
void QovISSLInstallProvider(const QSSL_PROVIDER* provider) {
  qssl_global.provider = const_cast<QSSL_PROVIDER*>(provider);
  qssl_global.initialised = provider != nullptr;
}

namespace {

// The calls a network handle that carries a session makes (its reads, writes, handshake steps, end).
int NiHookWrite(void* s, const void* buf, int len, int timeout, int* io_state, int* written) {
  return QovSSLWriteNB(static_cast<QSSL_HDL>(s), buf, len, 0, timeout, io_state, written);
}
int NiHookRead(void* s, void* buf, int len, int flags, int timeout, uint8_t* more, int* io_state, int* read) {
  // Preset so that *more becomes 0 if the read returns without setting it.
  char m = 0;
  const int rc =
      QovSSLReadNB(static_cast<QSSL_HDL>(s), static_cast<char*>(buf), len, flags, timeout, &m, io_state, read);
  if (more != nullptr) *more = static_cast<uint8_t>(m);
  return rc;
}
int NiHookDone(void* s) {
  QSSL_HDL hdl = static_cast<QSSL_HDL>(s);
  const int rc = QovSSLSessionDone(&hdl);
  // After the layer's stop the session has no provider part left: only its record is freed.
  if (rc == QSSLERR_INIT_FIRST) QovISSLForgetSession(hdl);
  return rc;
}
int NiHookLastError(void* s, int* rc, const char** name, const char** descr) {
  const char* detail = nullptr;
  return QovSSLSessionLastError(static_cast<QSSL_HDL>(s), rc, name, descr, &detail);
}
const char* NiHookName(int rc) {
  return QovSSLErrorName(rc);
}
const char* NiHookText(int rc) {
  return QovISSLGetErrorText(rc);
}

void InstallNiHooks() {
  // Static because its address is registered and has to outlive this call.
  static const NiSslHooks hooks{NiHookWrite, NiHookRead, NiHookDone, NiHookLastError, NiHookName, NiHookText};
  NiSetSslHooks(&hooks);
}

}  // namespace

int QovSSLInit(int read_profile, qovssl_init_params* init_params, void* return_reserved) {
  static const char fn[] = "QovSSLInit";
  QSSL_TRC(3, "->> %.64s(read_profile=%d, &init_params=%p, &return_reserved=%p)\n", fn, read_profile,
           static_cast<void*>(init_params), return_reserved);
  // A second start changes nothing: its profile and parameters are ignored until QovSSLDone has
  // run.
  if (qssl_global.initialised) return QOV_O_K;

  // When the credential table can't be allocated, the locks stay in place; the flag keeps the next
  // attempt from allocating them again.
  if (!qssl_global.locks_created) {
    qssl_cache_lock = new std::recursive_mutex;
    qssl_hostlist_lock = new std::recursive_mutex;
    qssl_global.locks_created = true;
  }
  SetReleaseTag();
  QSSL_TRC(1, "=================================================\n");
  QSSL_TRC(1, "= SSL Initialization    platform tag=(%s)\n", QSSL_PLATFORM_TAG);
  QSSL_TRC(1, "=   (%s patchno 639,Mar 16 2026,mt,ascii, %u/%u/%u)\n", qssl_global.release_tag, 8u, 64u, 64u);

  int rc = QOV_O_K;
  qssl_global.read_profile = read_profile;
  qssl_read_profile = read_profile;
  qssl_in_init = 1;
  qssl_global.cred_slot_count = QSSL_CRED_SLOTS;
  if (QovISSLAllocCredTable() != QOV_O_K) {
    rc = QSSLERR_OUT_OF_MEMORY;
  } else {
    QovISSLSettleLimits(&qssl_limits, init_params);
    void* provider = nullptr;
    rc = VeltSSL_Init(read_profile, init_params, &provider, 20000);
    if (rc != QOV_O_K) {
      qssl_global.provider = nullptr;
      qssl_global.initialised = false;
      if (trc_level >= 1) {
        ++trc_in_trace;
        DpTrcSetLocation(__FILE__, __LINE__);
        DpTrcErr(qssl_trace_file ? qssl_trace_file : trc_file,
                 "*** ERROR => %.64s of SSL library failed -- NO SSL available!\n",
                 (rc == QSSLERR_LIB_NOT_FOUND || rc == QSSLERR_INCOMPATIBLE_LIB) ? "Loading" : "Initialization");
        --trc_in_trace;
      }
      // With initialised false, this skips sessions and provider and releases only the locks,
      // contexts and credential table.
      QovSSLDone();
    } else {
      QSSL_TRC(1, "= Success -- QovCryptoLib SSL ready!\n");
      qssl_global.provider = provider;
      // From here on QovISSLProvider hands out the table; before that it returns null.
      qssl_global.initialised = true;
      QovISSLInitCache();  // a cache that cannot be built leaves the layer stateless
      InstallNiHooks();
    }
  }
  QSSL_TRC(1, "=================================================\n\n");
  qssl_in_init = 0;
  return QovISSLTraceReturn(nullptr, fn, rc, QSSL_ARG_NUMERIC, "read_profile",
                            static_cast<unsigned long>(read_profile));
}

int QovSSLDone() {
  int rc = QOV_O_K;
  if (qssl_global.initialised) {
    // Sessions still open lose their provider part now (contexts, cache entries, SSL objects); their
    // records stay valid, so that a later QovSSLSessionDone only frees them.
    QovISSLEndAllSessions();
    QovISSLDeleteAllCTX();
    const QSSL_PROVIDER* prov = static_cast<const QSSL_PROVIDER*>(qssl_global.provider);
    // The provider's own result becomes the return value; a stop without a start gives QOV_O_K.
    rc = prov != nullptr && prov->done != nullptr ? prov->done() : VeltSSL_Done();  // slot 1
    qssl_global.provider = nullptr;
    qssl_global.initialised = false;
  }
  if (qssl_global.locks_created) {
    delete qssl_cache_lock;
    delete qssl_hostlist_lock;
    qssl_cache_lock = nullptr;
    qssl_hostlist_lock = nullptr;
    qssl_global.locks_created = false;
  }
  QovISSLDeleteAllCTX();  // what a failed start left behind
  QovISSLFreeCredTable();
  return rc;
}
