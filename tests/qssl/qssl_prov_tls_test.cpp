// TLS sessions through the provider and the crypto library against real peers: the `openssl`
// command as server and as client, a plain-text server, and the trace of a whole session.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qssl_test_internals.h"
#include "qssl_test_peers.h"
#include "qssllimit.h"
#include "qsslprov.h"
#include "tempdir.h"

using namespace qssl_test;

namespace {

std::string g_dir;

std::string P(const char* name) {
  return g_dir + "/" + name;
}

// Keys and certificates made for this run (never kept): a server key with a certificate for
// "localhost", key files (PKCS#12) for the server, a trust file holding that certificate, a trust
// file holding a stranger's certificate, and a password-protected trust file with its pin file.
class QsslProvTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_dir = qovtest::MakeTempDir("qssl_prov_");
    ASSERT_FALSE(g_dir.empty());
    ASSERT_TRUE(SelfSigned(g_dir, "srv", "localhost", "localhost"));
    ASSERT_TRUE(Pkcs12(g_dir, "srv.p12", "srv.pem", "srv.key"));
    ASSERT_TRUE(Pkcs12(g_dir, "trust.p12", "srv.pem"));
    ASSERT_TRUE(RunIn(g_dir, "cp trust.p12 'back\\slash.p12'"));
    ASSERT_TRUE(SelfSigned(g_dir, "other", "stranger"));
    ASSERT_TRUE(Pkcs12(g_dir, "other.p12", "other.pem"));
    ASSERT_TRUE(Pkcs12(g_dir, "pin.p12", "srv.pem", "", "", "TopSecretPin42"));
    FILE* f = std::fopen(P("pin.p12.pin").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("TopSecretPin42\n", f);
    std::fclose(f);
    chmod(P("pin.p12.pin").c_str(), 0600);
    ASSERT_EQ(NiInit(), 0);
  }
  static void TearDownTestSuite() {
    NiExit();
    qovtest::RemoveTree(g_dir);
  }
  void SetUp() override { ASSERT_FALSE(g_dir.empty()); }
};

int InitClient(const std::string& trust_pse) {
  return Init(QSSL_DEFCRED_ANON, trust_pse);
}

// An openssl server that answers every line reversed; its port.
int StartReverseServer(Child* server, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"openssl", "s_server",   "-accept", "127.0.0.1:0", "-cert", P("srv.pem"),
                                   "-key",    P("srv.key"), "-rev",    "-naccept",    "1"};
  args.insert(args.end(), extra.begin(), extra.end());
  server->Start(args);
  if (!server->WaitFor("ACCEPT 127.0.0.1:")) return -1;
  size_t at = server->seen.find("ACCEPT 127.0.0.1:");
  return std::atoi(server->seen.c_str() + at + std::strlen("ACCEPT 127.0.0.1:"));
}

struct ClientRun {
  int start_rc = -999;
  std::string reply;
  int done_rc = -999;
  int resumed = -1;
  uint16_t version = 0;
  std::string cipher;
  std::string detail;  // the error description kept with the session
};

// One session: handshake (within `limit` ms when one is given), the line sent, its answer read.
ClientRun RunClient(int port, const char* target, const char* line, QSSL_ROLE_T role = ROLE_ANON_CLIENT,
                    QSSL_AUTH_T auth = AUTH_NO_CLIENT_CERT, int limit = -1) {
  ClientRun r;
  NI_HDL ni = NI_INVALID_HDL;
  if (NiRawHandle("127.0.0.1", std::to_string(port).c_str(), 5000, &ni) != 0) return r;
  QSSL_HDL h = QSSL_INVALID_HDL;
  EXPECT_EQ(QovSSLSessionInit(&h, role, auth), 0);
  EXPECT_EQ(QovSSLSetNiHdl(h, ni), 0);
  EXPECT_EQ(QovSSLSetTargetHostname(h, target), 0);
  if (limit != -1) {
    EXPECT_EQ(QovISSLSetStartTimeout(h, limit), 0);
  }
  r.start_rc = QovSSLSessionStart(h);
  r.resumed = h->resumed;
  r.version = h->protocol_version;
  r.cipher = h->cipher_text ? h->cipher_text : "";
  r.detail = h->err_detail ? h->err_detail : "";
  if (r.start_rc == 0) {
    int written = 0;
    EXPECT_EQ(QovSSLWrite(h, line, static_cast<int>(std::strlen(line)), -1, &written), 0);
    EXPECT_EQ(written, static_cast<int>(std::strlen(line)));
    char buf[8192];
    while (r.reply.size() < std::strlen(line)) {
      int got = 0;
      if (QovSSLRead(h, buf, sizeof buf, 5000, &got) != 0 || got == 0) break;
      r.reply.append(buf, static_cast<size_t>(got));
    }
  }
  r.done_rc = QovSSLSessionDone(&h);
  EXPECT_EQ(h, QSSL_INVALID_HDL);
  NiCloseHandle(ni);
  return r;
}

// One session of ours against an `openssl s_server` that answers every line reversed: the layer
// started with one key file, the server with its own options, the handshake's result and, when it
// succeeds, the answer to one line.
TEST_F(QsslProvTls, ClientSessionsAgainstOpensslServers) {
  const std::vector<std::string> wants_cert = {"-Verify", "1", "-CAfile", P("srv.pem"), "-verify_return_error"};
  std::vector<std::string> wants_cert_tls12 = wants_cert;
  wants_cert_tls12.push_back("-no_tls1_3");
  struct Case {
    const char* what;
    int creds;
    const char* pse;
    std::vector<std::string> server;
    const char* target;
    QSSL_ROLE_T role;
    QSSL_AUTH_T auth;
    int limit;  // of the handshake, -1 none
    int start_rc;
    std::vector<std::string> detail;  // parts of the error detail kept with the session
  };
  const Case cases[] = {
      {"anonymous client",
       QSSL_DEFCRED_ANON,
       "trust.p12",
       {},
       "localhost",
       ROLE_ANON_CLIENT,
       AUTH_NO_CLIENT_CERT,
       -1,
       0,
       {}},
      // '/' alone separates directories here: "back\\slash.p12" is one file name.
      {"key file name with a backslash",
       QSSL_DEFCRED_ANON,
       "back\\slash.p12",
       {},
       "localhost",
       ROLE_ANON_CLIENT,
       AUTH_NO_CLIENT_CERT,
       -1,
       0,
       {}},
      {"handshake limit that is not reached",
       QSSL_DEFCRED_ANON,
       "trust.p12",
       {},
       "localhost",
       ROLE_ANON_CLIENT,
       AUTH_NO_CLIENT_CERT,
       30000,
       0,
       {}},
      // Key and certificate; the certificate is also the trust anchor.
      {"client certificate for a server that requires one",
       QSSL_DEFCRED_CLIENT,
       "srv.p12",
       wants_cert,
       "localhost",
       ROLE_CLIENT,
       AUTH_USE_CLIENT_CERT,
       -1,
       0,
       {}},
      {"untrusted server certificate",
       QSSL_DEFCRED_ANON,
       "other.p12",
       {},
       "localhost",
       ROLE_ANON_CLIENT,
       AUTH_NO_CLIENT_CERT,
       -1,
       QSSLERR_PEER_CERT_UNTRUSTED,
       {"SSL:SSL_read() failed", "Target Hostname=\"localhost\""}},
      {"server name not in the certificate",
       QSSL_DEFCRED_ANON,
       "trust.p12",
       {},
       "otherhost.example",
       ROLE_ANON_CLIENT,
       AUTH_NO_CLIENT_CERT,
       -1,
       QSSLERR_SERVER_CERT_MISMATCH,
       {}},
      // A server that demands a client certificate refuses an anonymous client with a fatal alert.
      {"server alert",
       QSSL_DEFCRED_ANON,
       "trust.p12",
       wants_cert_tls12,
       "localhost",
       ROLE_ANON_CLIENT,
       AUTH_NO_CLIENT_CERT,
       -1,
       QSSLERR_ALERT_HANDSHAKE_FAILURE,
       {}},
  };
  const std::string line = "hello over tls";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Init(c.creds, P(c.pse)), 0);
    Child server;
    const int port = StartReverseServer(&server, c.server);
    ASSERT_GT(port, 0) << server.seen;
    ClientRun r = RunClient(port, c.target, (line + "\n").c_str(), c.role, c.auth, c.limit);
    EXPECT_EQ(r.start_rc, c.start_rc);
    if (c.start_rc == 0) {
      EXPECT_EQ(r.reply, "slt revo olleh\n");
      EXPECT_EQ(r.done_rc, 0);
    }
    for (const std::string& part : c.detail) EXPECT_NE(r.detail.find(part), std::string::npos) << r.detail;
    EXPECT_EQ(QovSSLDone(), 0);
  }
}

TEST_F(QsslProvTls, ReadThatTimesOutCanBeRepeated) {
  ASSERT_EQ(InitClient(P("trust.p12")), 0);
  Child server;
  const int port = StartReverseServer(&server);
  ASSERT_GT(port, 0);
  NI_HDL ni = NI_INVALID_HDL;
  ASSERT_EQ(NiRawHandle("127.0.0.1", std::to_string(port).c_str(), 5000, &ni), 0);
  QSSL_HDL h = QSSL_INVALID_HDL;
  ASSERT_EQ(QovSSLSessionInit(&h, ROLE_ANON_CLIENT, AUTH_NO_CLIENT_CERT), 0);
  ASSERT_EQ(QovSSLSetNiHdl(h, ni), 0);
  ASSERT_EQ(QovSSLSetTargetHostname(h, "localhost:443"), 0);  // the port is not part of the name
  ASSERT_EQ(QovSSLSessionStart(h), 0);
  int n = 0;
  ASSERT_EQ(QovSSLWrite(h, "abc", 3, -1, &n), 0);
  char buf[256];
  EXPECT_EQ(QovSSLRead(h, buf, sizeof buf, 100, &n), QSSLRC_EWOULDBLOCK);  // no line end yet: no answer
  EXPECT_EQ(n, 0);
  ASSERT_EQ(QovSSLWrite(h, "\n", 1, -1, &n), 0);
  std::string got;
  while (got.size() < 4) {
    if (QovSSLRead(h, buf, sizeof buf, 5000, &n) != 0 || n == 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "cba\n");
  EXPECT_EQ(QovSSLSessionDone(&h), 0);
  NiCloseHandle(ni);
  EXPECT_EQ(QovSSLDone(), 0);
}

TEST_F(QsslProvTls, SecondSessionResumesTheFirst) {
  ASSERT_EQ(InitClient(P("trust.p12")), 0);
  Child server;
  const int port = StartReverseServer(&server, {"-naccept", "2"});
  ASSERT_GT(port, 0);
  ClientRun first = RunClient(port, "localhost", "one\n");
  ClientRun second = RunClient(port, "localhost", "two\n");
  EXPECT_EQ(first.start_rc, 0);
  EXPECT_EQ(first.resumed, 0);
  EXPECT_EQ(first.version, 0x0303);
  EXPECT_EQ(second.start_rc, 0);
  EXPECT_EQ(second.resumed, 1);
  EXPECT_EQ(second.reply, "owt\n");
  EXPECT_EQ(QovSSLDone(), 0);
}

TEST_F(QsslProvTls, Tls13WhenTheCipherSuitesAskForIt) {
  // TLSv1.3 and STRICT: 1.3 and 1.2
  ASSERT_EQ(Init(QSSL_DEFCRED_ANON, P("trust.p12"), "1056:PFS:HIGH:!aECDSA::EC_X25519:EC_P256"), 0);
  Child server;
  const int port = StartReverseServer(&server, {"-naccept", "2"});
  ASSERT_GT(port, 0);
  ClientRun r = RunClient(port, "localhost", "thirteen\n");
  EXPECT_EQ(r.start_rc, 0);
  EXPECT_EQ(r.version, 0x0304);
  EXPECT_EQ(r.cipher.rfind("TLS_", 0), 0u) << r.cipher;
  EXPECT_EQ(r.reply, "neetriht\n");
  // The session was cached once its ticket came with the reply: the next one resumes it.
  ClientRun again = RunClient(port, "localhost", "again\n");
  EXPECT_EQ(again.start_rc, 0);
  EXPECT_EQ(again.resumed, 1);
  EXPECT_EQ(again.reply, "niaga\n");
  EXPECT_EQ(QovSSLDone(), 0);
}

// Six sessions in a row to one server: the first is new, every later one resumes. Under TLS 1.3 a
// resumed session keeps the new ticket it got, so that the next one resumes too.
TEST_F(QsslProvTls, SixSessionsResumeOneAfterAnother) {
  struct Case {
    const char* what;
    const char* spec;  // client cipher-suite specification, or none
    std::vector<std::string> server;
    uint16_t version;
  };
  const Case cases[] = {
      {"TLS 1.2 with session tickets", nullptr, {}, 0x0303},
      {"TLS 1.2 with session ids", nullptr, {"-no_ticket"}, 0x0303},
      {"TLS 1.3", "1056:PFS:HIGH:!aECDSA::EC_X25519:EC_P256", {}, 0x0304},
      {"TLS 1.3, one ticket each", "1056:PFS:HIGH:!aECDSA::EC_X25519:EC_P256", {"-num_tickets", "1"}, 0x0304},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Init(QSSL_DEFCRED_ANON, P("trust.p12"), c.spec), 0);
    Child server;
    std::vector<std::string> args = c.server;
    args.insert(args.end(), {"-naccept", "6"});
    const int port = StartReverseServer(&server, args);
    ASSERT_GT(port, 0);
    std::string seen;
    for (int i = 0; i < 6; ++i) {
      ClientRun r = RunClient(port, "localhost", "again\n");
      EXPECT_EQ(r.start_rc, 0);
      EXPECT_EQ(r.version, c.version);
      EXPECT_EQ(r.reply, "niaga\n");
      seen += r.resumed == 1 ? 'R' : r.resumed == 0 ? 'N' : '?';
    }
    EXPECT_EQ(seen, "NRRRRR");
    EXPECT_EQ(QovSSLDone(), 0);
  }
}

TEST_F(QsslProvTls, HandshakeLimitEndsASilentServer) {
  ASSERT_EQ(InitClient(P("trust.p12")), 0);
  RawServer silent;  // accepts, reads the ClientHello and never answers
  ASSERT_GT(silent.port(), 0);
  NI_HDL ni = NI_INVALID_HDL;
  ASSERT_EQ(NiRawHandle("127.0.0.1", std::to_string(silent.port()).c_str(), 5000, &ni), 0);
  QSSL_HDL h = QSSL_INVALID_HDL;
  ASSERT_EQ(QovSSLSessionInit(&h, ROLE_ANON_CLIENT, AUTH_NO_CLIENT_CERT), 0);
  EXPECT_EQ(h->start_timeout, -1);  // no limit unless one is set
  ASSERT_EQ(QovSSLSetNiHdl(h, ni), 0);
  ASSERT_EQ(QovSSLSetTargetHostname(h, "localhost"), 0);
  // Only a positive limit or -1 (none) is taken.
  EXPECT_EQ(QovISSLSetStartTimeout(h, 0), QSSLERR_FUNC_ARGS);
  EXPECT_EQ(QovISSLSetStartTimeout(h, -2), QSSLERR_FUNC_ARGS);
  EXPECT_EQ(QovISSLSetStartTimeout(QSSL_INVALID_HDL, 300), QSSLERR_BAD_QSSL_HDL);
  ASSERT_EQ(QovISSLSetStartTimeout(h, 300), 0);
  EXPECT_EQ(QovSSLSessionStart(h), QSSLRC_EWOULDBLOCK);
  EXPECT_EQ(h->state, 7);
  int n = 0;
  char buf[16];
  EXPECT_EQ(QovSSLRead(h, buf, sizeof buf, 100, &n), QSSLERR_NO_CONTEXT_YET);  // a failed session carries no data
  EXPECT_EQ(QovSSLSessionDone(&h), 0);
  NiCloseHandle(ni);
  EXPECT_EQ(QovSSLDone(), 0);
}

TEST_F(QsslProvTls, ServerTalksToOpensslClient) {
  ASSERT_EQ(Init(QSSL_DEFCRED_SERVER, P("srv.p12")), 0);
  Child client;
  int lfd = -1, fd = -1;
  ASSERT_NO_FATAL_FAILURE(AcceptOpensslClient(&client, P("srv.pem"), "LocalHost", &lfd, &fd));
  QSSL_HDL h = QSSL_INVALID_HDL;
  SI_SOCK sock{};
  ASSERT_NO_FATAL_FAILURE(ServerSessionOn(fd, AUTH_NO_CLIENT_CERT, &sock, &h));
  ASSERT_EQ(QovSSLSessionStart(h), 0);
  EXPECT_STREQ(VeltPS(h)->head.server_name, "localhost");  // as the ClientHello named it, in lower case
  const char ping[] = "ping from openssl\n";
  ASSERT_EQ(write(client.in, ping, sizeof ping - 1), static_cast<ssize_t>(sizeof ping - 1));
  EXPECT_EQ(ReadAtLeast(h, sizeof ping - 1), ping);
  int written = 0;
  EXPECT_EQ(QovSSLWrite(h, "pong from us\n", 13, 5000, &written), 0);
  EXPECT_TRUE(client.WaitFor("pong from us")) << client.seen;
  EXPECT_EQ(QovSSLSessionDone(&h), 0);
  close(fd);
  close(lfd);
  client.Stop();
  EXPECT_EQ(QovSSLDone(), 0);
}

// Our server session on an accepted connection whose client sends `bytes` and then waits (or
// closes its side at once); the handshake within `limit` ms when one is given.
int ServerAgainstRawBytes(const std::string& bytes, bool close_after = false, std::string* sni = nullptr,
                          int limit = -1) {
  int port = 0;
  const int lfd = Listen(&port);
  if (lfd < 0) return -999;
  std::thread peer([port, bytes, close_after] {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      (void)!send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (close_after) shutdown(c, SHUT_WR);
      char buf[4096];
      while (read(c, buf, sizeof buf) > 0) {
      }
    }
    close(c);
  });
  const int fd = accept(lfd, nullptr, nullptr);
  int rc = -998;
  QSSL_HDL h = QSSL_INVALID_HDL;
  if (fd >= 0 && QovSSLSessionInit(&h, ROLE_SERVER, AUTH_NO_CLIENT_CERT) == 0) {
    SI_SOCK sock{fd, 2, 1, 0};
    h->sock = &sock;
    h->sock_no = fd;
    if (limit != -1) {
      EXPECT_EQ(QovISSLSetStartTimeout(h, limit), 0);
    }
    rc = QovSSLSessionStart(h);
    if (sni != nullptr && VeltPS(h) != nullptr && VeltPS(h)->head.server_name != nullptr)
      *sni = VeltPS(h)->head.server_name;
    QovSSLSessionDone(&h);
  }
  if (fd >= 0) {
    shutdown(fd, SHUT_RDWR);
    close(fd);
  }
  peer.join();
  close(lfd);
  return rc;
}

TEST_F(QsslProvTls, ServerRefusesWhatIsNoClientHello) {
  ASSERT_EQ(Init(QSSL_DEFCRED_SERVER, P("srv.p12")), 0);
  auto rec = [](std::initializer_list<int> head, size_t zeros) {
    std::string s;
    for (int b : head) s += static_cast<char>(b);
    return s + std::string(zeros, '\0');
  };
  std::string hello_sid33 = rec({22, 3, 1, 0, 4 + 76, 1, 0, 0, 76, 3, 3}, 32);  // random
  hello_sid33 += static_cast<char>(33);
  hello_sid33 += std::string(33, 'x') + rec({0, 4, 0xC0, 0x2F, 0, 0x9E, 1, 0}, 0);
  hello_sid33.resize(5 + 4 + 76, '\0');
  struct Case {
    const char* what;
    std::string bytes;
    int rc;
  };
  const Case cases[] = {
      {"HTTP GET", "GET / HTTP/1.0\r\n\r\n", QSSLRC_HTTP_REQUEST},
      {"HTTP POST", "POST /tsa HTTP/1.0\r\n\r\n", QSSLRC_HTTP_REQUEST},
      {"proxy CONNECT", "CONNECT tsa.example:443 HTTP/1.0\r\n\r\n", QSSLRC_HTTPS_PROXY_REQUEST},
      {"binary", rec({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 0), QSSLRC_NO_SSL_REQUEST},
      {"application data first", rec({23, 3, 3, 0, 5}, 5), QSSLRC_NOT_CLIENT_HELLO},
      {"handshake that is no hello", rec({22, 3, 1, 0, 4, 2, 0, 0, 0}, 0), QSSLRC_NOT_CLIENT_HELLO},
      {"hello record of 2 bytes", rec({22, 3, 1, 0, 2, 1, 0}, 0), QSSLERR_TLS_RECORD_TOO_SMALL},
      {"record of 18433 bytes", rec({22, 3, 1, 0x48, 0x01}, 18433), QSSLERR_TLS_RECORD_TOO_LARGE},
      {"record of 31745 bytes", rec({22, 3, 1, 0x7C, 0x01}, 0), QSSLERR_TLS_RECORD_TOO_LARGE},
      {"SSL 2.0 only", rec({0x80, 0x2E, 0x01, 0x00, 0x02, 0, 0x15}, 9), QSSLRC_SSLV2_IS_REJECTED},
      {"session id of 33 bytes", hello_sid33, QSSLERR_BAD_CLIENTHELLO},
  };
  for (const Case& c : cases) EXPECT_EQ(ServerAgainstRawBytes(c.bytes), c.rc) << c.what;
  // A client that goes away in the middle of its hello, and one that stops there and waits.
  EXPECT_EQ(ServerAgainstRawBytes(rec({22, 3, 1, 0, 100, 1, 0, 0, 96}, 10), true), QSSLRC_CONN_CLOSED);
  EXPECT_EQ(ServerAgainstRawBytes(rec({22, 3, 1, 0, 100, 1, 0, 0, 96}, 10), false, nullptr, 300), QSSLRC_EWOULDBLOCK);
  EXPECT_EQ(QovSSLDone(), 0);
}

// A client session against a server that answers the ClientHello with `bytes` (and then hangs up).
int ClientAgainstRawBytes(const std::string& bytes, bool hang_up = false) {
  RawServer peer(bytes, hang_up);
  return peer.port() > 0 ? RunClient(peer.port(), "localhost", "x\n").start_rc : -999;
}

TEST_F(QsslProvTls, ClientJudgesWhatTheServerAnswers) {
  ASSERT_EQ(InitClient(P("trust.p12")), 0);
  auto bytes = [](std::initializer_list<int> head, size_t zeros) {
    std::string s;
    for (int b : head) s += static_cast<char>(b);
    return s + std::string(zeros, '\0');
  };
  EXPECT_EQ(ClientAgainstRawBytes("SSH-2.0-OpenSSH_9.6\r\n"), QSSLRC_NO_SSL_RESPONSE);
  EXPECT_EQ(ClientAgainstRawBytes("HTTP/1.0 400 Bad Request\r\n\r\n"), QSSLRC_NO_SSL_RESPONSE);
  EXPECT_EQ(ClientAgainstRawBytes("", true), QSSLRC_CONN_CLOSED);  // reads the ClientHello, then goes away
  EXPECT_EQ(ClientAgainstRawBytes(bytes({22, 3, 3, 0x7C, 0x01}, 0)), QSSLERR_TLS_RECORD_TOO_LARGE);
  EXPECT_EQ(ClientAgainstRawBytes(bytes({22, 3, 3, 0x48, 0x01}, 18433)), QSSLERR_TLS_RECORD_TOO_LARGE);
  // A bare alert with version 0.0 is no "peer is no TLS" case: the library judges it.
  const int alert_rc = ClientAgainstRawBytes(bytes({21, 0, 0, 0, 2, 2, 40}, 0));
  EXPECT_NE(alert_rc, QSSLRC_NO_SSL_RESPONSE);
  EXPECT_LT(alert_rc, 0);
  EXPECT_EQ(QovSSLDone(), 0);
}

TEST_F(QsslProvTls, StartWithoutDefaultCredentials) {
  qovssl_init_params p{};
  p.size = sizeof p;
  p.crypto_lib = QOVCRYPTO_LIB;
  p.default_creds = 0;  // none, and not said that none is wanted
  EXPECT_EQ(QovSSLInit(0, &p, nullptr), QSSLERR_ROLE_NOT_AVAIL);
  EXPECT_EQ(QovSSLDone(), 0);
  p.default_creds = QSSL_UF_NO_DEFAULT_CRED;
  ASSERT_EQ(QovSSLInit(0, &p, nullptr), 0);
  // A session then waits for a credential of its own: state 1, and the handshake refuses to start.
  QSSL_HDL h = QSSL_INVALID_HDL;
  ASSERT_EQ(QovSSLSessionInit(&h, ROLE_ANON_CLIENT, AUTH_NO_CLIENT_CERT), 0);
  EXPECT_EQ(h->state, 1);
  NI_HDL ni = NI_INVALID_HDL;
  int port = 0;
  const int lfd = Listen(&port);
  ASSERT_GE(lfd, 0);
  ASSERT_EQ(NiRawHandle("127.0.0.1", std::to_string(port).c_str(), 5000, &ni), 0);
  EXPECT_EQ(QovSSLSetNiHdl(h, ni), 0);
  EXPECT_EQ(QovSSLSetTargetHostname(h, "localhost"), 0);
  EXPECT_EQ(QovSSLSessionStart(h), QSSLERR_MISSING_SESSION_CRED);
  EXPECT_EQ(QovSSLSessionDone(&h), 0);
  NiCloseHandle(ni);
  close(lfd);
  EXPECT_EQ(QovSSLDone(), 0);
}

// A ClientHello (TLS 1.2, two suites, a server name) as handshake bytes, and records of pieces of it.
std::string HelloMessage(const std::string& name) {
  std::string body = std::string("\x03\x03", 2) + std::string(32, '\x11') + std::string(1, '\0');
  body += std::string("\x00\x04\xC0\x2F\x00\x9E\x01\x00", 8);
  std::string sni;
  sni += static_cast<char>(0);
  sni += static_cast<char>(name.size() >> 8);
  sni += static_cast<char>(name.size());
  sni += name;
  std::string ext = std::string("\x00\x00", 2);
  ext += static_cast<char>((sni.size() + 2) >> 8);
  ext += static_cast<char>(sni.size() + 2);
  ext += static_cast<char>(sni.size() >> 8);
  ext += static_cast<char>(sni.size());
  ext += sni;
  body += static_cast<char>(ext.size() >> 8);
  body += static_cast<char>(ext.size());
  body += ext;
  std::string hs = "\x01";
  hs += static_cast<char>(body.size() >> 16);
  hs += static_cast<char>(body.size() >> 8);
  hs += static_cast<char>(body.size());
  return hs + body;
}

std::string Records(const std::string& msg, const std::vector<size_t>& sizes) {
  std::string out;
  size_t pos = 0;
  for (size_t n : sizes) {
    const std::string piece = msg.substr(pos, n);
    pos += piece.size();
    out += std::string("\x16\x03\x01", 3);
    out += static_cast<char>(piece.size() >> 8);
    out += static_cast<char>(piece.size());
    out += piece;
  }
  return out;
}

TEST_F(QsslProvTls, FragmentedClientHello) {
  ASSERT_EQ(Init(QSSL_DEFCRED_SERVER, P("srv.p12")), 0);
  const std::string hello = HelloMessage("Frag.Example");
  // Split in three: assembled and inspected (the peer then goes away).
  std::string sni;
  const int rc = ServerAgainstRawBytes(Records(hello, {10, 30, hello.size()}), true, &sni);
  EXPECT_NE(rc, QSSLRC_NOT_CLIENT_HELLO);
  EXPECT_EQ(sni, "frag.example");
  // 26 records are too many.
  std::vector<size_t> many(26, 2);
  many[0] = 4;
  many[25] = hello.size();
  EXPECT_EQ(ServerAgainstRawBytes(Records(hello, many), true), QSSLERR_TOO_MANY_FRAGMENTS);
  // A zero-length fragment, a fragment of another type, a hello above 64 kB.
  EXPECT_EQ(ServerAgainstRawBytes(Records(hello, {10, 0, hello.size()}), true), QSSLERR_TLS_RECORD_TOO_SMALL);
  EXPECT_EQ(ServerAgainstRawBytes(Records(hello, {10}) + std::string("\x17\x03\x01\x00\x01\x00", 6), true),
            QSSLRC_NOT_CLIENT_HELLO);
  EXPECT_EQ(ServerAgainstRawBytes(std::string("\x16\x03\x01\x00\x04\x01\x01\x00\x00", 9), true),
            QSSLERR_TLS_RECORD_TOO_LARGE);
  // An SSLv2-form hello offering TLS 1.2: accepted and handed to the library; a wrong length is not.
  std::string v2 = std::string("\x80\x22\x01\x03\x03\x00\x09\x00\x00\x00\x10", 11);
  v2 += std::string("\x00\xC0\x2F\x00\x00\x9E\x00\x00\xFF", 9) + std::string(16, '\x42');
  const int v2_rc = ServerAgainstRawBytes(v2, true);
  for (int refused : {QSSLRC_NO_SSL_REQUEST, QSSLERR_BAD_SSL2_CLIENTHELLO, QSSLRC_SSLV2_IS_REJECTED,
                      QSSLRC_NOT_CLIENT_HELLO, QSSLERR_TLS_RECORD_TOO_SMALL})
    EXPECT_NE(v2_rc, refused);
  std::string v2_bad = v2;
  v2_bad[1] = '\x23';
  EXPECT_EQ(ServerAgainstRawBytes(v2_bad, true), QSSLERR_BAD_SSL2_CLIENTHELLO);
  EXPECT_EQ(ServerAgainstRawBytes(v2.substr(0, 10), true), QSSLRC_CONN_CLOSED);  // waits for 11 bytes
  EXPECT_EQ(QovSSLDone(), 0);
}

// At level 4 every write shows the first 16 bytes of what it sends, no more.
TEST_F(QsslProvTls, Level4DumpsTheStartOfWrites) {
  ASSERT_EQ(InitClient(P("trust.p12")), 0);
  std::string text;
  ClientRun r;
  {
    Child server;
    const int port = StartReverseServer(&server);
    ASSERT_GT(port, 0);
    TraceCapture trace(4);
    r = RunClient(port, "localhost", "0123456789abcdefTAIL\n");
    text = trace.Stop();
  }
  EXPECT_EQ(r.reply, "LIATfedcba9876543210\n");
  EXPECT_NE(text.find("  HexDump of SSL:SSL_write(len=21) net="), std::string::npos) << text;
  EXPECT_NE(text.find("   00000: 30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66   01234567 89abcdef\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("TAIL"), std::string::npos) << text;
  EXPECT_EQ(QovSSLDone(), 0);
}

TEST_F(QsslProvTls, TraceHoldsNoPinOrKey) {
  TraceCapture trace(3);
  ASSERT_TRUE(trace.ok());
  const int init_rc = InitClient(P("pin.p12"));  // opened through its pin file
  ClientRun r;
  {
    Child server;
    const int port = init_rc == 0 ? StartReverseServer(&server) : -1;
    if (port > 0) r = RunClient(port, "localhost", "secret payload\n");
  }
  QovSSLDone();
  const std::string text = trace.Stop();
  EXPECT_EQ(init_rc, 0) << text;
  EXPECT_EQ(r.start_rc, 0) << text;
  EXPECT_EQ(r.reply, "daolyap terces\n");
  EXPECT_NE(text.find("SSL:SSL_read("), std::string::npos);
  EXPECT_EQ(text.find("TopSecretPin42"), std::string::npos);
  EXPECT_EQ(text.find("PRIVATE"), std::string::npos);
  EXPECT_EQ(text.find("secret payload"), std::string::npos);
}

}  // namespace
