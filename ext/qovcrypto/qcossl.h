// qcossl.h: OpenSSL as the inside of this library sees it. This library exports functions of
// its own that are spelled like some of OpenSSL's (SSL_new, BIO_new, ...). Every file of the
// library that calls OpenSSL includes this header after OpenSSL's: each such name is bound here
// to OpenSSL's versioned symbol, so a call never lands on the library's own function of the
// same spelling (and the library's exports, versioned QOVCRYPTO_1.0, never satisfy OpenSSL's).
#pragma once

#include <openssl/bio.h>
#include <openssl/ssl.h>

#define QC_OSSL_BIND(name)                    \
  extern "C" decltype(::name) qc_ossl_##name; \
  __asm__(".symver qc_ossl_" #name "," #name "@OPENSSL_3.0.0");

QC_OSSL_BIND(BIO_new)
QC_OSSL_BIND(BIO_free)
QC_OSSL_BIND(BIO_free_all)
QC_OSSL_BIND(BIO_read)
QC_OSSL_BIND(BIO_write)
QC_OSSL_BIND(SSL_new)
QC_OSSL_BIND(SSL_clear)
QC_OSSL_BIND(SSL_set_fd)
QC_OSSL_BIND(SSL_accept)
QC_OSSL_BIND(SSL_connect)
QC_OSSL_BIND(SSL_get_state)
QC_OSSL_BIND(SSL_read)
QC_OSSL_BIND(SSL_write)
QC_OSSL_BIND(SSL_pending)
QC_OSSL_BIND(SSL_shutdown)
QC_OSSL_BIND(SSL_free)
QC_OSSL_BIND(SSL_renegotiate)
QC_OSSL_BIND(SSL_ctrl)
QC_OSSL_BIND(SSL_do_handshake)
QC_OSSL_BIND(SSL_get_session)
QC_OSSL_BIND(SSL_CTX_new)
QC_OSSL_BIND(SSL_CTX_set_options)
QC_OSSL_BIND(SSL_CTX_free)
QC_OSSL_BIND(SSL_set_bio)
QC_OSSL_BIND(SSL_SESSION_set_timeout)

#undef QC_OSSL_BIND

// From here on these spellings mean OpenSSL's functions (macros of OpenSSL's headers that expand
// to them, such as the SSL_ctrl family, are rebound too).
#define BIO_new qc_ossl_BIO_new
#define BIO_free qc_ossl_BIO_free
#define BIO_free_all qc_ossl_BIO_free_all
#define BIO_read qc_ossl_BIO_read
#define BIO_write qc_ossl_BIO_write
#define SSL_new qc_ossl_SSL_new
#define SSL_clear qc_ossl_SSL_clear
#define SSL_set_fd qc_ossl_SSL_set_fd
#define SSL_accept qc_ossl_SSL_accept
#define SSL_connect qc_ossl_SSL_connect
#define SSL_get_state qc_ossl_SSL_get_state
#define SSL_read qc_ossl_SSL_read
#define SSL_write qc_ossl_SSL_write
#define SSL_pending qc_ossl_SSL_pending
#define SSL_shutdown qc_ossl_SSL_shutdown
#define SSL_free qc_ossl_SSL_free
#define SSL_renegotiate qc_ossl_SSL_renegotiate
#define SSL_ctrl qc_ossl_SSL_ctrl
#define SSL_do_handshake qc_ossl_SSL_do_handshake
#define SSL_get_session qc_ossl_SSL_get_session
#define SSL_CTX_new qc_ossl_SSL_CTX_new
#define SSL_CTX_set_options qc_ossl_SSL_CTX_set_options
#define SSL_CTX_free qc_ossl_SSL_CTX_free
#define SSL_set_bio qc_ossl_SSL_set_bio
#define SSL_SESSION_set_timeout qc_ossl_SSL_SESSION_set_timeout

// A function of this library exported under `name` (one of the spellings above or any other),
// defined in C++ as qcs_<name>.
#define QC_SSL_EXPORT(ret, name, params)                                                  \
  extern "C" __attribute__((visibility("default"))) ret qcs_##name params __asm__(#name); \
  extern "C" __attribute__((visibility("default"))) ret qcs_##name params
