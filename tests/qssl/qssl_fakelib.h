// A crypto library stand-in for the credential, cache and matching tests: contexts are counters, PSE
// files exist unless their name holds "missing", certificates are lists of names.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qsslcred.h"

namespace fakelib {

// The -1 values show that a setting was never made; sessions is set by tests and cleared by a
// flush.
struct Ctx {
  std::string pse;
  int cache_mode = -1;
  int max_items = -1;
  int sessions = 0;
};

// sans and cns feed the two kinds of entry list. An empty sans makes EntryList report that there
// are no alternative names.
struct Cert {
  std::vector<std::pair<int, std::string>> sans;  // (QSSL_CERTNAME_DNS/IP, text)
  std::vector<std::string> cns;
  std::string subject = "CN=srv,O=Example";
  std::string issuer = "CN=Example CA";
};

// Holds copies of the names, so a list does not depend on the certificate it came from.
struct List {
  std::vector<std::pair<int, std::string>> entries;
};

// Start replaces the whole structure, so nothing carries over between tests. peer is only
// borrowed: whoever sets it keeps it alive and frees it.
struct State {
  int created = 0;
  int freed = 0;
  int copies = 0;
  bool copy_fails = false;
  Cert* peer = nullptr;
  std::vector<std::string> asked;  // PSE names asked for, in order
};
inline State state;

// A name holding "missing" fails unless a fallback without that word is given, in which case the
// context records the fallback as its PSE. fb_used is written only then, so the caller must clear
// it first. cs_out receives the caller's own pointer or a literal, not a copy.
inline int CreateSslCtx(uint16_t, int, int, unsigned, const char* pse, const char* fallback, const char* cs,
                        const QSSL_ALPN_LIST*, char* fb_used, void** out, unsigned* pv, const char** cs_out) {
  const std::string name = pse ? pse : "";
  // Recorded before the check, so refused names are listed too.
  state.asked.push_back(name);
  std::string used = name;
  if (name.find("missing") != std::string::npos) {
    if (fallback == nullptr || std::strstr(fallback, "missing") != nullptr) return QSSLERR_PSE_NOT_EXISTING;
    used = fallback;
    if (fb_used) *fb_used = 1;
  }
  auto* c = new Ctx;
  c->pse = used;
  *out = c;
  if (pv) *pv = 900;
  if (cs_out) *cs_out = cs ? cs : "134:PFS:HIGH";
  ++state.created;
  return 0;
}
inline int CtxFree(void* p) {
  delete static_cast<Ctx*>(p);
  ++state.freed;
  return 1;
}
inline int SetMode(void* p, int m) {
  static_cast<Ctx*>(p)->cache_mode = m;
  return 1;
}
inline int SetMax(void* p, int n) {
  static_cast<Ctx*>(p)->max_items = n;
  return 1;
}
inline int GetNumber(void* p, int* n) {
  *n = static_cast<Ctx*>(p)->sessions;
  return 1;
}
inline int Flush(void* p, long) {
  static_cast<Ctx*>(p)->sessions = 0;
  return 1;
}
// The attempt is counted even when copy_fails makes it fail.
inline int CopySession(void*, void*) {
  ++state.copies;
  return state.copy_fails ? QSSLERR_INTERNAL_BUG : 0;
}
inline void* PeerCert(QSSL_HDL) {
  return state.peer;
}
// Kind 2 asks for the alternative names, any other kind for the common names. A result of 1 means
// that there are none, and out is then left untouched.
inline int EntryList(void* cert, int kind, void** out) {
  auto* c = static_cast<Cert*>(cert);
  auto* l = new List;
  if (kind == 2) {
    if (c->sans.empty()) {
      delete l;
      return 1;  // no alternative names
    }
    l->entries = c->sans;
  } else {
    for (const auto& cn : c->cns) l->entries.emplace_back(QSSL_CERTNAME_CN, cn);
  }
  *out = l;
  return 0;
}
// Returns 0 once the index is past the end, which stops a caller's loop. The text points into the
// list and is valid only until FreeList.
inline int EntryAt(void* list, int i, int* kind, const char** text, size_t* len) {
  auto* l = static_cast<List*>(list);
  if (i < 0 || static_cast<size_t>(i) >= l->entries.size()) return 0;
  *kind = l->entries[i].first;
  *text = l->entries[i].second.c_str();
  *len = l->entries[i].second.size();
  return 1;
}
inline char* Sprint(void* list) {
  std::string s;
  for (const auto& e : static_cast<List*>(list)->entries)
    s += (s.empty() ? "" : ", ") + std::string(e.first == QSSL_CERTNAME_IP ? "IP:" : "DNS:") + e.second;
  return strdup(s.c_str());
}
inline void FreeList(void* list) {
  delete static_cast<List*>(list);
}
inline char* Subject(void* cert) {
  return strdup(static_cast<Cert*>(cert)->subject.c_str());
}
inline char* Issuer(void* cert) {
  return strdup(static_cast<Cert*>(cert)->issuer.c_str());
}
inline void FreeString(char* s) {
  std::free(s);
}
inline void ErrTrace(const char*, const char*) {}
inline int Tls13() {
  return 0;
}

// The structure starts zeroed, so functions not set here stay null. The ALPN test relies on that
// for ctx_set_alpn_protocols.
inline QSSL_LIBOPS MakeOps() {
  QSSL_LIBOPS o{};
  o.create_ssl_ctx = CreateSslCtx;
  o.ctx_free = CtxFree;
  o.ctx_set_session_cache_mode = SetMode;
  o.ctx_set_session_cache_max_items = SetMax;
  o.ctx_get_session_cache_number = GetNumber;
  o.ctx_flush_session_cache = Flush;
  o.err_trace = ErrTrace;
  o.tls13_enabled = Tls13;
  o.copy_session_by_ssl = CopySession;
  o.peer_server_cert = PeerCert;
  o.cert_entry_list = EntryList;
  o.cert_entry_at = EntryAt;
  o.sprint_cert_entry_list = Sprint;
  o.free_cert_entry_list = FreeList;
  o.cert_subject_text = Subject;
  o.cert_issuer_text = Issuer;
  o.free_string = FreeString;
  o.has_ssl_ctrl = 1;
  o.has_session_alpn = 1;
  o.has_session_csuites = 1;
  return o;
}
inline const QSSL_LIBOPS kOps = MakeOps();

// Starts the credential table with the stand-in (no provider start).
inline void Start() {
  state = State{};
  QovISSLInstallLibOps(&kOps);
  QovISSLAllocCredTable();
}
inline void Stop() {
  // Contexts go first, because freeing them calls CtxFree through the installed functions; those
  // are taken away last.
  QovISSLDeleteAllCTX();
  QovISSLForgetDefaultCreds();
  QovISSLFreeCredTable();
  QovISSLInstallLibOps(nullptr);
}

// Collects the layer's trace while it lives.
class TraceCapture {
 public:
  // The members are set in the order of their declaration, so the old file and level are saved
  // before the body replaces them.
  explicit TraceCapture(int level) : f_(std::tmpfile()), old_file_(trc_file), old_level_(trc_level) {
    trc_file = f_;
    trc_level = level;
    QovSSLSetTraceFile();
  }
  ~TraceCapture() {
    // The old file must be back in place before this one is closed, or the layer would go on
    // tracing into a closed file.
    Restore();
    if (f_) std::fclose(f_);
  }
  // Reads everything traced so far from the start of the file. The loop ends at end of file, after
  // which C allows writing to go on, so a capture can be read more than once.
  std::string Text() {
    std::fflush(f_);
    std::string text;
    std::rewind(f_);
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f_)) > 0) text.append(buf, n);
    return text;
  }

 private:
  void Restore() {
    trc_file = old_file_;
    trc_level = old_level_;
    QovSSLSetTraceFile();
  }
  FILE* f_;
  CTrcHandle old_file_;
  int old_level_;
};

}  // namespace fakelib
