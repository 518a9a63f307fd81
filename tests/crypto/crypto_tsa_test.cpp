// Time stamps from a service on the loopback interface, over the network
// interface and the client's own HTTP/1.0 exchange.
#include "cat.h"
#include "crypto_test_util.h"

using namespace crypto_test;

TEST_F(CryptoTest, TimeStampOverHttp) {
  VkmUtilSetPostForTests(nullptr);  // the real client
  Responder tsa(tmp_.Path(), 2);
  ASSERT_FALSE(tsa.port.empty());
  const std::string url = "http://127.0.0.1:" + tsa.port + "/ts";

  ExpectStampedAndValid("over the wire", url);

  // Through a proxy the request line holds the service's absolute URL.
  const std::string proxy = "http://127.0.0.1:" + tsa.port;
  ASSERT_FALSE(SignThrough("via proxy", "http://127.0.0.1:1/ts", proxy.c_str()).empty());

  std::string log = ReadFile(tmp_.Path("requests.log"));
  EXPECT_NE(log.find("POST /ts HTTP/1.0\nUser-Agent: QOV\nAccept-Encoding: \nAccept: application/timestamp-reply\n"
                     "Content-Type: application/timestamp-query\nContent-Length: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("POST http://127.0.0.1:1/ts HTTP/1.0\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Host:"), std::string::npos) << log;
}

// A service that keeps the connection open after its reply: the reply is complete once its
// announced length is in, long before the exchange's time (shortened to 30 s as a safety net).
TEST_F(CryptoTest, TimeStampFromAServiceThatKeepsTheConnectionOpen) {
  VkmUtilSetPostForTests(nullptr);
  VkmUtilSetNetTimeoutForTests(30000);
  Responder tsa(tmp_.Path(), 1, "--keep-open");
  ASSERT_FALSE(tsa.port.empty());
  ExpectStampedAndValid("kept open", "http://127.0.0.1:" + tsa.port + "/ts");
  VkmUtilSetNetTimeoutForTests(0);
}

TEST_F(CryptoTest, TimeStampServiceFailures) {
  VkmUtilSetPostForTests(nullptr);
  struct Case {
    const char* what;
    std::string url;
    const char* proxy;
    const char* message;
  } cases[] = {
      {"no scheme separator", "127.0.0.1/ts", nullptr, "does not have scheme/host separator (://)"},
      {"credentials without colon", "http://user@127.0.0.1/ts", nullptr, "does not have :-sign to separate them"},
      {"proxy with credentials", "http://127.0.0.1:1/ts", "http://u:p@127.0.0.1:3128",
       "specifies user/password; this code does not support proxy authentication"},
      {"nobody listening", "http://127.0.0.1:1/ts", nullptr,
       "Connection to host/proxy failed: NiRawHandle(\"127.0.0.1\",1)"},
  };
  for (const Case& k : cases) {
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

// The reply reader on fixed replies: each case is one exchange with the client.
TEST_F(CryptoTest, ReplyReaderCases) {
  VkmUtilSetPostForTests(nullptr);
  const std::string ok = "HTTP/1.0 200 OK\r\nContent-Type: application/timestamp-reply\r\n";
  struct Case {
    const char* what;
    std::string reply;
    int code;
    const char* message;  // part of the error text; "" for success
    std::string body;
  } cases[] = {
      {"LF-only lines", "HTTP/1.0 200 OK\nContent-Type: application/timestamp-reply\n\nabc", 0, "", "abc"},
      {"content type in other case", "HTTP/1.0 200 OK\r\ncontent-type: Application/Timestamp-Reply\r\n\r\nxy", 0, "",
       "xy"},
      {"announced length", ok + "Content-Length: 3\r\n\r\nabc", 0, "", "abc"},
      {"no reason phrase", "HTTP/1.0 200\r\n\r\n", 5, "Unable to find second <space> in status line", ""},
      {"no blank at all", "HTTP/1.0\r\n\r\n", 5, "Unable to find first <space> in status line", ""},
      {"status not a number", "HTTP/1.0 abc OK\r\n\r\n", 5, "Status code in response header", ""},
      {"CR without LF", "HTTP/1.0 200 OK\rX\n\n", 5, "Expected 0x10 after 0x13 in header line separator", ""},
      {"short body", ok + "Content-Length: 5\r\n\r\nabcd", 5, "Server sent less bytes for body than announced", ""},
      {"long body", ok + "Content-Length: 5\r\n\r\nabcdef", 5, "Body data are already completely read", ""},
      {"negative length", ok + "Content-Length: -5\r\n\r\n", 5, "Content length cannot be parsed", ""},
      {"huge length", ok + "Content-Length: 1000001\r\n\r\n", 5, "(> 1000000 not supported)", ""},
      {"closed in the header", "HTTP/1.0 200 OK\r\nContent-", 5, "Unexpected read state", ""},
      {"not found", "HTTP/1.0 404 Not Found\r\nContent-Length: 7\r\n\r\nmissing", 6,
       "Server response has response code 404 (Not Found); Body:\n>>>\nmissing\n<<<", ""},
      {"no content type", "HTTP/1.0 200 OK\r\n\r\nabc", 7, "Server response does not specify content type", ""},
      {"wrong content type", "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\nabc", 7,
       "specifies content type in header as \"text/html\"", ""},
  };
  std::string files;
  int i = 0;
  for (const Case& k : cases) {
    std::string name = tmp_.Path("reply" + std::to_string(i++));
    WriteFile(name, k.reply);
    files += qovtest::Cat(" ", Quote(name));
  }
  std::string cmd = "exec python3 " + Quote(std::string(QOV_TEST_SOURCE_DIR) + "/tests/tools/canned_http.py") + files;
  FILE* peer = popen(cmd.c_str(), "r");
  ASSERT_NE(peer, nullptr);
  char line[64] = "";
  ASSERT_NE(fgets(line, sizeof line, peer), nullptr);
  const std::string url = "http://127.0.0.1:" + std::string(line, strcspn(line, "\n")) + "/ts";
  for (const Case& k : cases) {
    VkmUtilErrorText et{nullptr, 0};
    unsigned char* reply = nullptr;
    uint64_t length = 0;
    int code =
        VkmUtilHttpPost(&et, 0, url.c_str(), nullptr, "application/timestamp-query", 3,
                        reinterpret_cast<const unsigned char*>("qry"), "application/timestamp-reply", &reply, &length);
    std::string text = et.text ? et.text : "";
    EXPECT_EQ(code, k.code) << k.what << ": " << text;
    if (*k.message) {
      EXPECT_NE(text.find(k.message), std::string::npos) << k.what << ": " << text;
    } else {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), (size_t)length), k.body) << k.what;
    }
    VkmUtilFree(reply, __LINE__);
    VkmUtilFree(et.text, __LINE__);
  }
  pclose(peer);
}

TEST_F(CryptoTest, DebugFilesOnlyAtFullTrace) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(tmp_.Path().c_str()), 0);
  const int saved = trc_level;
  const std::string data = "time-stamp query bytes \x01\x02\xff and more to pass one Base64 line of sixty-four";
  trc_level = 2;
  VkmUtilDumpToFiles(nullptr, data.data(), data.size(), "lvl2", "Level two");
  trc_level = 3;
  VkmUtilDumpToFiles(nullptr, data.data(), data.size(), "one", "First");
  VkmUtilDumpToFiles(nullptr, data.data(), data.size(), "two", "Second");
  trc_level = saved;
  std::string out;
  Sh(tmp_.Path(), "ls dev_vkmutil_* | sort", &out);
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(out.find("lvl2"), std::string::npos) << out;
  // dev_vkmutil_<time>_<counter>_<name>.{b64,bin}; a second file in the same second counts on.
  unsigned long t1 = 0, t2 = 0;
  unsigned c1 = 9, c2 = 9;
  ASSERT_EQ(sscanf(out.c_str(), "dev_vkmutil_%lu_%u_one.b64", &t1, &c1), 2) << out;
  size_t second = out.find("dev_vkmutil_", out.find("_one.bin"));
  ASSERT_EQ(sscanf(out.c_str() + second, "dev_vkmutil_%lu_%u_two.b64", &t2, &c2), 2) << out;
  EXPECT_EQ(c2, t2 == t1 ? c1 + 1 : 0u);
  std::string stem = "dev_vkmutil_" + std::to_string(t1) + "_" + std::to_string(c1) + "_one";
  EXPECT_EQ(ReadFile(tmp_.Path(stem + ".bin")), data);
  WriteFile(tmp_.Path("data.bin"), data);
  std::string expect;
  Sh(tmp_.Path(), "base64 -w 64 data.bin", &expect);
  EXPECT_EQ(ReadFile(tmp_.Path(stem + ".b64")), expect);
}

TEST_F(CryptoTest, ClientErrorTextAndLowMemory) {
  VkmUtilErrorText et{nullptr, 0};
  VkmUtilTrace(0, &et, __FILE__, __LINE__, "m%d", 1);
  VkmUtilTrace(2, &et, __FILE__, __LINE__, "information is not collected");
  VkmUtilTrace(0, &et, __FILE__, __LINE__, "m%d", 2);
  VkmUtilTrace(0, &et, __FILE__, __LINE__, "%s", std::string(3000, 'x').c_str());
  EXPECT_EQ(std::string(et.text), std::string(3000, 'x') + " <-- m2 <-- m1");
  VkmUtilFree(et.text, __LINE__);

  // After a failed allocation the client allocates nothing until the flag is
  // reset, and its result carries the fixed low-memory text.
  VkmUtilLowMemory = 1;
  EXPECT_EQ(VkmUtilAlloc(0, 10, 0, __LINE__), nullptr);
  VkmUtilErrorText et2{nullptr, 0};
  VkmUtilResult result{0, nullptr, &et2};
  VkmUtilTsaRequest req{};
  req.table = ZrpTable();
  req.tsaUrl = "http://127.0.0.1:9/ts";
  req.result = &result;
  VkmUtilTimestampRequest(&req);
  EXPECT_EQ(result.code, -1);
  EXPECT_EQ(result.message, VKMUTIL_LOW_MEMORY_TEXT);
  VkmUtilLowMemory = 0;
  // ManifestSign resets the flag before its request.
  VkmUtilLowMemory = 1;
  CtxPtr c = Writer();
  ASSERT_EQ(AddFile(c.get(), "a", "x"), VKM_OK);
  EXPECT_EQ(ManifestSign(c.get(), P("signer.pse").c_str(), "secret", "http://127.0.0.1:9/ts", nullptr), VKM_OK);
}
