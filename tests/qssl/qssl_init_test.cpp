/*
 * Runs the start of the layer with good and bad input and reads the outcome from return codes and
 * the trace. The limit tests need no library, while the others go through QovSSLInit with a
 * library that is absent, unsuitable or usable. QovSSLDone must follow each start, even a failed
 * one, so that the next test begins with a stopped layer.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "qovssl.h"
#include "qssl_test_peers.h"
#include "qsslint.h"

int QovISSLApiTableRows();

namespace {

// flags tells which of the four input values count; a value without its flag is ignored in favour
// of the default.
struct LimitCase {
  uint32_t flags;
  int cli_size, cli_life, srv_size, srv_life;
  int want_cli_size, want_cli_life, want_srv_size, want_srv_life;
};

// A client lifetime of -7 falls back to 3600, but a server lifetime of -1 is kept as it is. A
// server lifetime of 0 also sets the server's cache size to 0, and 3 is raised to 10.
TEST(QsslInit, CacheLimitsAreClamped) {
  const LimitCase cases[] = {
      {0, 0, 0, 0, 0, 500, 3600, 15000, 1800},  // flags off: defaults
      {QSSL_IPF_CLI_CACHE_SIZE, 50000, 0, 0, 0, 20000, 3600, 15000, 1800},
      {QSSL_IPF_CLI_CACHE_SIZE, -1, 0, 0, 0, 500, 3600, 15000, 1800},
      {QSSL_IPF_CLI_CACHE_SIZE, 0, 0, 0, 0, 0, 0, 15000, 1800},  // size 0 switches the cache off
      {QSSL_IPF_CLI_LIFETIME, 0, 5, 0, 0, 500, 10, 15000, 1800},
      {QSSL_IPF_CLI_LIFETIME, 0, 100000, 0, 0, 500, 14400, 15000, 1800},
      {QSSL_IPF_CLI_LIFETIME, 0, -7, 0, 0, 500, 3600, 15000, 1800},
      {QSSL_IPF_SRV_CACHE_SIZE, 0, 0, 500000, 0, 500, 3600, 500000, 1800},
      {QSSL_IPF_SRV_CACHE_SIZE, 0, 0, 2000000, 0, 500, 3600, 1000000, 1800},
      {QSSL_IPF_SRV_LIFETIME, 0, 0, 0, -1, 500, 3600, 15000, -1},
      {QSSL_IPF_SRV_LIFETIME, 0, 0, 0, 0, 500, 3600, 0, 0},
      {QSSL_IPF_SRV_LIFETIME, 0, 0, 0, 3, 500, 3600, 15000, 10},
  };
  for (const LimitCase& c : cases) {
    qovssl_init_params p{};
    p.size = sizeof(p);
    p.flags = c.flags;
    p.client_cache_size = c.cli_size;
    p.client_lifetime = c.cli_life;
    p.server_cache_size = c.srv_size;
    p.server_lifetime = c.srv_life;
    QsslLimits lim;
    QovISSLSettleLimits(&lim, &p);
    EXPECT_EQ(lim.client_cache_size, c.want_cli_size) << c.flags;
    EXPECT_EQ(lim.client_lifetime, c.want_cli_life) << c.flags;
    EXPECT_EQ(lim.server_cache_size, c.want_srv_size) << c.flags;
    EXPECT_EQ(lim.server_lifetime, c.want_srv_life) << c.flags;
  }
  QsslLimits none;
  // Without a parameter record the defaults apply.
  QovISSLSettleLimits(&none, nullptr);
  EXPECT_EQ(none.client_cache_size, 500);
  EXPECT_EQ(none.server_cache_size, 15000);
}

TEST(QsslInit, ApiTableHasEveryRow) {
  EXPECT_EQ(QovISSLApiTableRows(), 99);
}

// Captures the trace of one call.
std::string TraceOf(int level, int (*call)(qovssl_init_params*), qovssl_init_params* p, int* rc) {
  qssl_test::TraceCapture trace(level);
  EXPECT_TRUE(trace.ok());
  *rc = call(p);
  return trace.Stop();
}

// Gives QovSSLInit the one-argument form that TraceOf expects.
int InitWith(qovssl_init_params* p) {
  return QovSSLInit(0, p, nullptr);
}

// A library that cannot be loaded must end the start with its own code and name the path in the
// trace.
TEST(QsslInit, MissingLibraryGivesLibNotFound) {
  qovssl_init_params p{};
  p.size = sizeof(p);
  p.default_creds = QSSL_DEFCRED_ANON;
  p.crypto_lib = "/nonexistent/dir/libqovcrypto.so";
  int rc = 0;
  std::string trace = TraceOf(1, InitWith, &p, &rc);
  EXPECT_EQ(rc, QSSLERR_LIB_NOT_FOUND);
  EXPECT_NE(trace.find("Unable to load \"/nonexistent/dir/libqovcrypto.so\""), std::string::npos) << trace;
  EXPECT_NE(trace.find("Loading of SSL library failed -- NO SSL available!"), std::string::npos) << trace;
  // The layer stays stopped: a second attempt runs the start again and fails the same way.
  EXPECT_EQ(QovSSLInit(0, &p, nullptr), QSSLERR_LIB_NOT_FOUND);
  EXPECT_EQ(QovSSLDone(), QOV_O_K);
}

TEST(QsslInit, LibraryWithoutTheSslFunctionsIsRefused) {
  // A loadable library that is no crypto library at all.
  qovssl_init_params p{};
  p.size = sizeof(p);
  p.default_creds = QSSL_DEFCRED_ANON;
  // The math library loads without trouble but has no SSL_API_startup, so this reaches the check
  // of the functions and gives a different code from a missing file.
  p.crypto_lib = "libm.so.6";
  int rc = 0;
  std::string trace = TraceOf(1, InitWith, &p, &rc);
  EXPECT_EQ(rc, QSSLERR_INCOMPATIBLE_LIB);
  EXPECT_NE(trace.find("Missing function \"SSL_API_startup\""), std::string::npos) << trace;
  EXPECT_EQ(QovSSLDone(), QOV_O_K);
}

// The output of a shell command, without its line break.
std::string CommandOutput(const char* command) {
  std::string text;
  // A command that cannot be started gives an empty text, just like one that prints nothing.
  if (FILE* pipe = popen(command, "r")) {
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, n);
    pclose(pipe);
  }
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(QsslInit, StartNamesTheHostAndTheUser) {
  qovssl_init_params p{};
  p.size = sizeof(p);
  p.default_creds = QSSL_DEFCRED_ANON;
  p.crypto_lib = QOVCRYPTO_LIB;
  int rc = 0;
  const std::string trace = TraceOf(1, InitWith, &p, &rc);
  // Stops the layer before the possible skip below, which leaves the function at once.
  QovSSLDone();
  const std::string user = CommandOutput("id -un 2>/dev/null");
  if (user.empty()) GTEST_SKIP() << "the user database does not know this user";
  // Host and user each at most 31 characters, as the system tells them.
  const std::string want =
      "=   current UserID: " + CommandOutput("uname -n").substr(0, 31) + "\\" + user.substr(0, 31) + "\n";
  EXPECT_NE(trace.find(want), std::string::npos) << want << trace;
}

}  // namespace
