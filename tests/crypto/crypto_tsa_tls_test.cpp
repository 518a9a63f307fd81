// Time stamps from a service reached by https: the client runs TLS through the TLS session layer,
// directly or through an HTTP CONNECT tunnel, against a TLS server made with the test's own keys.
#include <climits>

#include "crypto_test_util.h"
#include "qovssl.h"

using namespace crypto_test;

namespace {

// The service: tsa_tls_responder.py in the test's directory, serving `count` connections.
struct TlsResponder {
  FILE *pipe = nullptr;
  std::string port, proxy_port;
  TlsResponder(const std::string &dir, int count, const std::string &extra = "") {
    std::string cmd = "cd " + Quote(dir) + " && exec python3 " +
                      Quote(std::string(QOV_TEST_SOURCE_DIR) + "/tests/tools/tsa_tls_responder.py") + " " +
                      Quote(dir) + " " + std::to_string(count) + " srv.pem srv.key " + extra;
    pipe = popen(cmd.c_str(), "r");
    char line[64] = "";
    if (pipe && fgets(line, sizeof line, pipe)) port = std::string(line, strcspn(line, "\n"));
    if (extra.find("--proxy") != std::string::npos && pipe && fgets(line, sizeof line, pipe))
      proxy_port = std::string(line, strcspn(line, "\n"));
  }
  ~TlsResponder() {
    if (pipe) pclose(pipe);
  }
};

class TsaTlsTest : public CryptoTest {
 protected:
  // Keys and certificates are made once for the suite and copied into each test's directory.
  static void SetUpTestSuite() {
    keys_ = new TempDir;
    MakeKeys(keys_->path());
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }
  static void MakeKeys(const std::string &d) {
    // The service's key and certificate (for "localhost"), a stranger's certificate, a client key.
    ASSERT_EQ(Sh(d, "openssl req -x509 -newkey rsa:2048 -nodes -keyout srv.key -out srv.pem -subj /CN=localhost "
                    "-addext subjectAltName=DNS:localhost -days 2"),
              0);
    ASSERT_EQ(Sh(d, "openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -subj /CN=stranger "
                    "-days 2"),
              0);
    ASSERT_EQ(Sh(d, "openssl req -x509 -newkey rsa:2048 -nodes -keyout cli.key -out cli.pem -subj /CN=tsaclient "
                    "-days 2"),
              0);
    // Trust stores (PKCS#12 without a password): the service's certificate, or the stranger's.
    ASSERT_EQ(Sh(d, "openssl pkcs12 -export -nokeys -in srv.pem -out trust.pse -passout pass:"), 0);
    ASSERT_EQ(Sh(d, "openssl pkcs12 -export -nokeys -in other.pem -out stranger.pse -passout pass:"), 0);
    // The client's own key file: its key and certificate, and the service's certificate to trust.
    ASSERT_EQ(Sh(d, "openssl pkcs12 -export -in cli.pem -inkey cli.key -certfile srv.pem -out client.pse "
                    "-passout pass:"),
              0);
  }
  void SetUp() override {
    CryptoTest::SetUp();
    VkmUtilSetPostForTests(nullptr);  // the real client
    unsetenv("QOVMANIFEST_SSL_PSE");
    const std::string d = tmp_.path();
    ASSERT_NE(keys_, nullptr);
    ASSERT_EQ(Sh(d, "cp " + Quote(keys_->path()) + "/* ."), 0);
    // The manifest code has loaded the crypto library before any time stamp is asked for; the TLS
    // layer finds it loaded by its name.
    loaded_ = Writer();
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    cwd_ = cwd;
    // The anonymous trust store is "./QOVSSL.pse": it is looked for in the working directory.
    ASSERT_EQ(chdir(d.c_str()), 0);
  }
  void TearDown() override {
    loaded_.reset();
    unsetenv("QOVMANIFEST_SSL_PSE");
    if (!cwd_.empty()) {
      EXPECT_EQ(chdir(cwd_.c_str()), 0);
    }
    CryptoTest::TearDown();
  }
  void Trust(const char *store) { ASSERT_EQ(Sh(tmp_.path(), std::string("cp ") + store + " QOVSSL.pse"), 0); }
  // One POST of a dummy query; the code and the error text.
  int Post(const std::string &url, const char *proxy, std::string *text) {
    VkmUtilErrorText et{nullptr, 0};
    unsigned char *reply = nullptr;
    uint64_t length = 0;
    int code = VkmUtilHttpPost(&et, 0, url.c_str(), proxy, "application/timestamp-query", 3,
                               reinterpret_cast<const unsigned char *>("qry"), "application/timestamp-reply", &reply,
                               &length);
    *text = et.text ? et.text : "";
    VkmUtilFree(reply, __LINE__);
    VkmUtilFree(et.text, __LINE__);
    return code;
  }
  std::string cwd_;
  CtxPtr loaded_;
  static TempDir *keys_;
};
TempDir *TsaTlsTest::keys_ = nullptr;

}  // namespace

TEST_F(TsaTlsTest, TimeStampOverHttpsDirectAndThroughATunnel) {
  Trust("trust.pse");
  TlsResponder tsa(tmp_.path(), 2, "--proxy");
  ASSERT_FALSE(tsa.port.empty());
  ASSERT_FALSE(tsa.proxy_port.empty());
  const std::string url = "https://localhost:" + tsa.port + "/ts";

  CtxPtr c = Writer();
  ASSERT_EQ(AddFile(c.get(), "a.txt", "over TLS"), VKM_OK);
  ASSERT_EQ(ManifestSign(c.get(), P("signer.pse").c_str(), "secret", url.c_str(), nullptr), VKM_OK)
      << ManifestLastErrorText(c.get());
  Outcome o = Verify(std::string(c->text, (size_t)c->usedLength), nullptr, nullptr, P("clean.p7s"));
  EXPECT_EQ(o.rc, VKM_OK) << o.text;

  // Through the proxy: a CONNECT for the service's host and port, then TLS to the service, with the
  // request line in its absolute form.
  CtxPtr d = Writer();
  ASSERT_EQ(AddFile(d.get(), "a.txt", "through the tunnel"), VKM_OK);
  const std::string proxy = "http://127.0.0.1:" + tsa.proxy_port;
  ASSERT_EQ(ManifestSign(d.get(), P("signer.pse").c_str(), "secret", url.c_str(), proxy.c_str()), VKM_OK)
      << ManifestLastErrorText(d.get());

  const std::string log = ReadFile(tmp_.file("requests.log"));
  EXPECT_NE(log.find("POST /ts HTTP/1.0\nUser-Agent: QOV\nAccept-Encoding: \nAccept: application/timestamp-reply\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("POST " + url + " HTTP/1.0\n"), std::string::npos) << log;
  EXPECT_EQ(ReadFile(tmp_.file("proxy.log")), "CONNECT localhost:" + tsa.port + " HTTP/1.0\n");
}

TEST_F(TsaTlsTest, ClientKeyFileFromTheEnvironment) {
  // No anonymous trust store at all: the client's own key file carries what it trusts.
  setenv("QOVMANIFEST_SSL_PSE", tmp_.file("client.pse").c_str(), 1);
  TlsResponder tsa(tmp_.path(), 1, "--client-ca cli.pem");
  ASSERT_FALSE(tsa.port.empty());
  std::string text;
  EXPECT_EQ(Post("https://localhost:" + tsa.port + "/ts", nullptr, &text), 0) << text;
  EXPECT_NE(ReadFile(tmp_.file("requests.log")).find("Client: commonName=tsaclient"), std::string::npos);
}

TEST_F(TsaTlsTest, RefusedServices) {
  Trust("trust.pse");
  TlsResponder tsa(tmp_.path(), 2);
  ASSERT_FALSE(tsa.port.empty());
  std::string text;
  // The certificate names "localhost", not the address the client was asked to reach.
  EXPECT_EQ(Post("https://127.0.0.1:" + tsa.port + "/ts", nullptr, &text), 9);
  EXPECT_NE(text.find("Error in SSL: QovSSLSessionStart() == -30 (QSSLERR_SERVER_CERT_MISMATCH)"), std::string::npos)
      << text;
  // A service whose certificate the trust store does not hold.
  Trust("stranger.pse");
  EXPECT_EQ(Post("https://localhost:" + tsa.port + "/ts", nullptr, &text), 9);
  EXPECT_NE(text.find("Error in SSL: QovSSLSessionStart() == "), std::string::npos) << text;
  EXPECT_EQ(ReadFile(tmp_.file("requests.log")), "");  // nothing was ever sent
}

TEST_F(TsaTlsTest, MissingTrustStoreAndPlainService) {
  std::string text;
  // No "./QOVSSL.pse": the TLS layer cannot start.
  EXPECT_EQ(Post("https://localhost:1/ts", nullptr, &text), 9);
  EXPECT_NE(text.find("Error in SSL initialization: QovSSLInit() == "), std::string::npos) << text;
  // A service that answers in plain HTTP.
  Trust("trust.pse");
  FILE *peer = popen(("cd " + Quote(tmp_.path()) + " && exec python3 " +
                      Quote(std::string(QOV_TEST_SOURCE_DIR) + "/tests/tools/tsa_responder.py") + " " +
                      Quote(tmp_.path()) + " 1")
                         .c_str(),
                     "r");
  ASSERT_NE(peer, nullptr);
  char line[64] = "";
  ASSERT_NE(fgets(line, sizeof line, peer), nullptr);
  EXPECT_EQ(Post("https://localhost:" + std::string(line, strcspn(line, "\n")) + "/ts", nullptr, &text), 9);
  EXPECT_NE(text.find("Error in SSL: QovSSLSessionStart() == "), std::string::npos) << text;
  pclose(peer);
}

TEST_F(TsaTlsTest, FullTraceOfTheTlsLayerHoldsNoCredentials) {
  Trust("trust.pse");
  TlsResponder tsa(tmp_.path(), 1);
  ASSERT_FALSE(tsa.port.empty());
  FILE *f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  CTrcHandle saved_file = trc_file;
  const int saved_level = trc_level;
  trc_file = f;
  trc_level = 3;
  QovSSLSetTraceFile();
  std::string text;
  const int code = Post("https://tsauser:pa55word@localhost:" + tsa.port + "/ts", nullptr, &text);
  trc_file = saved_file;
  trc_level = saved_level;
  QovSSLSetTraceFile();
  std::string trace;
  std::rewind(f);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) trace.append(buf, n);
  std::fclose(f);
  EXPECT_EQ(code, 0) << text;
  EXPECT_NE(trace.find("QovSSLSessionStart"), std::string::npos);
  EXPECT_NE(trace.find("new SSL session"), std::string::npos) << trace.substr(0, 4000);
  EXPECT_EQ(trace.find("pa55word"), std::string::npos);
  EXPECT_EQ(trace.find("dHNhdXNlcjpwYTU1d29yZA"), std::string::npos);  // Base64 of "tsauser:pa55word"
  EXPECT_EQ(trace.find("PRIVATE KEY"), std::string::npos);
  // The service received the credentials.
  EXPECT_NE(ReadFile(tmp_.file("requests.log")).find("Authorization: Basic dHNhdXNlcjpwYTU1d29yZA=="),
            std::string::npos);
}
