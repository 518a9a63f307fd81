// Credential selection: default credentials per role, choosing a session's credential by PSE name or
// handle, creating credential handles, reloading credentials after their PSE files changed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "qsslcred.h"

// Maps PSE names and credential handles to the credentials that sessions use, and keeps one
// default credential per role in the shared table qssl_defcred. Defaults are made on demand by
// veltssl_get_default_cred, and a client or anonymous default may borrow another default's PSE as
// its fallback. Both session setters end in TakeCred, which gives the provider record a counted
// context reference, and both must run before the session has an SSL object. Reloading a handle
// also refreshes the default records pointing at it, so that later fallbacks and queries see the
// PSE really in use.
QsslDefaultCred qssl_defcred[4];
char* qssl_pse_dir = nullptr;

namespace {

// These bits are the ones QovISSLCreateDefaultCreds takes and differ from the role numbers that
// index qssl_defcred. Zero doubles as the test for an unknown role, so callers check it before
// using the role as an index.
unsigned RoleBit(int role) {
  switch (role) {
    case ROLE_SERVER:
      return 1;
    case ROLE_CLIENT:
      return 2;
    case ROLE_ANON_CLIENT:
      return 4;
    default:
      return 0;
  }
}

// in_use is stored as a bare pointer, normally to this or another default's configured name, so it
// lives only as long as that string. display is a copy, cut to 255 characters.
void NoteDefault(QsslDefaultCred* d, CRED_HDL cred, const char* in_use, char fallback_used) {
  d->cred = cred;
  d->in_use = in_use;
  d->fallback_used = fallback_used;
  std::snprintf(d->display, sizeof(d->display), "%s", in_use ? in_use : "");
}

// A name that is not set matches nothing, so a default whose configured name is still null is
// passed over rather than compared.
bool SameName(const char* a, const char* b) {
  return a != nullptr && b != nullptr && QovISSLPathCmp(a, b) == 0;
}

// The session's credential and its context reference go.
void DropSessionCred(QSSL_HDL hdl) {
  QSSL_PSESS_HEAD* ps = QovISSLPSess(hdl);
  if (ps != nullptr) {
    QovISSLReleaseCTX(&ps->ctx, 0);
    // pse_name points into the context just released, so it must not outlive the reference.
    ps->pse_name = nullptr;
  }
  hdl->cred = nullptr;
}

// Fetches a counted reference to the credential's current context and moves it into the provider
// record, which then owns it. If the fetch fails, the session is left as it was.
int TakeCred(QSSL_HDL hdl, CRED_HDL cred) {
  QSSL_CTX_ENTRY* ctx = nullptr;
  const int rc = QovISSLGetCredCTX(cred, &ctx);
  if (rc != QOV_O_K) return rc;
  QSSL_PSESS_HEAD* ps = QovISSLPSess(hdl);
  if (ps != nullptr) {
    // The new reference is already held here, so if old and new context are the same one, its
    // count cannot drop to zero in between.
    QovISSLReleaseCTX(&ps->ctx, 0);
    ps->ctx = ctx;
    ps->pse_name = ctx->cred_name;
  } else {
    QovISSLReleaseCTX(&ctx, 0);  // no provider record to hold it
  }
  hdl->cred = cred;
  return QOV_O_K;
}

// Moves the session to the anonymous role and swaps the two authentication types that have an
// anonymous counterpart. Other values, including those already anonymous, stay as they are.
void MakeAnonymous(QSSL_HDL hdl) {
  hdl->role = ROLE_ANON_CLIENT;
  if (hdl->auth_type == AUTH_USE_CLIENT_CERT)
    hdl->auth_type = AUTH_NO_CLIENT_CERT;
  else if (hdl->auth_type == AUTH_SRVCERT_NO_VERIFY)
    hdl->auth_type = AUTH_ANON_SRVCERT_NO_VERIFY;
}

// "...\QOVSSLD_ANONYMnnn.pse": a tenant-specific anonymous PSE.
bool IsTenantAnonName(const char* name) {
  // 22 is the length of the fixed tail: 1 separator, 14 for the prefix, 3 free characters and 4
  // for ".pse". That puts the extension at tail + 18. The 3 characters are not checked to be
  // digits, and a name without a directory separator does not match.
  const size_t len = std::strlen(name);
  if (len < 22) return false;
  const char* tail = name + len - 22;
  return (tail[0] == '\\' || tail[0] == '/') && strncasecmp(tail + 1, "QOVSSLD_ANONYM", 14) == 0 &&
         strcasecmp(tail + 18, ".pse") == 0;
}

// A session without a provider record counts as not started.
bool HasSslObject(QSSL_HDL hdl) {
  const QSSL_PSESS_HEAD* ps = QovISSLPSess(hdl);
  return ps != nullptr && ps->ssl != nullptr;
}

}  // namespace

// The order server, client, anonymous matters, because each step may use the in_use name of an
// earlier one as its fallback. With bits 7, a missing client PSE can fall back to the server's. An
// error returns at once and leaves the defaults already made in place.
int QovISSLCreateDefaultCreds(unsigned bits) {
  char fb = 0;
  CRED_HDL cred = nullptr;
  if (bits & 1) {
    QsslDefaultCred& s = qssl_defcred[ROLE_SERVER];
    const int rc = QovISSLAddCredential(s.configured, nullptr, ROLE_SERVER, nullptr, -1, -1, &fb, &cred);
    if (rc != QOV_O_K) return rc;
    NoteDefault(&s, cred, s.configured, 0);
  }
  if (bits & 2) {
    QsslDefaultCred& c = qssl_defcred[ROLE_CLIENT];
    const QsslDefaultCred& s = qssl_defcred[ROLE_SERVER];
    // The fallback is offered only if the server default already exists; asking for bit 2 alone
    // does not create it.
    const char* fallback = s.cred != nullptr ? s.in_use : nullptr;
    const int rc = QovISSLAddCredential(c.configured, fallback, ROLE_CLIENT, nullptr, -1, -1, &fb, &cred);
    if (rc != QOV_O_K) return rc;
    NoteDefault(&c, cred, fb ? fallback : c.configured, fb);
  }
  if (bits & 4) {
    QsslDefaultCred& a = qssl_defcred[ROLE_ANON_CLIENT];
    const QsslDefaultCred& c = qssl_defcred[ROLE_CLIENT];
    const QsslDefaultCred& s = qssl_defcred[ROLE_SERVER];
    // Prefers the client default's PSE, then the server's. If the client default itself fell back,
    // its in_use is the server's PSE, so the anonymous credential ends up on that one too.
    const char* fallback = c.cred != nullptr ? c.in_use : (s.cred != nullptr ? s.in_use : nullptr);
    const int rc = QovISSLAddCredential(a.configured, fallback, ROLE_ANON_CLIENT, nullptr, -1, -1, &fb, &cred);
    if (rc != QOV_O_K) return rc;
    NoteDefault(&a, cred, fb ? fallback : a.configured, fb);
  }
  return QOV_O_K;
}

void QovISSLForgetDefaultCreds() {
  for (QsslDefaultCred& d : qssl_defcred) {
    // Another role's in_use may point at the string freed here. Resetting each record in the same
    // loop clears those pointers before anyone reads them.
    std::free(d.configured);
    d = QsslDefaultCred{};
  }
}

int veltssl_get_default_cred(int role, CRED_HDL* out, const char** pse_in_use) {
  if (out) *out = nullptr;
  if (pse_in_use) *pse_in_use = nullptr;
  // Must precede the table access, since the role is used as an index.
  const unsigned bit = RoleBit(role);
  if (bit == 0) return QSSLERR_BAD_ROLE;
  QsslDefaultCred& d = qssl_defcred[role];
  if (d.cred == nullptr) {
    // Names are fetched from the provider only when this role has none yet. After that just the
    // requested role's credential is created, and later calls return it from the table.
    if (d.configured == nullptr) {
      const QSSL_LIBOPS* lib = QovISSLLibOps();
      if (lib != nullptr && lib->get_pse_names != nullptr) {
        const int rc = lib->get_pse_names();
        if (rc != QOV_O_K) return rc;
      }
    }
    const int rc = QovISSLCreateDefaultCreds(bit);
    if (rc != QOV_O_K) return rc;
  }
  if (out) *out = d.cred;
  if (pse_in_use) *pse_in_use = d.in_use;
  return QOV_O_K;
}

int VeltSSL_SetSessionCred(QSSL_HDL hdl, const char* pse_name, int* auth_out) {
  static const char fn[] = "VeltSSL_SetSessionCred";
  if (!QovISSLValidHdl(hdl)) return QSSLERR_BAD_QSSL_HDL;
  // A name is needed before anything can be composed from it.
  if (pse_name == nullptr || pse_name[0] == '\0') return QSSLERR_FUNC_ARGS;
  if (HasSslObject(hdl)) return QSSLERR_SESSION_ALREADY_STARTED;
  char* full = nullptr;
  int rc = QovISSLComposeFilename(pse_name, nullptr, nullptr, qssl_pse_dir, &full, nullptr);
  if (rc != QOV_O_K) return rc;
  if (full == nullptr) return QSSLERR_FUNC_ARGS;
  // The old credential goes before the new one is looked up, so an error further down leaves the
  // session with none.
  if (hdl->cred != nullptr) DropSessionCred(hdl);

  // A server session can get only the default server credential by name; any other PSE is refused,
  // as is the default when it has not been created yet.
  if (hdl->role == ROLE_SERVER) {
    const QsslDefaultCred& s = qssl_defcred[ROLE_SERVER];
    if (s.cred == nullptr || s.configured == nullptr || QovISSLPathCmp(full, s.configured) != 0) {
      rc = QSSLERR_NOT_IMPLEMENTED_SERVER;
    } else {
      QSSL_TRC(3, "  %.64s(): request for default server credentials\n", fn);
      rc = TakeCred(hdl, s.cred);
    }
  } else if (hdl->role == ROLE_CLIENT || hdl->role == ROLE_ANON_CLIENT) {
    if (IsTenantAnonName(full)) {
      QSSL_TRC(3, "  %.64s(): request for tenant-specific anonymous credentials\n", fn);
      // Done before the lookup below, so that both the slot search and a newly added credential
      // use the anonymous role.
      MakeAnonymous(hdl);
    }
    const QsslDefaultCred& c = qssl_defcred[ROLE_CLIENT];
    const QsslDefaultCred& a = qssl_defcred[ROLE_ANON_CLIENT];
    CRED_HDL cred = nullptr;
    if (SameName(full, c.configured)) {
      QSSL_TRC(3, "  %.64s(): request for default client credentials\n", fn);
      rc = veltssl_get_default_cred(ROLE_CLIENT, &cred, nullptr);
      if (rc == QOV_O_K) rc = TakeCred(hdl, cred);
      if (rc == QOV_O_K && c.fallback_used)
        QSSL_TRC(2, "WARNING: QOVSSLC.pse missing -- using QOVSSLS.pse as fallback\n");
    } else if (SameName(full, a.configured)) {
      QSSL_TRC(3, "  %.64s(): request for anonymous credentials\n", fn);
      rc = veltssl_get_default_cred(ROLE_ANON_CLIENT, &cred, nullptr);
      if (rc == QOV_O_K) rc = TakeCred(hdl, cred);
      if (rc == QOV_O_K) {
        if (a.fallback_used)
          QSSL_TRC(2, "WARNING: QOVSSLA.pse missing -- using QOVSSL%.16s.pse as fallback\n",
                   c.fallback_used ? "S" : "C");
        MakeAnonymous(hdl);
      }
    } else {
      // Reuses a live credential with the same role and PSE name, so repeated calls for one PSE do
      // not fill further slots. Client and anonymous credentials sit at the bottom of the table,
      // hence the scan from 0; slots without a context are skipped.
      int srv = 0, others = 0;
      QovISSLCredCounts(&srv, &others);
      for (int i = 0; i < others && cred == nullptr; ++i) {
        CRED_HDL s = QovISSLCredSlot(i);
        if (s->ctx != nullptr && s->role == hdl->role && s->pse_name != nullptr &&
            QovISSLPseNameCmp(s->pse_name, full) == 0)
          cred = s;
      }
      rc = QOV_O_K;
      if (cred == nullptr) rc = QovISSLAddCredential(full, nullptr, hdl->role, nullptr, -1, -1, nullptr, &cred);
      if (rc == QOV_O_K) rc = TakeCred(hdl, cred);
    }
  } else {
    rc = QSSLERR_BAD_ROLE;
  }
  std::free(full);
  if (rc == QOV_O_K && auth_out != nullptr) *auth_out = hdl->auth_type;
  return rc;
}

int VeltSSL_CreateCredHdl(const char* pse_name, int role, const char* cipher_suites, int cache_size, int cache_lifetime,
                          CRED_HDL* out) {
  if (out) *out = nullptr;
  if (pse_name == nullptr || pse_name[0] == '\0' || out == nullptr) return QSSLERR_FUNC_ARGS;
  if (RoleBit(role) == 0) return QSSLERR_BAD_ROLE;
  char* cs = nullptr;
  if (cipher_suites != nullptr && (cs = strdup(cipher_suites)) == nullptr) return QSSLERR_OUT_OF_MEMORY;
  // Plain means that the caller asks for nothing of its own, so a default handle can be shared.
  // The test is for exactly -1: a cache size of -2 is not plain and leads to a separate
  // credential.
  const bool plain = cs == nullptr && cache_size == -1 && cache_lifetime == -1;
  CRED_HDL cred = nullptr;
  bool added = false;
  int rc = QOV_O_K;
  if (std::strcmp(pse_name, "**DEFAULT**") == 0) {
    const char* in_use = nullptr;
    if (veltssl_get_default_cred(role, &cred, &in_use) != QOV_O_K || cred == nullptr) {
      rc = QSSLERR_CRED_NOT_FOUND;
    } else if (!plain) {
      // Own settings must not alter the shared default, so a second credential is made from the
      // PSE the default really uses. If the default runs on its fallback, the new one names that
      // fallback PSE directly.
      cred = nullptr;
      rc = QovISSLAddCredential(in_use, nullptr, role, cs, cache_size, cache_lifetime, nullptr, &cred);
      added = rc == QOV_O_K;
    }
  } else {
    char* full = nullptr;
    rc = QovISSLComposeFilename(pse_name, nullptr, nullptr, qssl_pse_dir, &full, nullptr);
    if (rc == QOV_O_K && full == nullptr) rc = QSSLERR_FUNC_ARGS;
    if (rc == QOV_O_K) {
      // Stays 0 for the server role, so giving the default server PSE by name adds a separate
      // credential; only "**DEFAULT**" hands out the shared server handle.
      int use_default = 0;
      if (role == ROLE_CLIENT && SameName(full, qssl_defcred[ROLE_CLIENT].configured)) {
        use_default = ROLE_CLIENT;
      } else if ((role == ROLE_CLIENT || role == ROLE_ANON_CLIENT) &&
                 SameName(full, qssl_defcred[ROLE_ANON_CLIENT].configured)) {
        if (role == ROLE_CLIENT) QSSL_TRC(2, "  backwards-compatibility: forcing ROLE_ANON_CLIENT for '%s'\n", full);
        // The changed role also applies when the settings are not plain, so the credential added
        // below is an anonymous one.
        role = ROLE_ANON_CLIENT;
        use_default = ROLE_ANON_CLIENT;
      }
      if (use_default != 0 && plain) {
        if (veltssl_get_default_cred(use_default, &cred, nullptr) != QOV_O_K || cred == nullptr)
          rc = QSSLERR_CRED_NOT_FOUND;
      } else {
        rc = QovISSLAddCredential(full, nullptr, role, cs, cache_size, cache_lifetime, nullptr, &cred);
        added = rc == QOV_O_K;
      }
    }
    std::free(full);
  }
  // Only a credential added by this call is traced; a shared default is not shown again.
  if (added && trc_level >= 2) {
    const QSSL_LIBOPS* lib = QovISSLLibOps();
    if (lib != nullptr && lib->show_cipher_suites != nullptr) lib->show_cipher_suites("  ", cred->ctx);
  }
  std::free(cs);
  if (rc == QOV_O_K) *out = cred;
  return rc;
}

// A null cred detaches the session's current credential and succeeds. A client session given an
// anonymous credential is turned into an anonymous session, and auth_out reports the adjusted
// type.
int VeltSSL_SetSessionCredHdl(QSSL_HDL hdl, CRED_HDL cred, int* auth_out) {
  if (!QovISSLValidHdl(hdl)) return QSSLERR_BAD_QSSL_HDL;
  if (auth_out) *auth_out = hdl->auth_type;
  if (cred != nullptr) {
    // The slot must be a live credential before its role can be read.
    QSSL_CTX_ENTRY* probe = nullptr;
    if (QovISSLGetCredCTX(cred, &probe) != QOV_O_K) return QSSLERR_BAD_CRED_HDL;
    // The probe only proves that the slot is live; TakeCred fetches the reference that the session
    // keeps.
    QovISSLReleaseCTX(&probe, 0);
    if (cred->role != hdl->role) {
      if (hdl->role == ROLE_SERVER) return QSSLERR_CRED_ROLE_MISMATCH;
      if (hdl->role == ROLE_CLIENT && cred->role == ROLE_ANON_CLIENT) {
        hdl->role = ROLE_ANON_CLIENT;
        if (hdl->auth_type != AUTH_NO_CLIENT_CERT && hdl->auth_type != AUTH_ANON_SRVCERT_NO_VERIFY) {
          if (hdl->auth_type == AUTH_SRVCERT_NO_VERIFY) {
            hdl->auth_type = AUTH_ANON_SRVCERT_NO_VERIFY;
            QSSL_TRC(2, "  ROLE_ANON_CLIENT cred_hdl forces AUTH_ANON_SRVCERT_NO_VERIFY session\n");
          } else {
            hdl->auth_type = AUTH_NO_CLIENT_CERT;
            QSSL_TRC(2, "  ROLE_ANON_CLIENT cred_hdl forces AUTH_NO_CLIENT_CERT session\n");
          }
        }
        if (auth_out) *auth_out = hdl->auth_type;
      }
    }
  }
  if (HasSslObject(hdl)) return QSSLERR_SESSION_ALREADY_STARTED;
  DropSessionCred(hdl);
  if (cred == nullptr) return QOV_O_K;
  return TakeCred(hdl, cred);
}

// An empty or null name is not an error: it reloads nothing and leaves the count at 0. Other names
// are joined to the PSE directory first, so that they compare with the full names that credentials
// hold.
int VeltSSL_Reload(const char* pse_name, int reserved, int* count) {
  if (count) *count = 0;
  if (pse_name != nullptr && std::memcmp(pse_name, "**ALL**", 8) == 0)
    return QovSSL_Reload(nullptr, reserved, 1, count);
  if (pse_name == nullptr || pse_name[0] == '\0') return QOV_O_K;
  char* full = nullptr;
  int rc = QovISSLComposeFilename(pse_name, nullptr, nullptr, qssl_pse_dir, &full, nullptr);
  if (rc != QOV_O_K) return rc;
  if (full == nullptr || full[0] == '\0') {
    std::free(full);
    return QOV_O_K;
  }
  rc = QovSSL_Reload(full, reserved, 0, count);
  std::free(full);
  return rc;
}

int VeltSSL_ReloadCredHdl(CRED_HDL cred, int reserved, const char* cipher_suites, int cache_size, int cache_lifetime,
                          char* changed) {
  if (changed) *changed = 0;
  char* cs = nullptr;
  if (cipher_suites != nullptr && (cs = strdup(cipher_suites)) == nullptr) return QSSLERR_OUT_OF_MEMORY;
  QSSL_CTX_ENTRY* ref = nullptr;
  // Checks the handle before its fields are read, and the reference keeps the old context alive
  // until the reload is over.
  int rc = QovISSLGetCredCTX(cred, &ref);
  if (rc != QOV_O_K) {
    std::free(cs);
    return rc;
  }
  const QsslDefaultCred& s = qssl_defcred[ROLE_SERVER];
  const QsslDefaultCred& c = qssl_defcred[ROLE_CLIENT];
  const char* fallback = nullptr;
  // Picks the fallback afresh from the defaults' present in_use names, in the same order of
  // preference as at creation, since those may have changed through an earlier reload.
  if (cred->has_fallback) {
    if (cred->role == ROLE_CLIENT)
      fallback = s.in_use;
    else if (cred->role == ROLE_ANON_CLIENT)
      fallback = c.in_use != nullptr ? c.in_use : s.in_use;
  }
  char fb = 0;
  char chg = 0;
  rc = QovISSLReloadCredHdl(cred, reserved, cred->pse_name, fallback, cs, cache_size, cache_lifetime, &fb, &chg);
  if (rc == QOV_O_K) {
    const char* status = fb ? "FALLBACK" : "OK";
    // NEW means that the credential ran on its fallback and now has its own PSE. The old flag must
    // be read here, before the next line overwrites it.
    if (cred->has_fallback && cred->fallback_in_use && !fb) status = "NEW";
    cred->fallback_in_use = fb;
    // The handle may be a role's default. Its record is then updated too, or in_use would go on
    // naming the PSE from before the reload.
    for (int role = 1; role <= 3; ++role) {
      QsslDefaultCred& d = qssl_defcred[role];
      if (d.cred == cred) NoteDefault(&d, cred, fb ? fallback : d.configured, fb);
    }
    QSSL_TRC(1, "  Reload %.16s for SSL cred \"%.250s\"\n", status, cred->pse_name ? cred->pse_name : "");
    if (fallback != nullptr) QSSL_TRC(1, "    fallback to \"%.250s\"\n", fallback);
    if (changed) *changed = chg;
  }
  QovISSLReleaseCTX(&ref, 0);
  std::free(cs);
  return rc;
}

int VeltSSL_ModifyCacheByCredHdl(CRED_HDL cred, char flush, int cache_size, int cache_lifetime) {
  return QovISSLModifyCacheByCredHdl(cred, flush, cache_size, cache_lifetime);
}

// Only reports and never creates a default, so in_use is null for a role whose credential has not
// been made. The strings are borrowed and must not be freed by the caller. For an unknown role the
// directory is still returned and the other outputs are null.
int VeltSSL_GetDefaultCredInfo(int role, const char** in_use, const char** configured, const char** fallback,
                               const char** pse_directory) {
  if (pse_directory) *pse_directory = qssl_pse_dir;
  const char* u = nullptr;
  const char* k = nullptr;
  const char* f = nullptr;
  int rc = QOV_O_K;
  const QsslDefaultCred& s = qssl_defcred[ROLE_SERVER];
  const QsslDefaultCred& c = qssl_defcred[ROLE_CLIENT];
  switch (role) {
    case ROLE_CLIENT:
      u = c.in_use;
      k = c.configured;
      // This is the PSE that would serve as fallback, reported whether or not the credential uses
      // it; fallback_used is not consulted.
      f = s.in_use;
      break;
    case ROLE_SERVER:
      u = s.in_use;
      k = s.configured;
      break;
    case ROLE_ANON_CLIENT:
      u = qssl_defcred[ROLE_ANON_CLIENT].in_use;
      k = qssl_defcred[ROLE_ANON_CLIENT].configured;
      f = c.in_use != nullptr ? c.in_use : s.in_use;
      break;
    default:
      rc = QSSLERR_BAD_ROLE;
  }
  if (k != nullptr && k[0] == '\0') k = nullptr;
  if (in_use) *in_use = u;
  if (configured) *configured = k;
  if (fallback) *fallback = f;
  return rc;
}
