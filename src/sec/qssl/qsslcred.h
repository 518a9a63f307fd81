// Credentials, library contexts, the client session cache, parameters and diagnostic helpers of the
// TLS layer.
//
// ---- Note for the provider side (qsslprov*.cpp / qsslvelt*.cpp) -------------------------------------
// What the credential code expects the provider to supply:
//  1. A QSSL_LIBOPS table (below) filled from the crypto library's slots and handed over with
//     QovISSLInstallLibOps() in VeltSSL_Init as soon as the functions are resolved (before the default
//     credentials are made), and withdrawn with QovISSLInstallLibOps(nullptr) at the end of VeltSSL_Done.
//     An optional library function that is missing is a null member; `create_ssl_ctx` is the provider's
//     veltssl_Create_SSL_CTX (protocol versions, cipher suites, PSE with fallback, ALPN list).
//  2. The provider session record (behind QSSL_SESSION::provider_session) begins with
//     QSSL_PSESS_HEAD; the credential and cache code read and write those members only.
//  3. The default credential records qssl_defcred[] and the PSE directory qssl_pse_dir live here; the
//     provider's veltssl_get_pse_names fills `configured` (and the 256-byte copies), and may call
//     QovISSLCreateDefaultCreds(bits) as its veltssl_create_default_creds. VeltSSL_Done calls
//     QovISSLDeleteAllCTX() and QovISSLForgetDefaultCreds().
//  4. The host lists and switches of the global parameters (qssl_sni_blocklist, qssl_tls13_blocklist,
//     qssl_param) live here; the provider's profile reading builds the lists with QovISSLParseHostList
//     and tests hosts with QovISSLHostListMatch (under the host-list lock, which the match takes).
//  5. The provider session code releases a session's cache entry (QovISSLReleaseCacheEntry) and context
//     (QovISSLReleaseCTX), looks a client session up (QovISSLUseSessionCache) and stores it
//     (QovISSLAddToCache); QovSSLInit builds the cache (QovISSLInitCache).
//  6. The provider table's match_target_name operation may simply be QovISSLMatchTargetNameOp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qsslint.h"

// ---- ALPN lists ---------------------------------------------------------------------------------------
// Protocol names, each followed by a NUL byte; len counts every byte including the last NUL.
struct QSSL_ALPN_LIST {
  char* buf = nullptr;  // owned
  uint32_t len = 0;
  uint32_t count = 0;
};
void QovISSLFreeAlpnList(QSSL_ALPN_LIST* list);
// 0, -98 (bad escape), -94 (a name of 256 bytes or more) or -4. A text without names gives an empty list.
int QovISSLParseAlpnList(const char* text, QSSL_ALPN_LIST* out);

// ---- library operations the provider supplies -------------------------------------------------------
struct QSSL_CTX_ENTRY;
struct QSSL_LIBOPS {
  // veltssl_Create_SSL_CTX: a library context for a PSE (fallback PSE when the first does not exist);
  // 0 or a code (-40, -54, -82, -83, -43, -68, -4).
  int (*create_ssl_ctx)(uint16_t method, int ssl_type, int role, unsigned options, const char* pse_name,
                        const char* fallback_name, const char* cipher_suites, const QSSL_ALPN_LIST* alpn,
                        char* fallback_used, void** ssl_ctx_out, unsigned* pvflags_out, const char** csuites_out);
  // Library calls on a context; 1 for success, 0 for failure, as the library answers.
  int (*ctx_free)(void* ssl_ctx);
  int (*ctx_set_session_cache_mode)(void* ssl_ctx, int mode);
  int (*ctx_set_session_cache_max_items)(void* ssl_ctx, int items);
  int (*ctx_get_session_cache_number)(void* ssl_ctx, int* number);
  int (*ctx_flush_session_cache)(void* ssl_ctx, long now);
  int (*ctx_set_property)(void* ssl_ctx, const char* name, const char* value);  // optional
  // The own certificate of a context, its remaining validity in seconds (0 expired, -2 not yet valid)
  // and the limiting time as text (at most 32 characters); 1 for success. Optional.
  int (*ctx_get_default_pse_cert)(void* ssl_ctx, void** cert, int* seconds, char time_text[33]);
  int (*ctx_set_alpn_protocols)(void* ssl_ctx, const char* const* names, int count);  // optional
  // Trace a certificate; free one handed out by ctx_get_default_pse_cert (peer_server_cert's is
  // borrowed from the session's peer certificate list and never freed here).
  void (*print_cert)(int level, const char* prefix, void* cert);
  void (*free_cert)(void* cert);
  // The provider's error trace of a failed library call (fn = the calling routine).
  void (*err_trace)(const char* fn, const char* lib_call);
  // TLS 1.3 for the process: enabled?, and switching it off.
  int (*tls13_enabled)();
  void (*disable_tls13)();
  // Library version for the warnings ("%d.%d.%d").
  void (*lib_version)(int* major, int* minor, int* patch);
  // veltssl_CopySessionBySSL: offer the cached session of `cached_ssl` to `new_ssl`; 0 or -8.
  int (*copy_session_by_ssl)(void* new_ssl, void* cached_ssl);
  // Server-name matching: the first certificate of the session's peer certificates (borrowed; null
  // when there is none), and the library's name lists of a certificate. A list is walked with
  // cert_entry_at and freed with free_cert_entry_list.
  void* (*peer_server_cert)(QSSL_HDL hdl);
  int (*cert_entry_list)(void* cert, int list_kind, void** list);  // 0 success (kind 1 subject, 2 SANs)
  // Entry `index` (0, 1, ...) of a list: 1 with its kind (QSSL_CERTNAME_*), text and the text's length
  // (a name holding a NUL byte is longer than its C string), 0 past the end.
  int (*cert_entry_at)(void* list, int index, int* kind, const char** text, size_t* len);
  char* (*sprint_cert_entry_list)(void* list);  // free with free_string; null on failure
  void (*free_cert_entry_list)(void* list);
  char* (*cert_subject_text)(void* cert);  // free with free_string; null or "" when empty
  char* (*cert_issuer_text)(void* cert);
  void (*free_string)(char* text);
  // Default PSE names (veltssl_get_pse_names with every argument none); 0 or a code.
  int (*get_pse_names)();
  // Cipher suites of a context in the trace (prefix, record).
  void (*show_cipher_suites)(const char* prefix, QSSL_CTX_ENTRY* ctx);
  // Capabilities noted at start-up.
  int has_ssl_ctrl;         // SSL_ctrl
  int has_session_alpn;     // SSL_set_alpn_protocols and SSL_get_alpn_protocol
  int has_session_csuites;  // session-specific cipher suites
  // SSL_ctrl on a session's SSL object; optional. Command 257 (received server name): parg is a
  // const char** that receives the name, result 1 or 0. Command 258 (tls-unique): parg is a
  // const unsigned char** that receives the bytes, result their length or 0 on failure.
  long (*ssl_ctrl)(void* ssl, int cmd, long larg, void* parg);
};
// Kinds of certificate names handed by cert_entry_at.
inline constexpr int QSSL_CERTNAME_OTHER = 0;
inline constexpr int QSSL_CERTNAME_DNS = 1;  // subjectAltName dNSName
inline constexpr int QSSL_CERTNAME_IP = 2;   // subjectAltName iPAddress (as text)
inline constexpr int QSSL_CERTNAME_CN = 3;   // subject commonName (2.5.4.3)

void QovISSLInstallLibOps(const QSSL_LIBOPS* ops);
const QSSL_LIBOPS* QovISSLLibOps();  // null when none installed

// ---- contexts and credentials ---------------------------------------------------------------------------
struct veltssl_ctx_ops {
  // 0: veltssl_Create_xSSL_CTX
  int (*create)(int role, const char* pse_name, const char* fallback_name, const char* cipher_suites, int cache_size,
                int cache_lifetime, const QSSL_ALPN_LIST* alpn, char* fallback_used, void** ssl_ctx_out,
                unsigned* pvflags_out, const char** csuites_out);
  // 1: veltssl_free_SSL_CTX
  void (*free_ctx)(void* ssl_ctx);
  // 2: veltssl_set_server_cache
  void (*set_server_cache)(void* ssl_ctx, int role, int size, char flush, int* before_out, int* now_out);
  // 3: veltssl_show_own_cert_match
  int (*show_own_cert_match)(void* ssl_ctx, int role, const char* pse_name, const char* names, int* match,
                             int* seconds);
  // 4: veltssl_show_own_cert
  int (*show_own_cert)(void* ssl_ctx, int role, const char* pse_name, int* seconds_out, void** cert_out);
};
extern const veltssl_ctx_ops veltssl_default_ctx_ops;

struct QSSL_CTX_ENTRY {
  QSSL_CTX_ENTRY* next_retired = nullptr;
  void* ssl_ctx = nullptr;  // the library context
  const veltssl_ctx_ops* ops = nullptr;
  char* cred_name = nullptr;      // owned: the PSE actually used
  char* asked_csuites = nullptr;  // owned; none: the role's default
  const char* csuites = nullptr;  // in effect (not owned)
  QSSL_ALPN_LIST alpn;            // owned
  int ref_count = 0;
  uint32_t role = 0;
  uint32_t pvflags = 0;
  int cache_size = 0;
  int cache_lifetime = 0;
  int64_t created = 0;
  int reload_gen = 0;
  int number = 0;                    // 1, 2, ... per process
  int64_t next_srv_cache_check = 0;  // server cache expiry: next check time (0: never checked)
};

struct QSSL_CRED_SLOT {
  QSSL_CTX_ENTRY* ctx = nullptr;
  char* pse_name = nullptr;
  char* fallback_name = nullptr;
  int role = 0;
  char has_fallback = 0;
  char fallback_in_use = 0;
};
typedef QSSL_CRED_SLOT* CRED_HDL;
typedef CRED_HDL QSSL_CRED;
inline constexpr int QSSL_CRED_SLOTS = 256;

// The credential table (allocated by QovSSLInit, freed by QovSSLDone).
int QovISSLAllocCredTable();
void QovISSLFreeCredTable();
// Settles a credential's cache limits (negative values: the role's global limits).
void QovISSLSettleCredLimits(int role, int* cache_size, int* cache_lifetime);

int QovISSLCreateCTX(const veltssl_ctx_ops* ops, const char* pse_name, const char* fallback_name, int role,
                     const char* cipher_suites, int cache_size, int cache_lifetime, const QSSL_ALPN_LIST* alpn,
                     char* fallback_used, QSSL_CTX_ENTRY** ctx_out);
int QovISSLAddCredential(const char* pse_name, const char* fallback_name, int role, const char* cipher_suites,
                         int cache_size, int cache_lifetime, char* fallback_used, CRED_HDL* out);
int QovISSLGetCredCTX(CRED_HDL cred, QSSL_CTX_ENTRY** ctx_out);
void QovISSLReleaseCTX(QSSL_CTX_ENTRY** ctx_ref, int already_locked);
void QovISSLDeleteCTX(QSSL_CTX_ENTRY* ctx);
void QovISSLDeleteAllCTX();
int QovSSL_Reload(const char* name, int reserved, int all, int* count);
int QovISSLReloadCredHdl(CRED_HDL cred, int reserved, const char* pse_name, const char* fallback_name,
                         const char* cipher_suites, int cache_size, int cache_lifetime, char* fallback_used,
                         char* changed);
int QovISSLModifyCacheByCredHdl(CRED_HDL cred, char flush, int cache_size, int cache_lifetime);
// Slot counters (server slots from the top, the others from the bottom).
void QovISSLCredCounts(int* server_used, int* other_used);
// The table's slot at `index` (tests).
CRED_HDL QovISSLCredSlot(int index);

// ---- default credentials and credential selection -----------------------------------------------------
struct QsslDefaultCred {
  CRED_HDL cred = nullptr;
  char* configured = nullptr;    // owned: full PSE name from the record, a profile value or the default
  const char* in_use = nullptr;  // the PSE the credential's context was made from (not owned)
  char display[256] = "";
  char fallback_used = 0;
};
// Indexed by role: [ROLE_CLIENT], [ROLE_SERVER], [ROLE_ANON_CLIENT]; [0] unused.
extern QsslDefaultCred qssl_defcred[4];
// The PSE directory bare names are joined to (owned; null when none).
extern char* qssl_pse_dir;
// veltssl_create_default_creds: bits 1 server, 2 client, 4 anonymous client.
int QovISSLCreateDefaultCreds(unsigned bits);
// Forgets the default credentials and frees their names (not the credentials: QovISSLDeleteAllCTX).
void QovISSLForgetDefaultCreds();
int veltssl_get_default_cred(int role, CRED_HDL* out, const char** pse_in_use);

int VeltSSL_SetSessionCred(QSSL_HDL hdl, const char* pse_name, int* auth_out);
int VeltSSL_CreateCredHdl(const char* pse_name, int role, const char* cipher_suites, int cache_size, int cache_lifetime,
                          CRED_HDL* out);
int VeltSSL_SetSessionCredHdl(QSSL_HDL hdl, CRED_HDL cred, int* auth_out);
int VeltSSL_Reload(const char* pse_name, int reserved, int* count);
int VeltSSL_ReloadCredHdl(CRED_HDL cred, int reserved, const char* cipher_suites, int cache_size, int cache_lifetime,
                          char* changed);
int VeltSSL_ModifyCacheByCredHdl(CRED_HDL cred, char flush, int cache_size, int cache_lifetime);
int VeltSSL_GetDefaultCredInfo(int role, const char** in_use, const char** configured, const char** fallback,
                               const char** pse_directory);

// ---- PSE file names and profile values ------------------------------------------------------------------
// Each given output receives its own malloc'd copy (none when the result is empty). 0, -4, -41 or -22.
int QovISSLComposeFilename(const char* filename, const char* param_name, const char* default_name,
                           const char* directory, char** out1, char** out2);
int QovISSLPathCmp(const char* a, const char* b);
int QovISSLPseNameCmp(const char* a, const char* b);
int QovISSLReadProfileParam(const char* group, const char* name, char required, char quiet, const char* reserved,
                            char** value1, char** value2, int* number, char* boolean, char* from_profile);
// Whether profile parameters are read (QovSSLInit's read_profile); set by QovSSLInit.
extern int qssl_read_profile;
// 1 while QovSSLInit runs (trace prefix "= "), else 0.
extern int qssl_in_init;

// ---- the provider session record's head ---------------------------------------------------------------
struct QSSL_CACHE;
struct QSSL_PSESS_HEAD {
  void* ssl = nullptr;              // the SSL object
  QSSL_CTX_ENTRY* ctx = nullptr;    // credential context in use, one reference held
  char* server_name = nullptr;      // owned: SNI sent (client) or received (server); "" = none sent
  char* alpn_result = nullptr;      // owned
  char* session_csuites = nullptr;  // owned
  void* peer_certs = nullptr;       // the library's peer certificate list
  const char* pse_name = nullptr;   // borrowed from ctx
  QSSL_CACHE* cache_entry = nullptr;
  char* cache_key = nullptr;  // owned: 512-byte key buffer
};
inline QSSL_PSESS_HEAD* QovISSLPSess(QSSL_HDL hdl) {
  return static_cast<QSSL_PSESS_HEAD*>(hdl->provider_session);
}

// ---- client session cache ------------------------------------------------------------------------------
struct QSSL_CACHE {
  QSSL_CACHE* lru_prev = nullptr;
  QSSL_CACHE* lru_next = nullptr;
  void* session_copy = nullptr;
  void (*free_fn)(void*) = nullptr;
  QSSL_CTX_ENTRY* ctx = nullptr;
  char* target = nullptr;
  char* sni = nullptr;
  char* csuites = nullptr;
  uint64_t target_len = 0, sni_len = 0, csuites_len = 0;
  int ref_count = 0;
  int64_t created = 0, last_used = 0;
  uint32_t auth_type = 0;
  int deleted = 0;
  QSSL_CACHE* age_prev = nullptr;
  QSSL_CACHE* age_next = nullptr;
  uint32_t index_pos = 0;
  void* element = nullptr;
};
inline constexpr int QSSL_CACHE_KEY_SIZE = 512;

int QovISSLInitCache();
int QovISSLGetSessionKeyStr(const QSSL_CTX_ENTRY* ctx, int auth_type, size_t target_len, size_t sni_len,
                            size_t csuites_len, const char* target, const char* sni, const char* csuites,
                            char key_out[QSSL_CACHE_KEY_SIZE]);
int QovISSLUseSessionCache(const char* target, size_t target_len, const char* sni, const char* csuites,
                           QSSL_CTX_ENTRY* ctx, int auth_type, void* new_ssl, void* reserved, QSSL_CACHE** entry_out,
                           char** key_ref);
int QovISSLCreateCacheEntry(const char* target, size_t target_len, const char* sni, const char* csuites,
                            QSSL_CTX_ENTRY* ctx, int auth_type, void* session_copy, void* reserved, QSSL_CACHE* entry);
// free_fn frees session_copy when the entry goes (veltssl_free_ssl_cb).
int QovISSLAddToCache(const char* target, size_t target_len, const char* sni, const char* csuites, QSSL_CTX_ENTRY* ctx,
                      int auth_type, void* session_copy, void (*free_fn)(void*), void* reserved, QSSL_CACHE** entry_ref,
                      char** key_ref);
int QovISSLReleaseCacheEntry(QSSL_CACHE** entry_ref, int already_locked);
void QovISSLDeleteFromCache(QSSL_CACHE** entry_ref, int already_locked, int mode);
void QovISSLUnlinkCacheEntry(QSSL_CACHE* entry, int flags);
void QovISSLFreeCacheEntry(QSSL_CACHE** entry_ref);
void QovISSLFlushCacheByCTX(const QSSL_CTX_ENTRY* ctx, int* count);
void QovISSLFlushClientCache(int already_locked);
// Cache state (tests and traces): entries in the recency list, entries on the release queue, on/off.
int QovISSLCacheCount();
int QovISSLCacheReleaseQueueCount();
bool QovISSLCacheActive();
// Bytes the cache block needs for n entries.
size_t QovISSLCacheBlockSize(int n);
// Clock of the cache in seconds (tests may move it).
int64_t QovISSLNow();
void QovISSLSetClockForTest(int64_t (*clock)());

// ---- locks ----------------------------------------------------------------------------------------------
// The cache-and-credential lock and the host-list lock (taken only while locking is on).
void QovISSLLockCache();
void QovISSLUnlockCache();
void QovISSLLockHostList();
void QovISSLUnlockHostList();

// ---- server-name matching ------------------------------------------------------------------------------
int veltssl_MatchServerNameToCert(QSSL_HDL hdl, void* cert, const char* target);
int VeltSSL_MatchTargetName(QSSL_HDL hdl, const char* subject, const char* target);
// The provider table's match operation: the session's target against its server certificate.
int QovISSLMatchTargetNameOp(QSSL_HDL hdl);

// ---- global, session and credential parameters ---------------------------------------------------------
struct QsslHostList {
  char* storage = nullptr;
  uint64_t used = 0;
  uint64_t storage_size = 0;
  char** entries = nullptr;
  uint64_t* lengths = nullptr;
  int* wildcard = nullptr;
  uint64_t count = 0;
  uint64_t capacity = 0;
};
struct QsslGlobalParams {
  bool automagic_sni = true;
  bool automagic_sni_noted = false;  // the value came from the profile or the environment
  bool tls13_only = false;
  bool tls13_only_noted = false;
  bool tls13_list_noted = false;
};
extern QsslHostList* qssl_sni_blocklist;
extern QsslHostList* qssl_tls13_blocklist;
extern QsslGlobalParams qssl_param;
int QovISSLParseHostList(const char* text, char replace, QsslHostList** list);
void QovISSLFreeHostList(QsslHostList** list);
// 1 when `host` (exact length given) is on the list.
int QovISSLHostListMatch(QsslHostList* const* list, const char* host, size_t len);

int VeltSSL_SetParam(int type, int value, const char* text, void* reserved);
int VeltSSL_SetSessionParam(QSSL_HDL hdl, int type, void* reserved, const char* text);
int VeltSSL_GetSessionParam(QSSL_HDL hdl, int type, int* len, char* buf);
int VeltSSL_SetCredParam(CRED_HDL cred, int type, void* reserved, const char* text);
int VeltSSL_GetCredParam(CRED_HDL cred, int type, void* reserved, char* buf);

// ---- trace and diagnostic helpers ----------------------------------------------------------------------
// Argument descriptor bits of QovISSLTraceReturn.
inline constexpr int QSSL_ARG_TEXT = 1;
inline constexpr int QSSL_ARG_IN = 2;
inline constexpr int QSSL_ARG_OUT = 4;
inline constexpr int QSSL_ARG_PTR = 8;
inline constexpr int QSSL_ARG_UNSIGNED = 0x10;
inline constexpr int QSSL_ARG_SIGNED = 0x20;
inline constexpr int QSSL_ARG_NUMERIC = 18;  // one numeric argument (label, value) inside the parentheses
int QovISSLTraceReturn(QSSL_HDL hdl, const char* name, int rc, int descriptors, ...);
void QovISSLGetSessionDescr(QSSL_HDL hdl, char buf[256]);
void QovISSLTraceSessionDescr(int level, QSSL_HDL hdl);
void QovISSLAddrToStr(const unsigned char addr[16], char out[64]);
void QovISSLHexDump(int level, const char* title, const unsigned char* buf, size_t len);
void QovISSLHexDumpLines(int level, const unsigned char* data, size_t offset, size_t count);
void QovISSLTimeText(char out[64], int64_t seconds);
const char* QovISSLAuthTypeName(int auth);
const char* QovISSLRoleName(int role);
const char* QovISSLRoleShortName(int role);
const char* QovISSLProtocolVersionName(uint16_t version);
const char* QovISSLIOStateName(int io_state);
int QovISSLStrnCaseCmp(const char* a, const char* b, size_t n);
char* QovISSLMemDup(const char* src, size_t n);
// Replaces the session's error detail by `text` (room: bytes kept free for the next name line).
void QovISSLSetErrorDetail(QSSL_HDL hdl, const char* text, size_t len, uint32_t room);
// Valid handle test shared by the public calls.
bool QovISSLValidHdl(QSSL_HDL hdl);
// Handshake completion (the session calls).
int QovSSLISessionStartFin(const char* name, QSSL_HDL hdl, int rc);
// Error line with the source location (trace level 1 and above).
void QovISSLErrLine(const char* file, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
#define QSSL_ERR(...) QovISSLErrLine(__FILE__, __LINE__, __VA_ARGS__)
