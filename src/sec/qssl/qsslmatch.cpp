// Comparing the target host name with the names of a server certificate.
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

int QovISSLMatchPattern(const char* pattern, const std::string& target) {
  const size_t plen = pattern != nullptr ? std::strlen(pattern) : 0;
  if (plen == 0 || plen > kMaxName) return QSSL_MATCH_NONE;
  if (pattern[0] == '.') {
    if (plen < target.size() && EqualNoCase(pattern, target.data() + target.size() - plen, plen)) return QSSL_MATCH_TAIL;
    return QSSL_MATCH_NONE;
  }
  if (std::strchr(pattern, '*') != nullptr) {
    int stars = 0;
    for (const char* p = pattern; *p; ++p) {
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c == '*') ++stars;
      else if (!(std::isalnum(c) || c == '-' || c == '.')) stars = 99;
    }
    if (stars != 1) {
      if (trc_level >= 1) {
        ++trc_in_trace;
        DpTrcSetLocation(__FILE__, __LINE__);
        DpTrcErr(qssl_trace_file ? qssl_trace_file : trc_file,
                 "Ignoring rogue Hostname pattern in server cert: \"%.256s\"\n", pattern);
        --trc_in_trace;
      }
      return QSSL_MATCH_ROGUE;
    }
    std::vector<std::string> pl, tl;
    if (!SplitLabels(pattern, &pl) || !SplitLabels(target, &tl)) return QSSL_MATCH_NONE;
    if (pl.size() < 3 || pl.size() != tl.size()) return QSSL_MATCH_NONE;
    for (size_t i = 0; i < pl.size(); ++i) {
      const std::string& p = pl[i];
      const std::string& t = tl[i];
      const size_t star = p.find('*');
      if (star == std::string::npos) {
        if (p.size() != t.size() || !EqualNoCase(p.data(), t.data(), p.size())) return QSSL_MATCH_NONE;
        continue;
      }
      if (i + 2 >= pl.size()) return QSSL_MATCH_NONE;  // never in the last two labels
      const size_t before = star;
      const size_t after = p.size() - star - 1;
      if (t.size() < before + after) return QSSL_MATCH_NONE;
      if (!EqualNoCase(p.data(), t.data(), before)) return QSSL_MATCH_NONE;
      if (!EqualNoCase(p.data() + star + 1, t.data() + t.size() - after, after)) return QSSL_MATCH_NONE;
    }
    return QSSL_MATCH_WILDCARD;
  }
  if (plen == target.size() && EqualNoCase(pattern, target.data(), plen)) return QSSL_MATCH_EXACT;
  return QSSL_MATCH_NONE;
}
