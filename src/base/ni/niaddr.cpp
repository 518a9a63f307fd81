// niaddr.cpp: node addresses (16 bytes, IPv4 held as ::ffff:a.b.c.d) and their text forms, including
// the rule notations: prefixes (10.0.0.0/8, fe80::/10, the short forms 10/8 and fe80/16), '*' for a
// whole IPv4 byte and 8-character bit patterns with 'x' for single wildcard bits.
#include <arpa/inet.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "dptrc.h"
#include "ni_internal.h"

namespace {
// A parse failure: the error information gets the detail; the trace line is information, not error.
NI_RC ParseFail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats the detail once into a local buffer (cut at 255 characters), stores it in the error
// record and traces it. It returns NIEINVAL so that a caller can write "return ParseFail(...)" in
// one step.
NI_RC ParseFail(const char* fmt, ...) {
  char detail[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(detail, sizeof(detail), fmt, ap);
  va_end(ap);
  // The two "%s" formats take the following arguments in order: the general text, then the detail.
  // Passing the detail as an argument keeps a '%' in the user's input from being read as a
  // conversion. __LINE__ is the same for every parse failure, so only the detail tells them apart.
  ErrSetText(NI_COMPONENT, NI_VERSION, __FILE__, __LINE__, "%s", NIEINVAL, "%s", NI_EINVAL_TEXT, detail);
  DPTRC_INFO(2, "%s\n", detail);
  return NIEINVAL;
}

// Builds a mask of prefix leading one bits over all 16 bytes, so prefix counts on the 128-bit
// scale (0..128), for IPv4 too. Prefix 10 leaves byte 0 at 0xFF, gives byte 1 two bits (0xFF << 6,
// cut to 0xC0) and clears the rest.
void SetPrefixMask(NI_NODEADDR* mask, int prefix) {
  std::memset(mask->addr, 0xFF, 16);
  for (int i = 0; i < 16; ++i) {
    const int bits = prefix - i * 8;
    if (bits >= 8) continue;
    mask->addr[i] = bits <= 0 ? 0 : static_cast<uint8_t>(0xFF << (8 - bits));
  }
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The helpers report under this name too, so a failure inside NiStrToAddr's parse also shows
// NiStrToAddrMask.
constexpr const char* kFn = "NiStrToAddrMask";

// Dotted IPv4 parts into bytes 12..15 starting at text[pos].
NI_RC ParseDotted(const char* text, size_t pos, const char* orig, NI_NODEADDR* addr, NI_NODEADDR* mask, int prefix,
                  bool* wildcard) {
  // Needs a prefix already on the 128-bit scale, or -1 for none, and a mask the caller has preset.
  // It writes only bytes 12..15; the first 12 bytes of the address are the caller's job.
  const size_t len = std::strlen(text);
  for (int part = 0; part < 4; ++part) {
    size_t end = pos;
    while (end < len && text[end] != '.') ++end;
    const size_t plen = end - pos;
    const int byteIdx = 12 + part;
    // An empty part is the short form and needs a prefix that ends before it. For "10/8" the
    // prefix arrives as 104; part 1 is empty and 104 <= 96 + 8, so bytes 13..15 become 0. "10/16"
    // spelled "10./16" arrives as 112 and fails here.
    if (plen == 0) {
      if (prefix < 0) return ParseFail("%s: invalid length of '%s' (%d)", kFn, orig, static_cast<int>(pos));
      if (prefix > 96 + 8 * part) return ParseFail("%s: invalid prefix in '%s' (%d)", kFn, orig, prefix);
      for (int b = byteIdx; b < 16; ++b) addr->addr[b] = 0;
      // Nothing may follow the empty part, which rejects "10..1/8".
      if (pos != len) return ParseFail("%s: invalid character in '%s' (%d)", kFn, orig, static_cast<int>(pos));
      return QOV_O_K;
    }
    // Wildcards and a prefix both define the mask, so they exclude each other, here and for 'x'
    // below.
    if (plen == 1 && text[pos] == '*') {
      if (prefix >= 0) return ParseFail("%s: invalid wildcards in '%s'", kFn, orig);
      addr->addr[byteIdx] = 0;
      mask->addr[byteIdx] = 0;
      *wildcard = true;
    } else if (plen == 8) {
      // One character per bit, highest first. "0000101x" gives v = 0x0A and m = 0xFE: the wildcard
      // bit is 0 in both the address and the mask.
      uint8_t v = 0, m = 0xFF;
      for (size_t i = 0; i < 8; ++i) {
        const char c = text[pos + i];
        const uint8_t bit = static_cast<uint8_t>(0x80 >> i);
        if (c == '1') {
          v |= bit;
        } else if (c == 'x') {
          if (prefix >= 0) return ParseFail("%s: invalid wildcards in '%s'", kFn, orig);
          m &= static_cast<uint8_t>(~bit);
          *wildcard = true;
        } else if (c != '0') {
          return ParseFail("%s: invalid character in '%s' (%d)", kFn, orig, static_cast<int>(pos + i));
        }
      }
      addr->addr[byteIdx] = v;
      // A pattern of only 0 and 1 is allowed together with a prefix, so the mask byte must keep
      // its prefix bits when there was no 'x'.
      if (m != 0xFF) mask->addr[byteIdx] = m;
    } else if (plen >= 1 && plen <= 3) {
      int v = 0;
      for (size_t i = 0; i < plen; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9')
          return ParseFail("%s: invalid character in '%s' (%d)", kFn, orig, static_cast<int>(pos + i));
        // Parts are decimal even with leading zeros: "010" is 10, not octal 8.
        v = v * 10 + (c - '0');
      }
      if (v > 255) return ParseFail("%s: invalid value in '%s' (%d;%d)", kFn, orig, static_cast<int>(pos), v);
      addr->addr[byteIdx] = static_cast<uint8_t>(v);
    } else {
      return ParseFail("%s: invalid character in '%s' (%d;%d)", kFn, orig, static_cast<int>(pos),
                       static_cast<int>(plen));
    }
    if (part == 3) {
      // The fourth part must reach the end of the text, so a fifth part or a trailing '.' is
      // refused.
      if (end != len) return ParseFail("%s: invalid character in '%s' (%d)", kFn, orig, static_cast<int>(end));
      return QOV_O_K;
    }
    if (end == len) {
      // The text ends after this part: the next part counts as empty.
      pos = len;
      continue;
    }
    pos = end + 1;
  }
  return QOV_O_K;
}
}  // namespace

// True for the ::ffff:a.b.c.d form only: ten zero bytes, then two of 0xFF. The all-zero address
// "::" is therefore not IPv4.
bool NiIIsIPv4(const NI_NODEADDR* a) {
  for (int i = 0; i < 10; ++i)
    if (a->addr[i] != 0) return false;
  return a->addr[10] == 0xFF && a->addr[11] == 0xFF;
}

void NiIMakeIPv4(NI_NODEADDR* a, const uint8_t* four) {
  std::memset(a->addr, 0, 10);
  a->addr[10] = 0xFF;
  a->addr[11] = 0xFF;
  std::memcpy(a->addr + 12, four, 4);
}

NI_RC NiAddrToStr(const NI_NODEADDR* pNodeAddr, char* pNodeAddrStr, int bufferLen) {
  const char* fn = "NiAddrToStr";
  if (pNodeAddrStr == nullptr) {
    NiErrSet(__FILE__, __LINE__, NIEINVAL, NI_EINVAL_TEXT, "%s: parameter invalid (pNodeAddrStr == NULL)", fn);
    return NIEINVAL;
  }
  if (pNodeAddr == nullptr || NiIIsIPv4(pNodeAddr)) {
    if (bufferLen < NI_IPv4ADDR_STR_LEN) {
      NiErrSet(__FILE__, __LINE__, NIEINVAL, NI_EINVAL_TEXT, "%s: parameter invalid (bufferLen < NI_IPv4ADDR_STR_LEN)",
               fn);
      return NIEINVAL;
    }
    if (pNodeAddr == nullptr)
      std::snprintf(pNodeAddrStr, static_cast<size_t>(bufferLen), "0.0.0.0");
    else
      std::snprintf(pNodeAddrStr, static_cast<size_t>(bufferLen), "%d.%d.%d.%d", pNodeAddr->addr[12],
                    pNodeAddr->addr[13], pNodeAddr->addr[14], pNodeAddr->addr[15]);
    return QOV_O_K;
  }
  if (bufferLen < NI_NODEADDR_STR_LEN) {
    NiErrSet(__FILE__, __LINE__, NIEINVAL, NI_EINVAL_TEXT, "%s: parameter invalid (bufferLen < NI_NODEADDR_STR_LEN)",
             fn);
    return NIEINVAL;
  }
  if (inet_ntop(AF_INET6, pNodeAddr->addr, pNodeAddrStr, static_cast<socklen_t>(bufferLen)) == nullptr) {
    // Fallback when inet_ntop fails: all eight groups in hex, without "::" shortening.
    const uint8_t* b = pNodeAddr->addr;
    std::snprintf(pNodeAddrStr, static_cast<size_t>(bufferLen), "%x:%x:%x:%x:%x:%x:%x:%x", b[0] << 8 | b[1],
                  b[2] << 8 | b[3], b[4] << 8 | b[5], b[6] << 8 | b[7], b[8] << 8 | b[9], b[10] << 8 | b[11],
                  b[12] << 8 | b[13], b[14] << 8 | b[15]);
  }
  return QOV_O_K;
}

// Always appends a mask, even a full one ("/32" or "/128"). The output size is not passed: the
// caller's buffer must hold NI_ADDRMASK_STR_LEN bytes. A mask that is no plain prefix is written
// out as an address, a form NiStrToAddrMask does not read back, since it takes only digits after
// '/'.
NI_RC NiAddrMaskToStr(const NI_NODEADDR* pNodeAddr, const NI_NODEADDR* pNodeAddrMask, char* pNodeAddrStr) {
  const char* fn = "NiAddrMaskToStr";
  if (pNodeAddr == nullptr) {
    NiErrSet(__FILE__, __LINE__, NIEINVAL, NI_EINVAL_TEXT, "%s: parameter invalid (pNodeAddr == NULL)", fn);
    return NIEINVAL;
  }
  if (pNodeAddrMask == nullptr) {
    NiErrSet(__FILE__, __LINE__, NIEINVAL, NI_EINVAL_TEXT, "%s: parameter invalid (pNodeAddrMask == NULL)", fn);
    return NIEINVAL;
  }
  if (pNodeAddrStr == nullptr) {
    NiErrSet(__FILE__, __LINE__, NIEINVAL, NI_EINVAL_TEXT, "%s: parameter invalid (pNodeAddrStr == NULL)", fn);
    return NIEINVAL;
  }
  const uint8_t* m = pNodeAddrMask->addr;
  int i = 0;
  while (i < 16 && m[i] == 0xFF) ++i;
  int prefix = 128;
  bool isPrefix = true;
  if (i < 16) {
    // Byte i is the first that is not 0xFF. Its leading ones complete the prefix; any one bit left
    // after them, or in a later byte, means the mask has a gap. 0xC0 has 2 ones and 0xC0 << 2 cuts
    // to 0, a clean prefix; 0xF5 has 4 and leaves 0x50.
    int ones = 0;
    while (ones < 8 && (m[i] & (0x80 >> ones)) != 0) ++ones;
    prefix = i * 8 + ones;
    if ((static_cast<uint8_t>(m[i] << ones)) != 0) isPrefix = false;
    for (int j = i + 1; j < 16; ++j)
      if (m[j] != 0) isPrefix = false;
  }
  NiAddrToStr(pNodeAddr, pNodeAddrStr, NI_ADDRMASK_STR_LEN);
  const size_t l = std::strlen(pNodeAddrStr);
  char* out = pNodeAddrStr + l;
  const size_t room = NI_ADDRMASK_STR_LEN - l;
  if (NiIIsIPv4(pNodeAddr) && prefix >= 96) {
    if (isPrefix)
      std::snprintf(out, room, "/%d", prefix - 96);
    else
      std::snprintf(out, room, "/%d.%d.%d.%d", m[12], m[13], m[14], m[15]);
  } else {
    if (isPrefix) {
      std::snprintf(out, room, "/%d", prefix);
    } else {
      char mt[NI_ADDRMASK_STR_LEN];
      NiAddrToStr(pNodeAddrMask, mt, sizeof(mt));
      std::snprintf(out, room, "/%s", mt);
    }
  }
  return QOV_O_K;
}

NI_RC NiStrToAddrMask(const char* pNodeAddrStr, NI_NODEADDR* pNodeAddr, NI_NODEADDR* pNodeAddrMask, int* pFlag) {
  if (pNodeAddr == nullptr) {
    NiErrSet(__FILE__, __LINE__, NIEINVAL, NI_EINVAL_TEXT, "%s: parameter invalid (pNodeAddr == NULL)", kFn);
    return NIEINVAL;
  }
  if (pNodeAddrStr == nullptr) {
    NiErrSet(__FILE__, __LINE__, NIEINVAL, NI_EINVAL_TEXT, "%s: parameter invalid (pNodeAddrStr == NULL)", kFn);
    return NIEINVAL;
  }
  if (pNodeAddrMask == nullptr) {
    NiErrSet(__FILE__, __LINE__, NIEINVAL, NI_EINVAL_TEXT, "%s: parameter invalid (pNodeAddrMask == NULL)", kFn);
    return NIEINVAL;
  }
  NI_NODEADDR* addr = pNodeAddr;
  NI_NODEADDR* mask = pNodeAddrMask;
  std::memset(addr->addr, 0xAB, 16);
  std::memset(mask->addr, 0xFF, 16);
  const char* orig = pNodeAddrStr;
  size_t inLen = std::strlen(pNodeAddrStr);
  const char* start = pNodeAddrStr;
  // The brackets must enclose the whole text, so a prefix belongs inside them: "[fe80::/10]" is
  // accepted, "[fe80::]/10" is not.
  if (inLen >= 2 && start[0] == '[' && start[inLen - 1] == ']') {
    DPTRC_INFO(2, "%s: probably URL notation of IPv6 address '%s' len %u\n", kFn, orig, static_cast<unsigned>(inLen));
    ++start;
    inLen -= 2;
  }
  // The upper limit of 49 leaves room for the terminator in text[50]. A single character is
  // refused as well.
  if (inLen < 2 || inLen > 49)
    return ParseFail("%s: invalid string length of '%s' (%d)", kFn, orig, static_cast<int>(inLen));
  char text[50];
  std::memcpy(text, start, inLen);
  text[inLen] = '\0';
  DPTRC_INFO(2, "%s: local nodeAddrStr: %s len %u\n", kFn, text, static_cast<unsigned>(inLen));
  // Prefix.
  int prefix = -1;
  if (char* slash = std::strchr(text, '/'); slash != nullptr) {
    const char* p = slash + 1;
    if (*p == '\0') return ParseFail("%s: invalid prefix in '%s'", kFn, orig);
    long v = 0;
    for (; *p != '\0'; ++p) {
      if (*p < '0' || *p > '9') return ParseFail("%s: invalid prefix in '%s'", kFn, orig);
      v = v * 10 + (*p - '0');
      // Holding the value at 100000 prevents overflow on long digit strings while the loop still
      // checks every character.
      if (v > 100000) v = 100000;
    }
    if (v > 128) return ParseFail("%s: invalid prefix in '%s' (%d)", kFn, orig, static_cast<int>(v));
    prefix = static_cast<int>(v);
    *slash = '\0';
    // Right for IPv6 as it stands; an IPv4 text gets its mask rebuilt below, once its kind is
    // known.
    SetPrefixMask(mask, prefix);
  }
  bool wildcard = false;
  const size_t len = std::strlen(text);
  uint16_t groups[8] = {0};
  int index = 0;
  size_t pos = 0;
  bool sawEmpty = false;
  bool ipv4Whole = false;
  size_t ipv4Start = 0;
  bool tail = false;
  bool done = false;
  if (len > 0 && text[0] == ':' && !(len > 1 && text[1] != ':')) {
    // A leading "::": group 0 is zero and the empty group follows.
    groups[0] = 0;
    index = 1;
    pos = 1;
  } else if (len > 0 && text[0] == ':') {
    groups[0] = 0;
    index = 1;
    pos = 1;
  }
  while (!done) {
    // A ':' where a group should start is the "::". The groups still to come before the last one
    // are counted, and zeros fill the gap so that the last lands at index 7. In "1::2:3" index is
    // 1 and toCome 1, so groups 1..5 become 0, 2 goes to 6 and 3 to 7.
    if (pos < len && text[pos] == ':') {
      if (sawEmpty) return ParseFail("%s: invalid multiple group in '%s'", kFn, orig);
      sawEmpty = true;
      const char* rest = text + pos + 1;
      int toCome = 0;
      for (const char* q = rest; *q != '\0'; ++q)
        if (*q == ':') ++toCome;
      // A dotted tail takes the space of two groups but has no ':' between them, so it counts one
      // more.
      if (std::strchr(rest, '.') != nullptr) ++toCome;
      if (toCome + index > 6) return ParseFail("%s: invalid length of '%s' (%d)", kFn, orig, static_cast<int>(pos));
      while (index + toCome < 7) groups[index++] = 0;
      ++pos;
      continue;
    }
    if (pos >= len) {
      // Reached when the text ends in "::", as in "fe80::": the fill stopped at index 7 and the
      // last group is zero.
      if (index == 7) {
        groups[7] = 0;
        done = true;
        break;
      }
      return ParseFail("%s: invalid length of '%s' (%d)", kFn, orig, static_cast<int>(pos));
    }
    const size_t numStart = pos;
    unsigned long v = 0;
    bool big = false;
    while (pos < len && HexVal(text[pos]) >= 0) {
      v = v * 16 + static_cast<unsigned long>(HexVal(text[pos]));
      // The cap keeps v from overflowing on long input; big remembers that the number was too
      // large.
      if (v > 0xFFFFF) big = true, v = 0xFFFFF;
      ++pos;
    }
    const char endc = pos < len ? text[pos] : '\0';
    // The number was read as hex, but these characters mark IPv4 notation, so it is dropped and
    // reread from numStart. This must precede the range check: the bit pattern "11111111" would be
    // too large for a group.
    if (endc == '.' || endc == 'x' || endc == '*') {
      if (index == 0) {
        ipv4Whole = true;
        ipv4Start = numStart;
        break;
      }
      if (index == 6) {
        tail = true;
        ipv4Start = numStart;
        break;
      }
      return ParseFail("%s: invalid length of '%s' (%d)", kFn, orig, static_cast<int>(pos));
    }
    if (index == 0 && endc == '\0' && pos > numStart && !big && v < 0x256 && (prefix < 0 || prefix <= 8)) {
      bool allDec = true;
      for (size_t i = numStart; i < pos; ++i)
        if (text[i] < '0' || text[i] > '9') allDec = false;
      if (allDec) {
        ipv4Whole = true;
        ipv4Start = numStart;
        break;
      }
    }
    if (pos == numStart) return ParseFail("%s: invalid character in '%s' (%d)", kFn, orig, static_cast<int>(pos));
    if (big || v > 0xFFFF)
      return ParseFail("%s: invalid value in '%s' (%d;%d)", kFn, orig, static_cast<int>(numStart), static_cast<int>(v));
    if (endc == ':') {
      if (index >= 7) return ParseFail("%s: invalid length of '%s' (%d)", kFn, orig, static_cast<int>(pos));
      groups[index++] = static_cast<uint16_t>(v);
      ++pos;
      // A ':' ending the text leaves an empty last group: only valid as the second ':' of "::".
      if (pos >= len && !(pos >= 2 && text[pos - 2] == ':')) {
        return ParseFail("%s: invalid length of '%s' (%d)", kFn, orig, static_cast<int>(pos));
      }
      if (pos < len && text[pos] == ':') continue;
      continue;
    }
    if (endc != '\0') return ParseFail("%s: invalid character in '%s' (%d)", kFn, orig, static_cast<int>(pos));
    groups[index] = static_cast<uint16_t>(v);
    // Fewer than eight groups are allowed only as a short form with a prefix that the given groups
    // cover: "fe80/16" needs 16 <= 16 * 1. The missing groups become 0.
    if (index != 7) {
      if (sawEmpty || prefix < 0) return ParseFail("%s: invalid length of '%s' (%d)", kFn, orig, static_cast<int>(pos));
      if (prefix > 16 * (index + 1)) return ParseFail("%s: invalid prefix in '%s' (%d)", kFn, orig, prefix);
      for (int i = index + 1; i < 8; ++i) groups[i] = 0;
    }
    done = true;
  }
  if (ipv4Whole) {
    static constexpr uint8_t kZero[4] = {0, 0, 0, 0};
    NiIMakeIPv4(addr, kZero);
    if (prefix > 32) return ParseFail("%s: invalid prefix in '%s' (%d)", kFn, orig, prefix);
    // Moves the prefix to the 128-bit scale, as ParseDotted expects: "/8" becomes 104, keeping the
    // ::ffff: part fully masked. A dotted tail skips this, because its prefix already counts from
    // the first IPv6 bit.
    if (prefix >= 0) {
      prefix += 96;
      SetPrefixMask(mask, prefix);
    }
    const NI_RC rc = ParseDotted(text, ipv4Start, orig, addr, mask, prefix, &wildcard);
    if (rc != QOV_O_K) return rc;
  } else {
    for (int i = 0; i < (tail ? 6 : 8); ++i) {
      addr->addr[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
      addr->addr[2 * i + 1] = static_cast<uint8_t>(groups[i]);
    }
    if (tail) {
      const NI_RC rc = ParseDotted(text, ipv4Start, orig, addr, mask, prefix, &wildcard);
      if (rc != QOV_O_K) return rc;
    }
  }
  // Any prefix sets the flag, even a full "/32" or "/128" that covers a single address.
  if (pFlag != nullptr) *pFlag = (prefix >= 0 || wildcard) ? 1 : 0;
  if (trc_level >= 3) {
    char res[NI_ADDRMASK_STR_LEN];
    NiAddrMaskToStr(addr, mask, res);
    DPTRC_INFO(3, "%s: '%s' -> %s (%d/%d)\n", kFn, orig, res, prefix >= 0 ? 1 : 0, wildcard ? 1 : 0);
  }
  return QOV_O_K;
}

// Accepts a single address only: any prefix or wildcard is refused through the flag. By then
// pNodeAddr has already been filled, so callers must go by the return code.
NI_RC NiStrToAddr(const char* pNodeAddrStr, NI_NODEADDR* pNodeAddr) {
  NI_NODEADDR mask;
  int flag = 0;
  const NI_RC rc = NiStrToAddrMask(pNodeAddrStr, pNodeAddr, &mask, &flag);
  if (rc != QOV_O_K) return rc;
  if (flag == 1) {
    char detail[160];
    std::snprintf(detail, sizeof(detail), "%s: address '%s' with subnet prefix", "NiStrToAddr", pNodeAddrStr);
    ErrSetText(NI_COMPONENT, NI_VERSION, __FILE__, __LINE__, "%s", NIEINVAL, "%s", NI_EINVAL_TEXT, detail);
    DPTRC_INFO(2, "%s\n", detail);
    return NIEINVAL;
  }
  return QOV_O_K;
}
