// Credentials and contexts, credential selection, default credentials, PSE file names and profile values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "qovparam.h"
#include "qssl_fakelib.h"
#include "tempdir.h"

namespace {

using fakelib::state;

// Each test runs between Start and Stop of the fake library, so it begins with zeroed counters and
// a freshly allocated credential table. Slot positions, context numbers and freed counts can
// therefore be checked as absolute values.
class QsslCred : public ::testing::Test {
 protected:
  void SetUp() override { fakelib::Start(); }
  void TearDown() override { fakelib::Stop(); }
};

// size and life are the limits asked for, with -1 meaning none given. The want_ fields hold what
// must stand in their place after settling.
struct LimitCase {
  int role, size, life, want_size, want_life;
};

// Settling first replaces negative values with the role's global limits and clamps the rest. A
// client asking for 30000 entries and 5 seconds gets 20000 and 10, while a server keeps its 30000
// because its ceiling is 1000000. Lifetimes are held between 10 and 14400, but a 0 in either place
// is not raised to the minimum: it clears both.
TEST_F(QsslCred, CacheLimitsOfACredential) {
  const LimitCase cases[] = {
      {ROLE_CLIENT, 30000, 5, 20000, 10},
      {ROLE_SERVER, 30000, 5, 30000, 10},
      {ROLE_ANON_CLIENT, 100, 99999, 100, 14400},
      {ROLE_SERVER, 2000000, 20, 1000000, 20},
      {ROLE_CLIENT, -1, -1, 500, 3600},  // the role's global limits
      {ROLE_SERVER, -1, -1, 15000, 1800},
      {ROLE_CLIENT, 0, 50, 0, 0},  // either 0: both 0
      {ROLE_SERVER, 50, 0, 0, 0},
  };
  for (const LimitCase& c : cases) {
    // The function overwrites its arguments in place, so it works on copies and the messages below
    // can still print the values asked for.
    int size = c.size, life = c.life;
    QovISSLSettleCredLimits(c.role, &size, &life);
    EXPECT_EQ(size, c.want_size) << c.role << " " << c.size << " " << c.life;
    EXPECT_EQ(life, c.want_life) << c.role << " " << c.size << " " << c.life;
  }
}

// Servers take slots from the top of the table and clients from the bottom, so the two groups grow
// towards each other. The table has indexes 0 to 255 but accepts 255 credentials, which leaves one
// slot empty when it is full.
TEST_F(QsslCred, SlotsFillFromBothEndsAndStopAt255) {
  CRED_HDL srv = nullptr, cli = nullptr;
  ASSERT_EQ(QovISSLAddCredential("S.pse", nullptr, ROLE_SERVER, nullptr, -1, -1, nullptr, &srv), 0);
  ASSERT_EQ(QovISSLAddCredential("C.pse", nullptr, ROLE_CLIENT, nullptr, -1, -1, nullptr, &cli), 0);
  EXPECT_EQ(srv, QovISSLCredSlot(255));
  EXPECT_EQ(cli, QovISSLCredSlot(0));
  // Context numbers follow the order of creation, not the slot: the server in slot 255 came first
  // and has number 1.
  EXPECT_EQ(srv->ctx->number, 1);
  EXPECT_EQ(cli->ctx->number, 2);
  // Two slots are taken already, and i runs from 2 to 254, which adds 253 more and gives 255. Odd
  // values make servers and even ones anonymous clients, so both ends keep growing.
  for (int i = 2; i < 255; ++i) {
    CRED_HDL c = nullptr;
    ASSERT_EQ(
        QovISSLAddCredential("A.pse", nullptr, i % 2 ? ROLE_SERVER : ROLE_ANON_CLIENT, nullptr, -1, -1, nullptr, &c), 0)
        << i;
  }
  int s = 0, o = 0;
  QovISSLCredCounts(&s, &o);
  EXPECT_EQ(s + o, 255);
  fakelib::TraceCapture trace(1);
  CRED_HDL more = nullptr;
  // The context is built before the table turns out to be full, so the refused call has one to
  // give back. The difference in this counter shows that it did.
  const int freed_before = state.freed;
  EXPECT_EQ(QovISSLAddCredential("X.pse", nullptr, ROLE_CLIENT, nullptr, -1, -1, nullptr, &more),
            QSSLERR_OUT_OF_MEMORY);
  EXPECT_EQ(more, nullptr);
  EXPECT_EQ(state.freed, freed_before + 1);  // the context made for it is gone again
  EXPECT_NE(trace.Text().find("max. number of creds in use (ssl/cred_cache_size=256)"), std::string::npos);
}

// A handle is a pointer to a slot, and it is accepted only if it points exactly at the start of an
// occupied slot. Refused here are a pointer 8 bytes into a valid slot, an empty slot, null, and a
// slot structure that lies outside the table.
TEST_F(QsslCred, HandlesAreCheckedAgainstTheTable) {
  CRED_HDL cli = nullptr;
  ASSERT_EQ(QovISSLAddCredential("C.pse", nullptr, ROLE_CLIENT, nullptr, -1, -1, nullptr, &cli), 0);
  QSSL_CTX_ENTRY* ctx = nullptr;
  EXPECT_EQ(QovISSLGetCredCTX(reinterpret_cast<CRED_HDL>(reinterpret_cast<char*>(cli) + 8), &ctx),
            QSSLERR_BAD_CRED_HDL);
  EXPECT_EQ(QovISSLGetCredCTX(QovISSLCredSlot(1), &ctx), QSSLERR_BAD_CRED_HDL);  // empty slot
  EXPECT_EQ(QovISSLGetCredCTX(nullptr, &ctx), QSSLERR_BAD_CRED_HDL);
  QSSL_CRED_SLOT outside{};
  EXPECT_EQ(QovISSLGetCredCTX(&outside, &ctx), QSSLERR_BAD_CRED_HDL);
  ASSERT_EQ(QovISSLGetCredCTX(cli, &ctx), 0);
  // Only borrowers are counted. The credential's own hold on its context is not, so the count is 1
  // while ctx is borrowed and falls back to 0 although the slot still uses the context.
  EXPECT_EQ(ctx->ref_count, 1);
  QovISSLReleaseCTX(&ctx, 0);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(cli->ctx->ref_count, 0);
}

// The fake library refuses a PSE name holding "missing" when no fallback is given. The error must
// come back unchanged, with both slot counts still 0 and the role and file name in the trace.
TEST_F(QsslCred, FailedContextLeavesNoSlot) {
  fakelib::TraceCapture trace(1);
  CRED_HDL c = nullptr;
  EXPECT_EQ(QovISSLAddCredential("missing.pse", nullptr, ROLE_CLIENT, nullptr, -1, -1, nullptr, &c),
            QSSLERR_PSE_NOT_EXISTING);
  int s = 0, o = 0;
  QovISSLCredCounts(&s, &o);
  EXPECT_EQ(s + o, 0);
  EXPECT_NE(trace.Text().find(
                "Error QSSLERR_PSE_NOT_EXISTING trying to create CLIENT Credential\n        for \"missing.pse\""),
            std::string::npos)
      << trace.Text();
}

// A reload puts a new context into the same slot, so the handle cli stays valid. The old context
// may be freed only when nobody borrows it any more, otherwise a running session would be left
// with a dangling pointer.
TEST_F(QsslCred, ReloadRetiresTheOldContextUntilItsLastUser) {
  CRED_HDL cli = nullptr;
  ASSERT_EQ(QovISSLAddCredential("C.pse", nullptr, ROLE_CLIENT, nullptr, 40, 100, nullptr, &cli), 0);
  QSSL_CTX_ENTRY* in_use = nullptr;  // a session still holding the old context
  ASSERT_EQ(QovISSLGetCredCTX(cli, &in_use), 0);
  // Kept only to compare addresses; unlike in_use it holds no reference.
  QSSL_CTX_ENTRY* old = cli->ctx;
  int count = 0;
  // A name given without ".pse" matches the credential's PSE.
  ASSERT_EQ(QovSSL_Reload("c", 0, 0, &count), 0);
  EXPECT_EQ(count, 1);
  EXPECT_NE(cli->ctx, old);
  EXPECT_EQ(cli->ctx->reload_gen, 1);
  EXPECT_EQ(cli->ctx->cache_size, 40);  // negative values took the old limits
  EXPECT_EQ(cli->ctx->cache_lifetime, 100);
  EXPECT_EQ(state.freed, 0);  // still used
  EXPECT_EQ(in_use->ref_count, 1);
  QovISSLReleaseCTX(&in_use, 0);
  EXPECT_EQ(state.freed, 1);  // the retired context went with its last reference
  // A name that matches no credential is not an error: the call returns 0 and reports a count of
  // 0.
  EXPECT_EQ(QovSSL_Reload("other", 0, 0, &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(QovSSL_Reload(nullptr, 0, 1, &count), 0);
  EXPECT_EQ(count, 1);
}

// Both comparisons ignore case and treat '/' and '\' as equal, and the path comparison also orders
// names by sign as strcmp does. Only the PSE name comparison overlooks a missing ".pse", and it
// drops at most one: "x.pse" and "x.pse.pse" stay different.
TEST(QsslPseName, Comparisons) {
  EXPECT_EQ(QovISSLPseNameCmp("dir/Key", "DIR\\key.PSE"), 0);
  EXPECT_NE(QovISSLPathCmp("dir/Key", "DIR\\key.PSE"), 0);
  EXPECT_EQ(QovISSLPathCmp("C:/A/b.pse", "c:\\a\\B.PSE"), 0);
  EXPECT_LT(QovISSLPathCmp("a", "b"), 0);
  EXPECT_GT(QovISSLPathCmp("ab", "a"), 0);
  EXPECT_EQ(QovISSLPseNameCmp("x.pse", "X.PsE"), 0);
  EXPECT_NE(QovISSLPseNameCmp("x.pse", "x.pse.pse"), 0);
}

// A null want means that the result is checked by its length instead of its text.
struct ComposeCase {
  const char* filename;
  const char* dflt;
  std::string dir;
  int rc;
  const char* want;
};

// The directory is put in front only of names without a '/' or a ':', and not in front of the
// "#_MemPSE_#" form. A null or empty file name is replaced by the default name first, and an empty
// directory adds nothing, not even a '/'.
TEST(QsslPseName, Composition) {
  // These lengths sit on both sides of the limit of 250 characters. 199 + 1 for the '/' + 50 gives
  // 250 and passes; 200 + 1 + 50 gives 251 and must fail instead of being cut.
  const std::string d199(199, 'd'), d200(200, 'd');
  const std::string n50(50, 'n');
  const ComposeCase cases[] = {
      {"C:key.pse", nullptr, "/sec", 0, "C:key.pse"},
      {"client", nullptr, "/sec", 0, "/sec/client"},
      {"#_MemPSE_#anon", nullptr, "/sec", 0, "#_MemPSE_#anon"},
      {"sub/key.pse", nullptr, "/sec", 0, "sub/key.pse"},
      {"/abs/key.pse", nullptr, "/sec", 0, "/abs/key.pse"},
      {"back\\slash.pse", nullptr, "/sec", 0, "/sec/back\\slash.pse"},  // a '\' is part of the name
      {"abc:def", nullptr, "/sec", 0, "abc:def"},                       // ':' after the second character: left alone
      {"bare.pse", nullptr, "", 0, "bare.pse"},
      {nullptr, "QOVSSLC.pse", "/keys", 0, "/keys/QOVSSLC.pse"},
      {"", "QOVSSLA.pse", "", 0, "QOVSSLA.pse"},
      {n50.c_str(), nullptr, d200, QSSLERR_FILENAME_TRUNCATED, nullptr},
      {n50.c_str(), nullptr, d199, 0, nullptr},
  };
  for (const ComposeCase& c : cases) {
    // Both start as null, so the failing case can show that no string was handed out, and the free
    // calls at the end do nothing for it.
    char* out1 = nullptr;
    char* out2 = nullptr;
    const int rc = QovISSLComposeFilename(c.filename, nullptr, c.dflt, c.dir.c_str(), &out1, &out2);
    EXPECT_EQ(rc, c.rc) << (c.filename ? c.filename : "(none)");
    if (rc == 0) {
      ASSERT_NE(out1, nullptr);
      ASSERT_NE(out2, nullptr);
      // The caller frees the outputs one by one, so a shared buffer would be freed twice.
      EXPECT_NE(out1, out2);  // each output its own copy
      EXPECT_STREQ(out1, out2);
      if (c.want)
        EXPECT_STREQ(out1, c.want);
      else
        EXPECT_EQ(std::strlen(out1), 250u);
    } else {
      EXPECT_EQ(out1, nullptr);
    }
    std::free(out1);
    std::free(out2);
  }
}

// Gives each test its own directory for profiles. The parameter system and the qssl_read_profile
// switch are global, so they are reset after the test and later tests do not see its values.
class QsslProfile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.Path();
  }
  void TearDown() override {
    qssl_read_profile = 0;
    qovparam_reset_for_tests(nullptr);
  }
  void Start(const std::string& profile) {
    // The temporary streams are destroyed at the end of their statements, which closes and flushes
    // both profiles before qovparam_init runs further down.
    std::ofstream(dir_ / "INST.PFL") << profile;
    std::ofstream(dir_ / "DEFAULT.PFL") << "QOVSYSTEMNAME=QV1\n";
    QovParamTestSetup setup;
    setup.physMemMB = 1000;
    setup.cpuCores = 2;
    setup.profile = (dir_ / "INST.PFL").string();
    qovparam_reset_for_tests(&setup);
    // Whatever the start writes to stderr is caught and dropped.
    testing::internal::CaptureStderr();
    qovparam_init();
    testing::internal::GetCapturedStderr();
  }
  qovtest::TempDir tmp_{"qssl_prof_"};
  std::filesystem::path dir_;
};

// Covers the three sources of a value: the instance profile, traced as [ipf], the built-in value,
// traced as [ctc], and no value at all. The outputs are optional, and the strings handed out
// belong to the caller.
TEST_F(QsslProfile, ValuesOriginsAndMissingRequiredOnes) {
  Start("ssl/client_pse = /keys/mine.pse\nssl/GOST_plugin_filename = ON\n");
  fakelib::TraceCapture trace(3);
  char* v1 = nullptr;
  char* v2 = nullptr;
  int number = 0;
  // 9 is neither of the expected flag values, so a 0 or 1 found later proves that the call wrote
  // it.
  char boolean = 9, prof = 9;
  ASSERT_EQ(QovISSLReadProfileParam("ssl", "client_pse", 1, 0, nullptr, &v1, &v2, &number, &boolean, &prof), 0);
  EXPECT_STREQ(v1, "/keys/mine.pse");
  EXPECT_STREQ(v2, "/keys/mine.pse");
  EXPECT_EQ(prof, 1);
  EXPECT_EQ(boolean, 0);
  std::free(v1);
  std::free(v2);
  ASSERT_EQ(QovISSLReadProfileParam("ssl", "GOST_plugin_filename", 0, 0, nullptr, nullptr, nullptr, nullptr, &boolean,
                                    nullptr),
            0);
  EXPECT_EQ(boolean, 1);  // "ON"
  // A built-in value: from no profile.
  ASSERT_EQ(QovISSLReadProfileParam("ssl", "ciphersuites", 0, 1, nullptr, &v1, nullptr, &number, nullptr, &prof), 0);
  EXPECT_STREQ(v1, "135:PFS:HIGH::EC_X25519:EC_P256:EC_HIGH");
  // The number is read from the digits at the front of the text: "135:PFS:HIGH..." gives 135.
  EXPECT_EQ(number, 135);
  EXPECT_EQ(prof, 0);
  std::free(v1);
  EXPECT_EQ(QovISSLReadProfileParam("ssl", "no_such_param", 1, 0, nullptr, &v1, nullptr, nullptr, nullptr, nullptr),
            QSSLERR_QOVPARAM_MISSING);
  // v1 still held the address freed above, so null here shows that the call clears its output even
  // when it fails. Without that, a caller freeing after an error would free twice.
  EXPECT_EQ(v1, nullptr);
  EXPECT_EQ(QovISSLReadProfileParam("ssl", "no_such_param", 0, 0, nullptr, &v1, nullptr, &number, nullptr, nullptr), 0);
  // An optional parameter without a value succeeds, and -1 tells the caller that there is no
  // number.
  EXPECT_EQ(number, -1);
  const std::string t = trace.Text();
  EXPECT_NE(t.find("[ipf] ssl/client_pse=/keys/mine.pse"), std::string::npos) << t;
  EXPECT_NE(t.find("[ctc] ssl/ciphersuites=135:PFS"), std::string::npos) << t;
  EXPECT_NE(t.find("REQUIRED Parameter ssl/no_such_param MISSING!"), std::string::npos) << t;
  EXPECT_NE(t.find("Optional Parameter ssl/no_such_param undefined"), std::string::npos) << t;

  // Composition through a profile parameter.
  qssl_read_profile = 1;
  char* name = nullptr;
  // client_pse is set in the profile, and its full path wins over both the default name and the
  // directory. server_pse is not set there, so the second call builds its name from "/sec" and
  // "QOVSSLS.pse".
  ASSERT_EQ(QovISSLComposeFilename(nullptr, "client_pse", "QOVSSLC.pse", "/sec", &name, nullptr), 0);
  EXPECT_STREQ(name, "/keys/mine.pse");
  std::free(name);
  ASSERT_EQ(QovISSLComposeFilename(nullptr, "server_pse", "QOVSSLS.pse", "/sec", &name, nullptr), 0);
  EXPECT_STREQ(name, "/sec/QOVSSLS.pse");
  std::free(name);
}

// ---- default credentials and selection ----

class QsslSelect : public QsslCred {
 protected:
  // The default credentials are indexed by role. Their names are heap copies because they are
  // released with free, as the fallback test does before it sets others.
  void SetUp() override {
    QsslCred::SetUp();
    qssl_defcred[ROLE_SERVER].configured = strdup("/k/QOVSSLS.pse");
    qssl_defcred[ROLE_CLIENT].configured = strdup("/k/QOVSSLC.pse");
    qssl_defcred[ROLE_ANON_CLIENT].configured = strdup("/k/QOVSSLA.pse");
  }
  // Every session made here points at the same provider session ps_, so one session must be ended
  // before the next is made.
  QSSL_HDL NewSession(int role, int auth) {
    auto* s = new QSSL_SESSION;
    s->role = role;
    s->auth_type = auth;
    s->provider_session = &ps_;
    return s;
  }
  // Gives back the context reference that selecting a credential left in ps_. Deleting the session
  // alone would leave the context counted as used.
  void EndSession(QSSL_HDL s) {
    QovISSLReleaseCTX(&ps_.ctx, 0);
    delete s;
  }
  QSSL_PSESS_HEAD ps_;
};

// When a client PSE is missing, the server's PSE takes its place. The configured name is kept
// beside the one in use, so the query can report both "/k/missing-A.pse" and "/k/QOVSSLS.pse".
TEST_F(QsslSelect, DefaultCredentialsFallBackToTheServerPse) {
  std::free(qssl_defcred[ROLE_CLIENT].configured);
  qssl_defcred[ROLE_CLIENT].configured = strdup("/k/missing-C.pse");
  std::free(qssl_defcred[ROLE_ANON_CLIENT].configured);
  qssl_defcred[ROLE_ANON_CLIENT].configured = strdup("/k/missing-A.pse");
  // The argument 7 creates the server, client and anonymous client defaults in one call.
  ASSERT_EQ(QovISSLCreateDefaultCreds(7), 0);
  EXPECT_STREQ(qssl_defcred[ROLE_CLIENT].in_use, "/k/QOVSSLS.pse");
  EXPECT_EQ(qssl_defcred[ROLE_CLIENT].fallback_used, 1);
  EXPECT_STREQ(qssl_defcred[ROLE_ANON_CLIENT].in_use, "/k/QOVSSLS.pse");
  EXPECT_STREQ(qssl_defcred[ROLE_CLIENT].cred->ctx->cred_name, "/k/QOVSSLS.pse");
  const char *u, *k, *f, *d;
  EXPECT_EQ(VeltSSL_GetDefaultCredInfo(ROLE_ANON_CLIENT, &u, &k, &f, &d), 0);
  EXPECT_STREQ(u, "/k/QOVSSLS.pse");
  EXPECT_STREQ(k, "/k/missing-A.pse");
  EXPECT_STREQ(f, "/k/QOVSSLS.pse");
  // 7 is no valid role here, and the outputs filled by the call before must come back cleared so
  // that no stale name is used.
  EXPECT_EQ(VeltSSL_GetDefaultCredInfo(7, &u, &k, &f, &d), QSSLERR_BAD_ROLE);
  EXPECT_EQ(u, nullptr);
  EXPECT_EQ(k, nullptr);
  EXPECT_EQ(f, nullptr);
}

TEST_F(QsslSelect, ServerSessionsTakeOnlyTheDefaultServerCredential) {
  ASSERT_EQ(QovISSLCreateDefaultCreds(1), 0);
  QSSL_HDL s = NewSession(ROLE_SERVER, AUTH_NO_CLIENT_CERT);
  int auth = -1;
  EXPECT_EQ(VeltSSL_SetSessionCred(s, "other.pse", &auth), QSSLERR_NOT_IMPLEMENTED_SERVER);
  // With the directory set, "qovssls.pse" becomes "/k/qovssls.pse", which equals the configured
  // "/k/QOVSSLS.pse" once case is ignored. Any other name is refused for a server session.
  qssl_pse_dir = strdup("/k");
  EXPECT_EQ(VeltSSL_SetSessionCred(s, "qovssls.pse", &auth), 0);
  EXPECT_EQ(s->cred, qssl_defcred[ROLE_SERVER].cred);
  EXPECT_EQ(ps_.ctx, s->cred->ctx);
  EXPECT_EQ(auth, AUTH_NO_CLIENT_CERT);
  std::free(qssl_pse_dir);
  // The pointer is global, so leaving it set after the free would hand a dangling directory to
  // later tests.
  qssl_pse_dir = nullptr;
  EndSession(s);
}

// The file name alone decides: the session asked for a client certificate but ends up anonymous,
// with its role and its authentication type both changed.
TEST_F(QsslSelect, TenantAnonymousNameMakesAnAnonymousClient) {
  QSSL_HDL s = NewSession(ROLE_CLIENT, AUTH_USE_CLIENT_CERT);
  int auth = -1;
  ASSERT_EQ(VeltSSL_SetSessionCred(s, "C:\\keys\\QOVSSLD_ANONYM001.pse", &auth), 0);
  EXPECT_EQ(s->role, ROLE_ANON_CLIENT);
  EXPECT_EQ(auth, AUTH_NO_CLIENT_CERT);
  EXPECT_STREQ(s->cred->pse_name, "C:\\keys\\QOVSSLD_ANONYM001.pse");
  // The same name again finds the slot instead of adding one.
  CRED_HDL first = s->cred;
  // Other slashes, other case and no ".pse" still name the same PSE.
  ASSERT_EQ(VeltSSL_SetSessionCred(s, "C:/keys/qovssld_anonym001", &auth), 0);
  EXPECT_EQ(s->cred, first);
  EndSession(s);
}

// Walks one set of credentials through creation, assignment to sessions and reload. The slots made
// on the way decide the counts expected at the end, so an added or removed credential changes
// them.
TEST_F(QsslSelect, CredentialHandlesAndRoles) {
  ASSERT_EQ(QovISSLCreateDefaultCreds(7), 0);
  int s_used = 0, o_used = 0;
  QovISSLCredCounts(&s_used, &o_used);
  CRED_HDL cred = nullptr;
  ASSERT_EQ(VeltSSL_CreateCredHdl("**DEFAULT**", ROLE_CLIENT, nullptr, -1, -1, &cred), 0);
  EXPECT_EQ(cred, qssl_defcred[ROLE_CLIENT].cred);
  int s2 = 0, o2 = 0;
  QovISSLCredCounts(&s2, &o2);
  EXPECT_EQ(s2 + o2, s_used + o_used);  // no slot added

  CRED_HDL anon = nullptr;
  ASSERT_EQ(VeltSSL_CreateCredHdl("/k/QOVSSLA.pse", ROLE_CLIENT, nullptr, -1, -1, &anon), 0);
  EXPECT_EQ(anon, qssl_defcred[ROLE_ANON_CLIENT].cred);  // forced to the anonymous role
  CRED_HDL own = nullptr;
  ASSERT_EQ(VeltSSL_CreateCredHdl("mine.pse", ROLE_CLIENT, "PFS", 10, 60, &own), 0);
  EXPECT_STREQ(own->ctx->asked_csuites, "PFS");
  EXPECT_EQ(VeltSSL_CreateCredHdl("", ROLE_CLIENT, nullptr, -1, -1, &own), QSSLERR_FUNC_ARGS);

  QSSL_HDL c = NewSession(ROLE_CLIENT, AUTH_SRVCERT_NO_VERIFY);
  int auth = -1;
  ASSERT_EQ(VeltSSL_SetSessionCredHdl(c, anon, &auth), 0);
  // Turning the session anonymous keeps its choice not to verify the server certificate; only the
  // anonymous variant of that type is reported.
  EXPECT_EQ(auth, AUTH_ANON_SRVCERT_NO_VERIFY);
  EXPECT_EQ(c->role, ROLE_ANON_CLIENT);
  EXPECT_EQ(c->cred, anon);
  EXPECT_EQ(anon->ctx->ref_count, 1);
  ASSERT_EQ(VeltSSL_SetSessionCredHdl(c, nullptr, &auth), 0);  // removes it
  EXPECT_EQ(c->cred, nullptr);
  EXPECT_EQ(anon->ctx->ref_count, 0);
  EndSession(c);

  QSSL_HDL srv = NewSession(ROLE_SERVER, AUTH_NO_CLIENT_CERT);
  EXPECT_EQ(VeltSSL_SetSessionCredHdl(srv, cred, &auth), QSSLERR_CRED_ROLE_MISMATCH);
  // Slot 100 is empty, since the few credentials made here sit at the two ends of the table.
  EXPECT_EQ(VeltSSL_SetSessionCredHdl(srv, QovISSLCredSlot(100), &auth), QSSLERR_BAD_CRED_HDL);
  EndSession(srv);

  char changed = 0;
  ASSERT_EQ(VeltSSL_ReloadCredHdl(qssl_defcred[ROLE_CLIENT].cred, 0, nullptr, -1, -1, &changed), 0);
  EXPECT_EQ(changed, 1);
  int count = 0;
  ASSERT_EQ(VeltSSL_Reload("**ALL**", 0, &count), 0);
  // The three defaults and "mine.pse" make 4. The "**DEFAULT**" and "/k/QOVSSLA.pse" calls
  // returned slots that existed already.
  EXPECT_EQ(count, 4);
  ASSERT_EQ(VeltSSL_Reload("mine", 0, &count), 0);
  EXPECT_EQ(count, 1);
}

}  // namespace

namespace {

// Counts the calls that reach the library, which shows when the layer answered without it.
int alpn_calls = 0;
// Accepts exactly the list "h2", "x" and returns 1 for it. Any other list gets 0, which the layer
// must turn into QSSLERR_SET_ALPN_PROTOCOLS.
int SetCtxAlpn(void*, const char* const* names, int count) {
  ++alpn_calls;
  return count == 2 && std::strcmp(names[0], "h2") == 0 && std::strcmp(names[1], "x") == 0 ? 1 : 0;
}

// Checks the cache settings on the fake library's own context, not just the layer's record of
// them, and then the rule that an ALPN list is stored only after the library took it.
TEST_F(QsslCred, ServerCacheOfACredentialAndItsAlpnList) {
  CRED_HDL srv = nullptr;
  ASSERT_EQ(QovISSLAddCredential("S.pse", nullptr, ROLE_SERVER, nullptr, 300, 600, nullptr, &srv), 0);
  auto* lib_ctx = static_cast<fakelib::Ctx*>(srv->ctx->ssl_ctx);
  EXPECT_EQ(lib_ctx->cache_mode, 130);
  EXPECT_EQ(lib_ctx->max_items, 300);
  // Planted by hand, so the checks below can tell a change of size, which keeps the sessions, from
  // a flush, which sets the number to 0.
  lib_ctx->sessions = 7;
  ASSERT_EQ(QovISSLModifyCacheByCredHdl(srv, 0, 50, 20000), 0);
  EXPECT_EQ(lib_ctx->max_items, 50);
  EXPECT_EQ(lib_ctx->sessions, 7);
  EXPECT_EQ(srv->ctx->cache_lifetime, 14400);
  ASSERT_EQ(QovISSLModifyCacheByCredHdl(srv, 0, 0, 100), 0);  // size 0: off and flushed
  EXPECT_EQ(lib_ctx->cache_mode, 0);
  EXPECT_EQ(lib_ctx->sessions, 0);
  EXPECT_EQ(QovISSLModifyCacheByCredHdl(QovISSLCredSlot(3), 0, 1, 1), QSSLERR_BAD_CRED_HDL);

  // The library lacks the context's ALPN call: refused; with it the list is handed over and kept.
  EXPECT_EQ(VeltSSL_SetCredParam(srv, 4, nullptr, "h2:x"), QSSLERR_NOT_SUPPORTED_BY_LIB);
  // A copy of the usual function table with one function added. The usual table is installed again
  // at the end, before ops goes out of scope.
  QSSL_LIBOPS ops = fakelib::kOps;
  ops.ctx_set_alpn_protocols = SetCtxAlpn;
  QovISSLInstallLibOps(&ops);
  EXPECT_EQ(VeltSSL_SetCredParam(srv, 4, nullptr, "h2:x"), 0);
  EXPECT_EQ(alpn_calls, 1);
  EXPECT_EQ(srv->ctx->alpn.count, 2u);
  EXPECT_EQ(VeltSSL_SetCredParam(srv, 4, nullptr, "h3"), QSSLERR_SET_ALPN_PROTOCOLS);
  EXPECT_EQ(srv->ctx->alpn.count, 2u);                           // a refused list leaves the old one
  EXPECT_EQ(VeltSSL_SetCredParam(srv, 4, nullptr, nullptr), 0);  // empty: the library is not called
  EXPECT_EQ(alpn_calls, 2);
  EXPECT_EQ(srv->ctx->alpn.count, 0u);
  EXPECT_EQ(VeltSSL_SetCredParam(srv, 5, nullptr, "h2"), QSSLERR_UNKNOWN_CRED_PARAM);
  EXPECT_EQ(VeltSSL_GetCredParam(srv, 4, nullptr, nullptr), QSSLERR_UNKNOWN_CRED_PARAM);
  QovISSLInstallLibOps(&fakelib::kOps);
}

}  // namespace

namespace {

// Handed to the cache together with a malloc block, so the cache can release the session data it
// holds.
void FreeCopy(void* p) {
  std::free(p);
}

// Cached client sessions hold references to the context they were made with. Reloading must drop
// those of the reloaded credential, or its old context could not go, and must leave the entries of
// other credentials alone.
TEST_F(QsslCred, ReloadingAClientCredentialEmptiesItsCacheEntries) {
  // The limits are global and normally read-only. The small cache size has to be set before
  // QovISSLInitCache, and the saved values are put back at the end.
  QsslLimits& limits = const_cast<QsslLimits&>(QovISSLLimits());
  const QsslLimits saved = limits;
  limits.client_cache_size = 10;
  ASSERT_EQ(QovISSLInitCache(), 0);
  CRED_HDL a = nullptr, b = nullptr;
  ASSERT_EQ(QovISSLAddCredential("A.pse", nullptr, ROLE_CLIENT, nullptr, -1, -1, nullptr, &a), 0);
  ASSERT_EQ(QovISSLAddCredential("B.pse", nullptr, ROLE_CLIENT, nullptr, -1, -1, nullptr, &b), 0);
  for (CRED_HDL c : {a, a, b}) {
    QSSL_CACHE* e = nullptr;
    char* key = nullptr;
    // The number of entries so far makes the names h0, h1 and h2, so no entry replaces another.
    const std::string host = "h" + std::to_string(QovISSLCacheCount());
    ASSERT_EQ(QovISSLAddToCache(host.c_str(), host.size(), nullptr, nullptr, c->ctx, 3, std::malloc(4), FreeCopy,
                                nullptr, &e, &key),
              0);
    // Gives back the caller's hold on the entry, which leaves it to the cache. The key is a
    // separate string that the caller frees.
    QovISSLReleaseCacheEntry(&e, 0);
    std::free(key);
  }
  // One reference for each of A's two cached entries.
  EXPECT_EQ(a->ctx->ref_count, 2);
  QSSL_CTX_ENTRY* old = a->ctx;
  int count = 0;
  ASSERT_EQ(QovSSL_Reload("A.pse", 0, 0, &count), 0);
  EXPECT_EQ(count, 1);
  EXPECT_NE(a->ctx, old);             // the old context went with its cache entries
  EXPECT_EQ(QovISSLCacheCount(), 1);  // only B's entry is left
  EXPECT_EQ(b->ctx->ref_count, 1);
  QovISSLFlushClientCache(0);
  limits = saved;
}

}  // namespace
