/* qsslvelt.h: the SSL side of the crypto library (libqovcrypto.so) as the TLS layer reaches it:
 * the library's object types, the records it shares with its caller, its numbers, and the C
 * signatures of the SSL, BIO and certificate functions that the provider looks up by name.
 * Shared by the library and the provider so that the binary interface is fixed in one place.
 *
 * Conventions: most functions return 1 for success and 0 for failure; after a failure
 * th_last_error() gives the library's code and th_get_last_error_text() its text, and
 * aux_free_error() clears both. The certificate-entry-list functions return 0 for success.
 * Several names are spelled like functions of other TLS libraries; they are this library's own
 * and carry its symbol version. */
#ifndef QSSLVELT_H
#define QSSLVELT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Objects handed out by the library; their inside is the library's. */
typedef struct VeltSslCtx VELT_SSL_CTX;
typedef struct VeltSsl VELT_SSL;
typedef struct VeltBio VELT_BIO;
typedef struct VeltSslSession VELT_SSL_SESSION;
typedef struct VeltCertificates VELT_CERTIFICATES; /* the peer's certificate list */
typedef struct VeltCertificate VELT_CERTIFICATE;
typedef struct VeltDName VELT_DNAME;
typedef struct VeltValidity VELT_VALIDITY;

/* The memory record of a memory BIO. The caller may point a read BIO's data at its own bytes
 * (count = size = their length); the library consumes from data + (size - count) and lowers
 * count. A write BIO collects output at data; count is the number of bytes waiting, which the
 * caller sets back to 0 once it has sent them. */
typedef struct VeltBioMem {
  int32_t count;
  char* data;
  int32_t size;
} VELT_BIO_MEM;

/* A byte string handed out by the library (freed with aux_free_OctetString). */
typedef struct VeltOctetString {
  uint32_t length;
  unsigned char* data;
} VELT_OCTETSTRING;

/* One name of a certificate, as qovvelt_create_CertEntryList lists them. */
typedef struct VeltCertEntry {
  int type;   /* VELT_CE_* */
  char* text; /* NUL-terminated; DNS names and common names as they stand in the certificate */
  struct VeltCertEntry* next;
  size_t length; /* bytes of text: more than strlen(text) when the name itself holds a NUL */
} VELT_CERT_ENTRY;

#define VELT_CE_SAN_DNS 1    /* subjectAltName dNSName */
#define VELT_CE_SAN_IP 2     /* subjectAltName iPAddress, in text form */
#define VELT_CE_SUBJECT_CN 3 /* commonName of the subject */

/* SSL types, BIO types, verify-mode bits, control codes. */
#define VELT_SSL_TYPE_CLIENT 2
#define VELT_SSL_TYPE_SERVER 3
#define VELT_BIO_TYPE_MEM 1030
#define VELT_VERIFY_PEER 1      /* verify the peer's certificate when it sends one */
#define VELT_VERIFY_REQUIRE 2   /* the peer must send one */
#define VELT_VERIFY_ANONYMOUS 8 /* do not present an own certificate */
#define VELT_CTRL_SET_SNI_HOSTNAME 256
#define VELT_CTRL_CERT_REQUEST_STATUS 259
#define VELT_CTRL_NEW_SESSION_TICKET 263

/* Result kinds of SSL_check_last_io. */
#define VELT_IO_NONE 0
#define VELT_IO_CONNECTION_LOST 1
#define VELT_IO_CLOSE_NOTIFY 2
#define VELT_IO_SHOULD_HANDSHAKE 3
#define VELT_IO_SHOULD_READ 4
#define VELT_IO_SHOULD_WRITE 5
#define VELT_IO_SSL 6
#define VELT_IO_UNKNOWN 7

/* SSL states: the handshake is complete in VELT_STATE_OK; clients count 0x21xx, servers 0x11xx. */
#define VELT_STATE_OK 0x0300

/* Protocol-version flag bits. */
#define VELT_PV_TLS13 1024
#define VELT_PV_TLS12 512
#define VELT_PV_TLS11 256
#define VELT_PV_TLS10 128
#define VELT_PV_SSL3 64
#define VELT_PV_STRICT 32
#define VELT_PV_CCEC 16
#define VELT_PV_NO_GAP 4
#define VELT_PV_BEST 2
#define VELT_PV_BC 1

/* Error codes of th_last_error that callers tell apart. */
#define VELT_ERR_PSE_NOT_FOUND 0x1021u
#define VELT_ERR_PSE_NOT_FOUND2 0x4501u
#define VELT_ERR_PSE_NEEDS_PIN 0x720u
#define VELT_ERR_NOT_TLS_PEER 0x20000301u
#define VELT_ERR_NO_COMMON_CIPHER 0x20000305u
#define VELT_ERR_NO_COMMON_CIPHER2 0x20000306u
#define VELT_ERR_SRV_UNSUPP_VERSION 0x20000307u
#define VELT_ERR_CLI_UNSUPP_VERSION 0x2000030Fu
#define VELT_ERR_CLI_UNSUPP_VERSION2 0x20000311u
#define VELT_ERR_NO_CLIENT_CERT_SENT 0x20000314u
#define VELT_ERR_INAPPROPRIATE_FALLBACK 0x20000315u
#define VELT_ERR_FUNCTION_NOT_AVAIL 0x20000502u
#define VELT_ERR_HANDSHAKE_FAILURE 0x20000503u
#define VELT_ERR_DUPLICATE 0x20000504u
#define VELT_ERR_NO_PEER_CERT 0x20000508u
#define VELT_ERR_NO_CLOSE_NOTIFY 0x2000050Cu
#define VELT_ERR_NO_CERT_REQUEST 0x2000050Fu
#define VELT_ERR_CERT_EXPIRED 0x2000051Cu
#define VELT_ERR_CERT_UNTRUSTED 0x2000051Du
#define VELT_ERR_NO_COMMON_ALPN 0x2000051Eu
#define VELT_ERR_ALERT_BASE 0x20001000u /* + the alert number written in decimal digits as hex */
#define VELT_ERR_ALERT_LAST 0x200013FFu
#define VELT_ERR_ALPN_SERVER_ABORTED 0x20001116u

/* Trace callbacks (level callback, text callback). */
typedef int (*VeltTraceLevelFn)(void);
typedef int (*VeltTraceTextFn)(int kind, const char* tag, const char* location, const char* text);

/* ---- signatures of the functions looked up by name ---- */
typedef int (*SSL_API_startup_t)(void);
typedef int (*SSL_API_cleanup_t)(void);
typedef unsigned (*SSL_API_get_last_error_t)(void);
typedef int (*SSL_check_last_io_t)(VELT_SSL* ssl, int result);
typedef VELT_SSL* (*SSL_new_t)(VELT_SSL_CTX* ctx);
typedef int (*SSL_duplicate_t)(VELT_SSL* ssl, VELT_SSL** copy);
typedef int (*SSL_set_session_by_ssl_t)(VELT_SSL* ssl, VELT_SSL* cached);
typedef int (*SSL_clear_t)(VELT_SSL* ssl);
typedef int (*SSL_set_fd_t)(VELT_SSL* ssl, int fd);
typedef int (*SSL_accept_t)(VELT_SSL* ssl);
typedef int (*SSL_connect_t)(VELT_SSL* ssl);
typedef int (*SSL_set_verify_mode_t)(VELT_SSL* ssl, int mode);
typedef int (*SSL_get_state_t)(VELT_SSL* ssl, unsigned long* state);
typedef int (*SSL_read_t)(VELT_SSL* ssl, void* buf, int len);
typedef int (*SSL_write_t)(VELT_SSL* ssl, const void* buf, int len);
typedef int (*SSL_pending_t)(VELT_SSL* ssl, int* count);
typedef int (*SSL_set_shutdown_mode_t)(VELT_SSL* ssl, int mode);
typedef int (*SSL_shutdown_t)(VELT_SSL* ssl);
typedef int (*SSL_free_t)(VELT_SSL* ssl);
typedef int (*SSL_renegotiate_t)(VELT_SSL* ssl);
typedef long (*SSL_ctrl_t)(VELT_SSL* ssl, int cmd, long larg, void* parg);
typedef int (*SSL_do_handshake_t)(VELT_SSL* ssl);
typedef int (*SSL_is_session_resumed_t)(VELT_SSL* ssl, int* resumed);
typedef int (*SSL_get_session_t)(VELT_SSL* ssl, VELT_SSL_SESSION** session);
typedef int (*SSL_get_state_description_long_t)(VELT_SSL* ssl, const char** text);
typedef int (*SSL_CTX_new_t)(VELT_SSL_CTX** ctx, unsigned short method, int type, int reserved);
typedef int (*SSL_CTX_set_default_pse_by_name_t)(VELT_SSL_CTX* ctx, const char* pse);
/* The context's own certificate (borrowed: it lives as long as the context), its remaining
 * validity in seconds (0 expired, -2 not yet valid) and the limiting time as text (at most 32
 * characters, room for 33). Fails when the context holds no certificate of its own. */
typedef int (*SSL_CTX_get_default_pse_cert_t)(VELT_SSL_CTX* ctx, VELT_CERTIFICATE** cert, int* seconds,
                                              char* time_text);
typedef int (*SSL_CTX_set_default_verify_mode_t)(VELT_SSL_CTX* ctx, int mode);
typedef int (*SSL_CTX_set_options_t)(VELT_SSL_CTX* ctx, unsigned options);
typedef int (*SSL_CTX_set_session_cache_mode_t)(VELT_SSL_CTX* ctx, int mode);
typedef int (*SSL_CTX_set_session_cache_max_items_t)(VELT_SSL_CTX* ctx, int items);
typedef int (*SSL_CTX_get_session_cache_number_t)(VELT_SSL_CTX* ctx, int* count);
typedef int (*SSL_CTX_get_default_cipher_suites_t)(VELT_SSL_CTX* ctx, unsigned* ids, int* count, int room);
typedef int (*SSL_CTX_set_default_cipher_suites_t)(VELT_SSL_CTX* ctx, const char* list);
typedef int (*SSL_CTX_flush_session_cache_t)(VELT_SSL_CTX* ctx, long now);
typedef int (*SSL_CTX_free_t)(VELT_SSL_CTX* ctx);
typedef int (*SSL_CTX_set_protocol_version_flags_t)(VELT_SSL_CTX* ctx, unsigned flags);
typedef int (*SSL_CTX_get_protocol_version_flags_t)(VELT_SSL_CTX* ctx, unsigned* flags);
typedef int (*SSL_get_protocol_version_numbers_t)(VELT_SSL* ssl, int* version);
typedef int (*SSL_CTX_set_alpn_protocols_t)(VELT_SSL_CTX* ctx, const char** names, int count);
typedef int (*SSL_set_alpn_protocols_t)(VELT_SSL* ssl, const char** names, int count);
typedef int (*SSL_get_alpn_protocol_t)(VELT_SSL* ssl, char* buf, int max);
typedef int (*SSL_set_protocol_version_flags_t)(VELT_SSL* ssl, unsigned flags);
typedef int (*SSL_get_protocol_version_flags_t)(VELT_SSL* ssl, unsigned* flags);
typedef int (*SSL_set_cipher_suites_t)(VELT_SSL* ssl, const char* list);
typedef int (*SSL_get_peer_certificates_t)(VELT_SSL* ssl, VELT_CERTIFICATES** certs);
typedef int (*SSL_CIPHER_SUITE_get_name_info_t)(unsigned id, const char** name);
typedef int (*SSL_CIPHER_SUITE_get_info_t)(unsigned id, int* kx, int* auth, int* bits);
typedef int (*SSL_CIPHER_SUITE_get_sym_key_size_t)(unsigned id, int* bits);
typedef int (*SSL_get_cipher_suite_used_t)(VELT_SSL* ssl, unsigned* id);
typedef int (*SSL_get_cipher_suite_used_id_t)(VELT_SSL* ssl, unsigned char* bytes, int* len);
typedef int (*SSL_get_cipher_suites_t)(VELT_SSL* ssl, unsigned* ids, int* count, int room);
typedef int (*SSL_get_cipher_suites_peer_t)(VELT_SSL* ssl, char* buf, int max);
typedef int (*SSL_SESSION_set_timeout_t)(VELT_SSL_SESSION* session, long seconds);
typedef int (*SSL_SESSION_get_session_id_t)(VELT_SSL_SESSION* session, unsigned char* buf, int* len);
typedef int (*SSL_set_type_t)(VELT_SSL* ssl, int type);
typedef int (*SSL_set_read_ahead_mode_t)(VELT_SSL* ssl, int on);
typedef int (*SSL_set_bio_t)(VELT_SSL* ssl, VELT_BIO* rbio, VELT_BIO* wbio);
typedef VELT_BIO* (*BIO_new_t)(int type);
typedef int (*BIO_free_t)(VELT_BIO* bio);
typedef void (*BIO_free_all_t)(VELT_BIO* bio);
typedef int (*BIO_read_t)(VELT_BIO* bio, void* buf, int len);
typedef int (*BIO_write_t)(VELT_BIO* bio, const void* buf, int len);
typedef int (*BIO_mem_get_mem_t)(VELT_BIO* bio, VELT_BIO_MEM** mem);
typedef char* (*aux_sprint_error_t)(int format);
typedef unsigned (*th_last_error_t)(void);
typedef const char* (*th_get_last_error_text_t)(void);
typedef void (*aux_free_t)(void* p);
typedef void (*aux_free_error_t)(void);
typedef VELT_CERTIFICATE* (*aux_get_Certificate_n_from_Certificates_t)(VELT_CERTIFICATES* certs, int n);
typedef VELT_OCTETSTRING* (*e_Certificate_t)(VELT_CERTIFICATE* cert);
typedef VELT_OCTETSTRING* (*aux_get_serialnumber_of_Certificate_t)(VELT_CERTIFICATE* cert);
typedef VELT_VALIDITY* (*aux_get_validity_of_Certificate_t)(VELT_CERTIFICATE* cert);
typedef VELT_DNAME* (*aux_get_subject_of_Certificate_t)(VELT_CERTIFICATE* cert);
typedef VELT_DNAME* (*aux_get_issuer_of_Certificate_t)(VELT_CERTIFICATE* cert);
typedef int (*aux_cmp_DName_t)(const VELT_DNAME* a, const VELT_DNAME* b);
typedef char* (*aux_sprint_DName_t)(const VELT_DNAME* name);
typedef char* (*aux_sprint_Validity_t)(const VELT_VALIDITY* validity);
typedef void (*aux_free_String_t)(char** text);
typedef void (*aux_free_OctetString_t)(VELT_OCTETSTRING** bytes);
typedef int (*qovvelt_create_CertEntryList_t)(VELT_CERTIFICATE* cert, VELT_CERT_ENTRY** list);
typedef int (*qovvelt_free_CertEntryList_t)(VELT_CERT_ENTRY** list);
typedef int (*qovvelt_sprint_CertEntryList_t)(const VELT_CERT_ENTRY* list, char** text);
typedef int (*qovcr_get_veltdir_t)(const char** source, const char** dir);
typedef int (*qovcr_set_veltdir_t)(const char* dir);
typedef int (*VeltRegisterTraceCallback_t)(VeltTraceLevelFn level, VeltTraceTextFn text);
typedef int (*VeltGetTraceCallback_t)(VeltTraceLevelFn* level, VeltTraceTextFn* text);
/* GOST plugin loader of the library, and the key files it can hold in memory (name made by create,
   "#_MemPSE_#..." so that it never reads as a file in a directory). */
typedef int (*VeltLoadGostPlugin_t)(const char* path);
typedef int (*VeltUnloadGostPlugin_t)(void);
typedef int (*VeltCreateMemoryPse_t)(char* name, int size);
typedef int (*VeltLoadMemoryPse_t)(const char* name, const void* data, unsigned length);
typedef int (*VeltDeleteMemoryPse_t)(const char* name);
/* The CA names a server sent in its certificate request: each text newly allocated (free with
   aux_free), the array too; VELT_ERR_NO_CERT_REQUEST when there was no request. */
typedef int (*SSL_get_certificate_request_ca_dnames_t)(VELT_SSL* ssl, int renego, char*** names, int* count);

#ifdef __cplusplus
}
#endif

#endif
