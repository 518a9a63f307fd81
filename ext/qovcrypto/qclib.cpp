// qclib.cpp: the library side of the stand-in: start and end, version record,
// properties, trace callbacks, last-error texts, byte strings, signer entries
// and key files (PSE).
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "qc_internal.h"

// qovcr_get_version hands callers a pointer straight to this record, so they read its fields at
// fixed offsets. A field that moves or changes size stops the build here instead of shifting what
// callers read.
static_assert(offsetof(CryptoLibVersion, level) == 12);
static_assert(offsetof(CryptoLibVersion, patchText) == 24);
static_assert(offsetof(CryptoLibVersion, versionText) == 32);
static_assert(offsetof(CryptoLibVersion, length) == 40);
static_assert(offsetof(CryptoLibVersion, multiThreadSafe) == 44);
static_assert(offsetof(CryptoLibVersion, fullVersionText) == 56);
static_assert(offsetof(CryptoLibVersion, nonBlocking) == 80);
static_assert(sizeof(CryptoLibVersion) == 88);

namespace qc {
namespace {

// Kept per thread, so recording needs no lock, and a failure can be read back only on the thread
// that had it. Code 0 means nothing is recorded.
struct LastError {
  int code = 0;
  std::string brief;
  std::string detail;
};
thread_local LastError t_error;

// Guards the two callbacks and the level below. It is held while a callback runs and is not
// recursive, so a callback must not call back into a library function that traces, fails or
// changes the trace settings.
std::mutex g_traceMutex;
QovCryptoTraceFn g_traceFn = nullptr;
QovCryptoTraceLevelFn g_levelFn = nullptr;
int g_traceLevel = 0;

}  // namespace

// Pops the calling thread's queue from the oldest entry on and joins the texts with "; ". Errors
// left over from earlier calls come out too, which is why code that expects OpenSSL failures
// clears the queue afterwards.
std::string sslErrors() {
  std::string out;
  unsigned long e;
  char buf[256];
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

// Builds both texts before tracing. With function "qovcr_init" and text "the crypto kernel cannot
// start", brief is "qovcr_init failed" and detail is "qovcr_init: the crypto kernel cannot start",
// followed by queued OpenSSL errors in parentheses. The trace goes out at level 1, so the default
// level 0 drops it.
void setError(int code, const char* function, const std::string& text) {
  t_error.code = code;
  t_error.brief = std::string(function) + " failed";
  t_error.detail = std::string(function) + ": " + text;
  std::string ssl = sslErrors();
  if (!ssl.empty()) t_error.detail += " (" + ssl + ")";
  trace(1, function, t_error.detail);
}

// Hands the code back so that a caller can record the failure and leave in one return statement.
int fail(int code, const char* function, const std::string& text) {
  setError(code, function, text);
  return code;
}

void clearError() {
  t_error = LastError();
  ERR_clear_error();
}

void trace(int level, const char* detail, const std::string& text) {
  std::lock_guard<std::mutex> lock(g_traceMutex);
  // A registered level callback tells the level in force; otherwise the level set last.
  if (g_traceFn == nullptr || level > (g_levelFn != nullptr ? g_levelFn() : g_traceLevel)) return;
  // The text pointer belongs to the caller's string, so a callback that wants to keep the message
  // has to copy it before returning.
  g_traceFn(level, "qovcrypto", detail, text.c_str());
}

bool dupOut(const void* src, size_t n, void** out, unsigned* outLength) {
  if (out == nullptr || outLength == nullptr) return false;
  // At least one byte is requested, so a null result means lack of memory and an empty string
  // still gets a pointer of its own. On failure the caller's output variables stay untouched.
  void* p = std::malloc(n ? n : 1);
  if (p == nullptr) return false;
  if (n) std::memcpy(p, src, n);
  *out = p;
  *outLength = (unsigned)n;
  return true;
}

Pse::~Pse() {
  EVP_PKEY_free(key);
  X509_free(cert);
  sk_X509_pop_free(others, X509_free);
}

// The stack borrows the certificates without taking references. Release it with sk_X509_free, not
// sk_X509_pop_free, and do not use it after the Pse is gone.
STACK_OF(X509) * Pse::all() const {
  STACK_OF(X509)* s = sk_X509_new_null();
  if (s == nullptr) return nullptr;
  if (cert) sk_X509_push(s, cert);
  for (int i = 0; others && i < sk_X509_num(others); ++i) sk_X509_push(s, sk_X509_value(others, i));
  return s;
}

// Unlike all(), the store takes its own reference to each certificate it accepts, so it may
// outlive the Pse.
X509_STORE* Pse::trustStore() const {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  if (cert) X509_STORE_add_cert(store, cert);
  for (int i = 0; others && i < sk_X509_num(others); ++i) X509_STORE_add_cert(store, sk_X509_value(others, i));
  // Every certificate of the key file is trusted as it stands, a leaf included.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  // Drops errors queued while certificates were added; otherwise the next setError on this thread
  // would append them to an unrelated message.
  ERR_clear_error();
  return store;
}

std::string defaultKeyStoreDir() {
  // The directory "sec" beside this library file: where the library itself was
  // installed, never a directory that an extraction could write into by chance.
  Dl_info info;
  std::memset(&info, 0, sizeof info);
  if (dladdr(reinterpret_cast<void*>(&defaultKeyStoreDir), &info) != 0 && info.dli_fname != nullptr) {
    std::string file = info.dli_fname;
    size_t slash = file.rfind('/');
    // The slash at position 0 is handled apart to avoid a double slash: "/opt/lib/libq.so" gives
    // "/opt/lib/sec", while "/libq.so" gives "/sec". A file name without any slash falls through
    // to the fixed directory.
    if (slash != std::string::npos) return file.substr(0, slash == 0 ? 1 : slash) + (slash == 0 ? "sec" : "/sec");
  }
  return "/etc/qovcrypto/sec";
}

// The environment is read on each call, and a variable that is set but empty counts as unset.
std::string keyStoreDir() {
  const char* dir = std::getenv("VELTDIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return defaultKeyStoreDir();
}

std::string resolvePse(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  // A bare name is a key store or key file of the key-store directory and only
  // there: trust read from the working directory could be planted by anything
  // that writes files there (extracting an archive, say).
  return keyStoreDir() + "/" + name;
}

// Each step has its own code: no name, a file that cannot be opened, content that is not PKCS#12,
// and a password that does not fit. Pass a fresh Pse: PKCS12_parse overwrites key and cert without
// freeing what they held, and appends to a stack that already exists. What it fills in belongs to
// the Pse and is freed by its destructor.
int openPse(const char* name, unsigned nameLength, const char* password, unsigned passwordLength, bool forTrust,
            Pse* pse, const char* function) {
  if (name == nullptr || nameLength == 0) return fail(ZRP_API_INVALID_FUNCARGS, function, "no key file given");
  std::string shown(name, nameLength);
  std::string path = resolvePse(shown);
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    // Where it was looked for: a bare name lives in the key-store directory only.
    std::string where = path == shown ? std::string() : " (" + path + ")";
    return fail(ZRP_API_UNKNOWN_PROFILE, function, "key file " + shown + " cannot be opened" + where);
  }
  PKCS12* p12 = d2i_PKCS12_fp(f, nullptr);
  std::fclose(f);
  if (p12 == nullptr)
    return fail(ZRP_API_INVALID_PROFILE, function, "key file " + shown + " is not a PKCS#12 key file");
  // The password arrives with a length and need not end in a zero byte, but PKCS12_parse wants a C
  // string, hence the copy. It is wiped below once the last attempt is over.
  std::string pw = password ? std::string(password, passwordLength) : std::string();
  int ok = PKCS12_parse(p12, pw.c_str(), &pse->key, &pse->cert, &pse->others);
  // Further attempts are made only for a trust store, and only when a password was given. A key
  // file opened for its private key has to open with exactly the caller's password.
  if (!ok && forTrust && !pw.empty()) {
    ERR_clear_error();
    ok = PKCS12_parse(p12, "", &pse->key, &pse->cert, &pse->others);
    if (!ok) {
      ERR_clear_error();
      ok = PKCS12_parse(p12, nullptr, &pse->key, &pse->cert, &pse->others);
    }
  }
  OPENSSL_cleanse(pw.data(), pw.size());
  PKCS12_free(p12);
  if (!ok) {
    // Emptying the queue first keeps OpenSSL's parse errors out of the recorded detail, which then
    // holds just the sentence below.
    ERR_clear_error();
    return fail(ZRP_API_INVALID_PASSWORD, function, "key file " + shown + " cannot be opened with the password given");
  }
  // A later attempt may have succeeded after a failed one, so leftovers are dropped before success
  // is reported.
  ERR_clear_error();
  return 0;
}

std::string nameText(const X509_NAME* name) {
  BIO* b = BIO_new(BIO_s_mem());
  if (b == nullptr) return std::string();
  X509_NAME_print_ex(b, name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // The memory BIO's data has no terminating zero and belongs to the BIO, so it is copied by
  // length before BIO_free.
  std::string out(data ? data : "", n > 0 ? (size_t)n : 0);
  BIO_free(b);
  return out;
}

// Zeroed memory matters: setEntryBytes frees the old field value and ZrpDELSigRcpZrpInfo frees
// every field, so unset ones must be null. The entry comes from calloc because it is released with
// free.
SigRcpZrpInfo* newEntry(int result) {
  auto* e = static_cast<SigRcpZrpInfo*>(std::calloc(1, sizeof(SigRcpZrpInfo)));
  if (e) e->result = result;
  return e;
}

// Replaces a field with a copy plus a terminating zero that the length does not count: 3 bytes
// take 4 and give length 3. The old value is freed first, so src must not point into it. When
// memory runs out the field ends up null with length 0.
void setEntryBytes(unsigned char** field, unsigned* length, const void* src, size_t n) {
  std::free(*field);
  *field = static_cast<unsigned char*>(std::malloc(n + 1));
  if (*field == nullptr) {
    *length = 0;
    return;
  }
  if (n) std::memcpy(*field, src, n);
  (*field)[n] = 0;
  *length = (unsigned)n;
}

// Also replaces the entry's id with the certificate's subject name, so an id set earlier is lost.
// If encoding fails, the certificate field keeps its value but the id is still set.
void setEntryCert(SigRcpZrpInfo* e, X509* cert) {
  if (e == nullptr || cert == nullptr) return;
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  if (n > 0) setEntryBytes(&e->certificate, &e->certificateLength, der, (size_t)n);
  OPENSSL_free(der);
  std::string id = nameText(X509_get_subject_name(cert));
  setEntryBytes(&e->id, &e->idLength, id.data(), id.size());
}

}  // namespace qc

using namespace qc;

// ------------------------------------------------------------ library calls

namespace {
// The record points into the two text buffers, so all three are static and a pointer handed out by
// qovcr_get_version stays valid while the library is loaded.
CryptoLibVersion g_version;
char g_versionText[160];
char g_fullText[200];
std::once_flag g_versionOnce;
int g_fips = 0;

// Runs once, through g_versionOnce. The short text has to be formatted first because the full text
// embeds it: at most 159 characters behind the 12 of "8.5.55 pl40 ", which fits the 200 bytes. The
// memset leaves fields not assigned here at zero.
void buildVersion() {
  std::snprintf(g_versionText, sizeof g_versionText, "qovcrypto on %s", OpenSSL_version(OPENSSL_VERSION));
  std::memset(&g_version, 0, sizeof g_version);
  g_version.major = 8;
  g_version.minor = 5;
  g_version.patch = 55;
  g_version.level = 40;
  g_version.patchText = "pl40";
  g_version.versionText = g_versionText;
  g_version.length = (int32_t)sizeof g_version;
  g_version.multiThreadSafe = 1;
  std::snprintf(g_fullText, sizeof g_fullText, "8.5.55 pl40 %s", g_versionText);
  g_version.fullVersionText = g_fullText;
  g_version.nonBlocking = 1;
}
}  // namespace

QC_EXPORT int qovcr_init(void) {
  if (OPENSSL_init_crypto(
          OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr) != 1)
    return fail(ZRP_API_NOSECTK, "qovcr_init", "the crypto kernel cannot start");
  std::call_once(g_versionOnce, buildVersion);
  return 0;
}

// Clears the calling thread's error state only; trace callbacks, trace level and version record
// stay as they are.
QC_EXPORT int qovcr_done(void) {
  clearError();
  return 0;
}

QC_EXPORT int qovcr_get_version(const CryptoLibVersion** version) {
  if (version == nullptr) return ZRP_API_INVALID_FUNCARGS;
  // Built on demand here as well, so the version can be asked for before qovcr_init.
  std::call_once(g_versionOnce, buildVersion);
  *version = &g_version;
  return 0;
}

QC_EXPORT int qovcr_set_property_int(const char* name, int value) {
  // A null argument returns the code without recording anything, so the thread's last error still
  // describes the earlier failure.
  if (name == nullptr) return ZRP_API_INVALID_FUNCARGS;
  if (std::strcmp(name, QOVCR_FIPS_ACTIVE) == 0) {
    // No certified kernel is part of this library: only "off" can be set.
    if (value != 0)
      return fail(ZRP_API_SECTK_FUNCTION_NOT_AVAIL, "qovcr_set_property_int", "no FIPS 140-2 crypto kernel available");
    g_fips = 0;
    return 0;
  }
  return fail(ZRP_API_INVALID_FUNCARGS, "qovcr_set_property_int", std::string("unknown property ") + name);
}

QC_EXPORT int qovcr_get_property_int(const char* name, int* value) {
  if (name == nullptr || value == nullptr) return ZRP_API_INVALID_FUNCARGS;
  if (std::strcmp(name, QOVCR_FIPS_ACTIVE) == 0) {
    *value = g_fips;
    return 0;
  }
  return fail(ZRP_API_INVALID_FUNCARGS, "qovcr_get_property_int", std::string("unknown property ") + name);
}

QC_EXPORT int qovcr_get_property_string(const char* name, char* buffer, int size) {
  // A size of at least 1 is required because both paths below write a terminating zero. A text
  // longer than the buffer is cut to size - 1 characters.
  if (name == nullptr || buffer == nullptr || size <= 0) return ZRP_API_INVALID_FUNCARGS;
  if (std::strcmp(name, QOVCR_FIPS_VERSION) == 0) {
    std::snprintf(buffer, (size_t)size, "%s", OpenSSL_version(OPENSSL_VERSION));
    return 0;
  }
  buffer[0] = '\0';
  return fail(ZRP_API_INVALID_FUNCARGS, "qovcr_get_property_string", std::string("unknown property ") + name);
}

QC_EXPORT int ZrpQueryProperties(const char* name, unsigned nameLength, const void*, unsigned, void** value,
                                 unsigned* valueLength) {
  if (name == nullptr || value == nullptr || valueLength == nullptr) return ZRP_API_INVALID_FUNCARGS;
  std::string n(name, nameLength);
  if (n == "FIPS_140_2") {
    const char* v = g_fips ? "1" : "0";
    // The value is the single digit with length 1 and no terminating zero. The caller releases it
    // with ZrpDELZrpOctetstring.
    if (!dupOut(v, 1, value, valueLength)) return ZRP_API_NOMEMORY;
    return 0;
  }
  return fail(ZRP_API_INVALID_FUNCARGS, "ZrpQueryProperties", "unknown property " + n);
}

// Both pointers change under one lock, so trace never sees a mixed pair. A null text callback
// turns tracing off; a null level callback makes the level from Qovcryptolib_SetTraceLevel count.
QC_EXPORT int Qovcryptolib_RegisterTraceCallback(QovCryptoTraceLevelFn level, QovCryptoTraceFn text) {
  std::lock_guard<std::mutex> lock(g_traceMutex);
  g_levelFn = level;
  g_traceFn = text;
  return 0;
}

QC_EXPORT int Qovcryptolib_GetTraceCallback(QovCryptoTraceLevelFn* level, QovCryptoTraceFn* text) {
  std::lock_guard<std::mutex> lock(g_traceMutex);
  if (level) *level = g_levelFn;
  if (text) *text = g_traceFn;
  return 0;
}

QC_EXPORT int Qovcryptolib_UnregisterTraceCallback(int) {
  // Since trace holds this lock during a callback, taking it waits for a running one to finish;
  // after the return the old callbacks are no longer called. The stored level is kept.
  std::lock_guard<std::mutex> lock(g_traceMutex);
  g_traceFn = nullptr;
  g_levelFn = nullptr;
  return 0;
}

QC_EXPORT int Qovcryptolib_SetTraceLevel(int level) {
  std::lock_guard<std::mutex> lock(g_traceMutex);
  // Negative levels become 0, so -3 acts like 0. The value has no effect while a level callback is
  // registered.
  g_traceLevel = level < 0 ? 0 : level;
  return 0;
}

QC_EXPORT int ZrpSecTKLastErrorInfo(int, int* present, char** text1, unsigned* length1, char** text2,
                                    unsigned* length2) {
  if (present == nullptr || text1 == nullptr || length1 == nullptr || text2 == nullptr || length2 == nullptr)
    return ZRP_API_INVALID_FUNCARGS;
  *present = 0;
  *text1 = *text2 = nullptr;
  *length1 = *length2 = 0;
  // No recorded failure is still a successful call: it returns 0 with present 0 and null texts.
  // Reading does not clear the error, so a second call returns the same texts in new buffers.
  if (t_error.code == 0) return 0;
  if (!dupOut(t_error.brief.data(), t_error.brief.size(), (void**)text1, length1)) return ZRP_API_NOMEMORY;
  if (!dupOut(t_error.detail.data(), t_error.detail.size(), (void**)text2, length2)) {
    // The caller gets both texts or neither, so the first copy is taken back when the second
    // fails.
    std::free(*text1);
    *text1 = nullptr;
    *length1 = 0;
    return ZRP_API_NOMEMORY;
  }
  *present = 1;
  return 0;
}

QC_EXPORT int ZrpDELZrpOctetstring(void** bytes, unsigned* length) {
  if (bytes == nullptr) return ZRP_API_INVALID_FUNCARGS;
  if (*bytes != nullptr) {
    // Wiping needs the length, so it happens only when one is passed. It must be the length handed
    // out with the bytes, as a larger one would write past the buffer.
    if (length) OPENSSL_cleanse(*bytes, *length);
    std::free(*bytes);
  }
  *bytes = nullptr;
  if (length) *length = 0;
  return 0;
}

// ------------------------------------------------------------ signer entries

QC_EXPORT int ZrpNEWSigRcpZrpInfo(const char* id, unsigned idLength, const void* value, unsigned valueLength,
                                  const char* pse, unsigned pseLength, const char* password, unsigned passwordLength,
                                  int result, SigRcpZrpInfo** info) {
  if (info == nullptr) return ZRP_API_INVALID_FUNCARGS;
  SigRcpZrpInfo* e = newEntry(result);
  if (e == nullptr) return ZRP_API_NOMEMORY;
  // An id or value that is given with length 0 becomes an empty, non-null field, whereas pse and
  // password stay null when their length is 0.
  if (id) setEntryBytes(&e->id, &e->idLength, id, idLength);
  if (value) setEntryBytes(&e->value, &e->valueLength, value, valueLength);
  if (pse && pseLength) setEntryBytes(reinterpret_cast<unsigned char**>(&e->pse), &e->pseLength, pse, pseLength);
  if (password && passwordLength)
    setEntryBytes(reinterpret_cast<unsigned char**>(&e->password), &e->passwordLength, password, passwordLength);
  *info = e;
  return 0;
}

// Frees one entry and does not follow its next pointer. An entry still linked in a list would
// leave its neighbour pointing at freed memory; use ZrpDELSigRcpZrpInfoList for a whole list.
QC_EXPORT int ZrpDELSigRcpZrpInfo(SigRcpZrpInfo** info) {
  if (info == nullptr) return ZRP_API_INVALID_FUNCARGS;
  SigRcpZrpInfo* e = *info;
  if (e != nullptr) {
    std::free(e->id);
    std::free(e->value);
    std::free(e->certificate);
    std::free(e->pse);
    if (e->password) OPENSSL_cleanse(e->password, e->passwordLength);
    std::free(e->password);
    std::free(e);
  }
  *info = nullptr;
  return 0;
}

QC_EXPORT int ZrpINSSigRcpZrpInfo(SigRcpZrpInfo* info, SigRcpZrpInfo** list) {
  if (info == nullptr || list == nullptr) return ZRP_API_INVALID_FUNCARGS;
  // Walking the address of each next pointer makes an empty list need no special case: inserting C
  // into A, B gives A, B, C, and into an empty list sets the head itself. The list then owns the
  // entry. Since its next is reset, an entry must not already be part of a list, or what followed
  // it is cut off.
  SigRcpZrpInfo** tail = list;
  while (*tail) tail = &(*tail)->next;
  *tail = info;
  info->next = nullptr;
  return 0;
}

QC_EXPORT int ZrpDELSigRcpZrpInfoList(SigRcpZrpInfo** list) {
  if (list == nullptr) return ZRP_API_INVALID_FUNCARGS;
  SigRcpZrpInfo* e = *list;
  while (e) {
    // The successor is read first because the call below frees the entry and sets e to null.
    SigRcpZrpInfo* next = e->next;
    ZrpDELSigRcpZrpInfo(&e);
    e = next;
  }
  *list = nullptr;
  return 0;
}
