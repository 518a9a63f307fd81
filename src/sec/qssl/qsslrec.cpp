// Judging TLS record headers: peers that do not speak TLS, oversized records, version texts.
#include <cstdio>
#include <cstring>

#include <cstdlib>
#include <string>

#include "qsslprov.h"

// Known versions come back as static strings. Any other pair is formatted into a per-thread buffer
// that the next such call on the same thread overwrites, so a caller keeping the text must copy
// it. 3,3 gives "TLSv1.2"; 127,28 gives "(127,028)".
const char* veltssl_version_text(unsigned char major, unsigned char minor) {
  static const char* const names[] = {"SSLv3", "TLSv1.0", "TLSv1.1", "TLSv1.2", "TLSv1.3", "TLSv1.4"};
  if (major == 3 && minor <= 5) return names[minor];
  thread_local char other[16];
  std::snprintf(other, sizeof(other), "(%03d,%03d)", major, minor);
  return other;
}

int veltssl_check_non_tls_peer(QSSL_HDL hdl, const unsigned char* data, int avail, int* total_len,
                               unsigned char* type) {
  *total_len = 0;
  *type = 0;
  // The five header bytes are the least this check can judge; every fixed index below relies on
  // it.
  if (avail < 5) return QSSLERR_INTERNAL_BUG;
  const bool tls = data[0] >= 20 && data[0] <= 23 && data[1] == 3 && data[2] < 32;
  // An alert header with version 0,0 and length 2. It fails the test above because of its major
  // version, so it is recognised separately.
  const bool alert_form = data[0] == 21 && data[1] == 0 && data[2] == 0 && data[3] == 0 && data[4] == 2;
  if (!tls) {
    const bool server = hdl->role == ROLE_SERVER;
    const int shown = avail > 16 ? 16 : avail;
    char chars[17];
    char hex[49];
    int h = 0;
    for (int i = 0; i < shown; ++i) {
      chars[i] = (data[i] >= 32 && data[i] <= 126) ? static_cast<char>(data[i]) : '.';
      // Each byte takes three characters, so 16 bytes fill 48 and leave one place for the
      // terminator.
      if (h + 3 < static_cast<int>(sizeof(hex))) h += std::snprintf(hex + h, sizeof(hex) - h, " %02x", data[i]);
    }
    chars[shown] = '\0';
    hex[h] = '\0';
    char text[300];
    std::snprintf(text, sizeof(text), "%.64s %.20s [\"%.*s\"%.*s]",
                  alert_form ? "Invalid TLS record with TLS alert response from" : "Peer is no SSL/TLS",
                  server ? "Client" : "Server", shown, chars, 48, hex);
    QSSL_TRC(1, "*** WARNING =>  %.256s\n", text);
    if (server) {
      if (std::memcmp(data, "GET ", 4) == 0) return QSSLRC_HTTP_REQUEST;
      if (avail >= 5 && std::memcmp(data, "POST ", 5) == 0) return QSSLRC_HTTP_REQUEST;
      // Only five bytes are sure to be there, so the method name is compared by its first five
      // letters.
      if (avail >= 5 && std::memcmp(data, "CONNE", 5) == 0) return QSSLRC_HTTPS_PROXY_REQUEST;
      return QSSLRC_NO_SSL_REQUEST;
    }
    // A bare alert is left to the library, which reports what the server refused.
    if (!alert_form) return QSSLRC_NO_SSL_RESPONSE;
  }
  // The length is big-endian and excludes the header: bytes 0x40 0x00 give content 16384 and total
  // 16389.
  const int content = (data[3] << 8) | data[4];
  const int total = content + 5;
  // Two limits apply: content up to 18432 passes silently, 18433 to 31744 is traced but accepted,
  // and anything above 31744 is refused with *total_len and *type still 0.
  if (content > 0x4800) {
    char text[160];
    std::snprintf(text, sizeof(text), "  SSL:read() oversized TLS record (len=%d)", total);
    if (content > 0x7C00) {
      if (trc_level >= 1) {
        ++trc_in_trace;
        DpTrcSetLocation(__FILE__, __LINE__);
        DpTrcErr(qssl_trace_file ? qssl_trace_file : trc_file, "%.128s\n", text);
        --trc_in_trace;
      }
      return QSSLERR_TLS_RECORD_TOO_LARGE;
    }
    QSSL_TRC(2, "  %128s\n", text);
  }
  *total_len = total;
  *type = data[0];
  return QOV_O_K;
}

// ---------------------------------------------------------------- network read buffer

namespace {

// Buffer sizes by (request + 511) >> 9: every 512 bytes of request, one entry.
int NetbufTableSize(int request) {
  static const int sizes[18] = {4064,  8128,  12224, 16320, 20400, 24496, 28592, 32688, 36784,
                                40880, 44976, 49072, 53168, 57264, 61360, 65456, 69552, 73648};
  int idx = (request + 511) >> 9;
  if (idx < 0) idx = 0;
  if (idx > 143) idx = 143;
  // Eight neighbouring indexes share one entry, so the size really steps every 4096 bytes. A
  // request of 18464 gives index 37, entry 4 and 20400 bytes. Up to the callers' limits the entry
  // is at least as large as the request.
  return sizes[idx / 8];
}

}  // namespace

// Replaces the buffer by a larger one and moves the unread bytes, those from off to len, to its
// front. With fragment set it reallocates even if the present capacity would do.
int veltssl_grow_netbuf(int request, VeltNetBuf* nb, bool prefill, bool fragment) {
  if (nb->len < nb->off) {
    QSSL_TRC(1,
             "Something went wrong when calculating buffer offset fields! Unable to resize buffer (len=%d, skip=%d)!\n",
             nb->len, nb->off);
    return QSSLERR_INTERNAL_BUG;
  }
  int size;
  if (!fragment) {
    // Nothing moves here: a caller that gets this success still finds its unread bytes at off.
    if (request <= nb->cap) return QOV_O_K;
    // The two limits are the record limits of veltssl_check_non_tls_peer plus 32: 18432 + 32 and
    // 31744 + 32. Only prefill may go beyond the second.
    if (request <= 18464) {
      size = NetbufTableSize(request);
    } else if (request <= 31776) {
      size = request + 32;
    } else if (!prefill) {
      QSSL_TRC(1, "REJECTING excessively large TLS record size (req=%d, max=%d)!\n", request, 31776);
      return QSSLERR_TLS_RECORD_TOO_LARGE;
    } else if (request >= 66560) {
      QSSL_TRC(1, "REJECTING excessively large Prefill data_len (req=%d, max=%d)!\n", request, 66560);
      return QSSLERR_BAD_PARAM_VALUE;
    } else {
      size = request + 32;
      QSSL_TRC(3, "  Warning: huge Prefill data len (req=%d, max=%d)!\n", request, 66560);
    }
  } else {
    // The new buffer must hold what is still unread plus 32 bytes. With 5000 unread and a request
    // of 2000, the request becomes 5032 and the table gives 8128.
    if (nb->data != nullptr && nb->len - nb->off + 32 > request) request = nb->len - nb->off + 32;
    if (request > 69584) {
      QSSL_TRC(1, "REJECTING excessively large TLS fragmented record size (req=%d, max=%d)!\n", request, 69584);
      return QSSLERR_TLS_FRAGMENT_TOO_LARGE;
    }
    size = NetbufTableSize(request);
  }
  auto* data = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(size)));
  // The old buffer has not been touched yet, so after this failure nb is still usable as it was.
  if (data == nullptr) return QSSLERR_OUT_OF_MEMORY;
  if (nb->data != nullptr) {
    // Copy first, free afterwards; len and off are rewritten together so that they describe the
    // new buffer.
    const int unread = nb->len - nb->off;
    if (unread > 0) std::memcpy(data, nb->data + nb->off, static_cast<size_t>(unread));
    nb->len = unread;
    nb->off = 0;
    std::free(nb->data);
  }
  nb->data = data;
  nb->cap = size;
  return QOV_O_K;
}

// ---------------------------------------------------------------- ClientHello inspection

namespace {

// Host-name bytes: letters to lower case; digits, '-', '.', '_' as they are; everything else '#'.
char SniChar(unsigned char c, bool* bad) {
  // The flag is only ever raised, so the caller has to clear it before each character it wants
  // judged.
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_') return static_cast<char>(c);
  *bad = true;
  return '#';
}

int BadHello() {
  QSSL_TRC(2, "%.32s(): parsing ClientHello failed\n", "veltssl_check_TLSextSNI");
  return QSSLERR_BAD_CLIENTHELLO;
}

int BadExt(const char* why) {
  QSSL_TRC(1, "%.32s(): malformed ClientHello TLS extensions (%s)\n", "veltssl_check_TLSextSNI", why);
  return QSSLERR_BAD_CLIENTHELLO_TLSEXT;
}

}  // namespace

int veltssl_check_TLSextSNI(QSSL_HDL hdl, const unsigned char* rec, unsigned char major, unsigned char minor,
                            int rec_len, int hs_len) {
  VeltPSess* ps = VeltPS(hdl);
  // The mark is set before parsing, so a hello is judged once per session, and a later call
  // returns success even if the first one failed.
  if (ps->ch_inspected) return QOV_O_K;
  ps->ch_inspected = true;
  // The handshake message must end exactly where the data ends.
  if (rec_len != 9 + hs_len || hs_len < 41 || rec[9] != 3 || rec[10] > 15) return BadHello();
  const unsigned char* end = rec + rec_len;
  QSSL_TRC(2, "  (%d,%d) ClientHello client_version=%d,%d (%s)  (len=%d)\n", major, minor, rec[9], rec[10],
           veltssl_version_text(rec[9], rec[10]), hs_len);
  // The session id length follows 5 record header bytes, 4 handshake header bytes, 2 version bytes
  // and 32 random bytes. The minimum of 41 checked above covers an empty id, one cipher suite and
  // one compression method.
  const unsigned char* p = rec + 43;
  const int sid_len = p[0];
  // The extra 4 bytes are the cipher suite length and one suite, which makes the two reads after
  // the id stay in bounds.
  if (sid_len > 32 || p + 1 + sid_len + 4 > end) return BadHello();
  if (sid_len >= 16) ps->long_sid = true;
  if (trc_level >= 2) {
    char hex[160] = "";
    size_t w = 0;
    if (sid_len == 0) std::snprintf(hex, sizeof hex, "<empty>");
    for (int i = 0; i < sid_len; ++i) {
      if (w > 122) {
        std::snprintf(hex + w, sizeof hex - w, "...");
        break;
      }
      // A space goes before every fourth byte; a full 32-byte id needs 64 digits and 7 spaces, 71
      // characters.
      w += std::snprintf(hex + w, sizeof hex - w, "%s%02X", (i > 0 && i % 4 == 0) ? " " : "", p[1 + i]);
    }
    QSSL_TRC(2, "        ClientHello session_id=\"%.96s\"\n", hex);
  }
  p += 1 + sid_len;
  const int cs_len = (p[0] << 8) | p[1];
  // Suites are two bytes each, hence the even length; the final +1 reserves the compression count
  // read next.
  if (cs_len < 2 || (cs_len & 1) || p + 2 + cs_len + 1 > end) return BadHello();
  p += 2 + cs_len;
  const int comp_len = p[0];
  if (comp_len < 1 || p + 1 + comp_len > end) return BadHello();
  p += 1 + comp_len;
  // Ending exactly here is a valid hello that simply has no extensions.
  if (p == end) {
    QSSL_TRC(3, "        ClientHello without TLS extensions\n");
    return QOV_O_K;
  }
  if (p + 2 > end) return BadExt("outer extensions structure");
  const int ext_len = (p[0] << 8) | p[1];
  p += 2;
  // The extension block must fill the rest of the message exactly, neither short nor with bytes
  // left over.
  if (p + ext_len != end) return BadExt("outer extensions structure");
  bool have_sni = false, have_versions = false, have_name = false;
  while (p < end) {
    if (p + 4 > end) return BadExt("inner extensions structure");
    const int type = (p[0] << 8) | p[1];
    const int len = (p[2] << 8) | p[3];
    const unsigned char* data = p + 4;
    if (data + len > end) return BadExt("inner extensions structure");
    // p moves on before the extension is examined, so the continue below cannot stall the loop.
    p = data + len;
    // Empty extensions are skipped before the duplicate checks and do not count as seen.
    if (len == 0) continue;
    if (type == 0) {
      if (have_sni || len <= 4) return BadExt("server_name_indication");
      have_sni = true;
      const int list_len = (data[0] << 8) | data[1];
      if (list_len <= 2 || list_len > len - 2) return BadExt("server_name_indication");
      const unsigned char* q = data + 2;
      const unsigned char* lend = q + list_len;
      // Each entry has a type byte and a two-byte length; one or two leftover bytes end the loop
      // without an error.
      while (lend - q >= 3) {
        const int name_type = q[0];
        const int name_len = (q[1] << 8) | q[2];
        if (q + 3 + name_len > lend) return BadExt("server_name_indication");
        if (name_type == 0) {
          // Only one host name is accepted, while entries of other types are stepped over.
          if (have_name || name_len < 1 || name_len > 255) return BadExt("server_name_indication");
          have_name = true;
          int n = name_len;
          if (q[3 + n - 1] == 0) --n;  // a trailing 0 byte is not part of the name
          bool bad = false;
          unsigned invalid = 0;
          std::string name;
          for (int i = 0; i < n; ++i) {
            bool b = false;
            char c = SniChar(q[3 + i], &b);
            if (b) {
              bad = true;
              ++invalid;
            }
            // A name of up to 128 characters is kept whole; a longer one keeps 127 and gets "*" as
            // its last. Invalid characters are counted past the cut too, and they do not fail the
            // hello.
            if (static_cast<int>(name.size()) < (n > 128 ? 127 : 128)) name += c;
          }
          if (n > 128) name += "*";
          std::free(ps->head.server_name);
          ps->head.server_name = strdup(name.c_str());
          if (ps->head.server_name != nullptr) {
            QSSL_TRC(2, "        ClientHello TLSextSNI=\"%.128s\"\n", ps->head.server_name);
            if (n > 128 && bad)
              QSSL_TRC(2, "          TLSextSNI oversized (len=%u) with %u invalid chars!\n", static_cast<unsigned>(n),
                       invalid);
            else if (n > 128)
              QSSL_TRC(2, "          TLSextSNI oversized (len=%u)!\n", static_cast<unsigned>(n));
            else if (bad)
              QSSL_TRC(2, "          TLSextSNI with %u invalid chars!\n", invalid);
          }
        }
        q += 3 + name_len;
      }
    } else if (type == 43) {
      if (have_versions) return BadExt("supported_versions");
      have_versions = true;
      const int r = data[0];
      // The first byte counts the version bytes that follow. Data 04 03 04 03 03 has len 5 and r
      // 4, and yields "TLSv1.3,TLSv1.2".
      if (r == 0 || (r & 1) || r + 1 != len) return BadExt("supported_versions");
      std::string text;
      for (int i = 0; i < r / 2; ++i) {
        const unsigned char vma = data[1 + 2 * i], vmi = data[2 + 2 * i];
        // Tested for every pair, also for those beyond the eleven that are written to the trace
        // text.
        if (vma == 3 && vmi == 4) ps->client_tls13 = true;
        if (i < 11)
          text += std::string(i ? "," : "") + veltssl_version_text(vma, vmi);
        else if (i == 11)
          text += ", ...";
      }
      if (text.size() > 255) text.resize(255);
      QSSL_TRC(2, "        ClientHello TLSext supported_versions(43)=\"%s\"\n", text.c_str());
    }
  }
  if (!have_name) QSSL_TRC(3, "        ClientHello with TLS extensions but *without* TLSextSNI\n");
  return QOV_O_K;
}
