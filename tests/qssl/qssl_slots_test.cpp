// Every operation of the provider table against real peers (`openssl s_server` and `s_client`):
// standard server-name checks, old protocol versions, certificate chains and their dump, the CA
// names of a certificate request, the old blocking mode, the read-buffer prefill, the I/O flags,
// key files in memory, the GOST plugin loader, the layer's stop with sessions still open, and a
// buffered network handle carrying a session. Keys and certificates are made for each run.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/dribbling_peer.h"
#include "../ni/ni_bufparam.h"
#include "nibuf.h"
#include "ni_internal.h"
#include "qssl_test_internals.h"
#include "qssl_test_peers.h"
#include "qssllimit.h"
#include "qsslprov.h"
#include "qsslcred.h"

using namespace qssl_test;

namespace {

std::string g_dir;

std::string P(const std::string& name) {
  return g_dir + "/" + name;
}

bool Sh(const std::string& cmd) {
  return RunIn(g_dir, cmd);
}

// A self-signed RSA certificate <stem>.pem with key <stem>.key for `subj`, with the extension `ext`
// when given, and a trust file <stem>_trust.p12 holding the certificate.
bool SelfSignedWith(const std::string& stem, const std::string& subj, const std::string& ext) {
  return Sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + stem + ".key -out " + stem + ".pem -subj " +
            ShQuote(subj) + (ext.empty() ? "" : " -addext " + ShQuote(ext)) + " -days 2") &&
         Pkcs12(g_dir, stem + "_trust.p12", stem + ".pem");
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class QsslSlots : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/qssl_slots_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    g_dir = tmpl;
    // A CA and a server certificate it issued (name and address), with key files for both ends.
    ASSERT_TRUE(
        Sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj '/CN=Slots Test CA'"
           " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign -days 2"));
    ASSERT_TRUE(
        Sh("printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > leaf.ext && "
           "openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj /CN=localhost && "
           "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile leaf.ext "
           "-out leaf.pem && openssl x509 -in ca.pem -outform DER -out ca.der"));
    ASSERT_TRUE(Pkcs12(g_dir, "ca_trust.p12", "ca.pem"));
    ASSERT_TRUE(Pkcs12(g_dir, "leaf.p12", "leaf.pem", "leaf.key", "ca.pem"));
    // An expired certificate (January 2020), issued to itself.
    ASSERT_TRUE(
        Sh("printf '[ca]\\ndefault_ca=d\\n[d]\\ndatabase=index.txt\\nnew_certs_dir=.\\nserial=serial\\n"
           "default_md=sha256\\npolicy=p\\ncopy_extensions=copy\\n[p]\\ncommonName=supplied\\n' > ca.cnf && "
           ": > index.txt && echo 01 > serial && "
           "openssl req -newkey rsa:2048 -nodes -keyout expired.key -out expired.csr -subj /CN=localhost "
           "-addext subjectAltName=DNS:localhost && openssl ca -config ca.cnf -batch -selfsign -keyfile "
           "expired.key -in expired.csr -out expired.pem -startdate 20200101000000Z -enddate 20200201000000Z"));
    ASSERT_TRUE(Pkcs12(g_dir, "expired_trust.p12", "expired.pem"));
    ASSERT_EQ(NiInit(), 0);
  }
  static void TearDownTestSuite() {
    NiExit();
    if (!g_dir.empty()) RunIn("/", "rm -rf " + ShQuote(g_dir));
  }
  void SetUp() override { ASSERT_FALSE(g_dir.empty()); }
};

// An `openssl s_server` answering every line reversed, with a certificate of ours; its port.
int StartServer(Child* server, const std::string& stem, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"openssl",        "s_server", "-accept",        "127.0.0.1:0", "-cert",
                                   P(stem + ".pem"), "-key",     P(stem + ".key"), "-naccept",    "1"};
  bool web = false;
  for (const std::string& e : extra) web = web || e == "-www";
  if (!web) args.push_back("-rev");
  args.insert(args.end(), extra.begin(), extra.end());
  server->Start(args);
  if (!server->WaitFor("ACCEPT 127.0.0.1:")) return -1;
  const size_t at = server->seen.find("ACCEPT 127.0.0.1:");
  return std::atoi(server->seen.c_str() + at + std::strlen("ACCEPT 127.0.0.1:"));
}

// A session bound to a new network handle to `port`, not yet started.
QSSL_HDL NewSession(int port, const char* target, NI_HDL* ni, QSSL_ROLE_T role = ROLE_ANON_CLIENT,
                    QSSL_AUTH_T auth = AUTH_NO_CLIENT_CERT) {
  *ni = NI_INVALID_HDL;
  if (NiRawHandle("127.0.0.1", std::to_string(port).c_str(), 5000, ni) != 0) return QSSL_INVALID_HDL;
  QSSL_HDL h = QSSL_INVALID_HDL;
  EXPECT_EQ(QovSSLSessionInit(&h, role, auth), 0);
  EXPECT_EQ(QovSSLSetNiHdl(h, *ni), 0);
  EXPECT_EQ(QovSSLSetTargetHostname(h, target), 0);
  return h;
}

// One line sent and its reversed answer read with the blocking calls.
std::string Exchange(QSSL_HDL h, const std::string& line) {
  int n = 0;
  EXPECT_EQ(QovSSLWrite(h, line.data(), static_cast<int>(line.size()), 5000, &n), 0);
  return ReadAtLeast(h, line.size());
}

// The handshake's result of one session against a server started with `stem`.
int HandshakeWith(const std::string& stem, const char* target, std::vector<std::string> extra = {}) {
  Child server;
  const int port = StartServer(&server, stem, extra);
  if (port <= 0) return -999;
  NI_HDL ni = NI_INVALID_HDL;
  QSSL_HDL h = NewSession(port, target, &ni);
  if (h == QSSL_INVALID_HDL) return -998;
  const int rc = QovSSLSessionStart(h);
  if (rc == 0) {
    EXPECT_EQ(Exchange(h, "name ok\n"), "ko eman\n");
  }
  QovSSLSessionDone(&h);
  NiCloseHandle(ni);
  return rc;
}

// A session of ours to an `openssl s_server` with the leaf certificate and its chain.
struct LeafPeer {
  Child server;
  NI_HDL ni = NI_INVALID_HDL;
  QSSL_HDL h = QSSL_INVALID_HDL;

  // Ends the session, its network handle and the layer.
  void EndAll() {
    EXPECT_EQ(QovSSLSessionDone(&h), 0);
    NiCloseHandle(ni);
    EXPECT_EQ(QovSSLDone(), 0);
  }
};

// Starts the server (with the options `extra` too) and binds a new session to it for "localhost",
// not yet started.
void ConnectToLeaf(LeafPeer* peer, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"-cert_chain", P("ca.pem")};
  args.insert(args.end(), extra.begin(), extra.end());
  const int port = StartServer(&peer->server, "leaf", args);
  ASSERT_GT(port, 0);
  peer->h = NewSession(port, "localhost", &peer->ni);
}

// The layer started with the CA as its trust, and a session to the leaf server; started with the
// blocking call when `start` is set.
void InitAndConnectToLeaf(LeafPeer* peer, bool start, const std::vector<std::string>& extra = {}) {
  ASSERT_EQ(Init(QSSL_DEFCRED_ANON, P("ca_trust.p12")), 0);
  ASSERT_NO_FATAL_FAILURE(ConnectToLeaf(peer, extra));
  if (start) {
    ASSERT_EQ(QovSSLSessionStart(peer->h), 0);
  }
}

// Drives the handshake of a session on the non-blocking calls; the result of the last step.
int DriveNB(QSSL_HDL h, int read_flags = 0) {
  int rc = h->state == 4 ? QOV_O_K : QSSLRC_EWOULDBLOCK;  // the start may have finished it already
  for (int i = 0; i < 200 && rc == QSSLRC_EWOULDBLOCK && h->state == 2; ++i) {
    int io = 0, n = 0;
    char more = 0;
    rc = QovSSLReadNB(h, nullptr, 0, read_flags, 50, &more, &io, &n);
    if ((rc == 0 || rc == QSSLRC_EWOULDBLOCK) && h->state == 2) rc = QovSSLWriteNB(h, nullptr, 0, 0, 50, &io, &n);
    if (rc == 0 && h->state == 2) rc = QSSLRC_EWOULDBLOCK;
  }
  return rc;
}

// A session to the leaf server on the non-blocking calls, its handshake done; then the server is
// stopped (it reads no more, SIGSTOP) and the session writes until its output waits in the session.
void StopReadingAndWriteUntilOutputWaits(LeafPeer* peer) {
  ASSERT_NO_FATAL_FAILURE(InitAndConnectToLeaf(peer, false));
  QSSL_HDL h = peer->h;
  const int start = QovISSLSessionStartNB(h, 5000);
  ASSERT_TRUE(start == 0 || start == QSSLRC_EWOULDBLOCK) << start;
  ASSERT_EQ(DriveNB(h), 0);
  kill(peer->server.pid, SIGSTOP);
  const std::string chunk(16384, 'q');
  int io = 0;
  for (int i = 0; i < 2000 && !(io & 0x2); ++i) {
    int n = 0;
    const int rc = QovSSLWriteNB(h, chunk.data(), static_cast<int>(chunk.size()), 0x4000, 0, &io, &n);
    ASSERT_TRUE(rc == 0 || rc == QSSLRC_EWOULDBLOCK) << rc;
  }
  ASSERT_TRUE(io & 0x2);  // output waits in the session
}

// Waits until the socket of a session holds at least `bytes` unread bytes (at most 10 s).
void WaitForBytes(QSSL_HDL h, int bytes) {
  for (int i = 0; i < 200; ++i) {
    int avail = 0;
    if (ioctl(h->sock_no, FIONREAD, &avail) == 0 && avail >= bytes) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// ---------------------------------------------------------------- names, versions, certificates

TEST_F(QsslSlots, ServerNameChecks) {
  struct Case {
    const char* what;
    const char* subj;
    const char* ext;
    const char* target;
    int rc;
  };
  const Case cases[] = {
      {"address in an address entry", "/CN=addr", "subjectAltName=IP:127.0.0.1", "127.0.0.1", 0},
      {"wildcard over an address", "/CN=127.0.0.1", "subjectAltName=DNS:*.0.0.1", "127.0.0.1",
       QSSLERR_SERVER_CERT_MISMATCH},
      {"common name beside a DNS name that does not match", "/CN=localhost", "subjectAltName=DNS:other.example",
       "localhost", QSSLERR_SERVER_CERT_MISMATCH},
      {"partial wildcard", "/CN=x", "subjectAltName=DNS:s*v.zone.example", "srv.zone.example",
       QSSLERR_SERVER_CERT_MISMATCH},
      {"whole left-most wildcard", "/CN=x", "subjectAltName=DNS:*.zone.example", "srv.zone.example", 0},
      {"common name without DNS names", "/CN=localhost", "", "localhost", 0},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string stem = "name" + std::to_string(i++);
    ASSERT_TRUE(SelfSignedWith(stem, c.subj, c.ext));
    ASSERT_EQ(Init(QSSL_DEFCRED_ANON, P(stem + "_trust.p12")), 0);
    EXPECT_EQ(HandshakeWith(stem, c.target), c.rc);
    EXPECT_EQ(QovSSLDone(), 0);
  }
}

// A certificate <stem>.pem (key <stem>.key) issued by the suite's CA with the common name `cn` and
// the DNS names `dns`, byte for byte: a name may hold a NUL, which no command line can write.
bool IssuedWithNames(const std::string& stem, const std::string& cn, const std::vector<std::string>& dns) {
  static long serial = 100;
  auto load = [](const std::string& path, bool key) -> void* {
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return nullptr;
    void* v = key ? static_cast<void*>(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr))
                  : static_cast<void*>(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return v;
  };
  X509* ca = static_cast<X509*>(load(P("ca.pem"), false));
  EVP_PKEY* ca_key = static_cast<EVP_PKEY*>(load(P("ca.key"), true));
  EVP_PKEY* key = static_cast<EVP_PKEY*>(load(P("leaf.key"), true));
  X509* x = X509_new();
  bool ok = ca != nullptr && ca_key != nullptr && key != nullptr && x != nullptr && X509_set_version(x, 2) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(x), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(x), 2 * 86400) != nullptr && X509_set_pubkey(x, key) == 1 &&
            X509_set_issuer_name(x, X509_get_subject_name(ca)) == 1 &&
            X509_NAME_add_entry_by_NID(X509_get_subject_name(x), NID_commonName, V_ASN1_UTF8STRING,
                                       reinterpret_cast<const unsigned char*>(cn.data()), static_cast<int>(cn.size()),
                                       -1, 0) == 1;
  if (ok && !dns.empty()) {
    GENERAL_NAMES* names = GENERAL_NAMES_new();
    for (const std::string& d : dns) {
      GENERAL_NAME* g = GENERAL_NAME_new();
      ASN1_IA5STRING* text = ASN1_IA5STRING_new();
      ASN1_STRING_set(text, d.data(), static_cast<int>(d.size()));
      GENERAL_NAME_set0_value(g, GEN_DNS, text);
      sk_GENERAL_NAME_push(names, g);
    }
    ok = X509_add1_ext_i2d(x, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
    GENERAL_NAMES_free(names);
  }
  ok = ok && X509_sign(x, ca_key, EVP_sha256()) > 0;
  if (ok) {
    FILE* f = std::fopen(P(stem + ".pem").c_str(), "w");
    ok = f != nullptr && PEM_write_X509(f, x) == 1;
    if (f != nullptr) std::fclose(f);
  }
  X509_free(x);
  X509_free(ca);
  EVP_PKEY_free(ca_key);
  EVP_PKEY_free(key);
  return ok && Sh("cp leaf.key " + ShQuote(stem + ".key"));
}

// What `openssl x509 -checkhost` says of a certificate and a host name.
bool OpensslChecksHost(const std::string& stem, const std::string& host) {
  const std::string cmd =
      "cd " + ShQuote(g_dir) + " && openssl x509 -noout -in " + ShQuote(stem + ".pem") + " -checkhost " + ShQuote(host);
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  return out.find(" does match certificate") != std::string::npos;
}

// The names a server certificate may carry, against real servers: every row is a certificate issued
// by the trusted CA, so only the name decides. The verdict agrees with `openssl x509 -checkhost` for
// the name the target is compared as (without port and trailing dots, both forms of the same host).
// A refused name leaves no way to send data to that server; the server name sent in the handshake
// never has the trailing dot.
TEST_F(QsslSlots, CertificateNamesAgreeWithOpensslChecks) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string cn;
    std::vector<std::string> dns;
    const char* target;
    int rc;
  };
  const Case cases[] = {
      {"NUL in a DNS name", "x", {"good.example\0.evil.net"s}, "good.example", QSSLERR_SERVER_CERT_MISMATCH},
      {"NUL closing a DNS name", "x", {"good.example\0"s}, "good.example", QSSLERR_SERVER_CERT_MISMATCH},
      {"NUL in the common name", "good.example\0.evil.net"s, {}, "good.example", QSSLERR_SERVER_CERT_MISMATCH},
      {"leading dot", "x", {".example"}, "host.example", QSSLERR_SERVER_CERT_MISMATCH},
      {"leading dot, deeper host", "x", {".example"}, "a.host.example", QSSLERR_SERVER_CERT_MISMATCH},
      {"trailing dot on the target", "x", {"good.example"}, "good.example.", 0},
      {"trailing dot in the certificate", "x", {"good.example."}, "good.example", QSSLERR_SERVER_CERT_MISMATCH},
      {"plain DNS name", "x", {"good.example"}, "GOOD.example", 0},
      {"common name without DNS names", "good.example", {}, "good.example", 0},
      {"wildcard", "x", {"*.good.example"}, "a.good.example", 0},
      // The label a wildcard stands for is a host label: letters, digits and '-'.
      {"wildcard over '_'", "x", {"*.zone.example"}, "a_b.zone.example", QSSLERR_SERVER_CERT_MISMATCH},
      {"wildcard over '*'", "x", {"*.zone.example"}, "a*b.zone.example", QSSLERR_SERVER_CERT_MISMATCH},
      {"wildcard over a space", "x", {"*.zone.example"}, "a b.zone.example", QSSLERR_SERVER_CERT_MISMATCH},
      {"wildcard over '/'", "x", {"*.zone.example"}, "a/b.zone.example", QSSLERR_SERVER_CERT_MISMATCH},
      {"wildcard over '@'", "x", {"*.zone.example"}, "a@b.zone.example", QSSLERR_SERVER_CERT_MISMATCH},
      {"wildcard over '#'", "x", {"*.zone.example"}, "a#b.zone.example", QSSLERR_SERVER_CERT_MISMATCH},
      {"wildcard over '-' and digits", "x", {"*.zone.example"}, "a-1.zone.example", 0},
  };
  ASSERT_EQ(Init(QSSL_DEFCRED_ANON, P("ca_trust.p12")), 0);
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string stem = "named" + std::to_string(i++);
    ASSERT_TRUE(IssuedWithNames(stem, c.cn, c.dns));
    std::string host = c.target;
    while (!host.empty() && host.back() == '.') host.pop_back();
    EXPECT_EQ(OpensslChecksHost(stem, host), c.rc == 0);
    Child server;
    const int port = StartServer(&server, stem, {"-tlsextdebug"});
    ASSERT_GT(port, 0);
    NI_HDL ni = NI_INVALID_HDL;
    QSSL_HDL h = NewSession(port, c.target, &ni);
    ASSERT_NE(h, QSSL_INVALID_HDL);
    EXPECT_EQ(QovSSLSessionStart(h), c.rc);
    // The name sent: the host in lower case, without the dot (5 bytes of list and type before it); a
    // name no host can have is not sent.
    if (host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._") == std::string::npos) {
      EXPECT_TRUE(server.WaitFor("TLS client extension \"server name\" (id=0), len=" + std::to_string(host.size() + 5)))
          << server.seen;
    } else {
      EXPECT_TRUE(server.WaitFor("CONNECTION ESTABLISHED")) << server.seen;
      EXPECT_EQ(server.seen.find("\"server name\""), std::string::npos) << server.seen;
    }
    if (c.rc == 0) {
      EXPECT_EQ(Exchange(h, "named\n"), "deman\n");
    } else {
      EXPECT_EQ(h->state, 4);  // established, but nothing goes out to a server that is not the one named
      int n = -1;
      EXPECT_EQ(QovSSLWrite(h, "secret\n", 7, 1000, &n), QSSLERR_SERVER_CERT_MISMATCH);
      EXPECT_EQ(n, 0);
      char buf[16];
      EXPECT_EQ(QovSSLRead(h, buf, sizeof buf, 300, &n), QSSLRC_EWOULDBLOCK);  // no reversed "secret" came back
    }
    QovSSLSessionDone(&h);
    NiCloseHandle(ni);
  }
  EXPECT_EQ(QovSSLDone(), 0);
}

// Whatever the client's settings say (the default, old versions and a low security level, TLS 1.3
// offered, flags taken as given), nothing below TLS 1.2 is spoken: an older server is refused with
// one code, whether the client turns its answer down or the server turns the client's hello down.
// Flags taken as given start without an error line, and still speak TLS 1.2 with a current server.
TEST_F(QsslSlots, ServersBelowTls12AreRefused) {
  ASSERT_TRUE(SelfSignedWith("old", "/CN=localhost", "subjectAltName=DNS:localhost"));
  struct Client {
    const char* what;
    const char* spec;      // QOVSSL_CLIENT_CIPHERSUITES, or none
    const char* no_pvsani;  // NO_PVSANI, or none
  };
  const Client clients[] = {
      {"default", nullptr, nullptr},
      {"old versions and a low security level", "134:ALL:@SECLEVEL=0", nullptr},
      {"TLS 1.3 offered", "1056:PFS:HIGH:!aECDSA::EC_X25519:EC_P256", nullptr},
      {"flags taken as given", nullptr, "1"},
      {"old flags taken as given", "128:ALL:@SECLEVEL=0", "1"},
  };
  for (const Client& c : clients) {
    SCOPED_TRACE(c.what);
    if (c.spec != nullptr) setenv("QOVSSL_CLIENT_CIPHERSUITES", c.spec, 1);
    if (c.no_pvsani != nullptr) setenv("NO_PVSANI", c.no_pvsani, 1);
    std::string start;
    {
      TraceCapture trace(1);
      ASSERT_EQ(Init(QSSL_DEFCRED_ANON, P("old_trust.p12")), 0);
      start = trace.Stop();
    }
    unsetenv("QOVSSL_CLIENT_CIPHERSUITES");
    unsetenv("NO_PVSANI");
    EXPECT_EQ(start.find("protocol_version"), std::string::npos) << start;
    EXPECT_EQ(start.find("Emergency"), std::string::npos) << start;
    for (const char* version : {"-tls1", "-tls1_1"}) {
      SCOPED_TRACE(version);
      EXPECT_EQ(HandshakeWith("old", "localhost", {version, "-cipher", "ALL:@SECLEVEL=0"}),
                QSSLERR_UNSUPP_PROTOCOL_VERSION);
    }
    EXPECT_EQ(HandshakeWith("old", "localhost", {"-tls1_2"}), 0);
    EXPECT_EQ(QovSSLDone(), 0);
  }
}

TEST_F(QsslSlots, ExpiredCertificate) {
  ASSERT_EQ(Init(QSSL_DEFCRED_ANON, P("expired_trust.p12")), 0);
  EXPECT_EQ(HandshakeWith("expired", "localhost"), QSSLERR_PEER_CERT_EXPIRED);
  EXPECT_EQ(QovSSLDone(), 0);
}

TEST_F(QsslSlots, ChainIssuedByATrustedCa) {
  ASSERT_EQ(Init(QSSL_DEFCRED_ANON, P("ca_trust.p12")), 0);
  EXPECT_EQ(HandshakeWith("leaf", "localhost", {"-cert_chain", P("ca.pem")}), 0);
  EXPECT_EQ(HandshakeWith("leaf", "127.0.0.1", {"-cert_chain", P("ca.pem")}), 0);  // its address entry
  EXPECT_EQ(QovSSLDone(), 0);
}

// Slot 9: the chain behind the server's certificate, dumped in PEM form at level 2.
TEST_F(QsslSlots, PeerChainAndItsDump) {
  LeafPeer peer;
  ASSERT_NO_FATAL_FAILURE(InitAndConnectToLeaf(&peer, true));
  auto& [server, ni, h] = peer;
  std::string text;
  {
    TraceCapture trace(2);
    QSSL_PEER_CHAIN chain;
    EXPECT_EQ(QovISSLProvider()->get_peer_info2(h, &chain, 0), 0);
    text = trace.Stop();
    ASSERT_EQ(chain.count, 1);
    EXPECT_TRUE(chain.root_is_last);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(chain.der[0]), static_cast<size_t>(chain.der_len[0])),
              ReadFile(P("ca.der")));
    EXPECT_GT(chain.key_bits, 0);
    EXPECT_EQ(chain.id_len, 2);
  }
  EXPECT_NE(text.find("Base64-Dump of peer chain certificate #1 =rootCA"), std::string::npos) << text;
  // The dump is the CA's certificate in PEM form, as the openssl command writes it.
  EXPECT_NE(text.find(ReadFile(P("ca.pem"))), std::string::npos) << text;
  peer.EndAll();
}

// A client that refuses the server's certificate shows the chain the server presented, at level 2.
TEST_F(QsslSlots, RefusedServerChainInTheClientTrace) {
  ASSERT_EQ(Init(QSSL_DEFCRED_ANON, P("expired_trust.p12")), 0);  // trusts another certificate only
  LeafPeer peer;
  ASSERT_NO_FATAL_FAILURE(ConnectToLeaf(&peer));
  std::string text;
  {
    TraceCapture trace(2);
    EXPECT_EQ(QovSSLSessionStart(peer.h), QSSLERR_PEER_CERT_UNTRUSTED);
    text = trace.Stop();
  }
  EXPECT_NE(text.find("Base64-Dump of peer chain certificate #1 =rootCA"), std::string::npos) << text;
  EXPECT_NE(text.find(ReadFile(P("ca.pem"))), std::string::npos) << text;
  peer.EndAll();
}

// A server that asks for a client certificate and, getting none, ends the handshake: the client's
// trace names the CAs the server would have taken (with this alert, at level 1 already).
TEST_F(QsslSlots, CaNamesWhenTheServerWantedACertificate) {
  ASSERT_EQ(Init(QSSL_DEFCRED_ANON, P("ca_trust.p12")), 0);
  LeafPeer peer;
  ASSERT_NO_FATAL_FAILURE(
      ConnectToLeaf(&peer, {"-Verify", "1", "-CAfile", P("ca.pem"), "-verify_return_error", "-no_tls1_3"}));
  std::string text;
  {
    TraceCapture trace(1);
    EXPECT_EQ(QovSSLSessionStart(peer.h), QSSLERR_ALERT_HANDSHAKE_FAILURE);
    text = trace.Stop();
  }
  EXPECT_NE(text.find("Server's List of trusted CAs (from initial CertRequest message):"), std::string::npos) << text;
  EXPECT_NE(text.find("#1  \"CN=Slots Test CA\""), std::string::npos) << text;
  peer.EndAll();
}

// A server that refuses a client's certificate shows the chain the client presented, at level 2.
// The client is a session of ours on another thread, kept open until the server has judged.
TEST_F(QsslSlots, RefusedClientChainInTheServerTrace) {
  ASSERT_TRUE(SelfSignedWith("alone", "/CN=localhost", "subjectAltName=DNS:localhost"));
  ASSERT_TRUE(Pkcs12(g_dir, "alone.p12", "alone.pem", "alone.key"));
  qovssl_init_params p{};
  p.size = sizeof p;
  p.default_creds = QSSL_DEFCRED_SERVER | QSSL_DEFCRED_CLIENT;
  p.crypto_lib = QOVCRYPTO_LIB;
  const std::string server_pse = P("alone.p12"), client_pse = P("leaf.p12");
  p.server_pse = server_pse.c_str();
  p.client_pse = client_pse.c_str();
  ASSERT_EQ(QovSSLInit(0, &p, nullptr), 0);
  int port = 0;
  const int lfd = Listen(&port);
  ASSERT_GE(lfd, 0);
  std::atomic<bool> judged{false};
  int client_rc = 0;
  std::thread client([&] {
    NI_HDL ni = NI_INVALID_HDL;
    // The client does not check the server (another key file): it only presents its chain.
    QSSL_HDL c = NewSession(port, "localhost", &ni, ROLE_CLIENT, AUTH_SRVCERT_NO_VERIFY);
    if (c != QSSL_INVALID_HDL) {
      QovISSLSetStartTimeout(c, 10000);
      client_rc = QovSSLSessionStart(c);
      for (int i = 0; i < 400 && !judged; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
      QovSSLSessionDone(&c);
    }
    NiCloseHandle(ni);
  });
  const int fd = accept(lfd, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  QSSL_HDL h = QSSL_INVALID_HDL;
  SI_SOCK sock{};
  ASSERT_NO_FATAL_FAILURE(ServerSessionOn(fd, AUTH_REQUIRE_CLIENT_CERT, &sock, &h));
  TraceCapture trace(2);
  EXPECT_EQ(QovSSLSessionStart(h), QSSLERR_CLIENT_CERT_UNTRUSTED);
  const std::string text = trace.Stop();
  judged = true;
  client.join();
  EXPECT_LT(client_rc, 0);
  EXPECT_NE(text.find("Base64-Dump of peer chain certificate #1 =rootCA"), std::string::npos) << text;
  EXPECT_NE(text.find(ReadFile(P("ca.pem"))), std::string::npos) << text;
  EXPECT_EQ(QovSSLSessionDone(&h), 0);
  close(fd);
  close(lfd);
  EXPECT_EQ(QovSSLDone(), 0);
}

TEST_F(QsslSlots, CaNamesOfTheCertificateRequest) {
  ASSERT_EQ(Init(QSSL_DEFCRED_CLIENT, P("leaf.p12")), 0);
  LeafPeer peer;  // without the chain: the server asks for a client certificate instead
  auto& [server, ni, h] = peer;
  const int port = StartServer(&server, "leaf", {"-Verify", "1", "-CAfile", P("ca.pem"), "-no_tls1_3"});
  ASSERT_GT(port, 0);
  h = NewSession(port, "localhost", &ni, ROLE_CLIENT, AUTH_USE_CLIENT_CERT);
  TraceCapture trace(2);
  EXPECT_EQ(QovSSLSessionStart(h), 0);
  const std::string text = trace.Stop();
  EXPECT_NE(text.find("Server's List of trusted CAs (from initial CertRequest message):"), std::string::npos) << text;
  EXPECT_NE(text.find("#1  \"CN=Slots Test CA\""), std::string::npos) << text;
  EXPECT_EQ(Exchange(h, "with names\n"), "seman htiw\n");
  peer.EndAll();
}

// ---------------------------------------------------------------- key files, plugin, layer stop

TEST_F(QsslSlots, AnonymousKeyFileInMemory) {
  const std::string bytes = ReadFile(P("ca_trust.p12"));
  ASSERT_FALSE(bytes.empty());
  qovssl_init_params p{};
  p.size = sizeof p;
  p.default_creds = QSSL_DEFCRED_ANON;
  p.crypto_lib = QOVCRYPTO_LIB;
  p.anon_pse_mem = bytes.data();
  p.anon_pse_mem_len = static_cast<uint32_t>(bytes.size());
  ASSERT_EQ(QovSSLInit(0, &p, nullptr), 0);
  const char* in_use = nullptr;
  const char* configured = nullptr;
  const char* fallback = nullptr;
  const char* dir = nullptr;
  ASSERT_EQ(QovISSLProvider()->get_default_cred_info(ROLE_ANON_CLIENT, &in_use, &configured, &fallback, &dir), 0);
  ASSERT_NE(configured, nullptr);
  EXPECT_EQ(std::string(configured).rfind("#_MemPSE_#", 0), 0u) << configured;
  EXPECT_EQ(HandshakeWith("leaf", "localhost", {"-cert_chain", P("ca.pem")}), 0);
  EXPECT_EQ(QovSSLDone(), 0);
  // Damaged bytes are no key file.
  const std::string junk(200, 'x');
  p.anon_pse_mem = junk.data();
  p.anon_pse_mem_len = static_cast<uint32_t>(junk.size());
  EXPECT_NE(QovSSLInit(0, &p, nullptr), 0);
  QovSSLDone();
}

TEST_F(QsslSlots, GostPluginLoader) {
  struct Case {
    const char* what;
    std::string plugin;
    const char* line;
  };
  const Case cases[] = {
      {"test plugin", QSSL_GOST_TEST_PLUGIN, "...successfully loaded GOST plugin"},
      {"missing plugin", P("no_such_plugin.so"), "ERROR trying to load GOST plugin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qovssl_init_params p{};
    p.size = sizeof p;
    p.default_creds = QSSL_DEFCRED_ANON;
    p.crypto_lib = QOVCRYPTO_LIB;
    p.anon_pse = nullptr;
    const std::string trust = P("ca_trust.p12");
    p.anon_pse = trust.c_str();
    p.flags = QSSL_IPF_GOST_PLUGIN;
    p.gost_plugin = c.plugin.c_str();
    TraceCapture trace(1);
    ASSERT_EQ(QovSSLInit(0, &p, nullptr), 0);  // a plugin that cannot be loaded does not stop the start
    void* loaded = dlopen(QSSL_GOST_TEST_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(loaded != nullptr, c.plugin == QSSL_GOST_TEST_PLUGIN);
    if (loaded != nullptr) {
      EXPECT_EQ(*static_cast<int*>(dlsym(loaded, "qov_gost_plugin_starts")), 1);
      dlclose(loaded);
    }
    EXPECT_EQ(QovSSLDone(), 0);
    const std::string text = trace.Stop();
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    loaded = dlopen(QSSL_GOST_TEST_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(loaded, nullptr);  // unloaded by the stop
    if (loaded != nullptr) dlclose(loaded);
  }
}

// The layer stopped while a session is open, started again, and only then the session ended: the
// session's context and cache entry went with the first stop, nothing is used after it was freed.
TEST_F(QsslSlots, StopWithOpenSessionThenStartAndEndIt) {
  LeafPeer peer;
  ASSERT_NO_FATAL_FAILURE(InitAndConnectToLeaf(&peer, true));
  auto& [server, ni, h] = peer;
  EXPECT_EQ(Exchange(h, "before\n"), "erofeb\n");
  EXPECT_EQ(QovSSLDone(), 0);
  int n = 0;
  EXPECT_EQ(QovSSLWrite(h, "x", 1, 100, &n), QSSLERR_INIT_FIRST);
  ASSERT_EQ(Init(QSSL_DEFCRED_ANON, P("ca_trust.p12")), 0);
  char buf[8];
  EXPECT_NE(QovSSLRead(h, buf, sizeof buf, 100, &n), 0);  // no provider session any more
  EXPECT_EQ(QovSSLSessionDone(&h), 0);
  EXPECT_EQ(h, QSSL_INVALID_HDL);
  NiCloseHandle(ni);
  EXPECT_EQ(QovSSLDone(), 0);
}

// The crypto library has one trace registration; the TLS layer puts back the one it found.
TEST_F(QsslSlots, TraceRegistrationIsPutBackAtTheStop) {
  void* lib = dlopen(QOVCRYPTO_LIB, RTLD_NOW);
  ASSERT_NE(lib, nullptr);
  auto reg = reinterpret_cast<VeltRegisterTraceCallback_t>(dlsym(lib, "Qovcryptolib_RegisterTraceCallback"));
  auto get = reinterpret_cast<VeltGetTraceCallback_t>(dlsym(lib, "Qovcryptolib_GetTraceCallback"));
  ASSERT_NE(reg, nullptr);
  ASSERT_NE(get, nullptr);
  static const VeltTraceTextFn mine = [](int kind, const char*, const char*, const char*) { return kind; };
  reg(nullptr, mine);
  ASSERT_EQ(Init(QSSL_DEFCRED_ANON, P("ca_trust.p12")), 0);
  VeltTraceLevelFn level = nullptr;
  VeltTraceTextFn text = nullptr;
  get(&level, &text);
  EXPECT_NE(text, mine);  // the TLS layer's own while it runs
  EXPECT_NE(text, nullptr);
  EXPECT_EQ(QovSSLDone(), 0);
  get(&level, &text);
  EXPECT_EQ(text, mine);
  EXPECT_EQ(level, nullptr);
  reg(nullptr, nullptr);
  dlclose(lib);
}

// ---------------------------------------------------------------- old blocking mode, prefill, pending

TEST_F(QsslSlots, OldBlockingModeOnTheSocket) {
  LeafPeer peer;
  ASSERT_NO_FATAL_FAILURE(InitAndConnectToLeaf(&peer, false));
  auto& [server, ni, h] = peer;
  ASSERT_EQ(QovISSLSetBlockMode(h, 2), 0);
  EXPECT_EQ(QovISSLSetBlockMode(h, 3), QSSLERR_FUNC_ARGS);
  const int rc = QovISSLProvider()->session_start(h);  // slot 4: the library drives the socket
  ASSERT_EQ(QovSSLISessionStartFin("QovSSLSessionStart", h, rc), 0);
  EXPECT_EQ(h->state, 4);
  EXPECT_EQ(h->block_mode, 2);
  EXPECT_NE(h->cipher_text, nullptr);
  EXPECT_EQ(Exchange(h, "blocking\n"), "gnikcolb\n");  // slots 6 and 5
  int pending = -1;
  EXPECT_EQ(QovISSLProvider()->pending(h, &pending), 0);  // slot 7
  EXPECT_EQ(pending, 0);
  peer.EndAll();
}

// Old blocking mode: a read into a buffer smaller than the record leaves the rest with the library,
// which slot 7 reports; a renegotiation the server starts is noticed after the read that ran it
// (the new session id goes into the trace and the cache).
TEST_F(QsslSlots, OldBlockingModePendingBytesAndRenegotiation) {
  ASSERT_EQ(Init(QSSL_DEFCRED_ANON, P("ca_trust.p12")), 0);
  LeafPeer peer;
  auto& [server, ni, h] = peer;
  // An echoing server (no -rev): what comes on its input goes to the client, "r" renegotiates.
  server.Start({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", P("leaf.pem"), "-key", P("leaf.key"),
                "-cert_chain", P("ca.pem"), "-naccept", "1", "-no_tls1_3", "-no_resumption_on_reneg"});
  ASSERT_TRUE(server.WaitFor("ACCEPT 127.0.0.1:"));
  const int port = std::atoi(server.seen.c_str() + server.seen.find("ACCEPT 127.0.0.1:") + 17);
  h = NewSession(port, "localhost", &ni);
  ASSERT_EQ(QovISSLSetBlockMode(h, 2), 0);
  ASSERT_EQ(QovSSLISessionStartFin("QovSSLSessionStart", h, QovISSLProvider()->session_start(h)), 0);
  const std::string first_id(reinterpret_cast<char*>(VeltPS(h)->sid), static_cast<size_t>(VeltPS(h)->sid_len));
  ASSERT_FALSE(first_id.empty());
  // Lambdas capture copies made from the bindings, not the bindings: clang 14 cannot capture those.
  auto from_server = [in = server.in](const std::string& line) {
    ASSERT_EQ(write(in, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  };
  from_server("pending\n");
  char buf[64];
  int n = 0;
  ASSERT_EQ(QovISSLProvider()->read(h, buf, 3, &n), 0);  // slot 6
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "pen");
  int pending = -1;
  EXPECT_EQ(QovISSLProvider()->pending(h, &pending), 0);  // slot 7
  EXPECT_EQ(pending, 5);
  ASSERT_EQ(QovISSLProvider()->read(h, buf, sizeof buf, &n), 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "ding\n");
  EXPECT_EQ(QovISSLProvider()->pending(h, &pending), 0);
  EXPECT_EQ(pending, 0);
  // "R": a full new handshake (no resumption of the session) with a certificate request. The
  // server's own answer to it goes to a buffered output: nothing to wait for.
  from_server("R\n");
  std::string text, got;
  {
    TraceCapture trace(2);
    std::thread late([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      from_server("after renegotiation\n");
    });
    while (got.find('\n') == std::string::npos && QovISSLProvider()->read(h, buf, sizeof buf, &n) == 0)
      got.append(buf, static_cast<size_t>(n));
    late.join();
    text = trace.Stop();
  }
  EXPECT_EQ(got, "after renegotiation\n");
  const std::string new_id(reinterpret_cast<char*>(VeltPS(h)->sid), static_cast<size_t>(VeltPS(h)->sid_len));
  EXPECT_NE(new_id, first_id);
  EXPECT_NE(text.find("  renego  TLS session_id=\""), std::string::npos) << text;
  EXPECT_NE(text.find("Server's List of trusted CAs (from renego CertRequest message):"), std::string::npos) << text;
  ASSERT_EQ(QovISSLProvider()->write(h, "still there\n", 12, &n), 0);  // slot 5
  EXPECT_TRUE(server.WaitFor("still there")) << server.seen;
  peer.EndAll();
}

// I/O flag 0x1000 ends a session without the close_notify alert; without it the peer gets one.
TEST_F(QsslSlots, QuietEndWithoutCloseNotify) {
  for (int flags : {0, 0x1000}) {
    SCOPED_TRACE(flags);
    LeafPeer peer;
    ASSERT_NO_FATAL_FAILURE(InitAndConnectToLeaf(&peer, true, {"-msg", "-no_tls1_3"}));
    auto& [server, ni, h] = peer;
    EXPECT_EQ(Exchange(h, "bye\n"), "eyb\n");
    h->io_flags = flags;
    QovISSLSetCallTimeout(h, 5000);
    EXPECT_EQ(QovISSLProvider()->session_done(h), 0);
    EXPECT_EQ(server.WaitFor("<<< TLS 1.2, Alert [length 0002], warning close_notify"), flags == 0) << server.seen;
    peer.EndAll();
  }
}

// Output that waits in the session goes out with the next read, unless the read has I/O flag 0x2000.
TEST_F(QsslSlots, ReadWithoutFlushingTheOutput) {
  LeafPeer peer;
  ASSERT_NO_FATAL_FAILURE(StopReadingAndWriteUntilOutputWaits(&peer));
  auto& [server, ni, h] = peer;
  int io = 0;
  kill(server.pid, SIGCONT);
  auto unsent = [session = h] { return VeltPS(session)->wmem->count - VeltPS(session)->out_sent; };
  const int waiting = unsent();
  ASSERT_GT(waiting, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server drains its socket
  char buf[64];
  char more = 0;
  int n = 0;
  QovSSLReadNB(h, buf, sizeof buf, 0x2000, 0, &more, &io, &n);
  EXPECT_EQ(unsent(), waiting);  // nothing sent
  QovSSLReadNB(h, buf, sizeof buf, 0, 0, &more, &io, &n);
  EXPECT_LT(unsent(), waiting);  // sent without waiting
  NiCloseHandle(ni);
  EXPECT_EQ(QovSSLDone(), 0);
}

TEST_F(QsslSlots, BlockingReadAndWriteRefuseOtherModes) {
  LeafPeer peer;
  ASSERT_NO_FATAL_FAILURE(InitAndConnectToLeaf(&peer, true));
  auto& [server, ni, h] = peer;
  int n = 0;
  char buf[4];
  EXPECT_EQ(QovISSLProvider()->read(h, buf, sizeof buf, &n), QSSLERR_BLOCKMODE_MISMATCH);
  EXPECT_EQ(QovISSLProvider()->write(h, "x", 1, &n), QSSLERR_BLOCKMODE_MISMATCH);
  int pending = -1;
  EXPECT_EQ(QovISSLProvider()->pending(h, &pending), 0);
  EXPECT_EQ(pending, 0);
  peer.EndAll();
}

// Slot 27: a server whose caller already took the first bytes of the ClientHello from the socket.
TEST_F(QsslSlots, PrefilledClientHello) {
  ASSERT_EQ(Init(QSSL_DEFCRED_SERVER, P("leaf.p12")), 0);
  Child client;
  int lfd = -1, fd = -1;
  ASSERT_NO_FATAL_FAILURE(AcceptOpensslClient(&client, P("ca.pem"), "localhost", &lfd, &fd));
  char first[40];
  ssize_t got = 0;
  for (int i = 0; i < 100 && got < static_cast<ssize_t>(sizeof first); ++i) {
    const ssize_t r = recv(fd, first + got, sizeof first - static_cast<size_t>(got), 0);
    if (r <= 0) break;
    got += r;
  }
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof first));
  QSSL_HDL h = QSSL_INVALID_HDL;
  SI_SOCK sock{};
  ASSERT_NO_FATAL_FAILURE(ServerSessionOn(fd, AUTH_NO_CLIENT_CERT, &sock, &h));
  int used = -1;
  EXPECT_EQ(QovISSLProvider()->prefill_read_buffer(h, first, 66560, &used), QSSLERR_BAD_PARAM_VALUE);
  ASSERT_EQ(QovISSLProvider()->prefill_read_buffer(h, first, static_cast<int>(sizeof first), &used), 0);
  EXPECT_EQ(used, static_cast<int>(sizeof first));
  EXPECT_EQ(h->prefill, 1);
  ASSERT_EQ(QovSSLSessionStart(h), 0);
  EXPECT_STREQ(VeltPS(h)->head.server_name, "localhost");
  EXPECT_EQ(QovISSLProvider()->prefill_read_buffer(h, first, 1, &used), QSSLERR_SESSION_ALREADY_STARTED);
  const char ping[] = "after prefill\n";
  ASSERT_EQ(write(client.in, ping, sizeof ping - 1), static_cast<ssize_t>(sizeof ping - 1));
  EXPECT_EQ(ReadAtLeast(h, sizeof ping - 1), ping);
  EXPECT_EQ(QovSSLSessionDone(&h), 0);
  close(fd);
  close(lfd);
  EXPECT_EQ(QovSSLDone(), 0);
}

// ---------------------------------------------------------------- the non-blocking calls and their flags

// Two answers waiting in the socket: read-ahead (flag 4) takes both in one call, an exact read
// (flag 1) and a plain one take one record per call.
TEST_F(QsslSlots, ReadAheadAndExactReads) {
  for (int flags : {0x4, 0x1, 0}) {
    SCOPED_TRACE(flags);
    LeafPeer peer;
    ASSERT_NO_FATAL_FAILURE(InitAndConnectToLeaf(&peer, false, {"-no_tls1_3"}));
    auto& [server, ni, h] = peer;
    // Only the ClientHello goes out at the start; the server's whole first flight then waits in the
    // socket, and a read-ahead takes it at once: its records are merged and fed together.
    kill(server.pid, SIGSTOP);  // no answer before the start has returned
    const int start = QovISSLSessionStartNB(h, 0);
    kill(server.pid, SIGCONT);
    ASSERT_EQ(start, QSSLRC_EWOULDBLOCK);
    WaitForBytes(h, 1500);
    std::string text;
    {
      TraceCapture trace(4);
      ASSERT_EQ(DriveNB(h, flags), 0);
      text = trace.Stop();
    }
    ASSERT_EQ(h->state, 4);
    EXPECT_EQ(text.find("merging TLS record type=22 (Handshake)") != std::string::npos, flags == 0x4) << text;
    int io = 0, n = 0;
    char more = 0;
    ASSERT_EQ(QovSSLWriteNB(h, "ab\ncd\n", 6, 0, 5000, &io, &n), 0);
    ASSERT_EQ(n, 6);
    WaitForBytes(h, 2 * (5 + 3 + 16));  // two records of three bytes each (at least a 16-byte tag each)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // and the rest of the second
    char buf[100];
    ASSERT_EQ(QovSSLReadNB(h, buf, sizeof buf, flags, 5000, &more, &io, &n), 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), flags == 0x4 ? "ba\ndc\n" : "ba\n");
    if (flags != 0x4) {
      ASSERT_EQ(QovSSLReadNB(h, buf, sizeof buf, flags, 5000, &more, &io, &n), 0);
      EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "dc\n");
    }
    NiCloseHandle(ni);  // the handle carries the session: closing it ends the session
    EXPECT_EQ(QovSSLDone(), 0);
  }
}

// TLS 1.3: session tickets after the handshake take the place of data. With flag 0x8000 the read
// then goes on without waiting (a would-block, not a wait without end); a read without buffer
// keeps the last byte of a data record in the socket, which stays readable for the caller.
TEST_F(QsslSlots, Tls13TicketsAndTheCautiousLastByte) {
  ASSERT_EQ(Init(QSSL_DEFCRED_ANON, P("ca_trust.p12"), "1056:PFS:HIGH:!aECDSA::EC_X25519:EC_P256"), 0);
  LeafPeer peer;
  ASSERT_NO_FATAL_FAILURE(ConnectToLeaf(&peer));
  auto& [server, ni, h] = peer;
  const int start = QovISSLSessionStartNB(h, 5000);
  ASSERT_TRUE(start == 0 || start == QSSLRC_EWOULDBLOCK) << start;
  ASSERT_EQ(DriveNB(h), 0);
  ASSERT_EQ(h->protocol_version, 0x0304);
  int io = 0, n = 0;
  char more = 0;
  char buf[100];
  EXPECT_EQ(QovSSLReadNB(h, buf, sizeof buf, 0x8000, -1, &more, &io, &n), QSSLRC_EWOULDBLOCK);
  EXPECT_EQ(n, 0);
  ASSERT_EQ(QovSSLWriteNB(h, "xyz\n", 4, 0, 5000, &io, &n), 0);
  WaitForBytes(h, 5 + 4 + 17);
  EXPECT_EQ(QovSSLReadNB(h, nullptr, 0, 0x800, 0, &more, &io, &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(VeltPS(h)->byte_held);
  pollfd p{h->sock_no, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 1);                                         // the held byte keeps the socket readable
  EXPECT_EQ(QovSSLReadNB(h, nullptr, 0, 0x800, 0, &more, &io, &n), 0);  // the same result again
  ASSERT_EQ(QovSSLReadNB(h, buf, sizeof buf, 0, 5000, &more, &io, &n), 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "zyx\n");
  EXPECT_FALSE(VeltPS(h)->byte_held);
  NiCloseHandle(ni);
  EXPECT_EQ(QovSSLDone(), 0);
}

// Output that cannot go out at the end: with flag 0x400 the end waits for a later call, without it
// the end reports the unsent data (-77) and frees the session.
TEST_F(QsslSlots, EndWithUnsentData) {
  LeafPeer peer;
  ASSERT_NO_FATAL_FAILURE(StopReadingAndWriteUntilOutputWaits(&peer));
  auto& [server, ni, h] = peer;
  // The network handle must not end the session behind our back.
  h->ni_hdl = NI_INVALID_HDL;
  NiICheckHdl(ni, "test")->con.mSSLHandle = nullptr;
  NiICheckHdl(ni, "test")->mSSLState = 0;
  h->io_flags = 0x400;
  QovISSLSetCallTimeout(h, 0);
  EXPECT_EQ(QovISSLProvider()->session_done(h), QSSLRC_EWOULDBLOCK);
  EXPECT_NE(h->provider_session, nullptr);  // intact for a later call
  h->io_flags = 0;
  EXPECT_EQ(QovISSLProvider()->session_done(h), QSSLERR_UNSENT_DATA);
  EXPECT_EQ(h->provider_session, nullptr);
  EXPECT_EQ(QovSSLSessionDone(&h), 0);
  kill(server.pid, SIGCONT);
  NiCloseHandle(ni);
  EXPECT_EQ(QovSSLDone(), 0);
}

// Closing a network handle whose session cannot end cleanly (what waits to go out can no longer be
// sent) ends the session and reports that end's code; the ended session is not asked about it.
TEST_F(QsslSlots, CloseWithAFailingSessionEnd) {
  LeafPeer peer;
  ASSERT_NO_FATAL_FAILURE(StopReadingAndWriteUntilOutputWaits(&peer));
  auto& [server, ni, h] = peer;
  // The socket under the session stops being one, so the waiting output fails at once.
  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devnull, 0);
  ASSERT_EQ(dup2(devnull, h->sock_no), h->sock_no);
  close(devnull);
  EXPECT_EQ(NiCloseHandle(ni), QOV_O_K);
  EXPECT_EQ(std::string(ErrGetFld(ERR_FLD_TEXT)), "QSSLERR_SISEND");
  EXPECT_EQ(std::string(ErrGetFld(ERR_FLD_DETAIL)), std::string("QSSL: ") + QovISSLGetErrorText(QSSLERR_SISEND));
  h = QSSL_INVALID_HDL;
  kill(server.pid, SIGCONT);
  EXPECT_EQ(QovSSLDone(), 0);
}

TEST_F(QsslSlots, DamagedLastRecordAsADebuggingAid) {
  LeafPeer peer;
  ASSERT_NO_FATAL_FAILURE(InitAndConnectToLeaf(&peer, true, {"-no_tls1_3"}));
  auto& [server, ni, h] = peer;
  EXPECT_EQ(Exchange(h, "mac\n"), "cam\n");
  h->io_flags = static_cast<int>(0x80000000u);
  QovISSLSetCallTimeout(h, 5000);
  EXPECT_EQ(QovISSLProvider()->session_done(h), 0);
  EXPECT_TRUE(server.WaitFor("bad record mac")) << server.seen;
  peer.EndAll();
}

// ---------------------------------------------------------------- the end of a connection

TEST_F(QsslSlots, ConnectionEndWithAndWithoutCloseNotify) {
  ASSERT_EQ(Init(QSSL_DEFCRED_ANON, P("ca_trust.p12")), 0);
  {
    // A web server that answers and says goodbye properly.
    LeafPeer peer;
    ASSERT_NO_FATAL_FAILURE(ConnectToLeaf(&peer, {"-www"}));
    auto& [server, ni, h] = peer;
    ASSERT_EQ(QovSSLSessionStart(h), 0);
    int n = 0;
    ASSERT_EQ(QovSSLWrite(h, "GET / HTTP/1.0\r\n\r\n", 18, 5000, &n), 0);
    char buf[8192];
    int rc = 0;
    std::string page;
    while ((rc = QovSSLRead(h, buf, sizeof buf, 5000, &n)) == 0) page.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(rc, QSSLRC_CONN_CLOSED);
    EXPECT_EQ(page.rfind("HTTP/1.0 200 ok", 0), 0u) << page.substr(0, 80);
    EXPECT_EQ(QovISSLSessionTruncated(h), 0);
    QovSSLSessionDone(&h);
    NiCloseHandle(ni);
  }
  {
    // A server that goes away without a word.
    LeafPeer peer;
    ASSERT_NO_FATAL_FAILURE(ConnectToLeaf(&peer));
    auto& [server, ni, h] = peer;
    ASSERT_EQ(QovSSLSessionStart(h), 0);
    EXPECT_EQ(Exchange(h, "cut\n"), "tuc\n");
    kill(server.pid, SIGKILL);
    char buf[64];
    int n = 0;
    EXPECT_EQ(QovSSLRead(h, buf, sizeof buf, 5000, &n), QSSLRC_CONN_CLOSED);
    EXPECT_EQ(QovISSLSessionTruncated(h), 1);
    QovSSLSessionDone(&h);
    NiCloseHandle(ni);
  }
  EXPECT_EQ(QovISSLSessionTruncated(QSSL_INVALID_HDL), QSSLERR_BAD_QSSL_HDL);
  EXPECT_EQ(QovSSLDone(), 0);
}

// ---------------------------------------------------------------- limits of whole calls

// Runs `call` on a session to the dribbling peer, which must end with `want`; then ends the session,
// its handle and the layer, and checks that the peer was cut off before it was through.
template <class Call>
void ExpectCutOff(qovtest::DribblingPeer* peer, QSSL_HDL h, NI_HDL ni, Call call, int want) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call(), want);
  const auto took = std::chrono::steady_clock::now() - start;
  QovSSLSessionDone(&h);
  NiCloseHandle(ni);
  EXPECT_TRUE(peer->CutOff()) << peer->sent() << " bytes sent";
  EXPECT_LT(took, std::chrono::seconds(10));  // only a guard against a call without end
  EXPECT_EQ(QovSSLDone(), 0);
}

// The limit of a handshake holds for the whole handshake: a server that answers the hello with one
// long record, a byte every half millisecond (each well within any single wait), is cut off when
// the limit is over.
TEST_F(QsslSlots, HandshakeLimitHoldsAgainstADribblingServer) {
  ASSERT_EQ(Init(QSSL_DEFCRED_ANON, P("ca_trust.p12")), 0);
  qovtest::DribblingPeer server(std::string("\x16\x03\x03\x48\x00", 5), 0x4800, 15000, true);
  ASSERT_GT(server.port(), 0);
  NI_HDL ni = NI_INVALID_HDL;
  QSSL_HDL h = NewSession(server.port(), "localhost", &ni);
  ASSERT_NE(h, QSSL_INVALID_HDL);
  ASSERT_EQ(QovISSLSetStartTimeout(h, 2000), 0);
  ExpectCutOff(&server, h, ni, [&] { return QovSSLSessionStart(h); }, QSSLRC_EWOULDBLOCK);
}

// The same for the time-out of a read: after a real handshake the server's side starts a long
// record and sends the rest of it a byte every half millisecond.
TEST_F(QsslSlots, ReadLimitHoldsAgainstADribblingServer) {
  ASSERT_EQ(Init(QSSL_DEFCRED_ANON, P("ca_trust.p12")), 0);
  Child server;
  const int port = StartServer(&server, "leaf", {"-cert_chain", P("ca.pem"), "-no_tls1_3"});
  ASSERT_GT(port, 0);
  qovtest::DribblingPeer relay(std::string("\x17\x03\x03\x48\x00", 5), 0x4800, 25000, false, port);
  ASSERT_GT(relay.port(), 0);
  NI_HDL ni = NI_INVALID_HDL;
  QSSL_HDL h = NewSession(relay.port(), "localhost", &ni);
  ASSERT_NE(h, QSSL_INVALID_HDL);
  ASSERT_EQ(QovSSLSessionStart(h), 0);
  relay.Dribble();
  char buf[8192];
  int n = 0;
  ExpectCutOff(&relay, h, ni, [&] { return QovSSLRead(h, buf, sizeof buf, 2000, &n); }, QSSLRC_EWOULDBLOCK);
}

// ---------------------------------------------------------------- a network handle carrying TLS

TEST_F(QsslSlots, BufferedNetworkHandleOverTls) {
  LeafPeer peer;
  ASSERT_NO_FATAL_FAILURE(InitAndConnectToLeaf(&peer, false));
  auto& [server, ni, q] = peer;
  NIHDL* h = NiICheckHdl(ni, "test");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(NiBufIHdlInit(h), QOV_O_K);
  NIBUFHDL* b = h->mBufHdl;
  int handled = 0;
  ASSERT_EQ(nitest::SetBufParam(h, b, NI_TALKMODE, NI_DT_RAW, NI_RAW_IO, &handled), QOV_O_K);
  const int start = QovISSLSessionStartNB(q, 5000);
  ASSERT_TRUE(start == 0 || start == QSSLRC_EWOULDBLOCK) << start;
  EXPECT_EQ(h->con.mSSLHandle, static_cast<void*>(q));
  EXPECT_NE(h->mSSLState & 1, 0);  // TLS active on the handle
  const std::string line = "buffered over tls\n";
  NI_RC rc = NIETIMEOUT;
  int written = 0;
  for (int i = 0; i < 200 && rc == NIETIMEOUT; ++i)
    rc = NiBufIWrite(h, b, line.data(), static_cast<int>(line.size()), 100, &written);
  ASSERT_EQ(rc, QOV_O_K);
  EXPECT_EQ(written, static_cast<int>(line.size()));
  EXPECT_EQ(h->mSSLState & 9, 9);  // the handshake finished on the way
  std::string in;
  char buf[256];
  for (int i = 0; i < 100 && in.size() < line.size(); ++i) {
    int n = 0;
    rc = NiBufIRead(h, b, buf, sizeof buf, 100, &n);
    if (rc == QOV_O_K)
      in.append(buf, static_cast<size_t>(n));
    else
      ASSERT_EQ(rc, NIETIMEOUT);
  }
  EXPECT_EQ(in, "slt revo dereffub\n");
  EXPECT_STREQ(NiSSLIStatStr(h), "SSL: CONNECTED");
  EXPECT_EQ(NiCloseHandle(ni), QOV_O_K);  // ends the session too
  EXPECT_EQ(QovSSLDone(), 0);
}

// ---------------------------------------------------------------- the table itself

// Every slot of the table is filled and answers through the table; the entry after the last is empty.
TEST_F(QsslSlots, EverySlotAnswersThroughTheTable) {
  ASSERT_EQ(Init(QSSL_DEFCRED_SERVER, P("leaf.p12")), 0);
  const QSSL_PROVIDER* t = QovISSLProvider();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->init, &VeltSSL_Init);
  EXPECT_EQ(t->done, &VeltSSL_Done);
  EXPECT_EQ(t->end, nullptr);
  const char* in_use = nullptr;
  const char* configured = nullptr;
  const char* fallback = nullptr;
  const char* dir = nullptr;
  ASSERT_EQ(t->get_default_cred_info(ROLE_SERVER, &in_use, &configured, &fallback, &dir), 0);  // 25
  ASSERT_NE(configured, nullptr);
  QSSL_CTX_ENTRY* ctx = qssl_defcred[ROLE_SERVER].cred->ctx;
  int before = -2, after = -2;
  EXPECT_EQ(t->server_cache_cleanup(ctx, static_cast<long>(time(nullptr)), &before, &after), 0);  // 10
  EXPECT_GE(before, 0);
  EXPECT_GE(after, 0);
  CRED_HDL cred = nullptr;
  ASSERT_EQ(t->create_cred_hdl(P("leaf.p12").c_str(), ROLE_SERVER, nullptr, -1, -1, &cred), 0);  // 12
  ASSERT_NE(cred, nullptr);
  QSSL_HDL srv = QSSL_INVALID_HDL;
  ASSERT_EQ(QovSSLSessionInit(&srv, ROLE_SERVER, AUTH_NO_CLIENT_CERT), 0);
  int auth = -1;
  EXPECT_EQ(t->set_session_cred(srv, configured, &auth), 0);     // 11
  EXPECT_EQ(t->set_session_cred_hdl(srv, cred, &auth), 0);       // 13
  EXPECT_EQ(t->modify_cache_by_cred_hdl(cred, 1, 100, 600), 0);  // 16
  char changed = -1;
  EXPECT_EQ(t->reload_cred_hdl(cred, 0, nullptr, -1, -1, &changed), 0);  // 15
  int count = -1;
  EXPECT_EQ(t->reload(configured, 0, &count), 0);  // 14
  EXPECT_GE(count, 1);
  EXPECT_EQ(t->set_cred_param(cred, 99, nullptr, "x"), QSSLERR_UNKNOWN_CRED_PARAM);  // 23
  char buf[64] = "";
  EXPECT_EQ(t->get_cred_param(cred, 99, nullptr, buf), QSSLERR_UNKNOWN_CRED_PARAM);  // 24
  EXPECT_EQ(t->set_session_param(srv, 1, nullptr, "abc"), 0);                        // 21
  int len = sizeof buf;
  EXPECT_EQ(t->get_session_param(srv, 1, &len, buf), QSSLERR_SESSION_NOT_STARTED);  // 22
  EXPECT_EQ(t->set_param(1, 1, nullptr, nullptr), 0);                               // 26
  EXPECT_EQ(QovSSLSessionDone(&srv), 0);
  EXPECT_EQ(QovSSLDone(), 0);  // through slot 1
}

// ---------------------------------------------------------------- small helpers

TEST(QsslProvHelpers, JoinPath) {
  char buf[10];
  EXPECT_EQ(veltssl_JoinPath("/abc", "defg", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "/abc/defg");
  EXPECT_EQ(veltssl_JoinPath("/abc", "defgh", buf, sizeof buf), -1);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(veltssl_JoinPath(nullptr, "x", buf, sizeof buf), -1);
  EXPECT_EQ(veltssl_JoinPath("d", nullptr, buf, sizeof buf), -1);
  EXPECT_EQ(veltssl_JoinPath("d", "f", buf, 0), -1);
}

TEST(QsslProvHelpers, LongLibraryTextsInPieces) {
  std::string lines;
  for (int i = 0; i < 100; ++i) lines += std::string(99, static_cast<char>('a' + i % 26)) + "\n";
  ASSERT_EQ(lines.size(), 10000u);
  TraceCapture trace(3);
  EXPECT_EQ(veltssl_trace_long_text("tag", "here", lines.c_str()), 3);
  EXPECT_EQ(veltssl_trace_long_text("tag", "here", "short text"), 1);
  EXPECT_EQ(veltssl_trace_long_text("tag", "here", std::string(10000, 'z').c_str()), 1);  // no line end to cut at
  const std::string text = trace.Stop();
  EXPECT_NE(text.find("KRV[tag]: short text [here]\n"), std::string::npos);
  EXPECT_NE(text.find("KRV[tag]: " + lines.substr(0, 99) + "\n"), std::string::npos);
}

TEST(QsslProvHelpers, FailedSocketModeSwitchIsAnError) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  close(fds[0]);
  close(fds[1]);
  SI_SOCK sock{fds[0], 1, 1, 0};  // a closed descriptor
  EXPECT_NE(QovISSLSiSetBlockMode(&sock, 0), QOV_O_K);
}

}  // namespace
