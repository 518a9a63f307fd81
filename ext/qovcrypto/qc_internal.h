// qc_internal.h: private helpers of the crypto library stand-in.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "qcossl.h"

#include <string>

#include "qovcrypto_api.h"

#define QC_EXPORT extern "C" __attribute__((visibility("default")))

namespace qc {

// The calling thread's last failure: code, a short text and a detail text.
void setError(int code, const char* function, const std::string& text);
int fail(int code, const char* function, const std::string& text);
void clearError();
// Texts of OpenSSL's error queue (emptied).
std::string sslErrors();

// Trace through the registered callback, filtered by the library's level.
void trace(int level, const char* detail, const std::string& text);

// Byte strings handed out: malloc'd, released with ZrpDELZrpOctetstring.
bool dupOut(const void* src, size_t n, void** out, unsigned* outLength);

// A key file (PSE): a PKCS#12 file, its password, its key, certificate and the
// other certificates. For a trust store every certificate is a trust anchor.
struct Pse {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509) * others = nullptr;
  Pse() = default;
  Pse(const Pse&) = delete;
  Pse& operator=(const Pse&) = delete;
  ~Pse();
  // All certificates (own one first).
  STACK_OF(X509) * all() const;
  // A store holding every certificate as a trust anchor (caller frees).
  X509_STORE* trustStore() const;
};
// Opens the key file. `forTrust` also tries the empty password when the given one
// does not open it (a trust store carries no secret). 0 or a ZRP code.
int openPse(const char* name, unsigned nameLength, const char* password, unsigned passwordLength, bool forTrust,
            Pse* pse, const char* function);

// RFC 2253 text of a name.
std::string nameText(const X509_NAME* name);
// The key-store directory: $VELTDIR when set, else the default one.
std::string keyStoreDir();
// The default key-store directory: "sec" beside the library file.
std::string defaultKeyStoreDir();
// The file of a key-file name: a bare name is taken from the key-store directory only (never from
// the current directory); a name with '/' is taken as given ('\' is part of a file name).
std::string resolvePse(const std::string& name);
// DER of a certificate into an entry.
SigRcpZrpInfo* newEntry(int result);
void setEntryBytes(unsigned char** field, unsigned* length, const void* src, size_t n);
void setEntryCert(SigRcpZrpInfo* e, X509* cert);

}  // namespace qc
