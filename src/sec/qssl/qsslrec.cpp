// Judging TLS record headers: peers that do not speak TLS, oversized records, version texts.
#include <cstdio>
#include <cstring>

#include "qsslint.h"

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
  if (avail < 5) return QSSLERR_INTERNAL_BUG;
  const bool tls = data[0] >= 20 && data[0] <= 23 && data[1] == 3 && data[2] < 32;
  const bool alert_form = data[0] == 21 && data[1] == 0 && data[2] == 0 && data[3] == 0 && data[4] == 2;
  if (!tls) {
    const bool server = hdl->role == ROLE_SERVER;
    const int shown = avail > 16 ? 16 : avail;
    char chars[17];
    char hex[49];
    int h = 0;
    for (int i = 0; i < shown; ++i) {
      chars[i] = (data[i] >= 32 && data[i] <= 126) ? static_cast<char>(data[i]) : '.';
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
      if (avail >= 5 && std::memcmp(data, "CONNE", 5) == 0) return QSSLRC_HTTPS_PROXY_REQUEST;
      return QSSLRC_NO_SSL_REQUEST;
    }
    // A bare alert is left to the library, which reports what the server refused.
    if (!alert_form) return QSSLRC_NO_SSL_RESPONSE;
  }
  const int content = (data[3] << 8) | data[4];
  const int total = content + 5;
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
