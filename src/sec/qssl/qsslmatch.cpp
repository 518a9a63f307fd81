// Comparing the target host name with the names of a server certificate.
#include <arpa/inet.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "qsslint.h"

namespace {

constexpr size_t kMaxName = 255;
constexpr size_t kMaxLabels = 10;

bool SplitLabels(const std::string& name, std::vector<std::string>* labels) {
  labels->clear();
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    std::string label = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (label.empty()) return false;
    labels->push_back(label);
    if (labels->size() > kMaxLabels) return false;
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

// A character of a host label as the rules for host names allow it (ASCII only, whatever the locale).
bool HostLabelChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool EqualNoCase(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

int QovISSLPrepareTarget(const char* target, std::string* out) {
  if (target == nullptr) return QSSLERR_BAD_TARGET_NAME;
  const size_t len = std::strlen(target);
  if (len < 1 || len > kMaxName) return QSSLERR_BAD_TARGET_NAME;
  std::string name(target, len);
  if (size_t colon = name.find(':'); colon != std::string::npos) name.resize(colon);  // a port
  while (!name.empty() && name.back() == '.') name.pop_back();
  for (unsigned char c : name) {
    if (c >= 0x80) return QSSLERR_BAD_TARGET_NAME;
  }
  std::vector<std::string> labels;
  if (name.empty() || !SplitLabels(name, &labels)) return QSSLERR_BAD_TARGET_NAME;
  *out = name;
  return QOV_O_K;
}

namespace {

// A name as the trace shows it: a NUL byte written as "\0", at most 256 bytes.
std::string Printable(std::string_view name) {
  std::string out;
  for (char c : name.substr(0, 256)) out += c == '\0' ? std::string("\\0") : std::string(1, c);
  return out;
}

// Names that no host can carry: a NUL byte (a name "good.example\0.evil.net" must not pass for
// "good.example") and the old leading-dot form ".example" that stood for every host below it, a form
// the rules for certificate names do not know. Both match nothing.
bool RogueName(std::string_view pattern) {
  return pattern.find('\0') != std::string_view::npos || pattern[0] == '.';
}

void TraceRogue(std::string_view pattern) {
  if (trc_level >= 1) {
    ++trc_in_trace;
    DpTrcSetLocation(__FILE__, __LINE__);
    DpTrcErr(qssl_trace_file ? qssl_trace_file : trc_file, "Ignoring rogue Hostname pattern in server cert: \"%.300s\"\n",
             Printable(pattern).c_str());
    --trc_in_trace;
  }
}

}  // namespace

int QovISSLMatchPattern(std::string_view pattern, const std::string& target) {
  const size_t plen = pattern.size();
  if (plen == 0 || plen > kMaxName) return QSSL_MATCH_NONE;
  if (RogueName(pattern)) {
    TraceRogue(pattern);
    return QSSL_MATCH_ROGUE;
  }
  if (pattern.find('*') != std::string_view::npos) {
    int stars = 0;
    for (char ch : pattern) {
      const unsigned char c = static_cast<unsigned char>(ch);
      if (c == '*')
        ++stars;
      else if (!(HostLabelChar(c) || c == '.'))
        stars = 99;
    }
    if (stars != 1) {
      TraceRogue(pattern);
      return QSSL_MATCH_ROGUE;
    }
    std::vector<std::string> pl, tl;
    if (!SplitLabels(std::string(pattern), &pl) || !SplitLabels(target, &tl)) return QSSL_MATCH_NONE;
    if (pl.size() < 3 || pl.size() != tl.size()) return QSSL_MATCH_NONE;
    for (size_t i = 0; i < pl.size(); ++i) {
      const std::string& p = pl[i];
      const std::string& t = tl[i];
      const size_t star = p.find('*');
      if (star == std::string::npos) {
        if (p.size() != t.size() || !EqualNoCase(p.data(), t.data(), p.size())) return QSSL_MATCH_NONE;
        continue;
      }
      // A wildcard stands only for a whole left-most label (never part of one, never further in), and
      // only for a label a host can have: letters, digits and '-'.
      if (i != 0 || p.size() != 1 || i + 2 >= pl.size()) return QSSL_MATCH_NONE;
      for (const char ch : t)
        if (!HostLabelChar(static_cast<unsigned char>(ch))) return QSSL_MATCH_NONE;
    }
    return QSSL_MATCH_WILDCARD;
  }
  if (plen == target.size() && EqualNoCase(pattern.data(), target.data(), plen)) return QSSL_MATCH_EXACT;
  return QSSL_MATCH_NONE;
}

// ---- matching against a certificate's names ---------------------------------------------------------

#include <cstdio>

#include "qsslcred.h"

namespace {

constexpr size_t kReportMax = 2560;
constexpr size_t kMaxNameLen = 255;

// An address written as a target ("10.1.2.3", "10.1.2.3:443", "::1", "[::1]:443") or as an address
// entry of a certificate: its family and bytes; false for a name.
bool ParseAddress(const char* text, int* family, unsigned char bytes[16]) {
  if (text == nullptr) return false;
  std::string t = text;
  if (!t.empty() && t[0] == '[') {
    const size_t close = t.find(']');
    if (close == std::string::npos) return false;
    t = t.substr(1, close - 1);
  } else if (t.find(':') != std::string::npos && t.find(':') == t.rfind(':')) {
    t.resize(t.find(':'));  // a port after an IPv4 address or a name
  }
  while (!t.empty() && t.back() == '.') t.pop_back();
  if (inet_pton(AF_INET, t.c_str(), bytes) == 1) {
    *family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, t.c_str(), bytes) == 1) {
    *family = AF_INET6;
    return true;
  }
  return false;
}

// An address target: compared with the certificate's address entries only, as addresses.
bool MatchAddress(const QSSL_LIBOPS* lib, void* cert, const char* target, int family, const unsigned char* addr,
                  void** list_out) {
  *list_out = nullptr;
  void* list = nullptr;
  if (lib->cert_entry_list(cert, 2, &list) != 0 || list == nullptr) return false;
  *list_out = list;
  int kind = 0;
  const char* name = nullptr;
  size_t len = 0;
  for (int i = 0; lib->cert_entry_at(list, i, &kind, &name, &len) == 1; ++i) {
    if (kind != QSSL_CERTNAME_IP && kind != QSSL_CERTNAME_DNS) continue;
    int f = 0;
    unsigned char b[16] = {};
    const bool hit = kind == QSSL_CERTNAME_IP && name != nullptr && len == std::strlen(name) && ParseAddress(name, &f, b) && f == family &&
                     std::memcmp(b, addr, family == AF_INET ? 4 : 16) == 0;
    QSSL_TRC(2, "  MatchTargetName(\"%.*s\", %.32s%.256s\") %.3s%.36s\n", 255, target,
             kind == QSSL_CERTNAME_IP ? "iPAddress=\"" : "dNSName=\"", name ? name : "", hit ? "== " : "",
             hit ? "EXACT match" : "MISmatch");
    if (hit) return true;
  }
  return false;
}

// Whether the certificate has an alternative name of kind DNS or address: then its common names
// are not consulted.
bool HasNameSans(const QSSL_LIBOPS* lib, void* sans) {
  int kind = 0;
  const char* name = nullptr;
  size_t len = 0;
  for (int i = 0; sans != nullptr && lib->cert_entry_at(sans, i, &kind, &name, &len) == 1; ++i)
    if (kind == QSSL_CERTNAME_DNS || kind == QSSL_CERTNAME_IP) return true;
  return false;
}

const char* KindText(int m) {
  switch (m) {
    case QSSL_MATCH_EXACT:
      return "EXACT match";
    case QSSL_MATCH_WILDCARD:
      return "WILDCARD match";
    default:
      return "MISmatch";
  }
}

// Matches every name of one list of the certificate; true at the first match.
bool MatchList(const QSSL_LIBOPS* lib, void* cert, int list_kind, const std::string& target, void** list_out) {
  *list_out = nullptr;
  void* list = nullptr;
  if (lib->cert_entry_list(cert, list_kind, &list) != 0 || list == nullptr) return false;
  *list_out = list;
  if (list_kind == 2 && trc_level >= 2 && lib->sprint_cert_entry_list != nullptr) {
    char* text = lib->sprint_cert_entry_list(list);
    if (text != nullptr && text[0] != '\0')
      QSSL_TRC(2, "  Subject Alt Names: %.512s%.5s\n", text, std::strlen(text) > 512 ? "[...]" : "");
    if (text != nullptr) lib->free_string(text);
  }
  int kind = 0;
  const char* name = nullptr;
  size_t len = 0;
  for (int i = 0; lib->cert_entry_at(list, i, &kind, &name, &len) == 1; ++i) {
    const char* prefix;
    if (list_kind == 2 && kind == QSSL_CERTNAME_DNS)
      prefix = "dNSName=\"";
    else if (list_kind == 2 && kind == QSSL_CERTNAME_IP)
      continue;  // an address matches only an address target
    else if (list_kind == 1 && kind == QSSL_CERTNAME_CN)
      prefix = "\"CN=";
    else
      continue;
    const std::string_view pattern = name != nullptr ? std::string_view(name, len) : std::string_view();
    const int m = QovISSLMatchPattern(pattern, target);
    const bool hit = m > QSSL_MATCH_NONE;
    QSSL_TRC(2, "  MatchTargetName(\"%.*s\", %.32s%.300s\") %.3s%.36s\n", static_cast<int>(target.size()),
             target.c_str(), prefix, Printable(pattern).c_str(), hit ? "== " : "", KindText(m));
    if (hit) return true;
  }
  return false;
}

// Appends one report line when it fits.
bool Append(std::string* report, const std::string& line) {
  if (report->size() + line.size() > kReportMax - 1) return false;
  report->append(line);
  return true;
}

std::string Quoted(const char* label, const char* value, size_t max, char open, char close) {
  std::string line(label);
  line += open;
  const size_t n = std::strlen(value);
  line.append(value, n > max ? max : n);
  if (n > max) line += "...";
  line += close;
  line += '\n';
  return line;
}

}  // namespace

int veltssl_MatchServerNameToCert(QSSL_HDL hdl, void* cert, const char* target) {
  static const char fn[] = "veltssl_MatchServerNameToCert";
  if (target == nullptr || std::strlen(target) < 1 || std::strlen(target) > kMaxNameLen) return QSSLERR_BAD_TARGET_NAME;
  int family = 0;
  unsigned char addr[16] = {};
  const bool is_address = ParseAddress(target, &family, addr);
  std::string prepared;
  if (!is_address && QovISSLPrepareTarget(target, &prepared) != QOV_O_K) return QSSLERR_BAD_TARGET_NAME;
  const QSSL_LIBOPS* lib = QovISSLLibOps();
  if (lib == nullptr || cert == nullptr || lib->cert_entry_list == nullptr || lib->cert_entry_at == nullptr)
    return QSSLERR_INTERNAL_BUG;
  void* sans = nullptr;
  void* subject_names = nullptr;
  bool matched = false;
  if (is_address) {
    // An address is matched only by an address entry: never by a name, a wildcard or a common name.
    matched = MatchAddress(lib, cert, target, family, addr, &sans);
  } else {
    matched = MatchList(lib, cert, 2, prepared, &sans);
    // The common names count only for a certificate without DNS or address names.
    if (!matched && !HasNameSans(lib, sans)) matched = MatchList(lib, cert, 1, prepared, &subject_names);
  }
  int rc = matched ? QOV_O_K : QSSLERR_SERVER_CERT_MISMATCH;
  if (!matched && QovISSLValidHdl(hdl)) {
    std::string report;
    bool ok = true;
    const QSSL_PSESS_HEAD* ps = QovISSLPSess(hdl);
    const char* sni = ps != nullptr ? ps->server_name : nullptr;
    if (sni == nullptr || sni[0] == '\0')
      ok &= Append(&report, "  (did not send TLSextSNI)\n");
    else
      ok &= Append(&report, Quoted("  TLSextSNI srv_name = ", sni, 256, '"', '"'));
    ok &= Append(&report, Quoted("  TargetHostname     = ", target, 256, '"', '"'));
    char* subject = lib->cert_subject_text ? lib->cert_subject_text(cert) : nullptr;
    if (subject != nullptr && subject[0] != '\0')
      ok &= Append(&report, Quoted("  ServerCert.subject = ", subject, 256, '<', '>'));
    else
      ok &= Append(&report, "  ServerCert.subject = <<EMPTY_Subject_Name>>\n");
    char* issuer = lib->cert_issuer_text ? lib->cert_issuer_text(cert) : nullptr;
    if (issuer != nullptr && issuer[0] != '\0')
      ok &= Append(&report, Quoted("  ServerCert.issuer  = ", issuer, 256, '<', '>'));
    else
      ok &= Append(&report, "  ServerCert.issuer  = <<EMPTY_Subject_Name>>\n");
    if (sans != nullptr) {
      char* text = lib->sprint_cert_entry_list ? lib->sprint_cert_entry_list(sans) : nullptr;
      std::string line = "  ServerCert.SANs    = ";
      if (text == nullptr) {
        line += "<SAN conversion error>";
      } else {
        const size_t n = std::strlen(text);
        line.append(text, n > 1024 ? 1024 : n);
        if (n > 1024) line += "...";
      }
      ok &= Append(&report, line + "\n");
      if (text != nullptr) lib->free_string(text);
    } else {
      ok &= Append(&report, "  ServerCert.SANs    = <none>\n");
    }
    char descr[256];
    QovISSLGetSessionDescr(hdl, descr);
    ok &= Append(&report, std::string(descr) + "\n");
    if (!ok)
      QSSL_TRC(3, "%.32s(): FALSE==buf_ok -- trace information was truncated (cur=%u, max=%u)\n", fn,
               static_cast<unsigned>(report.size()), static_cast<unsigned>(kReportMax));
    QovISSLSetErrorDetail(hdl, report.data(), report.size(), static_cast<uint32_t>(kReportMax - report.size()));
    if (subject != nullptr) lib->free_string(subject);
    if (issuer != nullptr) lib->free_string(issuer);
  }
  if (sans != nullptr) lib->free_cert_entry_list(sans);
  if (subject_names != nullptr) lib->free_cert_entry_list(subject_names);
  return rc;
}

int VeltSSL_MatchTargetName(QSSL_HDL hdl, const char* subject, const char* target) {
  (void)subject;
  const QSSL_LIBOPS* lib = QovISSLLibOps();
  void* cert = (lib != nullptr && lib->peer_server_cert != nullptr) ? lib->peer_server_cert(hdl) : nullptr;
  if (cert == nullptr) {
    if (lib != nullptr && lib->err_trace != nullptr)
      lib->err_trace("VeltSSL_MatchTargetName", "aux_get_Certificate_n_from_Certificates");
    return QSSLERR_PEER_INFO_FAILED;
  }
  return veltssl_MatchServerNameToCert(hdl, cert, target);
}

int QovISSLMatchTargetNameOp(QSSL_HDL hdl) {
  return VeltSSL_MatchTargetName(hdl, hdl->peer_subject, hdl->target_host);
}
