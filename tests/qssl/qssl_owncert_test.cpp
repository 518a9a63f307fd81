// The report of a credential's own certificate: made when the layer starts with a server key file,
// through the crypto library's own-certificate call, at information level; it names the certificate
// and never shows the key file's password or key.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "qssl_test_peers.h"
#include "tempdir.h"

using namespace qssl_test;

namespace {

// The rest of the line that follows the first `marker` in `text` ("" when there is none).
std::string LineAfter(const std::string& text, const std::string& marker) {
  const size_t at = text.find(marker);
  if (at == std::string::npos) return "";
  const size_t from = at + marker.size();
  return text.substr(from, text.find('\n', from) - from);
}

bool AllOf(const std::string& s, const char* chars) {
  return !s.empty() && s.find_first_not_of(chars) == std::string::npos;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(QsslOwnCert, StartReportsOwnCertificateWithoutSecrets) {
  qovtest::TempDir tmp("qssl_owncert_");
  ASSERT_TRUE(tmp.ok());
  const std::string dir = tmp.Path();
  ASSERT_TRUE(SelfSigned(dir, "own", "owncert-holder.example", "owncert-holder.example"));
  ASSERT_TRUE(Pkcs12(dir, "own.p12", "own.pem", "own.key", "", "OwnCertPin77"));
  {
    std::ofstream pin(dir + "/own.p12.pin");
    pin << "OwnCertPin77\n";
  }
  ASSERT_EQ(chmod((dir + "/own.p12.pin").c_str(), 0600), 0);
  // A line from the middle of the private key: it must appear nowhere in the trace.
  std::string key_line;
  {
    std::istringstream key(ReadFile(dir + "/own.key"));
    std::getline(key, key_line);
    std::getline(key, key_line);
  }
  ASSERT_GE(key_line.size(), 40u);

  std::string text;
  int init_rc = -999;
  {
    TraceCapture trace(2);  // the level of the validity report
    ASSERT_TRUE(trace.ok());
    const std::string pse = dir + "/own.p12";
    qovssl_init_params p{};
    p.size = sizeof p;
    p.default_creds = QSSL_DEFCRED_SERVER;
    p.crypto_lib = QOVCRYPTO_LIB;
    p.server_pse = pse.c_str();
    init_rc = QovSSLInit(0, &p, nullptr);
    QovSSLDone();
    text = trace.Stop();
  }

  EXPECT_EQ(init_rc, 0) << text;
  EXPECT_EQ(text.find("without SSL_CTX_get_default_pse_cert"), std::string::npos) << text;
  // Two days of validity less the seconds since the certificate was made; the limit as UTCTime.
  const std::string validity = LineAfter(text, "Cert validity ");
  EXPECT_TRUE(validity.rfind("1 days +23:", 0) == 0 || validity.rfind("2 days +00:00:00", 0) == 0) << text;
  const std::string utc = LineAfter(text, " -- UTCTime=");
  EXPECT_TRUE(utc.size() == 13 && utc.back() == 'Z' && AllOf(utc.substr(0, 12), "0123456789")) << text;
  EXPECT_NE(text.find("PSE file=\"" + dir + "/own.p12\""), std::string::npos) << text;
  EXPECT_NE(LineAfter(text, "  Subject : ").find("owncert-holder.example"), std::string::npos) << text;
  EXPECT_TRUE(AllOf(LineAfter(text, "  SerialNo: "), "0123456789ABCDEF:")) << text;
  EXPECT_NE(text.find("NotAfter"), std::string::npos) << text;
  EXPECT_EQ(text.find("OwnCertPin77"), std::string::npos);
  EXPECT_EQ(text.find("PRIVATE"), std::string::npos);
  EXPECT_EQ(text.find(key_line), std::string::npos);
}

}  // namespace
