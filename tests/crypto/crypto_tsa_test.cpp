// Time stamps from a service on the loopback interface, over the network
// interface and the client's own HTTP/1.0 exchange.
#include "crypto_test_util.h"

using namespace crypto_test;

namespace {

// Starts the test time-stamp service in `dir`, serving `count` requests.
struct Responder {
  FILE *pipe = nullptr;
  std::string port;
  Responder(const std::string &dir, int count) {
    std::string cmd = "cd " + Quote(dir) + " && exec python3 " +
                      Quote(std::string(QOV_TEST_SOURCE_DIR) + "/tests/tools/tsa_responder.py") + " " + Quote(dir) +
                      " " + std::to_string(count);
    pipe = popen(cmd.c_str(), "r");
    char line[64] = "";
    if (pipe && fgets(line, sizeof line, pipe)) port = std::string(line, strcspn(line, "\n"));
  }
  ~Responder() {
    if (pipe) pclose(pipe);
  }
};

}  // namespace

TEST_F(CryptoTest, TimeStampOverHttp) {
  VkmUtilSetPostForTests(nullptr);  // the real client
  Responder tsa(tmp_.path(), 2);
  ASSERT_FALSE(tsa.port.empty());
  const std::string url = "http://127.0.0.1:" + tsa.port + "/ts";

  CtxPtr c = Writer();
  ASSERT_EQ(AddFile(c.get(), "a.txt", "over the wire"), VKM_OK);
  ASSERT_EQ(ManifestSign(c.get(), P("signer.pse").c_str(), "secret", url.c_str(), nullptr), VKM_OK)
      << ManifestLastErrorText(c.get());
  std::string text(c->text, (size_t)c->usedLength);
  Outcome o = Verify(text, nullptr, nullptr, P("clean.p7s"));
  EXPECT_EQ(o.rc, VKM_OK) << o.text;

  // Through a proxy the request line holds the service's absolute URL.
  CtxPtr d = Writer();
  ASSERT_EQ(AddFile(d.get(), "a.txt", "via proxy"), VKM_OK);
  const std::string proxy = "http://127.0.0.1:" + tsa.port;
  ASSERT_EQ(ManifestSign(d.get(), P("signer.pse").c_str(), "secret", "http://127.0.0.1:1/ts", proxy.c_str()), VKM_OK)
      << ManifestLastErrorText(d.get());

  std::string log = ReadFile(tmp_.file("requests.log"));
  EXPECT_NE(log.find("POST /ts HTTP/1.0\nUser-Agent: QOV\nAccept-Encoding: \nAccept: application/timestamp-reply\n"
                     "Content-Type: application/timestamp-query\nContent-Length: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("POST http://127.0.0.1:1/ts HTTP/1.0\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Host:"), std::string::npos) << log;
}

TEST_F(CryptoTest, TimeStampServiceFailures) {
  VkmUtilSetPostForTests(nullptr);
  struct Case {
    const char *what;
    std::string url;
    const char *proxy;
    const char *message;
  } cases[] = {
    {"no scheme separator", "127.0.0.1/ts", nullptr, "does not have scheme/host separator (://)"},
    {"credentials without colon", "http://user@127.0.0.1/ts", nullptr, "does not have :-sign to separate them"},
    {"proxy with credentials", "http://127.0.0.1:1/ts", "http://u:p@127.0.0.1:3128",
     "specifies user/password; this code does not support proxy authentication"},
    {"nobody listening", "http://127.0.0.1:1/ts", nullptr, "Connection to host/proxy failed: NiRawHandle(\"127.0.0.1\",1)"},
  };
  for (const Case &k : cases) {
    CtxPtr c = Writer();
    ASSERT_EQ(AddFile(c.get(), "a", "x"), VKM_OK);
    EXPECT_EQ(ManifestSign(c.get(), P("signer.pse").c_str(), "secret", k.url.c_str(), k.proxy), VKM_ESIGNATURE)
        << k.what;
    std::string text = ManifestLastErrorText(c.get());
    EXPECT_NE(text.find(k.message), std::string::npos) << k.what << ": " << text;
    EXPECT_EQ(text.rfind("Timestamp request failed <-- ", 0), 0u) << text;
  }
  // Credentials in a URL are never shown.
  CtxPtr c = Writer();
  ASSERT_EQ(AddFile(c.get(), "a", "x"), VKM_OK);
  ManifestSign(c.get(), P("signer.pse").c_str(), "secret", "user:topsecret@127.0.0.1/ts", nullptr);
  EXPECT_EQ(std::string(ManifestLastErrorText(c.get())).find("topsecret"), std::string::npos);
}
