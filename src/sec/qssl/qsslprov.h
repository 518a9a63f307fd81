// Internal interface of the TLS provider over the crypto library: the function slots, the provider
// state the session code reads, the provider session record, and the provider's helpers.
#pragma once

#include <cstdint>
#include <string>

#include "qsslcred.h"
#include "qsslint.h"
#include "qsslvelt.h"

// Slot numbers of the library's functions (the rows of the provider's function table).
enum VeltSlot : int {
  VS_SSL_API_startup = 0,
  VS_SSL_API_cleanup = 1,
  VS_SSL_API_get_last_error = 2,
  VS_SSL_check_last_io = 3,
  VS_SSL_new = 4,
  VS_SSL_duplicate = 5,
  VS_SSL_set_session_by_ssl = 6,
  VS_SSL_clear = 7,
  VS_SSL_set_fd = 8,
  VS_SSL_accept = 9,
  VS_SSL_connect = 10,
  VS_SSL_set_verify_mode = 11,
  VS_SSL_get_state = 12,
  VS_SSL_read = 13,
  VS_SSL_write = 14,
  VS_SSL_pending = 15,
  VS_SSL_set_shutdown_mode = 16,
  VS_SSL_shutdown = 17,
  VS_SSL_free = 18,
  VS_SSL_renegotiate = 19,
  VS_SSL_ctrl = 20,
  VS_SSL_do_handshake = 21,
  VS_SSL_is_session_resumed = 22,
  VS_SSL_get_session = 23,
  VS_SSL_get_state_description_long = 24,
  VS_SSL_get_certificate_request_ca_dnames = 25,
  VS_SSL_CTX_new = 26,
  VS_SSL_CTX_set_default_pse_by_name = 27,
  VS_SSL_CTX_get_default_pse_cert = 28,
  VS_SSL_CTX_set_default_verify_mode = 29,
  VS_SSL_CTX_set_options = 30,
  VS_SSL_CTX_set_session_cache_mode = 31,
  VS_SSL_CTX_set_property = 32,
  VS_SSL_CTX_set_session_cache_max_items = 33,
  VS_SSL_CTX_get_session_cache_number = 34,
  VS_SSL_CTX_get_default_cipher_suites = 35,
  VS_SSL_CTX_set_default_cipher_suites = 36,
  VS_SSL_CTX_flush_session_cache = 37,
  VS_SSL_CTX_free = 38,
  VS_SSL_CTX_set_protocol_version_flags = 39,
  VS_SSL_CTX_get_protocol_version_flags = 40,
  VS_SSL_get_protocol_version_numbers = 41,
  VS_SSL_CTX_set_alpn_protocols = 42,
  VS_SSL_set_alpn_protocols = 43,
  VS_SSL_get_alpn_protocol = 44,
  VS_SSL_set_protocol_version_flags = 45,
  VS_SSL_get_protocol_version_flags = 46,
  VS_SSL_set_cipher_suites = 47,
  VS_SSL_get_peer_certificates = 48,
  VS_SSL_CIPHER_SUITE_get_name_info = 49,
  VS_SSL_CIPHER_SUITE_get_info = 50,
  VS_SSL_CIPHER_SUITE_get_sym_key_size = 51,
  VS_SSL_get_cipher_suite_used = 52,
  VS_SSL_get_cipher_suite_used_id = 53,
  VS_SSL_get_cipher_suites = 54,
  VS_SSL_get_cipher_suites_peer = 55,
  VS_SSL_SESSION_set_timeout = 56,
  VS_SSL_SESSION_get_session_id = 57,
  VS_SSL_set_type = 58,
  VS_SSL_set_read_ahead_mode = 59,
  VS_SSL_set_bio = 60,
  VS_BIO_new = 61,
  VS_BIO_free = 62,
  VS_BIO_free_all = 63,
  VS_BIO_read = 64,
  VS_BIO_write = 65,
  VS_BIO_mem_get_mem = 66,
  VS_aux_sprint_error = 67,
  VS_th_last_error = 68,
  VS_th_get_last_error_text = 69,
  VS_aux_free = 70,
  VS_aux_free_error = 71,
  VS_aux_get_Certificate_n_from_Certificates = 73,
  VS_e_Certificate = 75,
  VS_aux_get_serialnumber_of_Certificate = 76,
  VS_aux_get_validity_of_Certificate = 77,
  VS_aux_get_subject_of_Certificate = 78,
  VS_aux_get_issuer_of_Certificate = 79,
  VS_aux_cmp_DName = 80,
  VS_aux_sprint_DName = 81,
  VS_aux_sprint_Validity = 82,
  VS_aux_free_String = 83,
  VS_aux_free_OctetString = 84,
  VS_qovcr_init = 85,
  VS_qovcr_done = 86,
  VS_qovcr_get_version = 87,
  VS_qovcr_get_veltdir = 88,
  VS_qovcr_set_veltdir = 89,
  VS_qovcr_config = 90,
  VS_qovvelt_create_CertEntryList = 93,
  VS_qovvelt_free_CertEntryList = 94,
  VS_qovvelt_sprint_CertEntryList = 95,
  VS_qov_create_memory_PSE = 96,
  VS_qov_delete_memory_PSE = 97,
  VS_qov_load_memory_PSE = 98,
  VS_qovcr_set_property_int = 99,
  VS_qovcr_get_property_int = 100,
  VS_Qovcryptolib_RegisterTraceCallback = 101,
  VS_Qovcryptolib_SetTraceLevel = 102,
  VS_load_GOST_plugin = 91,
  VS_unload_GOST_plugin = 92,
  VS_COUNT = 103,
};

extern void* velt_slots[VS_COUNT];
// The library function of a slot, typed; null when the library does not have it.
#define VFN(name) (reinterpret_cast<name##_t>(velt_slots[VS_##name]))
// Signatures of the library-wide functions (names beginning "qovcr_" and the trace registration).
typedef int (*qovcr_init_t)(void);
typedef int (*qovcr_done_t)(void);
// The library's version record (its layout is read by offset); declared, not defined, here.
struct CryptoLibVersion;
typedef int (*qovcr_get_version_t)(const CryptoLibVersion** record);
typedef int (*qovcr_set_property_int_t)(const char* name, int value);
typedef int (*qovcr_get_property_int_t)(const char* name, int* value);
typedef VeltRegisterTraceCallback_t Qovcryptolib_RegisterTraceCallback_t;

// Process-wide provider state read by the session code.
struct VeltState {
  int version = 0;  // major * 1000000 + minor * 1000 + patch; 0 for a plain library
  char version_text[256] = "";
  unsigned best_pv = VELT_PV_TLS12;
  bool tls13 = false;
  bool session_csuites = false;  // session-specific cipher suites supported
  bool nonblocking = false;
  bool no_pvsani = false;
  bool no_env = false;
  bool no_default_cred = false;
  unsigned srv_pvflags = 135, cli_pvflags = 134;
  char* srv_csuites = nullptr;  // owned default specifications
  char* cli_csuites = nullptr;
};
extern VeltState velt_state;

// Best protocol version and TLS 1.3 availability from the library's version (with the warnings).
void veltssl_version_gates(int major, int minor, int patch, int patch_level);
// veltssl_sanitize_pvflags: the protocol-version flags a context or session gets.
unsigned veltssl_sanitize_pvflags(const char* caller, unsigned flags, int role, unsigned extra);
// Reads a cipher-suite specification: *value the protocol-version number (0 none), *list the start of
// the list (null when there is none).
void veltssl_parse_csuite_spec(const char* spec, unsigned* value, const char** list);
// The words of the set protocol-version flag bits ("TLSv1.2,TLSv1.1,...,NO_GAP") and the flags line
// of a context or SSL object ("" for flags 0).
std::string veltssl_pvflags_words(unsigned flags);
std::string veltssl_pvflags_line(const char* prefix, int role, bool ctx, const void* object, unsigned flags);
int veltssl_Create_SSL_CTX(uint16_t method, int ssl_type, int role, unsigned options, const char* pse_name,
                           const char* fallback_name, const char* cipher_suites, const QSSL_ALPN_LIST* alpn,
                           char* fallback_used, void** ctx_out, unsigned* flags_out, const char** csuites_out);
// Error trace of a failed library call.
void veltssl_ErrTrace(const char* fn, const char* op, void* psess = nullptr, VELT_SSL* ssl = nullptr, int result = 0);
// A library text at detail level, in pieces of about 4096 characters cut at line ends; the count.
int veltssl_trace_long_text(const char* tag, const char* location, const char* text);
// dir + '/' + file into buf; 0, or -1 (buf then empty) without an argument or when it does not fit.
int veltssl_JoinPath(const char* dir, const char* file, char* buf, int size);
// Error line with the source location.
#define VELT_ERR(...) QovISSLErrLine(__FILE__, __LINE__, __VA_ARGS__)

// ---- the provider session record ----
struct VeltNetBuf {
  unsigned char* data = nullptr;
  int off = 0;  // first byte not yet handed to the library
  int len = 0;  // end of the bytes received
  int cap = 0;
  int rec_len = 0;  // length (header included) of the record being assembled; 0 = no header parsed
  unsigned char rec_type = 0;
  bool ccs_seen = false;  // a change_cipher_spec record was merged into the current run
  bool ccs_fed = false;
};
struct VeltPSess {
  QSSL_PSESS_HEAD head;  // first: the credential and cache code reads it
  VELT_BIO* rbio = nullptr;
  VELT_BIO_MEM* rmem = nullptr;
  VELT_BIO* wbio = nullptr;
  VELT_BIO_MEM* wmem = nullptr;
  VeltNetBuf nb;
  int hs_count = 0;
  int verify_mode = 0;
  int out_sent = 0;
  int proto_version = 0;
  unsigned pvflags = 0;
  int sid_len = 0;
  unsigned char sid[32] = {};
  int bytes_written = 0;
  int bytes_read = 0;
  int pending = 0;  // decrypted bytes the library still holds after the last read
  int hs_completed = 0;
  bool close_notify = false;  // the peer's close_notify arrived
  bool byte_held = false;     // the last byte of a cautious read is still in the socket
  int remembered_rc = 0;      // result of the last pass while a byte is held
  bool hs_running = true;
  bool hs_out_pending = false;
  bool ticket = false;
  bool first_record = false;
  bool ch_inspected = false;
  bool client_tls13 = false;
  bool long_sid = false;
  // A ClientHello spread over several records: its assembled copy (record header first), the bytes
  // it needs (handshake header included) and has, and the fragment records seen.
  unsigned char* ch_copy = nullptr;
  int ch_need = 0;
  int ch_have = 0;
  int ch_frags = 0;
  bool sslv2_hello = false;  // the current record is an SSLv2-form CLIENT-HELLO (2-byte header)
};
inline VeltPSess* VeltPS(QSSL_HDL hdl) {
  return static_cast<VeltPSess*>(hdl->provider_session);
}

// Network buffer growth (request counted from the buffer start); 0, -4, -8, -73, -87, -214.
int veltssl_grow_netbuf(int request, VeltNetBuf* nb, bool prefill, bool fragment);
// ClientHello inspection of a server session; 0, -212 or -213.
int veltssl_check_TLSextSNI(QSSL_HDL hdl, const unsigned char* rec, unsigned char major, unsigned char minor,
                            int rec_len, int hs_len);
// Flushes a server context's expired sessions; the counts before and after (-1 when unknown).
int VeltSSL_ServerCacheCleanup(QSSL_CTX_ENTRY* ctx, long now, int* before, int* after);
// The provider operations of the session layer.
extern const QSSL_PROVIDER velt_provider_ops;
// Library operations handed to the credential code (capability members set at start-up).
extern QSSL_LIBOPS velt_lib_ops;
// veltssl_get_pse_names with the init record of the running start-up (none afterwards).
int veltssl_get_pse_names_op();
