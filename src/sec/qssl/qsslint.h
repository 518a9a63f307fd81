// Internal state and provider interface of the TLS layer.
#pragma once

#include "qsslerr.h"

// Cache limits of the layer; QovSSLInit settles them from the caller's record.
struct QsslLimits {
  int client_cache_size = 500;
  int client_lifetime = 3600;
  int server_cache_size = 15000;
  int server_lifetime = 1800;
};

// Applies a caller's record (or none) to the limits as QovSSLInit does.
void QovISSLSettleLimits(QsslLimits* limits, const qovssl_init_params* params);
// The limits currently in force.
const QsslLimits& QovISSLLimits();

// Provider start and stop. The start loads the crypto library and resolves its SSL functions.
int VeltSSL_Init(int read_profile, qovssl_init_params* init_params, void** provider, int version);
int VeltSSL_Done();

// Default file name of the crypto library.
inline constexpr const char* QSSL_DEFAULT_CRYPTO_LIB = "libqovcrypto.so";

#include "qovsi.h"

inline constexpr uint32_t QSSL_HDL_MAGIC = 0x12763455;

// The session record behind a QSSL_HDL.
struct QSSL_SESSION {
  uint32_t magic = QSSL_HDL_MAGIC;
  int last_rc = 0;
  int role = 0;
  int auth_type = 0;
  int state = 0;
  unsigned char block_mode = 1;
  SI_SOCK* sock = nullptr;  // the network handle's socket, set when the handshake starts
  int sock_no = -1;         // copy of its number for the trace lines
  NI_HDL ni_hdl = -1;
  int io_flags = 0;
  int timeout = -1;
  int64_t deadline = 0;    // when the current call's time-out ends (SiDeadline); 0 without one
  int start_timeout = -1;  // limit of the whole handshake (QovISSLSetStartTimeout); -1 none
  int io_state = 0;
  int no_target_match = 0;
  unsigned char unverified_peer = 0;  // the server's certificate did not name the target (-30)
  unsigned char more_data = 0;
  unsigned char peer_cert_received = 0;
  unsigned char resumed = 0;
  unsigned char prefill = 0;
  unsigned char truncated = 0;  // the peer closed the connection without close_notify after the handshake
  char* target_host = nullptr;  // owned; stored as given, trailing dots kept
  size_t target_host_len = 0;
  char* local_path = nullptr;  // owned; set for a local (Unix-domain) connection
  uint16_t client_port = 0, server_port = 0;
  uint8_t client_addr[16] = {}, server_addr[16] = {};
  char* peer_subject = nullptr;  // owned texts of the peer's certificate
  char* peer_issuer = nullptr;
  char* peer_serial = nullptr;
  char* cipher_text = nullptr;  // owned; set once the peer information was fetched
  uint64_t cipher_id = 0;
  uint16_t protocol_version = 0;
  void* provider_session = nullptr;
  // Error detail of the last failure (owned), its length and the room kept free at its end.
  char* err_detail = nullptr;
  uint32_t err_detail_len = 0;
  uint32_t err_detail_room = 0;
  struct QSSL_CRED_SLOT* cred = nullptr;  // credential in use (qsslcred.h)
  void* cred_bundle = nullptr;            // server side; set by no operation of this system
  char* alpn_buf = nullptr;               // owned: session ALPN list, NUL-separated names
  int alpn_len = 0;
  int alpn_count = 0;
};

// The provider table: one typed operation per slot, in slot order, then an empty entry. Every TLS
// operation of the layer is reached through it.
struct QSSL_CTX_ENTRY;
struct QSSL_PEER_CHAIN;
struct QSSL_PROVIDER {
  // 0, 1: start and stop of the provider.
  int (*init)(int read_profile, qovssl_init_params* init_params, void** provider, int version);
  int (*done)();
  // 2, 3: the provider's session record; the end sends the closing alert.
  int (*session_init)(QSSL_HDL hdl);
  int (*session_done)(QSSL_HDL hdl);
  // 4 to 6: handshake, read and write of the old blocking mode (the library on the socket).
  int (*session_start)(QSSL_HDL hdl);
  int (*read)(QSSL_HDL hdl, char* buf, int len, int* read);
  int (*write)(QSSL_HDL hdl, const void* buf, int len, int* written);
  // 7: decrypted bytes the library holds.
  int (*pending)(QSSL_HDL hdl, int* count);
  // 8: fills the peer texts, cipher text and id and protocol version of the session.
  int (*get_peer_info)(QSSL_HDL hdl, int failed);
  // 9: the peer's chain (certificates 2, 3, ...) and the cipher suite's key size.
  int (*get_peer_info2)(QSSL_HDL hdl, QSSL_PEER_CHAIN* chain, int quiet);
  // 10: a server context's expired sessions flushed.
  int (*server_cache_cleanup)(QSSL_CTX_ENTRY* ctx, long now, int* before, int* after);
  // 11 to 16: credentials.
  int (*set_session_cred)(QSSL_HDL hdl, const char* pse_name, int* auth_out);
  int (*create_cred_hdl)(const char* pse_name, int role, const char* cipher_suites, int cache_size, int cache_lifetime,
                         QSSL_CRED_SLOT** out);
  int (*set_session_cred_hdl)(QSSL_HDL hdl, QSSL_CRED_SLOT* cred, int* auth_out);
  int (*reload)(const char* pse_name, int reserved, int* count);
  int (*reload_cred_hdl)(QSSL_CRED_SLOT* cred, int reserved, const char* cipher_suites, int cache_size,
                         int cache_lifetime, char* changed);
  int (*modify_cache_by_cred_hdl)(QSSL_CRED_SLOT* cred, char flush, int cache_size, int cache_lifetime);
  // 17: the target host name against the server's certificate.
  int (*match_target_name)(QSSL_HDL hdl);
  // 18 to 20: non-blocking handshake step, read and write.
  int (*session_start_nb)(QSSL_HDL hdl);
  int (*read_nb)(QSSL_HDL hdl, char* buf, int buf_max, int* readlen);
  int (*write_nb)(QSSL_HDL hdl, const void* buf, int len, int* written);
  // 21 to 26: parameters and the default credentials' key files.
  int (*set_session_param)(QSSL_HDL hdl, int type, void* reserved, const char* text);
  int (*get_session_param)(QSSL_HDL hdl, int type, int* len, char* buf);
  int (*set_cred_param)(QSSL_CRED_SLOT* cred, int type, void* reserved, const char* text);
  int (*get_cred_param)(QSSL_CRED_SLOT* cred, int type, void* reserved, char* buf);
  int (*get_default_cred_info)(int role, const char** in_use, const char** configured, const char** fallback,
                               const char** pse_directory);
  int (*set_param)(int type, int value, const char* text, void* reserved);
  // 27: bytes a caller already took from the socket, put into the read buffer before the handshake.
  int (*prefill_read_buffer)(QSSL_HDL hdl, const void* data, int len, int* used);
  void* end;  // always empty
};

// The peer's chain as slot 9 hands it out: DER bytes of certificates 2, 3, ... (owned), and the
// cipher suite's id bytes and key size.
struct QSSL_PEER_CHAIN {
  static constexpr int kMax = 6;
  unsigned char* der[kMax] = {};
  int der_len[kMax] = {};
  int count = 0;
  bool root_is_last = false;
  unsigned char id[4] = {};
  int id_len = 0;
  int key_bits = 0;
  ~QSSL_PEER_CHAIN();
};

// The table in use, or null while the layer is not started.
const QSSL_PROVIDER* QovISSLProvider();
// Puts a table in place as a successful start does (tests drive the session logic with their own).
void QovISSLInstallProvider(const QSSL_PROVIDER* provider);

// The block mode of a session not yet started: 0 the non-blocking calls only (a network handle
// carrying the session), 1 the blocking calls over the non-blocking operations, 2 the old blocking
// mode with the library on the socket.
int QovISSLSetBlockMode(QSSL_HDL hdl, int mode);
// Starts the handshake of a session for the non-blocking calls (block mode 0): the first flight goes
// out within `timeout` ms; -71 means the handshake goes on in QovSSLReadNB and QovSSLWriteNB.
int QovISSLSessionStartNB(QSSL_HDL hdl, int timeout);
// Frees the record of a session whose provider part the layer's stop already ended (a network handle
// closed after QovSSLDone); QSSLERR_SESSION_ALREADY_STARTED while the provider part exists.
int QovISSLForgetSession(QSSL_HDL hdl);
// The peer's chain through provider slot 9 (shown in the trace at level 2 and above).
int QovISSLGetPeerInfo2(QSSL_HDL hdl);
// Ends the provider part of every session still open (the layer's stop); the records stay.
void QovISSLEndAllSessions();

// Socket routines of the provider; codes of the layer unless said otherwise.
int QovISSLCheckPeerClosed(NI_HDL ni_hdl);
int QovISSLSiSetBlockMode(SI_SOCK* sock, char blocking);
int QovISSLSiSockStatus(SI_SOCK* sock, char switch_mode);
// Returns an SI_RC; *ready_out becomes the event when the socket is ready.
// The time-out of a call on the session (-1 no limit, 0 no waiting), and with it the deadline by
// which all the call's waits end.
void QovISSLSetCallTimeout(QSSL_HDL hdl, int timeout);
int QovISSLSiSelect(SI_SOCK* sock, int event, short* ready_out, int* timeout_ms);
int QovISSLSiSend(QSSL_HDL hdl, const char* data, int len, int* timeout_ms, int* sent);
int QovISSLSiRecv(QSSL_HDL hdl, char* buf, int size, int want, int* timeout_ms, int* got, char cautious);
// Milliseconds of a monotonic clock.
int64_t QovISSLTickMs();

// Judges a record header (5 bytes, avail bytes at data): 0 with the record's total length and type,
// or the code for a peer that does not speak TLS or a record that is too large.
int veltssl_check_non_tls_peer(QSSL_HDL hdl, const unsigned char* data, int avail, int* total_len, unsigned char* type);
// "SSLv3" ... "TLSv1.4" for 3.0 to 3.5, else "(%03d,%03d)" in a per-thread buffer.
const char* veltssl_version_text(unsigned char major, unsigned char minor);

#include <string>
#include <string_view>

// Kinds of a certificate name's match with a target name.
inline constexpr int QSSL_MATCH_ROGUE = -1;
inline constexpr int QSSL_MATCH_NONE = 0;
inline constexpr int QSSL_MATCH_EXACT = 1;
inline constexpr int QSSL_MATCH_WILDCARD = 3;
// The target as it is compared (port cut off, trailing dots removed), or -47 for an unusable one.
int QovISSLPrepareTarget(const char* target, std::string* out);
// One certificate name (with its length: a name may hold a NUL byte) against a prepared target.
int QovISSLMatchPattern(std::string_view pattern, const std::string& target);
