// Time stamps from a service reached by https: the client runs TLS through the TLS session layer,
// directly or through an HTTP CONNECT tunnel, against a TLS server made with the test's own keys.
#include <chrono>
#include <climits>

#include "../common/dribbling_peer.h"
#include "../qssl/qssl_test_peers.h"
#include "crypto_test_util.h"
#include "qovssl.h"

using namespace crypto_test;
using qssl_test::Pkcs12;
using qssl_test::RawServer;
using qssl_test::SelfSigned;
using qssl_test::TraceCapture;

namespace {

// The service in front of the test's TLS key, serving `count` connections.
struct TlsResponder : Responder {
  TlsResponder(const std::string& dir, int count, const std::string& options = "")
      : Responder(dir, count, "--tls srv.pem srv.key " + options) {}
};

class TsaTlsTest : public CryptoTest {
 protected:
  // Keys and certificates are made once for the suite and copied into each test's directory.
  static void SetUpTestSuite() {
    keys_ = new qovtest::TempDir;
    MakeKeys(keys_->Path());
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }
  static void MakeKeys(const std::string& d) {
    // The service's key and certificate (for "localhost"), a stranger's certificate, a client key.
    ASSERT_TRUE(SelfSigned(d, "srv", "localhost", "localhost"));
    ASSERT_TRUE(SelfSigned(d, "other", "stranger"));
    ASSERT_TRUE(SelfSigned(d, "cli", "tsaclient"));
    // Trust stores (PKCS#12 without a password): the service's certificate, or the stranger's.
    ASSERT_TRUE(Pkcs12(d, "trust.pse", "srv.pem"));
    ASSERT_TRUE(Pkcs12(d, "stranger.pse", "other.pem"));
    // The client's own key file: its key and certificate, and the service's certificate to trust.
    ASSERT_TRUE(Pkcs12(d, "client.pse", "cli.pem", "cli.key", "srv.pem"));
  }
  void SetUp() override {
    CryptoTest::SetUp();
    VkmUtilSetPostForTests(nullptr);  // the real client
    unsetenv("QOVMANIFEST_SSL_PSE");
    const std::string d = tmp_.Path();
    ASSERT_NE(keys_, nullptr);
    ASSERT_EQ(Sh(d, "cp " + Quote(keys_->Path()) + "/* ."), 0);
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
    VkmUtilSetNetTimeoutForTests(0);
    if (!cwd_.empty()) {
      EXPECT_EQ(chdir(cwd_.c_str()), 0);
    }
    CryptoTest::TearDown();
  }
  void Trust(const char* store) { ASSERT_EQ(Sh(tmp_.Path(), std::string("cp ") + store + " QOVSSL.pse"), 0); }
  // One POST of a dummy query; the code and the error text.
  int Post(const std::string& url, const char* proxy, std::string* text) {
    VkmUtilErrorText et{nullptr, 0};
    unsigned char* reply = nullptr;
    uint64_t length = 0;
    int code =
        VkmUtilHttpPost(&et, 0, url.c_str(), proxy, "application/timestamp-query", 3,
                        reinterpret_cast<const unsigned char*>("qry"), "application/timestamp-reply", &reply, &length);
    *text = et.text ? et.text : "";
    VkmUtilFree(reply, __LINE__);
    VkmUtilFree(et.text, __LINE__);
    return code;
  }
  std::string cwd_;
  CtxPtr loaded_;
  static qovtest::TempDir* keys_;
};
qovtest::TempDir* TsaTlsTest::keys_ = nullptr;

}  // namespace

TEST_F(TsaTlsTest, TimeStampOverHttpsDirectAndThroughATunnel) {
  Trust("trust.pse");
  TlsResponder tsa(tmp_.Path(), 2, "--proxy");
  ASSERT_FALSE(tsa.port.empty());
  ASSERT_FALSE(tsa.proxy_port.empty());
  const std::string url = "https://localhost:" + tsa.port + "/ts";

  ExpectStampedAndValid("over TLS", url);

  // Through the proxy: a CONNECT for the service's host and port, then TLS to the service, with the
  // request line in its absolute form.
  const std::string proxy = "http://127.0.0.1:" + tsa.proxy_port;
  ASSERT_FALSE(SignThrough("through the tunnel", url, proxy.c_str()).empty());

  const std::string log = ReadFile(tmp_.Path("requests.log"));
  EXPECT_NE(log.find("POST /ts HTTP/1.0\nUser-Agent: QOV\nAccept-Encoding: \nAccept: application/timestamp-reply\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("POST " + url + " HTTP/1.0\n"), std::string::npos) << log;
  EXPECT_EQ(ReadFile(tmp_.Path("proxy.log")), "CONNECT localhost:" + tsa.port + " HTTP/1.0\n");
}

// Over TLS too, a complete reply ends the read while the service keeps the session open.
TEST_F(TsaTlsTest, CompleteReplyOverAKeptOpenSession) {
  Trust("trust.pse");
  VkmUtilSetNetTimeoutForTests(30000);
  TlsResponder tsa(tmp_.Path(), 1, "--keep-open");
  ASSERT_FALSE(tsa.port.empty());
  ExpectStampedAndValid("kept open over TLS", "https://localhost:" + tsa.port + "/ts");
}

TEST_F(TsaTlsTest, ClientKeyFileFromTheEnvironment) {
  // No anonymous trust store at all: the client's own key file carries what it trusts.
  setenv("QOVMANIFEST_SSL_PSE", tmp_.Path("client.pse").c_str(), 1);
  TlsResponder tsa(tmp_.Path(), 1, "--client-ca cli.pem");
  ASSERT_FALSE(tsa.port.empty());
  std::string text;
  EXPECT_EQ(Post("https://localhost:" + tsa.port + "/ts", nullptr, &text), 0) << text;
  EXPECT_NE(ReadFile(tmp_.Path("requests.log")).find("Client: commonName=tsaclient"), std::string::npos);
}

TEST_F(TsaTlsTest, RefusedServices) {
  Trust("trust.pse");
  TlsResponder tsa(tmp_.Path(), 2);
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
  EXPECT_EQ(ReadFile(tmp_.Path("requests.log")), "");  // nothing was ever sent
}

TEST_F(TsaTlsTest, MissingTrustStoreAndPlainService) {
  std::string text;
  // No "./QOVSSL.pse": the TLS layer cannot start.
  EXPECT_EQ(Post("https://localhost:1/ts", nullptr, &text), 9);
  EXPECT_NE(text.find("Error in SSL initialization: QovSSLInit() == "), std::string::npos) << text;
  // A service that answers in plain HTTP.
  Trust("trust.pse");
  Responder plain(tmp_.Path(), 1);
  ASSERT_FALSE(plain.port.empty());
  EXPECT_EQ(Post("https://localhost:" + plain.port + "/ts", nullptr, &text), 9);
  EXPECT_NE(text.find("Error in SSL: QovSSLSessionStart() == "), std::string::npos) << text;
}

TEST_F(TsaTlsTest, ReplyCutWithoutCloseNotifyIsRefused) {
  // Without a length the reply ends with the connection; a TLS end without close_notify cannot
  // tell a complete reply from one cut short by someone in between, so it is refused. With the
  // length announced and met, the same end is harmless (the other tests' service closes so too).
  Trust("trust.pse");
  TlsResponder tsa(tmp_.Path(), 1, "--no-length");
  ASSERT_FALSE(tsa.port.empty());
  std::string text;
  EXPECT_EQ(Post("https://localhost:" + tsa.port + "/ts", nullptr, &text), 9);
  EXPECT_NE(text.find("without close_notify before the reply was complete"), std::string::npos) << text;
}

TEST_F(TsaTlsTest, SilentTlsServiceEndsInAnError) {
  // The service takes the connection and never answers the handshake: the client's network limit
  // (shortened here) ends the wait.
  Trust("trust.pse");
  VkmUtilSetNetTimeoutForTests(300);
  RawServer silent;
  ASSERT_GT(silent.port(), 0);
  std::string text;
  EXPECT_EQ(Post("https://127.0.0.1:" + std::to_string(silent.port()) + "/ts", nullptr, &text), 9);
  EXPECT_NE(text.find("Error in SSL: QovSSLSessionStart() == -71 (QSSLRC_EWOULDBLOCK)"), std::string::npos) << text;
}

TEST_F(TsaTlsTest, DribblingTlsServiceIsCutOffAtTheLimit) {
  // The service answers the hello with one long record, a byte every half millisecond: every single
  // wait is short, and still the exchange's limit (shortened here) ends the handshake.
  Trust("trust.pse");
  VkmUtilSetNetTimeoutForTests(2000);
  qovtest::DribblingPeer service(std::string("\x16\x03\x03\x48\x00", 5), 0x4800, 15000, true);
  ASSERT_GT(service.port(), 0);
  std::string text;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Post("https://127.0.0.1:" + std::to_string(service.port()) + "/ts", nullptr, &text), 9);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(text.find("Error in SSL: QovSSLSessionStart() == -71 (QSSLRC_EWOULDBLOCK)"), std::string::npos) << text;
  EXPECT_TRUE(service.CutOff()) << service.sent() << " bytes sent";
  EXPECT_LT(took, std::chrono::seconds(10));  // only a guard against an exchange without end
}

TEST_F(TsaTlsTest, FullTraceOfTheTlsLayerHoldsNoCredentials) {
  Trust("trust.pse");
  TlsResponder tsa(tmp_.Path(), 1);
  ASSERT_FALSE(tsa.port.empty());
  TraceCapture capture(3);
  ASSERT_TRUE(capture.ok());
  std::string text;
  const int code = Post("https://tsauser:pa55word@localhost:" + tsa.port + "/ts", nullptr, &text);
  const std::string trace = capture.Stop();
  EXPECT_EQ(code, 0) << text;
  EXPECT_NE(trace.find("QovSSLSessionStart"), std::string::npos);
  EXPECT_NE(trace.find("new SSL session"), std::string::npos) << trace.substr(0, 4000);
  EXPECT_EQ(trace.find("pa55word"), std::string::npos);
  EXPECT_EQ(trace.find("dHNhdXNlcjpwYTU1d29yZA"), std::string::npos);  // Base64 of "tsauser:pa55word"
  EXPECT_EQ(trace.find("PRIVATE KEY"), std::string::npos);
  // The service received the credentials.
  EXPECT_NE(ReadFile(tmp_.Path("requests.log")).find("Authorization: Basic dHNhdXNlcjpwYTU1d29yZA=="),
            std::string::npos);
}
