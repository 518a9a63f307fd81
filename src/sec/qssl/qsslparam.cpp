// Global, session and credential parameters: host block lists, the automatic server-name extension,
// TLS 1.3-only mode, server names, ALPN lists and session cipher suites.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qsslcred.h"

// Turns parameter texts from callers into stored settings at three levels: process-wide flags and
// host lists, a single TLS session, and a credential context. Calls enter through the VeltSSL_Set
// and VeltSSL_Get functions, which switch on a numeric type and hand texts to the host list parser
// or the ALPN parser. The host lists are shared, so parsing, matching and freeing them run under
// one lock, while a credential's ALPN list is exchanged under the cache lock. Both parsers finish
// a new list before an old one is dropped, so a refused text leaves the earlier list in place.
QsslHostList* qssl_sni_blocklist = nullptr;
// Like the list above, null until a text is first parsed into it and again after a flush; Match
// takes null as a list that blocks no host.
QsslHostList* qssl_tls13_blocklist = nullptr;
QsslGlobalParams qssl_param;

namespace {

// Holds the host list lock for a scope, so that the early returns of the functions below release
// it too. Copying is barred because a copy would unlock a second time.
class HostListLock {
 public:
  HostListLock() { QovISSLLockHostList(); }
  ~HostListLock() { QovISSLUnlockHostList(); }
  HostListLock(const HostListLock&) = delete;
  HostListLock& operator=(const HostListLock&) = delete;
};

// Entries point into the one storage block, so they are not freed singly. Members that are still
// null do no harm to std::free, which lets NewList use this on a half-built list.
void FreeList(QsslHostList* l) {
  if (l == nullptr) return;
  std::free(l->storage);
  std::free(static_cast<void*>(l->entries));
  std::free(l->lengths);
  std::free(l->wildcard);
  std::free(l);
}

bool EqualNoCase(const char* a, const char* b, size_t n) {
  return QovISSLStrnCaseCmp(a, b, n) == 0;
}

// A new list holding the old entries (when given) and room for `extra` more entries and bytes.
QsslHostList* NewList(const QsslHostList* old, size_t extra_entries, size_t extra_bytes) {
  auto* l = static_cast<QsslHostList*>(std::calloc(1, sizeof(QsslHostList)));
  if (l == nullptr) return nullptr;
  const uint64_t have = old ? old->count : 0;
  // Rounds up to a multiple of 16: 0 old entries and 11 extra give 16, 6 old and 11 extra give 32.
  l->capacity = (have + extra_entries + 15) / 16 * 16;
  if (l->capacity == 0) l->capacity = 16;
  l->storage_size = (old ? old->used : 0) + extra_bytes;
  l->storage = static_cast<char*>(std::malloc(l->storage_size));
  l->entries = static_cast<char**>(std::calloc(l->capacity, sizeof(char*)));
  l->lengths = static_cast<uint64_t*>(std::calloc(l->capacity, sizeof(uint64_t)));
  l->wildcard = static_cast<int*>(std::calloc(l->capacity, sizeof(int)));
  if (l->storage == nullptr || l->entries == nullptr || l->lengths == nullptr || l->wildcard == nullptr) {
    FreeList(l);
    return nullptr;
  }
  if (old != nullptr && old->used > 0) {
    std::memcpy(l->storage, old->storage, old->used);
    l->used = old->used;
    for (uint64_t i = 0; i < old->count; ++i) {
      // Entries are pointers into their own list's storage, so each is rebased by its offset; a
      // plain copy would dangle once the old list is freed.
      l->entries[i] = l->storage + (old->entries[i] - old->storage);
      l->lengths[i] = old->lengths[i];
      l->wildcard[i] = old->wildcard[i];
    }
    l->count = old->count;
  }
  return l;
}

// Lengths bound each comparison, so the host needs no closing NUL. The first entry that fits
// decides.
bool Match(const QsslHostList* l, const char* host, size_t len) {
  if (l == nullptr) return false;
  for (uint64_t i = 0; i < l->count; ++i) {
    const char* e = l->entries[i];
    const size_t el = l->lengths[i];
    const int w = l->wildcard[i];
    if (w < 0) {
      if (el == len && EqualNoCase(e, host, len)) return true;
    } else if (len >= el) {
      // The entry's length counts its star, so len >= el makes the star cover at least one
      // character. For "*.example.com" before is 0 and after is 12: "a.b.example.com" matches,
      // since the star may span dots, but "example.com" has 11 characters against 13 and does not.
      const size_t before = static_cast<size_t>(w);
      const size_t after = el - before - 1;
      if (EqualNoCase(e, host, before) && EqualNoCase(e + before + 1, host + len - after, after)) return true;
    }
  }
  return false;
}

// Host of a test: up to the first ':', lower-cased and checked; 0, -94 or -95.
int TestHost(const char* text, std::string* out) {
  const char* colon = text[0] == ':' ? nullptr : std::strchr(text, ':');
  const size_t n = colon ? static_cast<size_t>(colon - text) : std::strlen(text);
  if (n > 255) return QSSLERR_NAME_TOO_LONG;
  out->clear();
  for (size_t i = 0; i < n; ++i) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    // A dot needs something other than a dot before it: ".a" and "a..b" fail, "a." passes. A '*'
    // fails as well, because a test takes a host and not a pattern.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                    (c == '.' && i > 0 && text[i - 1] != '.');
    if (!ok) return QSSLERR_BAD_SRVNAME;
    *out += c;
  }
  return QOV_O_K;
}

int MallocFailed(size_t n, const char* fn) {
  QSSL_TRC(1, "mallocR(%lu) failed during %.64s()\n", static_cast<unsigned long>(n), fn);
  return QSSLERR_OUT_OF_MEMORY;
}

}  // namespace

// Takes the lock itself; QovISSLParseHostList, which already holds it, calls FreeList instead. The
// pointer is cleared under the same lock, so a later match finds no list rather than freed memory.
void QovISSLFreeHostList(QsslHostList** list) {
  HostListLock lock;
  FreeList(*list);
  *list = nullptr;
}

// Copies the old entries first unless `replace` is set, adds those of the text, and swaps the
// result in at the end; running out of memory leaves *list as it was. Null or empty text drops the
// list.
int QovISSLParseHostList(const char* text, char replace, QsslHostList** list) {
  HostListLock lock;
  if (text == nullptr || text[0] == '\0') {
    FreeList(*list);
    *list = nullptr;
    return QOV_O_K;
  }
  const size_t tlen = std::strlen(text);
  const QsslHostList* old = (replace || *list == nullptr) ? nullptr : *list;
  // Each entry needs at least one character and a separator: at most (tlen + 1) / 2 entries.
  QsslHostList* l = NewList(old, (tlen + 1) / 2 + 1, tlen + 1);
  if (l == nullptr) return QSSLERR_OUT_OF_MEMORY;
  const char* p = text;
  for (;;) {
    while (*p == ' ' || *p == '\t' || *p == ',') ++p;
    if (*p == '\0') break;
    // Only a comma ends an entry. Blanks are trimmed at both ends but kept inside, so "a.example
    // b.example" is one entry.
    const char* start = p;
    while (*p != '\0' && *p != ',') ++p;
    const char* end = p;
    while (end > start && (end[-1] == ' ' || end[-1] == '\t')) --end;
    const size_t n = static_cast<size_t>(end - start);
    long dup = -1;
    for (uint64_t i = 0; i < l->count && dup < 0; ++i)
      if (l->lengths[i] == n && EqualNoCase(l->entries[i], start, n)) dup = static_cast<long>(i);
    int stars = 0;
    int star_pos = -1;
    for (size_t i = 0; i < n; ++i)
      if (start[i] == '*') {
        ++stars;
        if (star_pos < 0) star_pos = static_cast<int>(i);
      }
    if (dup >= 0) {
      QSSL_TRC(4, "  duplicate to hostlist entry #%ld '%.*s'\n", dup, static_cast<int>(n), start);
      continue;
    }
    // Match splits an entry around one star position, so two stars cannot be represented. The
    // entry is skipped, the rest of the text is still read, and the call succeeds.
    if (stars >= 2) {
      QSSL_TRC(4, "  ignoring hostlist entry with two wildcard characters--\n  BAD entry '%.*s'\n", static_cast<int>(n),
               start);
      continue;
    }
    // Room is certain, because the separator after an entry pays for its NUL: "a,b" reserves 3 + 1
    // bytes and uses 2 + 2.
    char* dst = l->storage + l->used;
    for (size_t i = 0; i < n; ++i) dst[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(start[i])));
    dst[n] = '\0';
    l->used += n + 1;
    l->entries[l->count] = dst;
    l->lengths[l->count] = n;
    // Stays -1 for an entry without a star, which Match reads as a whole-name comparison.
    l->wildcard[l->count] = star_pos;
    QSSL_TRC(4, "  new hostlist entry #%ld '%.256s'\n", static_cast<long>(l->count), dst);
    ++l->count;
  }
  FreeList(*list);
  *list = l;
  return QOV_O_K;
}

// Takes the address of the list pointer so that the pointer is read only once the lock is held;
// read earlier, it could name a list that is freed meanwhile.
int QovISSLHostListMatch(QsslHostList* const* list, const char* host, size_t len) {
  HostListLock lock;
  return Match(*list, host, len) ? 1 : 0;
}

// Cuts the text at ':' and stores the names one after another, each closed by a NUL: "h2:http/1.1"
// gives 12 bytes and a count of 2. A backslash takes the next character literally, so a name can
// hold a colon, and \x with two hex digits gives a byte. With names found, the caller owns
// out->buf; otherwise *out stays empty.
int QovISSLParseAlpnList(const char* text, QSSL_ALPN_LIST* out) {
  static const char fn[] = "QovISSLParseAlpnList";
  *out = QSSL_ALPN_LIST{};
  if (text == nullptr) return QOV_O_K;
  const size_t tlen = std::strlen(text);
  // Escapes only shrink the text and each ':' makes room for a NUL, so just the last name's NUL
  // needs space beyond tlen.
  char* buf = static_cast<char*>(std::malloc(tlen + 2));
  if (buf == nullptr) return MallocFailed(tlen + 2, fn);
  size_t len = 0;
  uint32_t count = 0;
  size_t name_start = 0;
  auto end_name = [&]() -> int {
    const size_t n = len - name_start;
    if (n == 0) return QOV_O_K;  // empty names are dropped
    // ALPN carries the length of a name in one byte, so 255 is the longest.
    if (n >= 256) return QSSLERR_NAME_TOO_LONG;
    buf[len++] = '\0';
    ++count;
    name_start = len;
    return QOV_O_K;
  };
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  int rc = QOV_O_K;
  for (size_t i = 0; i < tlen && rc == QOV_O_K; ++i) {
    const char c = text[i];
    if (c == ':') {
      rc = end_name();
    } else if (c == '\\') {
      if (i + 1 >= tlen) {
        rc = QSSLERR_BAD_ALPN_LIST;
      } else if (text[i + 1] == 'x') {
        // Both digits must lie inside the text: a list ending in \x4 is refused. For \x2f the
        // value is 2 * 16 + 15 = 47, a '/'.
        if (i + 3 >= tlen || hex(text[i + 2]) < 0 || hex(text[i + 3]) < 0) {
          rc = QSSLERR_BAD_ALPN_LIST;
        } else {
          const int v = hex(text[i + 2]) * 16 + hex(text[i + 3]);
          if (v == 0)
            rc = QSSLERR_BAD_ALPN_LIST;  // a NUL would split the name
          else
            buf[len++] = static_cast<char>(v);
          // Moves to the second digit; the loop's own step then goes past it.
          i += 3;
        }
      } else {
        buf[len++] = text[++i];
      }
    } else {
      buf[len++] = c;
    }
  }
  if (rc == QOV_O_K) rc = end_name();
  // A text without names, such as "::", also ends here, with QOV_O_K and no buffer.
  if (rc != QOV_O_K || count == 0) {
    std::free(buf);
    return rc;
  }
  out->buf = buf;
  out->len = static_cast<uint32_t>(len);
  out->count = count;
  return QOV_O_K;
}

// Types 1 and 10 set flags from `value`. Types 2, 3 and 4 extend, replace and flush the
// server-name block list, 6, 7 and 8 do so for the TLS 1.3 one, and 5 and 9 test a host against
// them.
int VeltSSL_SetParam(int type, int value, const char* text, void* reserved) {
  (void)reserved;
  switch (type) {
    case 1:
      if (value != 0)
        QSSL_TRC(1, "  SSL/TLS: Caller requests enabling of automagic addition of TLSextSNI\n");
      else if (qssl_param.automagic_sni_noted)
        QSSL_TRC(1, "  SSL/TLS: Caller requests disabling of automagic addition of TLSextSNI\n");
      // Cleared whichever value is given, so a second disabling call in a row is not traced unless
      // the flag has been set again.
      qssl_param.automagic_sni_noted = false;
      qssl_param.automagic_sni = value != 0;
      return QOV_O_K;
    case 2:
    case 3:
    case 6:
    case 7:
      // Empty text changes nothing, even for the replacing types 3 and 7; emptying a list takes
      // type 4 or 8.
      if (text == nullptr || text[0] == '\0') return QOV_O_K;
      return QovISSLParseHostList(text, (type == 3 || type == 7) ? 1 : 0,
                                  type <= 3 ? &qssl_sni_blocklist : &qssl_tls13_blocklist);
    case 4:
    case 8: {
      QsslHostList** l = type == 4 ? &qssl_sni_blocklist : &qssl_tls13_blocklist;
      QSSL_TRC(2,
               type == 4 ? "  QovSSL: Flushing TLSextSNI host blocklist (count=%d)\n"
                         : "  QovSSL: Flushing TLS 1.3 host blocklist (count=%d)\n",
               *l != nullptr ? static_cast<int>((*l)->count) : 0);
      QovISSLFreeHostList(l);
      return QOV_O_K;
    }
    case 5:
    case 9: {
      if (text == nullptr || text[0] == '\0') return QSSLERR_FUNC_ARGS;
      // Comes before the host is checked, so with the extension switched off even a malformed name
      // gets this code.
      if (type == 5 && !qssl_param.automagic_sni) return QSSLRC_AUTOMAGIC_SNI_INACTIVE;
      std::string host;
      const int rc = TestHost(text, &host);
      if (rc != QOV_O_K) return rc;
      if (QovISSLHostListMatch(type == 5 ? &qssl_sni_blocklist : &qssl_tls13_blocklist, host.data(), host.size()))
        return type == 5 ? QSSLRC_SNI_BLOCKLIST_MATCH : QSSLRC_TLS13_BLOCKLIST_MATCH;
      return QOV_O_K;
    }
    case 10:
      if (qssl_param.tls13_only_noted && qssl_param.tls13_only != (value != 0))
        QSSL_TRC(1, value != 0 ? "  SSL/TLS: Caller requests enabling of TLSv1.3-only mode\n"
                               : "  SSL/TLS: Caller requests disabling of TLSv1.3-only mode\n");
      qssl_param.tls13_only_noted = false;
      qssl_param.tls13_only = value != 0;
      return QOV_O_K;
    default:
      return QSSLERR_UNKNOWN_PARAM;
  }
}

// Values are copied or parsed into memory owned by the session, so the caller's text need not
// outlive the call.
int VeltSSL_SetSessionParam(QSSL_HDL hdl, int type, void* reserved, const char* text) {
  (void)reserved;
  static const char fn[] = "VeltSSL_SetSessionParam";
  if (!QovISSLValidHdl(hdl)) return QSSLERR_BAD_QSSL_HDL;
  const QSSL_LIBOPS* lib = QovISSLLibOps();
  QSSL_PSESS_HEAD* ps = QovISSLPSess(hdl);
  switch (type) {
    case 1: {
      if (lib == nullptr || !lib->has_ssl_ctrl) return QSSLERR_NOT_SUPPORTED_BY_LIB;
      if (ps == nullptr) return QSSLERR_INTERNAL_BUG;
      // Null removes the name, while empty text goes on and stores an empty string.
      // VeltSSL_GetSessionParam treats both as no name when it reads this field.
      if (text == nullptr) {
        std::free(ps->server_name);
        ps->server_name = nullptr;
        return QOV_O_K;
      }
      std::string name;
      if (text[0] != '\0') {
        const char* colon = std::strchr(text, ':');
        // One colon starts a port; a second one means an IPv6 address or a malformed text.
        if (colon != nullptr && std::strchr(colon + 1, ':') != nullptr) return QSSLERR_BAD_SRVNAME;
        const size_t n = colon ? static_cast<size_t>(colon - text) : std::strlen(text);
        if (n >= 256) {
          QSSL_ERR("%.32s(): supplied hostname too long (%lu chars, max=255)", fn, static_cast<unsigned long>(n));
          return QSSLERR_BAD_SRVNAME;
        }
        bool letter = false;
        for (size_t i = 0; i < n; ++i) {
          const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
          if (c >= 'a' && c <= 'z')
            letter = true;
          else if (!((c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'))
            return QSSLERR_BAD_SRVNAME;
          name += c;
        }
        if (!letter) return QSSLERR_BAD_SRVNAME;  // an IP address is no server name
      }
      // The copy is made before the old name is freed, so a failed allocation keeps the old name.
      char* copy = strdup(name.c_str());
      if (copy == nullptr) return MallocFailed(name.size() + 1, fn);
      std::free(ps->server_name);
      ps->server_name = copy;
      return QOV_O_K;
    }
    case 4: {
      if (lib == nullptr || !lib->has_session_alpn) return QSSLERR_NOT_SUPPORTED_BY_LIB;
      QSSL_ALPN_LIST list;
      if (text != nullptr) {
        // Parsed before the session is touched, so a bad list keeps the current one. On success
        // the buffer passes to the session.
        const int rc = QovISSLParseAlpnList(text, &list);
        if (rc != QOV_O_K) return rc;
      }
      std::free(hdl->alpn_buf);
      hdl->alpn_buf = list.buf;
      hdl->alpn_len = static_cast<int>(list.len);
      hdl->alpn_count = static_cast<int>(list.count);
      return QOV_O_K;
    }
    case 6: {
      if (lib == nullptr || !lib->has_session_csuites) return QSSLERR_NOT_SUPPORTED_BY_LIB;
      if (hdl->role != ROLE_CLIENT && hdl->role != ROLE_ANON_CLIENT) return QSSLERR_CLIENT_ONLY;
      if (hdl->state != 0) return QSSLERR_SESSION_ALREADY_STARTED;
      if (ps == nullptr) return QSSLERR_INTERNAL_BUG;
      // Freed before the new text is looked at, so null or empty text clears the setting. The
      // suite names themselves are not checked here.
      std::free(ps->session_csuites);
      ps->session_csuites = nullptr;
      if (text != nullptr && text[0] != '\0') {
        ps->session_csuites = strdup(text);
        if (ps->session_csuites == nullptr) return MallocFailed(std::strlen(text) + 1, fn);
      }
      return QOV_O_K;
    }
    default:
      return QSSLERR_UNKNOWN_SESSION_PARAM;
  }
}

namespace {

// Copies a value with its NUL when the buffer (size *len) holds value length plus `extra`.
int CopyOut(const char* value, size_t vlen, size_t extra, int reported, int* len, char* buf) {
  // *len brings in the buffer size and takes out the length, so the size is saved first. The
  // length is set even when the buffer is null or too small, which lets a caller ask for it and
  // then allocate.
  const int room = *len;
  *len = reported;
  // A negative size must be caught before the cast, which would turn it into a huge one.
  if (buf == nullptr || room < 0 || static_cast<size_t>(room) < vlen + extra) return QSSLERR_BUFFER_TOO_SMALL;
  std::memcpy(buf, value, vlen);
  buf[vlen] = '\0';
  return QOV_O_K;
}

}  // namespace

// Apart from a buffer that is too small, failures set *len to 0. The buffer size must be in *len
// on entry.
int VeltSSL_GetSessionParam(QSSL_HDL hdl, int type, int* len, char* buf) {
  if (len == nullptr) return QSSLERR_FUNC_ARGS;
  if (!QovISSLValidHdl(hdl)) {
    *len = 0;
    return QSSLERR_BAD_QSSL_HDL;
  }
  const QSSL_LIBOPS* lib = QovISSLLibOps();
  QSSL_PSESS_HEAD* ps = QovISSLPSess(hdl);
  switch (type) {
    case 1: {
      if (buf != nullptr && *len > 0) buf[0] = '\0';
      // In block mode 2 a server asks the TLS library for the name, ahead of the state check that
      // applies to servers in other modes.
      if (hdl->role == ROLE_SERVER && hdl->block_mode == 2) {
        if (lib == nullptr || lib->ssl_ctrl == nullptr) {
          *len = 0;
          return QSSLERR_NOT_SUPPORTED_BY_LIB;
        }
        const char* name = nullptr;
        if (ps == nullptr || lib->ssl_ctrl(ps->ssl, 257, 0, &name) == 0) {
          QSSL_ERR("  SSL:SSL_ctrl(SSL_CTRL_GET_TLSEXT_SNI_HOSTNAME) FAILED!\n");
          *len = 0;
          return QSSLERR_SSL_CTRL;
        }
        const size_t n = name ? std::strlen(name) : 0;
        // Here the reported length leaves out the NUL: a name of 9 characters needs 10 bytes and
        // reports 9. An empty name still needs a buffer of 1 byte.
        return CopyOut(name ? name : "", n, 1, static_cast<int>(n), len, buf);
      }
      // A server knows the name once the handshake has read the ClientHello.
      if (hdl->role == ROLE_SERVER && hdl->state < 2) {
        *len = 0;
        return QSSLERR_SESSION_NOT_STARTED;
      }
      const char* name = ps != nullptr ? ps->server_name : nullptr;
      if (name == nullptr || name[0] == '\0') {
        *len = 0;
        return QOV_O_K;
      }
      const size_t n = std::strlen(name);
      // Unlike the block mode 2 path, this counts the NUL and asks for one byte more: 9 characters
      // need 11 bytes and report 10.
      return CopyOut(name, n, 2, static_cast<int>(n + 1), len, buf);
    }
    case 2: {
      if (lib == nullptr || lib->ssl_ctrl == nullptr) {
        *len = 0;
        return QSSLERR_NOT_SUPPORTED_BY_LIB;
      }
      if (hdl->state != 4) {
        *len = 0;
        return QSSLERR_SESSION_NOT_STARTED;
      }
      const unsigned char* bytes = nullptr;
      const long n = ps != nullptr ? lib->ssl_ctrl(ps->ssl, 258, 0, &bytes) : 0;
      if (n <= 0 || bytes == nullptr) {
        QSSL_ERR("  %.32s(): SSL:SSL_ctrl(SSL_CTRL_GET_CHBIND_TLS_UNIQUE) FAILED!\n", "VeltSSL_GetSessionParam");
        *len = 0;
        return QSSLERR_SSL_CTRL;
      }
      const int room = *len;
      *len = static_cast<int>(n);
      // The value is binary and gets no NUL, yet one spare byte is required: 12 bytes need a
      // buffer of 13. *len already holds the length.
      if (buf == nullptr || room < n + 1) return QSSLERR_BUFFER_TOO_SMALL;
      std::memcpy(buf, bytes, static_cast<size_t>(n));
      return QOV_O_K;
    }
    case 5: {
      if (buf != nullptr && *len > 0) buf[0] = '\0';
      if (hdl->state != 4) {
        *len = 0;
        return QSSLERR_SESSION_NOT_STARTED;
      }
      // With no list from either the credential or the session the answer is an empty result, not
      // an error, even if the library lacks ALPN support.
      const bool cred_list = ps != nullptr && ps->ctx != nullptr && ps->ctx->alpn.count > 0;
      if (!cred_list && hdl->alpn_count == 0) {
        *len = 0;
        return QOV_O_K;
      }
      if (lib == nullptr || !lib->has_session_alpn) {
        *len = 0;
        return QSSLERR_NOT_SUPPORTED_BY_LIB;
      }
      const char* proto = ps != nullptr ? ps->alpn_result : nullptr;
      if (proto == nullptr || proto[0] == '\0') {
        *len = 0;
        return QOV_O_K;
      }
      const size_t n = std::strlen(proto);
      return CopyOut(proto, n, 1, static_cast<int>(n), len, buf);
    }
    default:
      *len = 0;
      return QSSLERR_UNKNOWN_SESSION_PARAM;
  }
}

int VeltSSL_SetCredParam(CRED_HDL cred, int type, void* reserved, const char* text) {
  (void)reserved;
  static const char fn[] = "VeltSSL_SetCredParam";
  if (type != 4) return QSSLERR_UNKNOWN_CRED_PARAM;
  const QSSL_LIBOPS* lib = QovISSLLibOps();
  if (lib == nullptr || lib->ctx_set_alpn_protocols == nullptr || !lib->has_session_alpn)
    return QSSLERR_NOT_SUPPORTED_BY_LIB;
  QSSL_ALPN_LIST list;
  if (text != nullptr) {
    const int rc = QovISSLParseAlpnList(text, &list);
    if (rc != QOV_O_K) return rc;
  }
  QSSL_CTX_ENTRY* ctx = nullptr;
  // From here on the context must be given back, so later failures only set rc and run down to the
  // release at the end.
  int rc = QovISSLGetCredCTX(cred, &ctx);
  if (rc != QOV_O_K) {
    QovISSLFreeAlpnList(&list);
    return rc;
  }
  QovISSLLockCache();
  // Runs before the new list is tried, so cached sessions are flushed even if setting the list
  // then fails.
  if (ctx->ssl_ctx != nullptr && lib->ctx_flush_session_cache != nullptr) lib->ctx_flush_session_cache(ctx->ssl_ctx, 0);
  if (list.count > 0 && ctx->ssl_ctx != nullptr) {
    std::vector<const char*> names;
    // Growing the vector can throw, and an exception leaving this function would skip both the
    // unlock and the release.
    try {
      // Steps from name to name by their NULs, which works because the parser refuses a NUL inside
      // a name. For "h2" and "http/1.1" the starts are 0 and 3, and the walk ends at 12.
      for (const char* p = list.buf; p < list.buf + list.len && names.size() < list.count; p += std::strlen(p) + 1)
        names.push_back(p);
    } catch (...) {
      rc = QSSLERR_OUT_OF_MEMORY;
    }
    if (rc == QOV_O_K && lib->ctx_set_alpn_protocols(ctx->ssl_ctx, names.data(), static_cast<int>(names.size())) == 0) {
      if (lib->err_trace) lib->err_trace("veltssl_push_alpn_list", "SSL_CTX_set_alpn_protocols()");
      rc = QSSLERR_SET_ALPN_PROTOCOLS;
    }
  }
  if (rc == QOV_O_K) {
    // The context takes over the buffer, and the local list is emptied so that the free after the
    // unlock does not release it. After a failure that same free disposes of the refused list.
    QovISSLFreeAlpnList(&ctx->alpn);
    ctx->alpn = list;
    list = QSSL_ALPN_LIST{};
  }
  QovISSLUnlockCache();
  QovISSLFreeAlpnList(&list);
  QSSL_TRC(3, "  %.32s()==%.16s ALPN list \"%.256s\"\n", fn, rc == QOV_O_K ? "OK" : "FAILED", text ? text : "");
  QovISSLReleaseCTX(&ctx, 0);
  return rc;
}

// No credential parameter can be read back: the answer is the same for each type, and `buf` is
// left untouched.
int VeltSSL_GetCredParam(CRED_HDL cred, int type, void* reserved, char* buf) {
  (void)cred;
  (void)type;
  (void)reserved;
  (void)buf;
  return QSSLERR_UNKNOWN_CRED_PARAM;
}
