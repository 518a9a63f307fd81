/*
 * Drives the public session calls against a table of fake provider functions, so each outcome of a
 * handshake, read or shutdown can be chosen by a test. The fixture resets the shared `fake` record
 * and installs the table before a test, and uninstalls it afterwards. A test puts return codes
 * into `fake`, calls the session functions, then checks the result, the handle's fields and the
 * call counters. The last test skips the handshake and calls the internal finish step with a
 * chosen result.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "qsslcred.h"
#include "qssl_test_internals.h"
#include "qsslint.h"

namespace {

// A provider without the crypto library: it records calls and answers as told.
struct Fake {
  int init_rc = 0;
  int done_rc = 0;
  int start_rc = 0;
  const char* subject = "CN=server";
  int match_rc = 0;
  int match_calls = 0;
  int done_calls = 0;
  int chain_calls = 0;
} fake;

int FInit(QSSL_HDL) {
  return fake.init_rc;
}
int FDone(QSSL_HDL) {
  ++fake.done_calls;
  return fake.done_rc;
}
int FStart(QSSL_HDL) {
  return fake.start_rc;
}
int FRead(QSSL_HDL, char* buf, int max, int* n) {
  // The array also holds a terminating NUL, but at most four bytes are copied, so a caller has to
  // build its string from `n`. A `max` of 3 would give "pon".
  const char msg[] = "pong";
  *n = max < 4 ? max : 4;
  std::memcpy(buf, msg, *n);
  return 0;
}
int FWrite(QSSL_HDL, const void*, int len, int* n) {
  *n = len;
  return 0;
}
// A null `fake.subject` leaves the handle without a peer subject, while "" gives it an empty one;
// HandshakeEndings uses both. The strings are heap copies, so the handle never points at a
// literal.
int FPeer(QSSL_HDL h, int) {
  h->peer_subject = fake.subject ? strdup(fake.subject) : nullptr;
  h->cipher_text = strdup("TLS_AES_128_GCM_SHA256");
  return 0;
}
int FMatch(QSSL_HDL) {
  ++fake.match_calls;
  return fake.match_rc;
}

// Reports success without filling in the chain; the tests only count how often it is asked for.
int FChain(QSSL_HDL, QSSL_PEER_CHAIN*, int) {
  ++fake.chain_calls;
  return 0;
}

// SessionProvider takes no chain function, so that slot is set on the returned table afterwards.
QSSL_PROVIDER MakeFake() {
  QSSL_PROVIDER p = qssl_test::SessionProvider(FInit, FDone, FPeer, FMatch, FStart, FRead, FWrite);
  p.get_peer_info2 = FChain;
  return p;
}
// Installed by address, so it has to outlive every test that uses it.
const QSSL_PROVIDER kFake = MakeFake();

class QsslSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // Return codes and counters are global; without this reset, a test would start with those of
    // the one before.
    fake = Fake{};
    QovISSLInstallProvider(&kFake);
  }
  void TearDown() override { QovISSLInstallProvider(nullptr); }
};

// Uses no fixture, so no provider is installed here.
TEST(QsslSessionNoInit, CallsBeforeInitAreRefused) {
  // A non-null start value shows that even a refused init overwrites the caller's handle.
  QSSL_HDL h = reinterpret_cast<QSSL_HDL>(0x1234);
  EXPECT_EQ(QovSSLSessionInit(&h, ROLE_CLIENT, AUTH_USE_CLIENT_CERT), QSSLERR_INIT_FIRST);
  EXPECT_EQ(h, QSSL_INVALID_HDL);
  // The null argument is reported even though no provider is installed, so that check comes first.
  EXPECT_EQ(QovSSLSessionInit(nullptr, ROLE_CLIENT, AUTH_USE_CLIENT_CERT), QSSLERR_FUNC_ARGS);
  EXPECT_EQ(QovSSLSessionStart(h), QSSLERR_INIT_FIRST);
  EXPECT_EQ(QovSSLSessionDone(&h), QSSLERR_INIT_FIRST);
}

// `auth` is a plain int so that a row can hold a number such as 6. `role_after` is compared only
// when `rc` is 0; in the refused rows it is a filler.
struct ComboCase {
  QSSL_ROLE_T role;
  int auth;
  int rc;
  int role_after;
};

TEST_F(QsslSession, RoleAndAuthenticationCombinations) {
  const ComboCase cases[] = {
      {ROLE_CLIENT, AUTH_USE_CLIENT_CERT, 0, ROLE_CLIENT},
      {ROLE_CLIENT, AUTH_SRVCERT_NO_VERIFY, 0, ROLE_CLIENT},
      {ROLE_CLIENT, AUTH_NO_CLIENT_CERT, 0, ROLE_ANON_CLIENT},
      {ROLE_CLIENT, AUTH_ANON_SRVCERT_NO_VERIFY, 0, ROLE_ANON_CLIENT},
      {ROLE_CLIENT, AUTH_ASK_CLIENT_CERT, QSSLERR_BAD_AUTH_TYPE, 0},
      {ROLE_CLIENT, 6, QSSLERR_BAD_AUTH_TYPE, 0},
      {ROLE_SERVER, AUTH_REQUIRE_CLIENT_CERT, 0, ROLE_SERVER},
      {ROLE_SERVER, AUTH_USE_CLIENT_CERT, QSSLERR_BAD_AUTH_TYPE, 0},
      {ROLE_ANON_CLIENT, AUTH_NO_CLIENT_CERT, 0, ROLE_ANON_CLIENT},
      {ROLE_ANON_CLIENT, AUTH_USE_CLIENT_CERT, QSSLERR_BAD_AUTH_TYPE, 0},
      {static_cast<QSSL_ROLE_T>(9), AUTH_NO_CLIENT_CERT, QSSLERR_BAD_ROLE, 0},
  };
  for (const ComboCase& c : cases) {
    QSSL_HDL h = nullptr;
    EXPECT_EQ(QovSSLSessionInit(&h, c.role, static_cast<QSSL_AUTH_T>(c.auth)), c.rc) << c.role << "/" << c.auth;
    if (c.rc == 0) {
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(h->role, c.role_after);
      EXPECT_EQ(h->block_mode, 1);
      EXPECT_EQ(h->ni_hdl, -1);
      EXPECT_EQ(QovSSLSessionDone(&h), 0);
    }
    // Holds on both paths: a refused init yields no handle, and a successful end clears the
    // caller's variable.
    EXPECT_EQ(h, QSSL_INVALID_HDL);
  }
}

TEST_F(QsslSession, TargetNameStartAndData) {
  QSSL_HDL h = nullptr;
  ASSERT_EQ(QovSSLSessionInit(&h, ROLE_ANON_CLIENT, AUTH_NO_CLIENT_CERT), 0);
  // With both the network handle and the host name absent, the network handle is reported first.
  EXPECT_EQ(QovSSLSessionStart(h), QSSLERR_NEED_NI_HDL);
  EXPECT_EQ(QovSSLSetNiHdl(h, -1), QSSLERR_BAD_NI_HDL);
  h->ni_hdl = 8;  // bound as by QovSSLSetNiHdl
  EXPECT_EQ(QovSSLSessionStart(h), QSSLERR_MISSING_TARGET_HOSTNAME);
  // A start refused for a missing precondition leaves the state at 0, so the same handle can still
  // be started below.
  EXPECT_EQ(h->state, 0);
  EXPECT_EQ(QovSSLSetTargetHostname(h, "..."), QSSLERR_FUNC_ARGS);
  EXPECT_EQ(QovSSLSetTargetHostname(h, ""), QSSLERR_FUNC_ARGS);
  EXPECT_EQ(QovSSLSetTargetHostname(h, "host."), 0);
  EXPECT_STREQ(h->target_host, "host.");
  char buf[16];
  // Starts non-zero to show that a refused read sets the count to 0.
  int n = 9;
  EXPECT_EQ(QovSSLRead(h, buf, sizeof(buf), -1, &n), QSSLERR_SESSION_NOT_STARTED);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(QovSSLSessionStart(h), 0);
  EXPECT_EQ(h->state, 4);
  EXPECT_EQ(fake.match_calls, 1);
  EXPECT_EQ(QovSSLSessionStart(h), QSSLERR_SESSION_ALREADY_STARTED);
  EXPECT_EQ(QovSSLSetTargetHostname(h, "other"), QSSLERR_SESSION_ALREADY_STARTED);
  EXPECT_EQ(QovSSLWrite(h, "ping", 4, -1, &n), 0);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(QovSSLWrite(h, "ping", 0, -1, &n), QSSLERR_FUNC_ARGS);
  EXPECT_EQ(QovSSLRead(h, buf, sizeof(buf), -1, &n), 0);
  EXPECT_EQ(std::string(buf, n), "pong");

  EXPECT_EQ(QovSSLSessionDone(&h), 0);
  // The first end cleared `h`, so a repeated end is refused as a bad handle.
  EXPECT_EQ(QovSSLSessionDone(&h), QSSLERR_BAD_QSSL_HDL);
}

// A name mismatch makes the start fail yet leaves the session in state 4, whereas an unusable
// subject or a failed handshake leads to state 7. For example, `start_rc` 0 with subject "" gives
// QSSLERR_BAD_X500DN_IN_CERT and state 7.
TEST_F(QsslSession, HandshakeEndings) {
  struct EndCase {
    int start_rc;
    const char* subject;
    int match_rc;
    int want_rc;
    int want_state;
  };
  const EndCase cases[] = {
      {0, "CN=server", QSSLERR_SERVER_CERT_MISMATCH, QSSLERR_SERVER_CERT_MISMATCH, 4},
      {0, "", 0, QSSLERR_BAD_X500DN_IN_CERT, 7},
      {QSSLERR_PEER_CERT_UNTRUSTED, "CN=server", 0, QSSLERR_PEER_CERT_UNTRUSTED, 7},
      {QSSLRC_NO_SSL_RESPONSE, nullptr, 0, QSSLRC_NO_SSL_RESPONSE, 7},
  };
  for (const EndCase& c : cases) {
    fake.start_rc = c.start_rc;
    fake.subject = c.subject;
    fake.match_rc = c.match_rc;
    QSSL_HDL h = nullptr;
    ASSERT_EQ(QovSSLSessionInit(&h, ROLE_ANON_CLIENT, AUTH_NO_CLIENT_CERT), 0);
    h->ni_hdl = 8;
    ASSERT_EQ(QovSSLSetTargetHostname(h, "host"), 0);
    EXPECT_EQ(QovSSLSessionStart(h), c.want_rc);
    EXPECT_EQ(h->state, c.want_state);
    char buf[4];
    int n = 0;
    if (c.want_state == 7) {
      EXPECT_EQ(QovSSLRead(h, buf, 4, -1, &n), QSSLERR_NO_CONTEXT_YET);
    }
    // A session whose start failed still has to be ended, and ending it succeeds.
    EXPECT_EQ(QovSSLSessionDone(&h), 0);
  }
}

TEST_F(QsslSession, ProviderSessionEndThatWouldBlockKeepsTheRecord) {
  QSSL_HDL h = nullptr;
  ASSERT_EQ(QovSSLSessionInit(&h, ROLE_ANON_CLIENT, AUTH_NO_CLIENT_CERT), 0);
  // The first end would block, so the handle stays valid and the caller must call again; the
  // second call, with `done_rc` back at 0, clears it.
  fake.done_rc = QSSLRC_EWOULDBLOCK;
  EXPECT_EQ(QovSSLSessionDone(&h), QSSLRC_EWOULDBLOCK);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->timeout, 10000);
  fake.done_rc = 0;
  EXPECT_EQ(QovSSLSessionDone(&h), 0);
  EXPECT_EQ(h, nullptr);
}

}  // namespace

namespace {

TEST_F(QsslSession, LastErrorAndNoTargetMatch) {
  QSSL_HDL h = nullptr;
  ASSERT_EQ(QovSSLSessionInit(&h, ROLE_ANON_CLIENT, AUTH_NO_CLIENT_CERT), 0);
  h->ni_hdl = 8;
  EXPECT_EQ(QovSSLSessionStart(h), QSSLERR_MISSING_TARGET_HOSTNAME);
  // Starts at a value the call should replace, so a stale result cannot pass.
  int rc = 1;
  const char* name = nullptr;
  const char* desc = nullptr;
  const char* detail = nullptr;
  EXPECT_EQ(QovSSLSessionLastError(h, &rc, &name, &desc, &detail), 0);
  EXPECT_EQ(rc, QSSLERR_MISSING_TARGET_HOSTNAME);
  EXPECT_STREQ(name, "QSSLERR_MISSING_TARGET_HOSTNAME");
  EXPECT_STREQ(desc, "Caller Bug: No Target Hostname supplied before call to QovSSLSessionStart()");
  // The failing call's name line is the detail.
  EXPECT_STREQ(detail, "QovSSLSessionStart()==QSSLERR_MISSING_TARGET_HOSTNAME\n");
  EXPECT_EQ(QovSSLTargetMatchParam(h, "EXACT"), QSSLERR_BAD_MATCH_TYPE);
  EXPECT_EQ(QovSSLTargetMatchParam(h, "NONE"), 0);
  ASSERT_EQ(QovSSLSetTargetHostname(h, "host"), 0);
  // matching off: the provider's match is not asked, an empty subject still fails
  fake.subject = "";
  EXPECT_EQ(QovSSLSessionStart(h), QSSLERR_BAD_X500DN_IN_CERT);
  EXPECT_EQ(fake.match_calls, 0);
  EXPECT_EQ(QovSSLSessionDone(&h), 0);
  // a handle that is gone reads as no session
  EXPECT_EQ(QovSSLSessionLastError(h, &rc, &name, &desc, &detail), 0);
  EXPECT_EQ(rc, 0);
  EXPECT_STREQ(name, "<?>");
}

}  // namespace

namespace {

// A server that refused the client's certificate shows the client's chain at trace level 2.
TEST_F(QsslSession, RefusedClientCertificateChainGoesIntoTheTrace) {
  struct Case {
    int level;
    int rc;
    int chain_calls;
  };
  const Case cases[] = {
      {2, QSSLERR_CLIENT_CERT_UNTRUSTED, 1}, {2, QSSLERR_CLIENT_CERT_EXPIRED, 1},   {2, QSSLERR_PEER_CERT_UNTRUSTED, 1},
      {2, QSSLERR_PEER_CERT_EXPIRED, 1},     {1, QSSLERR_CLIENT_CERT_UNTRUSTED, 0}, {2, 0, 0},
      {2, QSSLERR_HANDSHAKE_FAILURE, 0},
  };
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  // The trace settings are process-wide, so they are saved here and put back for later tests.
  const CTrcHandle old_file = trc_file;
  const int old_level = trc_level;
  trc_file = f;
  for (const Case& c : cases) {
    // The counter adds up across calls, so each row needs its own zero.
    fake.chain_calls = 0;
    QSSL_HDL h = nullptr;
    ASSERT_EQ(QovSSLSessionInit(&h, ROLE_SERVER, AUTH_REQUIRE_CLIENT_CERT), 0);
    // Raised only around the finish step, so init and end run at the old level. The row {1,
    // QSSLERR_CLIENT_CERT_UNTRUSTED, 0} shows that level 1 does not fetch the chain for the same
    // error that does at level 2.
    trc_level = c.level;
    QovSSLISessionStartFin("QovSSLSessionStart", h, c.rc);
    trc_level = old_level;
    EXPECT_EQ(fake.chain_calls, c.chain_calls) << c.level << " " << c.rc;
    EXPECT_EQ(QovSSLSessionDone(&h), 0);
  }
  // Must come before the close, or later trace output would go to a closed file.
  trc_file = old_file;
  std::fclose(f);
}

}  // namespace
