// Parameters (host lists, ALPN lists, server names), matching against certificates, the exit trace and
// error detail, diagnostic helpers and the non-blocking calls.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "qsslcred.h"
#include "qssl_fakelib.h"
#include "qssl_test_internals.h"

namespace {

// The test walks one list through parse, match, append and drop, and each step builds on the list
// the step before left in l.
TEST(QsslHostList, ParsingSkipsDuplicatesAndDoubleWildcards) {
  QsslHostList* l = nullptr;
  ASSERT_EQ(QovISSLParseHostList(" a.zone.example , A.ZONE.EXAMPLE,,*.example, x*y*z", 1, &l), 0);
  ASSERT_NE(l, nullptr);
  // Five items stand between the commas and two stay: the second equals the first apart from case,
  // the third is empty and the last has two asterisks.
  ASSERT_EQ(l->count, 2u);
  EXPECT_STREQ(l->entries[0], "a.zone.example");
  // wildcard holds the index of the asterisk in the entry, with -1 for an entry that has none; 0
  // below is the asterisk at the front of "*.example".
  EXPECT_EQ(l->wildcard[0], -1);
  EXPECT_STREQ(l->entries[1], "*.example");
  EXPECT_EQ(l->wildcard[1], 0);
  // Room is taken in blocks of 16 entries, so the capacity is not the count of 2.
  EXPECT_EQ(l->capacity % 16, 0u);
  struct {
    const char* host;
    int hit;
  } cases[] = {{"srv.zone.example", 1}, {"x.example", 1},      {"example", 0},
               {".example", 0},         {"A.Zone.Example", 1}, {"b.zone.exampl", 0}};
  // The asterisk may cover several labels, as "srv.zone" before ".example", but must cover at
  // least one character: "example" and ".example" miss. Case is ignored, and the whole name has to
  // fit, so the cut-off "b.zone.exampl" misses too.
  for (const auto& c : cases) EXPECT_EQ(QovISSLHostListMatch(&l, c.host, std::strlen(c.host)), c.hit) << c.host;
  // Appending keeps the old entries; a duplicate of one of them is skipped.
  ASSERT_EQ(QovISSLParseHostList("other.host,a.zone.example", 0, &l), 0);
  EXPECT_EQ(l->count, 3u);
  EXPECT_STREQ(l->entries[0], "a.zone.example");
  EXPECT_STREQ(l->entries[2], "other.host");
  // The second argument is 0 as in the append above, yet an empty text does not leave the list as
  // it was: the pointer comes back null.
  ASSERT_EQ(QovISSLParseHostList("", 0, &l), 0);
  EXPECT_EQ(l, nullptr);
}

// The calls depend on their order: parameter 3 fills the list that 5 tests against, 6 fills the
// one that 9 tests against, and 4 and 8 drop them. The two lists are globals of their own, so
// resetting qssl_param does not clear them.
TEST(QsslParams, GlobalHostTests) {
  qssl_param = QsslGlobalParams{};
  ASSERT_EQ(VeltSSL_SetParam(3, 0, "*.example", nullptr), 0);
  // The port is cut off before the comparison; with ":443" still there the name would not end in
  // ".example".
  EXPECT_EQ(VeltSSL_SetParam(5, 0, "srv.zone.example:443", nullptr), QSSLRC_SNI_BLOCKLIST_MATCH);
  // An empty label is refused before the list is consulted. Both this name and the next end in
  // ".example" and would otherwise count as a match.
  EXPECT_EQ(VeltSSL_SetParam(5, 0, "srv..example", nullptr), QSSLERR_BAD_SRVNAME);
  EXPECT_EQ(VeltSSL_SetParam(5, 0, ".srv.example", nullptr), QSSLERR_BAD_SRVNAME);
  EXPECT_EQ(VeltSSL_SetParam(5, 0, "srv.other", nullptr), 0);
  // An empty name is a wrong argument, not a badly formed name, and a name of 256 characters has a
  // third code of its own.
  EXPECT_EQ(VeltSSL_SetParam(5, 0, "", nullptr), QSSLERR_FUNC_ARGS);
  EXPECT_EQ(VeltSSL_SetParam(5, 0, std::string(256, 'a').c_str(), nullptr), QSSLERR_NAME_TOO_LONG);
  EXPECT_EQ(VeltSSL_SetParam(9, 0, "srv.example", nullptr), 0);  // the TLS 1.3 list is another list
  ASSERT_EQ(VeltSSL_SetParam(6, 0, "old.host", nullptr), 0);
  // Both the different case and the port are ignored here, as for the other list.
  EXPECT_EQ(VeltSSL_SetParam(9, 0, "OLD.host:1", nullptr), QSSLRC_TLS13_BLOCKLIST_MATCH);
  ASSERT_EQ(VeltSSL_SetParam(1, 0, nullptr, nullptr), 0);
  EXPECT_FALSE(qssl_param.automagic_sni);
  // "srv.example" fits "*.example", which is still in the list, but with parameter 1 at 0 the
  // answer is that the feature is inactive. The switch therefore wins over the list.
  EXPECT_EQ(VeltSSL_SetParam(5, 0, "srv.example", nullptr), QSSLRC_AUTOMAGIC_SNI_INACTIVE);
  ASSERT_EQ(VeltSSL_SetParam(1, 1, nullptr, nullptr), 0);
  // Parameters 4 and 8 with a null text leave null pointers, so no host from this test can match
  // in a later one.
  ASSERT_EQ(VeltSSL_SetParam(4, 0, nullptr, nullptr), 0);
  EXPECT_EQ(qssl_sni_blocklist, nullptr);
  ASSERT_EQ(VeltSSL_SetParam(8, 0, nullptr, nullptr), 0);
  EXPECT_EQ(qssl_tls13_blocklist, nullptr);
  ASSERT_EQ(VeltSSL_SetParam(10, 1, nullptr, nullptr), 0);
  EXPECT_TRUE(qssl_param.tls13_only);
  EXPECT_EQ(VeltSSL_SetParam(11, 1, nullptr, nullptr), QSSLERR_UNKNOWN_PARAM);
  // The settings are global to the process; without this reset tls13_only would stay true for the
  // tests that run afterwards.
  qssl_param = QsslGlobalParams{};
}

// Colons separate the names, a backslash makes a colon part of a name, and \x takes exactly two
// hex digits. In the buffer each name is followed by a zero byte that len includes: "h2" and
// "proto/1" take 3 + 8 = 11 bytes. Empty names are skipped, so "::" is a success with no names.
TEST(QsslParams, AlpnLists) {
  struct Case {
    const char* text;
    int rc;
    const char* bytes;
    uint32_t len, count;
  } cases[] = {
      {"h2:proto/1", 0, "h2\0proto/1", 11, 2},
      {"::", 0, "", 0, 0},
      {"a\\x4", QSSLERR_BAD_ALPN_LIST, "", 0, 0},
      {"\\x68\\x32", 0, "h2", 3, 1},
      {"a\\:b:c", 0, "a:b\0c", 6, 2},
      {"a\\", QSSLERR_BAD_ALPN_LIST, "", 0, 0},
      {"\\xg1", QSSLERR_BAD_ALPN_LIST, "", 0, 0},
  };
  for (const Case& c : cases) {
    QSSL_ALPN_LIST l;
    EXPECT_EQ(QovISSLParseAlpnList(c.text, &l), c.rc) << c.text;
    // A refused text must leave both numbers at 0, even where a name had already begun, as the "a"
    // before the incomplete \x4.
    EXPECT_EQ(l.len, c.len) << c.text;
    EXPECT_EQ(l.count, c.count) << c.text;
    // With no names stored there is nothing to compare, and memcmp needs valid pointers even for a
    // length of zero.
    if (c.len > 0) {
      EXPECT_EQ(std::memcmp(l.buf, c.bytes, c.len), 0) << c.text;
    }
    QovISSLFreeAlpnList(&l);
  }
  // ALPN sends the length of a name in a single byte, so 255 is the most it can carry. One byte
  // more gives its own code, not the one for a malformed list.
  const std::string long_name(256, 'n');
  QSSL_ALPN_LIST l;
  EXPECT_EQ(QovISSLParseAlpnList(long_name.c_str(), &l), QSSLERR_NAME_TOO_LONG);
}

// Gives each test a client session built by hand, with no handshake and no provider behind it. The
// session points into the fixture's ps_, where the tests read the stored server name and cipher
// suites directly.
class QsslSessionParams : public ::testing::Test {
 protected:
  void SetUp() override {
    QovISSLInstallLibOps(&fakelib::kOps);
    hdl_ = new QSSL_SESSION;
    hdl_->role = ROLE_CLIENT;
    hdl_->provider_session = &ps_;
  }
  // The texts are released with free because they come from the C heap, some through strdup in the
  // tests, while the session itself was made with new. ps_ is a member and is not freed. Removing
  // the fake operations at the end keeps them out of tests that do not use this fixture.
  void TearDown() override {
    std::free(ps_.server_name);
    std::free(ps_.session_csuites);
    std::free(hdl_->alpn_buf);
    std::free(hdl_->err_detail);
    delete hdl_;
    QovISSLInstallLibOps(nullptr);
  }
  QSSL_HDL hdl_;
  QSSL_PSESS_HEAD ps_;
};

TEST_F(QsslSessionParams, ServerNameToSendAndReadBack) {
  // The server name extension carries host names only, so a literal address cannot be sent. The
  // next call shows that one colon may introduce a port but a second one is refused.
  EXPECT_EQ(VeltSSL_SetSessionParam(hdl_, 1, nullptr, "10.1.2.3"), QSSLERR_BAD_SRVNAME);
  EXPECT_EQ(VeltSSL_SetSessionParam(hdl_, 1, nullptr, "a:b:c"), QSSLERR_BAD_SRVNAME);
  EXPECT_EQ(VeltSSL_SetSessionParam(hdl_, 1, nullptr, "bad name"), QSSLERR_BAD_SRVNAME);
  ASSERT_EQ(VeltSSL_SetSessionParam(hdl_, 1, nullptr, "Host_1.Zone:8443"), 0);
  // What is stored is the form to be sent: lower case and without the port. An underscore is
  // accepted.
  EXPECT_STREQ(ps_.server_name, "host_1.zone");
  ASSERT_EQ(VeltSSL_SetSessionParam(hdl_, 1, nullptr, "abc"), 0);
  // The buffer starts filled with x, so the check of buf[0] below proves that the refused call
  // still wrote an empty string.
  char buf[8] = "xxxxxxx";
  // "abc" takes 4 bytes with its terminator, yet a length of 4 is refused; the call wants one byte
  // more than that. With 5 it succeeds and sets len to 4, the terminator included.
  int len = 4;
  EXPECT_EQ(VeltSSL_GetSessionParam(hdl_, 1, &len, buf), QSSLERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 4);
  EXPECT_EQ(buf[0], '\0');
  len = 5;
  EXPECT_EQ(VeltSSL_GetSessionParam(hdl_, 1, &len, buf), 0);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(len, 4);
  // A null value removes the name. Reading it back is then a success with length 0, not an error.
  ASSERT_EQ(VeltSSL_SetSessionParam(hdl_, 1, nullptr, nullptr), 0);
  EXPECT_EQ(ps_.server_name, nullptr);
  len = 5;
  EXPECT_EQ(VeltSSL_GetSessionParam(hdl_, 1, &len, buf), 0);
  EXPECT_EQ(len, 0);
  // Reading and setting each check the number for themselves: 3 cannot be read and 2 cannot be
  // set.
  EXPECT_EQ(VeltSSL_GetSessionParam(hdl_, 3, &len, buf), QSSLERR_UNKNOWN_SESSION_PARAM);
  EXPECT_EQ(VeltSSL_SetSessionParam(hdl_, 2, nullptr, "x"), QSSLERR_UNKNOWN_SESSION_PARAM);
}

TEST_F(QsslSessionParams, AlpnAndCipherSuitesOfASession) {
  ASSERT_EQ(VeltSSL_SetSessionParam(hdl_, 4, nullptr, "h2:http/1.1"), 0);
  EXPECT_EQ(hdl_->alpn_count, 2);
  // Each name counts with its zero byte: "h2" takes 3 and "http/1.1" takes 9, together 12.
  EXPECT_EQ(hdl_->alpn_len, 12);
  ASSERT_EQ(VeltSSL_SetSessionParam(hdl_, 4, nullptr, nullptr), 0);
  EXPECT_EQ(hdl_->alpn_buf, nullptr);
  ASSERT_EQ(VeltSSL_SetSessionParam(hdl_, 6, nullptr, "9:TLS_AES_128_GCM_SHA256"), 0);
  // The text is kept as given, with the number in front; nothing is split off when the parameter
  // is set.
  EXPECT_STREQ(ps_.session_csuites, "9:TLS_AES_128_GCM_SHA256");
  // The state is written by hand. With 2 the session counts as started, and its cipher suites can
  // no longer be changed.
  hdl_->state = 2;
  EXPECT_EQ(VeltSSL_SetSessionParam(hdl_, 6, nullptr, "x"), QSSLERR_SESSION_ALREADY_STARTED);
  // The state is still 2, so the new code shows that the role is checked before the state.
  hdl_->role = ROLE_SERVER;
  EXPECT_EQ(VeltSSL_SetSessionParam(hdl_, 6, nullptr, "x"), QSSLERR_CLIENT_ONLY);
  char buf[16];
  int len = sizeof(buf);
  // State 2 is too late for setting the suites but too early for reading parameter 5.
  EXPECT_EQ(VeltSSL_GetSessionParam(hdl_, 5, &len, buf), QSSLERR_SESSION_NOT_STARTED);
}

// ---- matching against the certificate's names ----

class QsslCertMatch : public QsslSessionParams {
 protected:
  // The base comes first, since it makes the session and installs the fake library that the
  // matching runs on.
  void SetUp() override {
    QsslSessionParams::SetUp();
    cert_.sans = {{QSSL_CERTNAME_DNS, "www.zone.example"},
                  {QSSL_CERTNAME_IP, "10.1.2.3"},
                  {QSSL_CERTNAME_DNS, "*.api.zone.example"}};
    // This name is in none of the alternative names, so a match on it would reveal that common
    // names had been consulted.
    cert_.cns = {"srv.zone.example"};
  }
  fakelib::Cert cert_;
};

TEST_F(QsslCertMatch, AlternativeNamesThenCommonNames) {
  struct {
    const char* target;
    int rc;
  } cases[] = {
      {"www.zone.example:443", 0},
      {"WWW.ZONE.EXAMPLE.", 0},
      {"10.1.2.3", 0},
      {"a.api.zone.example", 0},
      {"api.zone.example", QSSLERR_SERVER_CERT_MISMATCH},
      {"10.1.2.3:443", 0},
      {"10.1.2.4", QSSLERR_SERVER_CERT_MISMATCH},
      {"srv.zone.example", QSSLERR_SERVER_CERT_MISMATCH},  // no common name beside DNS and address names
      {"other.example", QSSLERR_SERVER_CERT_MISMATCH},
      {"a..b", QSSLERR_BAD_TARGET_NAME},
      {"a.b.c.d.e.f.g.h.i.j.k", QSSLERR_BAD_TARGET_NAME},
  };
  // The port, a final dot and the case are dropped before the comparison. "*.api.zone.example"
  // covers "a.api.zone.example" but not "api.zone.example", since the asterisk needs something to
  // stand for. A target with an empty label, or with the eleven labels of the last case, is
  // malformed and is told apart from a mismatch.
  for (const auto& c : cases) EXPECT_EQ(veltssl_MatchServerNameToCert(nullptr, &cert_, c.target), c.rc) << c.target;
  const std::string t256(256, 'a');
  EXPECT_EQ(veltssl_MatchServerNameToCert(nullptr, &cert_, t256.c_str()), QSSLERR_BAD_TARGET_NAME);
  // The calls above passed a null session, so their mismatches had nowhere to leave a report.
  EXPECT_EQ(hdl_->err_detail, nullptr);
  // An address is matched by an address entry only: not by a wildcard over it, a name or a common name.
  fakelib::Cert addr_names;
  addr_names.sans = {{QSSL_CERTNAME_DNS, "*.0.0.1"}, {QSSL_CERTNAME_DNS, "127.0.0.2"}};
  addr_names.cns = {"127.0.0.1"};
  for (const char* t : {"127.0.0.1", "127.0.0.2"})
    EXPECT_EQ(veltssl_MatchServerNameToCert(nullptr, &addr_names, t), QSSLERR_SERVER_CERT_MISMATCH) << t;
  // Without DNS and address names the common name is the name.
  fakelib::Cert cn_only;
  cn_only.sans.clear();
  cn_only.cns = {"srv.zone.example"};
  EXPECT_EQ(veltssl_MatchServerNameToCert(nullptr, &cn_only, "srv.zone.example"), 0);
}

TEST_F(QsslCertMatch, MismatchReportGoesIntoTheSessionDetail) {
  hdl_->ni_hdl = 5;
  // Addresses are 16 bytes; 0xFF in bytes 10 and 11 marks an IPv4 address, which follows in the
  // last four, here 127.0.0.1. The session is a client, so the client address is printed as local
  // and the server address as peer.
  hdl_->client_addr[10] = hdl_->client_addr[11] = 0xFF;
  hdl_->client_addr[12] = 127;
  hdl_->client_addr[15] = 1;
  hdl_->client_port = 40000;
  hdl_->server_addr[10] = hdl_->server_addr[11] = 0xFF;
  hdl_->server_addr[12] = 127;
  hdl_->server_addr[15] = 2;
  hdl_->server_port = 443;
  fakelib::TraceCapture trace(2);
  ASSERT_EQ(veltssl_MatchServerNameToCert(hdl_, &cert_, "tsa.example"), QSSLERR_SERVER_CERT_MISMATCH);
  ASSERT_NE(hdl_->err_detail, nullptr);
  // The first line says that no name was sent because ps_.server_name is null. The alternative
  // names keep the order of the certificate.
  const std::string want =
      "  (did not send TLSextSNI)\n"
      "  TargetHostname     = \"tsa.example\"\n"
      "  ServerCert.subject = <CN=srv,O=Example>\n"
      "  ServerCert.issuer  = <CN=Example CA>\n"
      "  ServerCert.SANs    = DNS:www.zone.example, IP:10.1.2.3, DNS:*.api.zone.example\n"
      "  SSL NI-hdl 5: local=127.0.0.1:40000  peer=127.0.0.2:443\n";
  EXPECT_EQ(std::string(hdl_->err_detail), want);
  // The detail has 2560 bytes, and what the report leaves over is recorded as room, which the
  // failing call uses below to put its own line in front.
  EXPECT_EQ(hdl_->err_detail_room, 2560 - want.size());
  const std::string t = trace.Text();
  EXPECT_NE(t.find("MatchTargetName(\"tsa.example\", dNSName=\"www.zone.example\") MISmatch"), std::string::npos) << t;
  EXPECT_EQ(t.find("CN=srv.zone.example"), std::string::npos) << t;  // not consulted beside DNS names
  // The failing call's name line goes in front, into the room kept for it.
  QovISSLTraceReturn(hdl_, "QovSSLSessionStart", QSSLERR_SERVER_CERT_MISMATCH, 0);
  EXPECT_EQ(std::string(hdl_->err_detail), "QovSSLSessionStart()==QSSLERR_SERVER_CERT_MISMATCH\n" + want);
  // Zero does not mean that the buffer is full: it marks that the name line is in place, so that
  // the next failure starts a new detail.
  EXPECT_EQ(hdl_->err_detail_room, 0u);
  // Without room the next failure replaces the detail.
  QovISSLTraceReturn(hdl_, "QovSSLRead", QSSLERR_NO_CONTEXT_YET, 0);
  EXPECT_STREQ(hdl_->err_detail, "QovSSLRead()==QSSLERR_NO_CONTEXT_YET\n");
  EXPECT_EQ(hdl_->last_rc, QSSLERR_NO_CONTEXT_YET);
  // Success and would-block leave it alone.
  QovISSLTraceReturn(hdl_, "QovSSLRead", 0, 0);
  QovISSLTraceReturn(hdl_, "QovSSLRead", QSSLRC_EWOULDBLOCK, 0);
  EXPECT_STREQ(hdl_->err_detail, "QovSSLRead()==QSSLERR_NO_CONTEXT_YET\n");
}

TEST_F(QsslCertMatch, SentServerNameAndMissingNamesInTheReport) {
  // It has to be a heap copy, as TearDown releases it with free.
  ps_.server_name = strdup("tsa.example");
  fakelib::Cert bare;
  // An empty subject and a missing list of names are written out as placeholders, so the report
  // keeps its lines.
  bare.subject.clear();
  ASSERT_EQ(veltssl_MatchServerNameToCert(hdl_, &bare, "tsa.example"), QSSLERR_SERVER_CERT_MISMATCH);
  const std::string d = hdl_->err_detail;
  EXPECT_NE(d.find("  TLSextSNI srv_name = \"tsa.example\"\n"), std::string::npos) << d;
  EXPECT_NE(d.find("  ServerCert.subject = <<EMPTY_Subject_Name>>\n"), std::string::npos) << d;
  EXPECT_NE(d.find("  ServerCert.SANs    = <none>\n"), std::string::npos) << d;
}

TEST_F(QsslCertMatch, ProviderOperationUsesThePeerCertificate) {
  hdl_->target_host = strdup("www.zone.example");
  // The certificate comes from the fake library's peer, the target from the session. Without a
  // peer certificate the operation fails with its own code before any name is compared.
  fakelib::state.peer = nullptr;
  EXPECT_EQ(QovISSLMatchTargetNameOp(hdl_), QSSLERR_PEER_INFO_FAILED);
  fakelib::state.peer = &cert_;
  EXPECT_EQ(QovISSLMatchTargetNameOp(hdl_), 0);
  // The fake library's state outlives this test but cert_ does not, so the pointer must be
  // cleared. The target host is freed here because TearDown does not do it.
  fakelib::state.peer = nullptr;
  std::free(hdl_->target_host);
  hdl_->target_host = nullptr;
}

// ---- exit trace and helpers ----

TEST(QsslTrace, MarkersByLevelAndResult) {
  auto* h = new QSSL_SESSION;
  h->target_host = strdup("tsa.example");
  h->ni_hdl = 3;
  const QSSL_PROVIDER none{};
  QovISSLInstallProvider(&none);
  {
    // At level 1 failures and warnings are traced, but a call that would block leaves no line.
    fakelib::TraceCapture trace(1);
    QovISSLTraceReturn(h, "QovSSLSessionStart", QSSLERR_SERVER_CERT_MISMATCH, 0);
    QovISSLTraceReturn(h, "QovSSLRead", QSSLRC_EWOULDBLOCK, 0);
    QovISSLTraceReturn(h, "QovSSLRead", QSSLRC_NO_SSL_RESPONSE, 0);
    const std::string t = trace.Text();
    EXPECT_NE(t.find("<<- ERROR: QovSSLSessionStart(qssl_hdl="), std::string::npos) << t;
    EXPECT_NE(t.find("  Target Hostname=\"tsa.example\""), std::string::npos) << t;
    EXPECT_NE(t.find("  SSL NI-hdl 3: local=::0.0.0.0:0  peer=::0.0.0.0:0"), std::string::npos) << t;
    EXPECT_EQ(t.find("QSSLRC_EWOULDBLOCK"), std::string::npos) << t;
    EXPECT_NE(t.find("<<- WARNING: QovSSLRead("), std::string::npos) << t;
  }
  {
    fakelib::TraceCapture trace(2);
    QovISSLTraceReturn(h, "QovSSLRead", QSSLERR_NO_CLIENT_CERT, 0);
    // These values go through a variadic call without conversion, so the suffixes matter: a plain
    // 0 would pass an int where a long is read.
    QovISSLTraceReturn(nullptr, "QovSSLInit", 0, QSSL_ARG_NUMERIC, "read_profile", 0UL);
    QovISSLTraceReturn(h, "QovSSLSetTargetHostname", QSSLERR_SESSION_ALREADY_STARTED, QSSL_ARG_TEXT | QSSL_ARG_IN,
                       "hostname", "tsa.example", 0L);
    const std::string t = trace.Text();
    EXPECT_NE(t.find("<<- WARNING: QovSSLRead("), std::string::npos) << t;
    EXPECT_NE(t.find("<<- QovSSLInit(read_profile=0)==QOV_O_K"), std::string::npos) << t;
    // An input text has a line of its own, whereas the numeric argument above stands inside the
    // parentheses of the call.
    EXPECT_NE(t.find("     in: hostname = \"tsa.example\""), std::string::npos) << t;
  }
  QovISSLInstallProvider(nullptr);
  std::free(h->target_host);
  // The failures traced above left a detail on the heap, which delete does not release.
  std::free(h->err_detail);
  delete h;
}

TEST(QsslTrace, Helpers) {
  char out[64];
  const unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 1, 2, 3};
  QovISSLAddrToStr(mapped, out);
  EXPECT_STREQ(out, "10.1.2.3");
  const unsigned char zero[16] = {};
  QovISSLAddrToStr(zero, out);
  EXPECT_STREQ(out, "::0.0.0.0");
  const unsigned char ll[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  QovISSLAddrToStr(ll, out);
  EXPECT_STREQ(out, "[fe80:0:0:0:0:0:0:1]");
  // With the first twelve bytes zero the last four are printed as decimals, so 0x20 becomes 32.
  const unsigned char tail[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 1};
  QovISSLAddrToStr(tail, out);
  EXPECT_STREQ(out, "::0.32.0.1");
  // Only a leading run of zeros is shortened to "::"; the zeros between the two ones are written
  // out.
  const unsigned char lead[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1};
  QovISSLAddrToStr(lead, out);
  EXPECT_STREQ(out, "[::1:0:0:1]");

  EXPECT_STREQ(QovISSLProtocolVersionName(0x0303), "TLSv1.2");
  // Unknown numbers give a placeholder text rather than a null pointer, here and for the other
  // names below.
  EXPECT_STREQ(QovISSLProtocolVersionName(0x0200), "v?.?");
  EXPECT_STREQ(QovISSLAuthTypeName(5), "SRVCERT_NO_VERIFY");
  EXPECT_STREQ(QovISSLAuthTypeName(6), "???");
  EXPECT_STREQ(QovISSLRoleShortName(ROLE_ANON_CLIENT), "acli");
  EXPECT_STREQ(QovISSLIOStateName(0x101), "(HS)R");
  EXPECT_STREQ(QovISSLIOStateName(7), "??");
  // The fourth characters differ but lie beyond the limit of 3. A limit longer than both strings,
  // as the 10 below, ends at their terminators.
  EXPECT_EQ(QovISSLStrnCaseCmp("ABCx", "abcy", 3), 0);
  EXPECT_LT(QovISSLStrnCaseCmp("abc", "abd", 3), 0);
  EXPECT_EQ(QovISSLStrnCaseCmp("ab", "AB", 10), 0);
  // The copy gets a terminator of its own after the 3 bytes; a length of 0 means the whole string.
  char* dup = QovISSLMemDup("hello", 3);
  EXPECT_STREQ(dup, "hel");
  std::free(dup);
  dup = QovISSLMemDup("hello", 0);
  EXPECT_STREQ(dup, "hello");
  std::free(dup);

  // The text is in local time, so the zone is fixed to keep the result the same on every machine.
  // 1970 had 365 days, which makes the value the first second of 1971.
  setenv("TZ", "UTC", 1);
  tzset();
  QovISSLTimeText(out, 86400 * 365);
  EXPECT_STREQ(out, "Fri Jan  1 00:00:00 1971");

  fakelib::TraceCapture trace(2);
  unsigned char data[20];
  for (int i = 0; i < 20; ++i) data[i] = static_cast<unsigned char>('A' + i);
  // The zero byte must show as 00 in the hex part and as a dot in the text part, without ending
  // the line.
  data[3] = 0;
  QovISSLHexDump(2, "record", data, sizeof(data));
  QovISSLHexDump(2, "nothing", nullptr, 0);
  const std::string t = trace.Text();
  EXPECT_NE(t.find("  HexDump of record { &buf= "), std::string::npos) << t;
  EXPECT_NE(t.find("   00000: 41 42 43 00 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50   ABC.EFGH IJKLMNOP\n"),
            std::string::npos)
      << t;
  // The second line starts at offset 16, hex 10. Its four bytes take 11 characters, and 40 blanks
  // fill up to the 51 of a full line, so the text columns align.
  EXPECT_NE(t.find("   00010: 51 52 53 54" + std::string(40, ' ') + "QRST\n"), std::string::npos) << t;
  EXPECT_NE(t.find("  nothing contains no data"), std::string::npos) << t;
}

// ---- non-blocking calls ----

int nb_rc = 0;
// NbRead and NbWrite put this into the session's io_state and return nb_rc, so a test chooses the
// outcome of the next call by setting both.
int nb_io = 0;
int NbRead(QSSL_HDL h, char*, int, int* n) {
  *n = 0;
  h->io_state = nb_io;
  return nb_rc;
}
// The whole length is reported as written whatever nb_rc says.
int NbWrite(QSSL_HDL h, const void*, int len, int* n) {
  *n = len;
  h->io_state = nb_io;
  return nb_rc;
}
int NbOk(QSSL_HDL) {
  return 0;
}
// Fills in the peer data as heap copies, so that the session can release them.
int NbPeer(QSSL_HDL h, int) {
  h->peer_subject = strdup("CN=x");
  h->cipher_text = strdup("c");
  return 0;
}

QSSL_PROVIDER NbProvider() {
  return qssl_test::SessionProvider(NbOk, NbOk, NbPeer, NbOk, NbOk, NbRead, NbWrite);
}

// The refusals show the order of the checks: arguments, then the provider, then the blocking mode,
// then the state.
TEST(QsslNonBlocking, RefusalsAndHandshakeSteps) {
  const QSSL_PROVIDER prov = NbProvider();
  char buf[8];
  char more = 0;
  int io = 0, n = 0;
  // A timeout of -2 is refused even with no provider installed; -1 is valid, so the next call gets
  // as far as the missing provider.
  EXPECT_EQ(QovSSLReadNB(nullptr, buf, 8, 0, -2, &more, &io, &n), QSSLERR_FUNC_ARGS);
  EXPECT_EQ(QovSSLReadNB(nullptr, buf, 8, 0, -1, &more, &io, &n), QSSLERR_INIT_FIRST);
  QovISSLInstallProvider(&prov);
  QSSL_HDL h = QSSL_INVALID_HDL;
  ASSERT_EQ(QovSSLSessionInit(&h, ROLE_CLIENT, AUTH_SRVCERT_NO_VERIFY), 0);
  // A new session is a blocking one, and the non-blocking calls refuse it until block_mode is 0.
  EXPECT_EQ(QovSSLReadNB(h, buf, 8, 0, -1, &more, &io, &n), QSSLERR_BLOCKMODE_MISMATCH);
  EXPECT_EQ(QovSSLWriteNB(h, "x", 1, 0, -1, &io, &n), QSSLERR_BLOCKMODE_MISMATCH);
  h->block_mode = 0;
  EXPECT_EQ(QovSSLReadNB(h, buf, 8, 0, -1, &more, &io, &n), QSSLERR_SESSION_NOT_STARTED);
  h->state = 2;
  nb_rc = QSSLRC_EWOULDBLOCK;
  nb_io = 0x101;
  // The handshake is unfinished: the caller gets the provider's io_state and the state stays 2, so
  // the same call can be repeated.
  EXPECT_EQ(QovSSLReadNB(h, buf, 8, 0, 0, &more, &io, &n), QSSLRC_EWOULDBLOCK);
  EXPECT_EQ(io, 0x101);
  EXPECT_EQ(h->state, 2);
  // The handshake ends: completion, then the data call.
  nb_rc = 0;
  nb_io = 0;
  EXPECT_EQ(QovSSLWriteNB(h, "abc", 3, 0, 0, &io, &n), 0);
  // One write call both completed the handshake, moving the state from 2 to 4, and sent the three
  // bytes.
  EXPECT_EQ(h->state, 4);
  EXPECT_EQ(n, 3);
  // In state 8 the connection counts as closed, and the write is refused although nb_rc would
  // still give success.
  h->state = 8;
  EXPECT_EQ(QovSSLWriteNB(h, "abc", 3, 0, 0, &io, &n), QSSLRC_CONN_CLOSED);
  EXPECT_EQ(QovSSLSessionDone(&h), 0);
  QovISSLInstallProvider(nullptr);
}

TEST(QsslLastError, ReportsTheDetail) {
  const QSSL_PROVIDER prov = NbProvider();
  int rc = 1;
  const char *name = nullptr, *desc = nullptr, *detail = nullptr;
  // A null session is not an error: the code becomes 0 and the texts are placeholders rather than
  // null. rc starts at 1 to show that it is written.
  EXPECT_EQ(QovSSLSessionLastError(nullptr, &rc, &name, &desc, &detail), 0);
  EXPECT_EQ(rc, 0);
  EXPECT_STREQ(name, "<?>");
  EXPECT_STREQ(detail, "");
  QovISSLInstallProvider(&prov);
  QSSL_HDL h = QSSL_INVALID_HDL;
  ASSERT_EQ(QovSSLSessionInit(&h, ROLE_CLIENT, AUTH_SRVCERT_NO_VERIFY), 0);
  int got = 0;
  // The session was never started, so the read is refused; the call serves only to leave an error
  // behind.
  EXPECT_EQ(QovSSLRead(h, reinterpret_cast<char*>(&got), 4, -1, &got), QSSLERR_SESSION_NOT_STARTED);
  EXPECT_EQ(QovSSLSessionLastError(h, &rc, &name, &desc, &detail), 0);
  EXPECT_EQ(rc, QSSLERR_SESSION_NOT_STARTED);
  EXPECT_STREQ(name, "QSSLERR_SESSION_NOT_STARTED");
  // With no report from a name comparison, the detail is just the line of the failing call.
  EXPECT_STREQ(detail, "QovSSLRead()==QSSLERR_SESSION_NOT_STARTED\n");
  EXPECT_EQ(QovSSLSessionDone(&h), 0);
  QovISSLInstallProvider(nullptr);
}

}  // namespace
