/*
 * Feeds the first bytes of a connection straight to the record check, with no socket or handshake,
 * and compares the result code, the record length and the type it reports. The session is a bare
 * one with just its role set, since the role decides whether foreign bytes count as a bad request
 * or a bad response. Further tests read back the warning traced for a refused peer and the text
 * forms of protocol versions.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "qsslint.h"

namespace {

struct PeerCase {
  int role;
  std::string bytes;
  int rc;
  // Whole record including its 5-byte header, or 0 when refused: length bytes 00 2a give 42 + 5 =
  // 47.
  int total;
};

TEST(QsslRecord, PeersThatDoNotSpeakTls) {
  const PeerCase cases[] = {
      {ROLE_SERVER, "GET / HTTP/1.0\r\n\r\n", QSSLRC_HTTP_REQUEST, 0},
      {ROLE_SERVER, "POST /tsa HTTP/1.0\r\n", QSSLRC_HTTP_REQUEST, 0},
      {ROLE_SERVER, "CONNECT host:443 HTTP/1.0\r\n", QSSLRC_HTTPS_PROXY_REQUEST, 0},
      {ROLE_SERVER, std::string("\x80\x01\x02\x03\x04\x05", 6), QSSLRC_NO_SSL_REQUEST, 0},
      {ROLE_ANON_CLIENT, "HTTP/1.0 400 Bad Request\r\n", QSSLRC_NO_SSL_RESPONSE, 0},
      {ROLE_CLIENT, "SSH-2.0-x\r\n", QSSLRC_NO_SSL_RESPONSE, 0},
      // a bare alert with version 0.0 goes on to the library
      {ROLE_ANON_CLIENT, std::string("\x15\x00\x00\x00\x02\x02\x28", 7), 0, 7},
      {ROLE_ANON_CLIENT, std::string("\x16\x03\x03\x00\x2a", 5), 0, 47},
      {ROLE_ANON_CLIENT, std::string("\x17\x03\x03\x48\x01", 5), 0, 18433 + 5},  // oversized but accepted here
      {ROLE_ANON_CLIENT, std::string("\x17\x03\x03\x7c\x01", 5), QSSLERR_TLS_RECORD_TOO_LARGE, 0},
      {ROLE_ANON_CLIENT, std::string("\x18\x03\x20\x00\x01", 5), QSSLRC_NO_SSL_RESPONSE, 0},  // minor 32
  };
  for (const PeerCase& c : cases) {
    QSSL_SESSION s;
    s.role = c.role;
    // Starts at a value no case expects, so a refused peer's 0 shows that the call itself set it.
    int total = -1;
    unsigned char type = 0xff;
    EXPECT_EQ(veltssl_check_non_tls_peer(&s, reinterpret_cast<const unsigned char*>(c.bytes.data()),
                                         static_cast<int>(c.bytes.size()), &total, &type),
              c.rc)
        << c.bytes;
    EXPECT_EQ(total, c.total) << c.bytes;
    if (c.rc == 0) {
      EXPECT_EQ(type, static_cast<unsigned char>(c.bytes[0]));
    }
  }
}

TEST(QsslRecord, WarningShowsBytesAsTextAndHex) {
  FILE* f = std::tmpfile();
  CTrcHandle old = trc_file;
  int old_level = trc_level;
  trc_file = f;
  trc_level = 1;
  QovSSLSetTraceFile();
  QSSL_SESSION s;
  s.role = ROLE_SERVER;
  const std::string req = "GET /index.html HTTP/1.1\r\n";
  int total = 0;
  unsigned char type = 0;
  EXPECT_EQ(veltssl_check_non_tls_peer(&s, reinterpret_cast<const unsigned char*>(req.data()),
                                       static_cast<int>(req.size()), &total, &type),
            QSSLRC_HTTP_REQUEST);
  // Restored before f is closed, so that later traces don't go to a closed stream.
  trc_file = old;
  trc_level = old_level;
  QovSSLSetTraceFile();
  std::rewind(f);
  char buf[1024] = {};
  size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
  std::fclose(f);
  std::string text(buf, n);
  // Just the first 16 of the 26 request bytes appear, which ends the text before "HTTP/1.1".
  EXPECT_NE(
      text.find("Peer is no SSL/TLS Client [\"GET /index.html \" 47 45 54 20 2f 69 6e 64 65 78 2e 68 74 6d 6c 20]"),
      std::string::npos)
      << text;
}

// With major 3, minor 5 still gets a name; from 6 on both numbers are printed with three digits.
TEST(QsslRecord, VersionTexts) {
  EXPECT_STREQ(veltssl_version_text(3, 0), "SSLv3");
  EXPECT_STREQ(veltssl_version_text(3, 3), "TLSv1.2");
  EXPECT_STREQ(veltssl_version_text(3, 5), "TLSv1.4");
  EXPECT_STREQ(veltssl_version_text(3, 6), "(003,006)");
  EXPECT_STREQ(veltssl_version_text(127, 22), "(127,022)");
}

}  // namespace
