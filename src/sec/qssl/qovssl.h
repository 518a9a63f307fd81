// TLS session layer: sessions over connections of the network interface, run through a provider
// that binds the external crypto library. Every call returns QOV_O_K (0) or a negative code below;
// codes named QSSLERR_* are failures, codes named QSSLRC_* are results that are not failures.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qovni.h"

// ---- return codes --------------------------------------------------------------------------------
// QOV_O_K (0) comes with the network interface's header.
inline constexpr int QSSLERR_LIB_NOT_FOUND = -1;
inline constexpr int QSSLERR_INCOMPATIBLE_LIB = -2;
inline constexpr int QSSLERR_LIBINIT_FAILED = -3;
// The session cache returns this when an entry or one of its strings cannot be allocated, and also
// when its single block cannot.
inline constexpr int QSSLERR_OUT_OF_MEMORY = -4;
inline constexpr int QSSLERR_FUNC_ARGS = -5;
inline constexpr int QSSLERR_INIT_FIRST = -6;
inline constexpr int QSSLERR_NOT_YET_IMPLEMENTED = -7;
// In the session cache this stands for an index insert that failed for a reason other than lack of
// room or an existing key.
inline constexpr int QSSLERR_INTERNAL_BUG = -8;
inline constexpr int QSSLERR_UNKNOWN_BEHAVIOUR = -9;
// Being negative does not make a code a failure: this one, -25 to -27, -71, -75, -89, -400 to -402
// and -500 are results. A caller that treats everything below zero as an error would misjudge
// them, so test for these codes first.
inline constexpr int QSSLRC_CONN_CLOSED = -10;
inline constexpr int QSSLERR_SERVER_ONLY = -11;
inline constexpr int QSSLERR_CLIENT_ONLY = -12;
inline constexpr int QSSLERR_NO_CONTEXT_YET = -13;
inline constexpr int QSSLERR_BAD_QSSL_HDL = -14;
inline constexpr int QSSLERR_BAD_AUTH_TYPE = -15;
inline constexpr int QSSLERR_BAD_ROLE = -16;
inline constexpr int QSSLERR_SESSION_NOT_STARTED = -17;
inline constexpr int QSSLERR_SESSION_ALREADY_STARTED = -18;
inline constexpr int QSSLERR_PEER_INFO_FAILED = -19;
inline constexpr int QSSLERR_NO_CLIENT_CERT = -20;
inline constexpr int QSSLERR_NO_SERVER_CERT = -21;
inline constexpr int QSSLERR_QOVPARAM_MISSING = -22;
inline constexpr int QSSLERR_NEED_NI_HDL = -23;
inline constexpr int QSSLERR_BAD_NI_HDL = -24;
inline constexpr int QSSLRC_NO_SSL_REQUEST = -25;
inline constexpr int QSSLRC_HTTP_REQUEST = -26;
inline constexpr int QSSLRC_HTTPS_PROXY_REQUEST = -27;
inline constexpr int QSSLERR_MISSING_TARGET_HOSTNAME = -28;
inline constexpr int QSSLERR_THREAD_MALFUNCT = -29;
inline constexpr int QSSLERR_SERVER_CERT_MISMATCH = -30;
inline constexpr int QSSLERR_ROLE_NOT_AVAIL = -31;
inline constexpr int QSSLERR_NEED_SI_SOCK = -32;
inline constexpr int QSSLERR_BAD_SI_SOCK = -33;
// The numbering has gaps, here -34 and -35, later for example -50, -51, -53 and -303. Give a new
// code an unused number and leave the existing ones as they are, since callers compare these
// values.
inline constexpr int QSSLERR_SISEND = -36;
inline constexpr int QSSLERR_SIRECV = -37;
inline constexpr int QSSLERR_SIPEEK = -38;
inline constexpr int QSSLERR_PLATFORM_UNSUPPORTED = -39;
inline constexpr int QSSLERR_PSE_ERROR = -40;
inline constexpr int QSSLERR_FILENAME_TRUNCATED = -41;
inline constexpr int QSSLERR_CRED_NOT_FOUND = -42;
inline constexpr int QSSLERR_NOT_SUPPORTED_BY_LIB = -43;
inline constexpr int QSSLERR_NOT_IMPLEMENTED_SERVER = -44;
inline constexpr int QSSLERR_NOT_IMPLEMENTED_CLIENT = -45;
inline constexpr int QSSLERR_BAD_CRED_HDL = -46;
inline constexpr int QSSLERR_BAD_TARGET_NAME = -47;
inline constexpr int QSSLERR_BAD_MATCH_TYPE = -48;
inline constexpr int QSSLERR_BAD_MATCH_VALUE = -49;
inline constexpr int QSSLERR_CERT_PRIVKEY_MISMATCH = -52;
inline constexpr int QSSLERR_SSLCTX_NEW = -54;
inline constexpr int QSSLERR_SSL_NEW = -55;
inline constexpr int QSSLERR_SSL_ACCEPT = -56;
inline constexpr int QSSLERR_SSL_CONNECT = -57;
inline constexpr int QSSLERR_SSL_READ = -58;
inline constexpr int QSSLERR_SSL_WRITE = -59;
inline constexpr int QSSLERR_SSL_SHUTDOWN = -60;
inline constexpr int QSSLERR_SSL_SET_TYPE = -61;
inline constexpr int QSSLERR_SSL_SET_FD = -62;
inline constexpr int QSSLERR_BIO_MEM_NEW = -63;
inline constexpr int QSSLERR_SSL_SET_BIO = -64;
inline constexpr int QSSLERR_BIO_ERROR = -65;
inline constexpr int QSSLERR_SSL_CTRL = -66;
inline constexpr int QSSLERR_SSL_SET_VERIFY_MODE = -67;
inline constexpr int QSSLERR_SET_ALPN_PROTOCOLS = -68;
inline constexpr int QSSLERR_SESSION_CIPHERSUITES = -69;
inline constexpr int QSSLERR_LIB_WITHOUT_NONBLOCK = -70;
inline constexpr int QSSLRC_EWOULDBLOCK = -71;
// The non-blocking calls declared below give this for a session that is not in block mode 0.
inline constexpr int QSSLERR_BLOCKMODE_MISMATCH = -72;
inline constexpr int QSSLERR_TLS_RECORD_TOO_LARGE = -73;
inline constexpr int QSSLERR_BAD_SSL2_CLIENTHELLO = -74;
inline constexpr int QSSLRC_NO_SSL_RESPONSE = -75;
inline constexpr int QSSLERR_SRVNAME_NOTSERVICED = -76;
inline constexpr int QSSLERR_UNSENT_DATA = -77;
inline constexpr int QSSLERR_UNSENT_CLNOTIFY = -78;
inline constexpr int QSSLERR_UNKNOWN_PARAM = -79;
inline constexpr int QSSLERR_BAD_X500DN_IN_CERT = -80;
inline constexpr int QSSLERR_OWN_CERT_EXPIRED = -81;
inline constexpr int QSSLERR_PSE_MISSING_PIN = -82;
inline constexpr int QSSLERR_PSE_NOT_EXISTING = -83;
inline constexpr int QSSLERR_BAD_CRED_BUNDLE = -84;
inline constexpr int QSSLERR_CRED_BUNDLE_LIMIT = -85;
inline constexpr int QSSLERR_MISSING_SESSION_CRED = -86;
inline constexpr int QSSLERR_BAD_PARAM_VALUE = -87;
inline constexpr int QSSLERR_CRED_ROLE_MISMATCH = -88;
inline constexpr int QSSLRC_SSLV2_IS_REJECTED = -89;
inline constexpr int QSSLERR_UNKNOWN_SESSION_PARAM = -90;
inline constexpr int QSSLERR_INVALID_SESSION_PARAM = -91;
inline constexpr int QSSLERR_BUFFER_TOO_SMALL = -92;
inline constexpr int QSSLERR_NO_IPADDR_NAME = -93;
inline constexpr int QSSLERR_NAME_TOO_LONG = -94;
inline constexpr int QSSLERR_BAD_SRVNAME = -95;
inline constexpr int QSSLERR_UNKNOWN_CRED_PARAM = -96;
inline constexpr int QSSLERR_BAD_CRED_PARAM = -97;
inline constexpr int QSSLERR_BAD_ALPN_LIST = -98;
inline constexpr int QSSLERR_BAD_WILDCARD_SRVNAME = -99;
inline constexpr int QSSLERR_NO_COMMON_CIPHERSUITE = -100;
inline constexpr int QSSLERR_PEER_CERT_EXPIRED = -101;
inline constexpr int QSSLERR_PEER_CERT_UNTRUSTED = -102;
inline constexpr int QSSLERR_HANDSHAKE_FAILURE = -103;
inline constexpr int QSSLERR_ALPN_NO_COMMON_PROTOCOL = -104;
inline constexpr int QSSLERR_ALPN_SERVER_ABORTED = -105;
inline constexpr int QSSLERR_MISSING_CLIENT_CERT = -106;
inline constexpr int QSSLERR_INAPPROPRIATE_FALLBACK = -107;
inline constexpr int QSSLERR_UNSUPP_PROTOCOL_VERSION = -108;
inline constexpr int QSSLERR_CLIENT_CERT_UNTRUSTED = -109;
inline constexpr int QSSLERR_CLIENT_CERT_EXPIRED = -110;
// This group is named after the alerts of the TLS protocol, but the numbers are not computed from
// them: handshake_failure is alert 40 in TLS and -122 here. Turning an alert into a code therefore
// needs a table or a switch, not arithmetic.
inline constexpr int QSSLERR_ALERT_UNEXPECTED_MESSAGE = -120;
inline constexpr int QSSLERR_ALERT_BAD_RECORD_MAC = -121;
inline constexpr int QSSLERR_ALERT_HANDSHAKE_FAILURE = -122;
inline constexpr int QSSLERR_ALERT_BAD_CERTIFICATE = -123;
inline constexpr int QSSLERR_ALERT_UNSUPP_CERTIFICATE = -124;
inline constexpr int QSSLERR_ALERT_CERTIFICATE_REVOKED = -125;
inline constexpr int QSSLERR_ALERT_CERTIFICATE_EXPIRED = -126;
inline constexpr int QSSLERR_ALERT_CERTIFICATE_UNKNOWN = -127;
inline constexpr int QSSLERR_ALERT_ILLEGAL_PARAMETER = -128;
inline constexpr int QSSLERR_ALERT_UNKNOWN_CA = -129;
inline constexpr int QSSLERR_ALERT_ACCESS_DENIED = -130;
inline constexpr int QSSLERR_ALERT_DECODE_ERROR = -131;
inline constexpr int QSSLERR_ALERT_DECRYPT_ERROR = -132;
inline constexpr int QSSLERR_ALERT_PROTOCOL_VERSION = -133;
inline constexpr int QSSLERR_ALERT_INSUFF_SECURITY = -134;
inline constexpr int QSSLERR_ALERT_INTERNAL_ERROR = -135;
inline constexpr int QSSLERR_ALERT_INAPPROPRIATE_FB = -136;
inline constexpr int QSSLERR_ALERT_MISSING_EXTENSION = -137;
inline constexpr int QSSLERR_ALERT_UNRECOGNIZED_NAME = -138;
inline constexpr int QSSLERR_ALERT_CERT_REQUIRED = -139;
// Returned by QovISSLInitCache for a size below -1 or when the table or index cannot be set up.
// The cache is then off, and lookups and additions return QOV_O_K without doing anything.
inline constexpr int QSSLERR_CACHE_INIT_FAILED = -200;
// A key holds at most 511 characters, including the space after each field. Long host names and
// cipher suite lists share that room, so either can bring this about.
inline constexpr int QSSLERR_CACHE_KEY_TOO_LONG = -201;
inline constexpr int QSSLERR_FI_NO_MORE_MEMORY = -202;
// QovISSLAddToCache removes an entry with the same key before it inserts, so this appears only if
// the index still reports the key after that.
inline constexpr int QSSLERR_CACHE_ENTRY_EXISTS = -203;
inline constexpr int QSSLERR_FT_INSERT_FAILED = -204;
// Returned when QovISSLAddToCache gets no place to hand the key back, or cannot allocate or build
// the key.
inline constexpr int QSSLERR_MISSING_SEARCH_STRING = -205;
inline constexpr int QSSLERR_BAD_RECORD_HEADER = -210;
inline constexpr int QSSLERR_TLS_RECORD_TOO_SMALL = -211;
inline constexpr int QSSLERR_BAD_CLIENTHELLO = -212;
inline constexpr int QSSLERR_BAD_CLIENTHELLO_TLSEXT = -213;
inline constexpr int QSSLERR_TLS_FRAGMENT_TOO_LARGE = -214;
inline constexpr int QSSLERR_TOO_MANY_FRAGMENTS = -215;
inline constexpr int QSSLERR_KRNMETH_BAD_SSL_TYPE = -300;
inline constexpr int QSSLERR_KRNMETH_SSL_CTX_SETUP = -301;
inline constexpr int QSSLERR_KRNMETH_SSL_PSE_NOT_FOUND = -302;
inline constexpr int QSSLERR_KRNMETH_SET_CSUITES = -304;
inline constexpr int QSSLERR_KRNMETH_GET_CSUITES = -305;
inline constexpr int QSSLERR_KRNMETH_SET_PVFLAGS = -306;
inline constexpr int QSSLERR_KRNMETH_INVALID_CSUITE_STR = -307;
inline constexpr int QSSLERR_KRNMETH_MISSING_PSE_FILENAME = -308;
inline constexpr int QSSLERR_KRNMETH_MISSING_CSUITE_STR = -309;
inline constexpr int QSSLRC_SNI_BLOCKLIST_MATCH = -400;
inline constexpr int QSSLRC_AUTOMAGIC_SNI_INACTIVE = -401;
inline constexpr int QSSLRC_TLS13_BLOCKLIST_MATCH = -402;
inline constexpr int QSSLRC_NOT_CLIENT_HELLO = -500;

// ---- sessions --------------------------------------------------------------------------------------
struct QSSL_SESSION;
// The struct is only declared here, so callers can pass the handle around but cannot look inside
// or take its size. Its fields can change without touching this header.
typedef QSSL_SESSION* QSSL_HDL;
inline constexpr QSSL_HDL QSSL_INVALID_HDL = nullptr;

// Counting starts at 1, so a zeroed variable names no role. With int as the fixed underlying type,
// a cast from any int is well defined, and an unknown number can therefore arrive in a call.
enum QSSL_ROLE_T : int { ROLE_CLIENT = 1, ROLE_SERVER = 2, ROLE_ANON_CLIENT = 3 };

// The number is written in decimal into the key of the client session cache, so a session cached
// under one mode is not found under another. The cache's trace lines call 0 and 4 "anon-cli" and
// the others "cli".
enum QSSL_AUTH_T : int {
  AUTH_NO_CLIENT_CERT = 0,
  AUTH_ASK_CLIENT_CERT = 1,
  AUTH_REQUIRE_CLIENT_CERT = 2,
  AUTH_USE_CLIENT_CERT = 3,
  AUTH_ANON_SRVCERT_NO_VERIFY = 4,
  AUTH_SRVCERT_NO_VERIFY = 5
};

// Default-credential bits of qovssl_init_params::default_creds.
inline constexpr uint32_t QSSL_DEFCRED_SERVER = 1;
// These are bits to be combined: server and client together make 3.
inline constexpr uint32_t QSSL_DEFCRED_CLIENT = 2;
inline constexpr uint32_t QSSL_DEFCRED_ANON = 4;
// Despite its other prefix this bit belongs in default_creds and not in flags, where 8 is
// QSSL_IPF_CLI_LIFETIME.
inline constexpr uint32_t QSSL_UF_NO_DEFAULT_CRED = 8;

// Flag bits of qovssl_init_params::flags.
inline constexpr uint32_t QSSL_IPF_SRV_CACHE_SIZE = 0x1;
// The bits of both fields are plain uint32_t and overlap in value, 0x2 being QSSL_DEFCRED_CLIENT
// in default_creds. The compiler will not notice a bit put into the wrong field.
inline constexpr uint32_t QSSL_IPF_SRV_LIFETIME = 0x2;
inline constexpr uint32_t QSSL_IPF_CLI_CACHE_SIZE = 0x4;
inline constexpr uint32_t QSSL_IPF_CLI_LIFETIME = 0x8;
inline constexpr uint32_t QSSL_IPF_GOST_PLUGIN = 0x10;
inline constexpr uint32_t QSSL_IPF_SRV_PVFLAGS = 0x20;
inline constexpr uint32_t QSSL_IPF_CLI_PVFLAGS = 0x40;
inline constexpr uint32_t QSSL_IPF_NO_ENV = 0x80;
inline constexpr uint32_t QSSL_PARAM_NO_AUTOMAGIC_SNI = 0x100;
inline constexpr uint32_t QSSL_DBGPARM_DLLOAD_TWICE = 0x40000;
// The bits from 0x200 to 0x20000 have no name here; a new flag must not reuse a value already
// listed.
inline constexpr uint32_t QSSL_IPF_PVFLAGS_UNCHANGED = 0x80000;

// The record a caller of QovSSLInit fills; every field zero when not used.
struct qovssl_init_params {
  // The size tells how much of the record the caller really has, so a caller built with a shorter
  // record can still be served. New fields must therefore go at the end, and a late field may be
  // read only after comparing its offset with this value.
  uint64_t size;           // sizeof(qovssl_init_params) as the caller knows it
  uint32_t default_creds;  // QSSL_DEFCRED_* / QSSL_UF_NO_DEFAULT_CRED
  uint32_t flags;          // QSSL_IPF_* bits
  const char* crypto_lib;  // file name of the crypto library
  const char* server_pse;
  const char* client_pse;
  const char* anon_pse;
  const char* pse_dir;  // handed to the crypto library as VELTDIR
  const char* server_csuites;
  int server_cache_size;
  int server_lifetime;
  // QovISSLInitCache works with a limit of the same name: -1 means 500 entries, 0 and 1 mean no
  // cache, and anything lower is refused.
  int client_cache_size;
  int client_lifetime;
  const char* client_csuites;
  const char* gost_plugin;  // read only when size > 88
  uint32_t server_pvflags;
  uint32_t client_pvflags;
  // A bare pointer carries no length, so it has to be set together with anon_pse_mem_len.
  const void* anon_pse_mem;
  uint32_t anon_pse_mem_len;
};
// The value 88 is the sum of what stands before: 16 bytes for size and the two bit fields, six
// pointers (48), four ints (16) and client_csuites (8). This needs 8-byte pointers; elsewhere the
// build stops here.
static_assert(offsetof(qovssl_init_params, gost_plugin) == 88);
// The last field ends at 116 and alignment pads the record to 120. A further 4-byte field would
// fit into that padding without changing sizeof, so size could not tell old callers from new ones.
static_assert(sizeof(qovssl_init_params) == 120);

// ---- calls ----------------------------------------------------------------------------------------
const char* QovSSLErrorName(int rc);

int QovSSLSetTraceFile();
// The record is passed without const, so a caller should not count on it being unchanged
// afterwards.
int QovSSLInit(int read_profile, qovssl_init_params* init_params, void* return_reserved);
int QovSSLDone();

int QovSSLSessionInit(QSSL_HDL* out, QSSL_ROLE_T role, QSSL_AUTH_T auth_type);
// Takes the address of the handle, as QovSSLSessionInit does, while the calls between them take
// the handle itself.
int QovSSLSessionDone(QSSL_HDL* hdl);
int QovSSLSetNiHdl(QSSL_HDL hdl, NI_HDL ni_hdl);
int QovSSLSetTargetHostname(QSSL_HDL hdl, const char* hostname);
int QovSSLSessionStart(QSSL_HDL hdl);
// The result is only a status, never a number of bytes; the count comes back through readlen.
int QovSSLRead(QSSL_HDL hdl, char* buf, int buf_max, int timeout, int* readlen);
// 1 when the peer ended an established session without close_notify (what was read may be cut
// short), 0 when not, QSSLERR_BAD_QSSL_HDL for no session.
int QovISSLSessionTruncated(QSSL_HDL hdl);
// The length is an int, so data longer than INT_MAX has to be written in several calls. As with
// reading, the count comes back through writelen and not as the result.
int QovSSLWrite(QSSL_HDL hdl, const void* buf, int len, int timeout, int* writelen);
// Non-blocking calls for sessions in block mode 0 (no session of this system runs in it: -72).
int QovSSLReadNB(QSSL_HDL hdl, char* buf, int buf_max, int flags, int timeout, char* bMoreData, int* IOstate,
                 int* readlen);
int QovSSLWriteNB(QSSL_HDL hdl, const void* buf, int len, int flags, int timeout, int* IOstate, int* written);
// "NONE" switches the comparison of the server's certificate with the target host name off.
int QovSSLTargetMatchParam(QSSL_HDL hdl, const char* matchparam);
// Last return code of the session with its name and text, and the error detail ("" when none).
int QovSSLSessionLastError(QSSL_HDL hdl, int* rc, const char** rc_name, const char** rc_desc, const char** rc_detail);
