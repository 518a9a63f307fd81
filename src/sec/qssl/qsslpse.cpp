// PSE file names (composition and comparison) and the reader of the layer's profile parameters.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "qovparam.h"
#include "qsslcred.h"

namespace {

constexpr int kMaxPath = 251;

// Both strings are two characters wide, so trace lines keep the same columns during initialisation
// and afterwards.
const char* Prefix() {
  return qssl_in_init ? "= " : "  ";
}

// The cast to unsigned char is required because tolower is undefined for negative values, which
// bytes above 0x7F would give where char is signed.
int Fold(char c) {
  if (c == '/') c = '\\';
  return std::tolower(static_cast<unsigned char>(c));
}

// Compares la bytes of a with lb bytes of b, case-blind, '\' and '/' alike.
int CmpN(const char* a, size_t la, const char* b, size_t lb) {
  const size_t n = la < lb ? la : lb;
  for (size_t i = 0; i < n; ++i) {
    const int d = Fold(a[i]) - Fold(b[i]);
    if (d != 0) return d;
  }
  if (la == lb) return 0;
  // With an equal common part the shorter name sorts first: "ab" against "abc" yields -'c', that
  // is -99. The index is in range because the other side is longer.
  return la < lb ? -Fold(b[la]) : Fold(a[lb]);
}

bool HasPseSuffix(const char* s, size_t len) {
  return len >= 4 && strncasecmp(s + len - 4, ".pse", 4) == 0;
}

// On this platform '/' is the only directory separator; a '\' is part of a file name.
bool IsPath(const std::string& n) {
  // Such names are complete locations and never get a directory in front: "sub/a.pse", "C:a.pse",
  // or a name starting with the ten-character memory PSE marker.
  return n.find('/') != std::string::npos || (n.size() >= 2 && n[1] == ':') || n.compare(0, 10, "#_MemPSE_#") == 0;
}

// Leading blanks, tabs and UTF-8 byte-order marks.
size_t SkipLead(const std::string& v, size_t i) {
  // Loops until neither kind matches, so blanks and marks may alternate. The index never passes
  // v.size(), which compare() needs in order not to throw.
  for (;;) {
    if (i < v.size() && (v[i] == ' ' || v[i] == '\t')) {
      ++i;
    } else if (v.compare(i, 3, "\xEF\xBB\xBF") == 0) {
      i += 3;
    } else {
      return i;
    }
  }
}

std::string Trim(const std::string& v) {
  size_t b = SkipLead(v, 0);
  size_t e = v.size();
  for (;;) {
    if (e > b && (v[e - 1] == ' ' || v[e - 1] == '\t')) {
      // The end never moves below b, so input consisting only of blanks and marks gives an empty
      // string.
      --e;
    } else if (e >= b + 3 && v.compare(e - 3, 3, "\xEF\xBB\xBF") == 0) {
      e -= 3;
    } else {
      break;
    }
  }
  return v.substr(b, e - b);
}

}  // namespace

int QovISSLPathCmp(const char* a, const char* b) {
  if (a == b) return 0;
  if (a == nullptr) a = "";
  if (b == nullptr) b = "";
  return CmpN(a, std::strlen(a), b, std::strlen(b));
}

// A ".pse" ending is ignored only when one side has it: "SAPSSL" equals "sapssl.PSE". A null
// pointer compares as an empty string.
int QovISSLPseNameCmp(const char* a, const char* b) {
  if (a == b) return 0;
  if (a == nullptr) a = "";
  if (b == nullptr) b = "";
  size_t la = std::strlen(a), lb = std::strlen(b);
  const bool sa = HasPseSuffix(a, la), sb = HasPseSuffix(b, lb);
  if (sa && !sb) la -= 4;
  if (sb && !sa) lb -= 4;
  return CmpN(a, la, b, lb);
}

// Picks the name in the order filename, profile parameter, default_name, then adds the directory
// unless the name is already a location. Each non-null output receives its own strdup copy, which
// the caller must free. An empty result returns QOV_O_K with the outputs left null.
int QovISSLComposeFilename(const char* filename, const char* param_name, const char* default_name,
                           const char* directory, char** out1, char** out2) {
  static const char fn[] = "QovISSLComposeFilename";
  if (out1) *out1 = nullptr;
  if (out2) *out2 = nullptr;
  const char* pfx = Prefix();
  std::string name;
  bool via_param = false;
  bool from_profile = false;
  if (filename != nullptr && filename[0] != '\0') {
    name = filename;
  } else if (param_name != nullptr && qssl_read_profile) {
    via_param = true;
    char* value = nullptr;
    char prof = 0;
    // The parameter is mandatory only when there is no default to fall back on. On failure value
    // is still null, so the early return leaks nothing.
    const int rc = QovISSLReadProfileParam("ssl", param_name, default_name == nullptr ? 1 : 0, 1, nullptr, &value,
                                           nullptr, nullptr, nullptr, &prof);
    if (rc != QOV_O_K) return rc;
    if (value != nullptr && value[0] != '\0') {
      name = value;
      from_profile = true;
    } else if (default_name != nullptr) {
      name = default_name;
    }
    std::free(value);
  } else {
    via_param = param_name != nullptr;
    if (default_name == nullptr) return QSSLERR_FUNC_ARGS;  // nothing to compose from
    name = default_name;
  }
  std::string result;
  if (IsPath(name)) {
    // The search starts at index 2 because IsPath has already handled a colon at index 1. "ab:c"
    // is taken unchanged.
    result = name;
  } else if (name.size() >= 2 && name.find(':', 2) != std::string::npos) {
    result = name;
  } else if (directory != nullptr && directory[0] != '\0') {
    const size_t dl = std::strlen(directory);
    // The two extra bytes are the separator and the terminating zero. A 200-byte directory accepts
    // a 49-byte name (200+1+49+1 = 251), but not one of 50.
    if (dl + 1 + name.size() + 1 > kMaxPath) {
      QSSL_ERR("%.64s(): len(path)=%d + len(filename)=%d  max=%d\n", fn, static_cast<int>(dl),
               static_cast<int>(name.size()), kMaxPath);
      return QSSLERR_FILENAME_TRUNCATED;
    }
    result = std::string(directory) + '/' + name;
  } else {
    result = name;
  }
  if (via_param && (filename == nullptr || filename[0] == '\0')) {
    if (from_profile)
      QSSL_TRC(1, "%s      resulting Filename = \"%.256s\"\n", pfx, result.c_str());
    else
      QSSL_TRC(2, "%s%.64s(%.64s): using default \"%.256s\"\n", pfx, fn, param_name, result.c_str());
  } else {
    QSSL_TRC(2, "%s%.64s(%.64s): Filename = \"%.256s\"\n", pfx, fn, param_name ? param_name : "", result.c_str());
  }
  if (!result.empty()) {
    char* a = nullptr;
    char* b = nullptr;
    // Both copies are made before either output is written, so running out of memory leaves both
    // outputs null.
    if (out1 != nullptr && (a = strdup(result.c_str())) == nullptr) return QSSLERR_OUT_OF_MEMORY;
    if (out2 != nullptr && (b = strdup(result.c_str())) == nullptr) {
      std::free(a);
      return QSSLERR_OUT_OF_MEMORY;
    }
    if (out1) *out1 = a;
    if (out2) *out2 = b;
  }
  return QOV_O_K;
}

// Looks up "group/name", or just name without a group, and hands back the trimmed value as
// strings, number and flag. Every output pointer may be null, but name must not be. The caller
// frees value1 and value2.
int QovISSLReadProfileParam(const char* group, const char* name, char required, char quiet, const char* reserved,
                            char** value1, char** value2, int* number, char* boolean, char* from_profile) {
  (void)reserved;
  const char* pfx = Prefix();
  char full[200];
  if (group != nullptr && group[0] != '\0')
    std::snprintf(full, sizeof(full), "%.32s/%.128s", group, name);
  else
    std::snprintf(full, sizeof(full), "%.128s", name);
  const bool dir_param = std::strncmp(name, "DIR_", 4) == 0;
  // Defaults are set before the lookup, so an absent optional parameter returns QOV_O_K with null
  // strings, number -1 and boolean 0.
  if (value1) *value1 = nullptr;
  if (value2) *value2 = nullptr;
  if (number) *number = -1;
  if (boolean) *boolean = 0;
  if (from_profile) *from_profile = 0;

  const QovParamItem* item = qovparam_get_item(full);
  const char* raw = item != nullptr ? qovparam_get_value(full) : nullptr;
  const QovParamMeta* meta = qovparam_find_meta(full);
  const char* builtin = meta != nullptr ? meta->defaultValue : nullptr;
  // Origin of the current value: an instance or default profile, else the built-in table.
  const char* tag = "[---]";
  bool prof = false;
  if (raw != nullptr) {
    // Reading item is valid here because raw is non-null only if the item was found.
    if (item->origin == 2) {
      tag = "[ipf]";
      prof = true;
    } else if (item->origin == 1) {
      tag = "[dpf]";
      prof = true;
    } else if (builtin != nullptr && std::strcmp(builtin, raw) == 0) {
      tag = "[ctc]";
    } else {
      tag = "[ctv]";
    }
  }
  if (from_profile) *from_profile = prof ? 1 : 0;
  bool present = raw != nullptr;
  std::string value;
  if (present) {
    const std::string r(raw);
    // A blank value counts as absent only if a non-empty built-in default exists. Otherwise it
    // stays present as an empty string, which satisfies even a required parameter.
    if (SkipLead(r, 0) == r.size() && builtin != nullptr && builtin[0] != '\0')
      present = false;
    else
      value = Trim(r);
  }
  if (!present) {
    const char* what = raw == nullptr ? "undefined" : "empty";
    if (!required) {
      if (!quiet) QSSL_TRC(3, "%.16s Optional Parameter %.128s %.16s\n", pfx, full, what);
      return QOV_O_K;
    }
    QSSL_ERR("*** ERROR =>  REQUIRED Parameter %.128s %.16s!\n", full, raw == nullptr ? "MISSING" : "EMPTY");
    return QSSLERR_QOVPARAM_MISSING;
  }
  if (value.size() >= 1024) {
    // 1023 bytes pass unchanged; from 1024 on the value is cut to 1023 and the call still
    // succeeds.
    value.resize(1023);
    QSSL_TRC(1, "*** WARNING => Parameter \"%.128s\" exceeds %d chars, truncating it\n", full, 1023);
    QSSL_TRC(1, "%.16s%.8s %.128s=%.*s\n", pfx, tag, full, static_cast<int>(value.size()), value.c_str());
  } else {
    // Quiet callers see values at level 1 only when a profile set them; DIR_ parameters stay at
    // level 3 even then.
    const int level = (quiet == 1 && (!prof || dir_param)) ? 3 : 1;
    QSSL_TRC(level, "%s%s %.128s=%.*s\n", pfx, tag, full, static_cast<int>(value.size()), value.c_str());
  }
  char* a = nullptr;
  char* b = nullptr;
  if (value1 != nullptr && (a = strdup(value.c_str())) == nullptr) return QSSLERR_OUT_OF_MEMORY;
  if (value2 != nullptr && (b = strdup(value.c_str())) == nullptr) {
    std::free(a);
    return QSSLERR_OUT_OF_MEMORY;
  }
  if (value1) *value1 = a;
  if (value2) *value2 = b;
  // atoi stops at the first non-digit, so "12abc" gives 12 and "abc" gives 0.
  if (number) *number = std::atoi(value.c_str());
  if (boolean) {
    // The first character decides, so "Yes" and "10" are true. A leading 'o' needs the second
    // letter too, which separates "on" from "off".
    const char c = value.empty() ? '\0' : value[0];
    *boolean = (c == '1' || c == 'T' || c == 't' || c == 'X' || c == 'Y' || c == 'y' ||
                (value.size() >= 2 && strncasecmp(value.c_str(), "ON", 2) == 0))
                   ? 1
                   : 0;
  }
  return QOV_O_K;
}
