// One-shot converters between the internal code page "1100" and UTF-8
// "4110". Each keeps one converter prepared on its first call; later calls
// go straight to the conversion.
#include "qovu16.h"

#include <cstdint>
#include <cstring>

#include "wucp.h"
#include "wucpccc.h"

namespace {

// One prepared converter per direction, with the state that decides whether run can skip
// preparation. The first call initialises and prepares conv, and later calls only count the fast
// path and convert.
struct OneShot {
  WucpConverter conv{};
  char remembered[4] = {'0', '0', '0', '0'};
  bool needs_preparation = true;
  bool prepared_once = false;
  // The fast-path counter is one of the conversion statistics counters:
  // the statistics collection moves it into the cache header.
  int stat;
};

OneShot g_to_utf8{.stat = WUCP_STAT_FAST_TO_UTF8}, g_from_utf8{.stat = WUCP_STAT_FAST_FROM_UTF8};

// working_is_target selects the direction: false converts from "1100" to the given page, true from
// the given page to "1100". The name argument not needed is passed as null.
int run(OneShot& s, const char* source, const char* target_or_working, bool working_is_target, char** out,
        char* out_end, const char** in, const char* in_end) {
  char working[4];
  std::memcpy(working, "1100", 4);
  if (!std::memcmp(s.remembered, working, 4) && !s.needs_preparation) {
    ++wucpmc_proc_stats.conv[s.stat];
  } else {
    // Set before the work starts, so a failed init or prepare returns its code and the next call
    // prepares again.
    s.needs_preparation = true;
    if (s.prepared_once) {
      s.conv.method = 1;
      s.prepared_once = false;
    }
    int rc = working_is_target ? wucpCInit(&s.conv, source, working) : wucpCInit(&s.conv, working, target_or_working);
    if (rc) return rc;
    s.conv.ctrl_in = 1;
    s.conv.ctrl_out = 1;
    rc = wucpCPrepare(&s.conv, 1, 1);
    if (rc) return rc;
    std::memcpy(s.remembered, working, 4);
    s.prepared_once = true;
    s.needs_preparation = false;
  }
  return wucpCConvert(&s.conv, out, out_end, in, in_end);
}

}  // namespace

extern "C" int UcnToUtf8nCP(void*, char** out, char* out_end, const char** in, const char* in_end) {
  return run(g_to_utf8, nullptr, "4110", false, out, out_end, in, in_end);
}

extern "C" int Utf8nToUcnCP(void*, char** out, char* out_end, const char** in, const char* in_end) {
  return run(g_from_utf8, "4110", nullptr, true, out, out_end, in, in_end);
}

// The counters are not cleared, so a test has to compare values from before and after.
void qovu16_reset_for_tests(void) {
  g_to_utf8 = OneShot{.stat = WUCP_STAT_FAST_TO_UTF8};
  g_from_utf8 = OneShot{.stat = WUCP_STAT_FAST_FROM_UTF8};
}

// Adds both places a count can be in, so the sum survives the move into the header. The header is
// read only once it is initialised.
int qovu16_fast_path_count(int which) {
  int k = which ? WUCP_STAT_FAST_FROM_UTF8 : WUCP_STAT_FAST_TO_UTF8;
  int32_t in_header = (wucpmp && WucpCccState == WUCP_CCC_INITIALIZED) ? wucp_ccc()->conv_stats[k] : 0;
  return in_header + wucpmc_proc_stats.conv[k];
}

// Empty text is well-formed. Lead bytes C0, C1 and F5 upwards fail at once, as does a stray
// continuation byte.
bool Utf8IsWellFormed(const char* text, size_t length) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  while (i < length) {
    unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t v, min;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      v = c & 0x1F;
      min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      v = c & 0x0F;
      min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      v = c & 0x07;
      min = 0x10000;
    } else {
      return false;
    }
    // Rejects a sequence cut off at the end before its bytes are read. Subtracting cannot wrap,
    // because i is below length.
    if (length - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      v = v << 6 | (p[i + k] & 0x3F);
    }
    // Catches what the lead byte lets through: E0 80 80 gives 0, below 0x800; ED A0 80 gives the
    // surrogate D800; F4 90 80 80 gives 0x110000.
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}
