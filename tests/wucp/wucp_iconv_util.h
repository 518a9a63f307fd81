// Helpers the code page tests share: glibc iconv as the judge of our output,
// the UTF-8 form of a character, a converter run with a guarded output area,
// and starting and stopping the converter around a test.
#pragma once

#include <gtest/gtest.h>
#include <iconv.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "wucp.h"
#include "wucpc.h"
#include "wucpint.h"

namespace wucptest {

// ICU's uconv as a judge: `in` from `from` to UTF-8, each substitution
// U+FFFD written as '#' as our converters write it. False when uconv is
// missing or fails.
inline bool uconv_to_utf8(const char* from, const std::string& in, std::string* out) {
  char path[] = "/tmp/wucp_uconv_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return false;
  bool ok = write(fd, in.data(), in.size()) == static_cast<ssize_t>(in.size());
  close(fd);
  std::string cmd = std::string("uconv -f ") + from + " -t UTF-8 --callback substitute < " + path + " 2>/dev/null";
  FILE* p = ok ? popen(cmd.c_str(), "r") : nullptr;
  std::string raw;
  if (p) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) raw.append(buf, n);
    ok = pclose(p) == 0;
  } else {
    ok = false;
  }
  unlink(path);
  if (!ok) return false;
  out->clear();
  for (size_t i = 0; i < raw.size();) {
    if (raw.compare(i, 3, "\xEF\xBF\xBD") == 0) {
      *out += '#';
      i += 3;
    } else {
      *out += raw[i++];
    }
  }
  return true;
}

// The UTF-8 form of one character.
inline std::string utf8_of(uint32_t c) {
  std::string s;
  if (c < 0x80)
    s += char(c);
  else if (c < 0x800) {
    s += char(0xC0 | (c >> 6));
    s += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += char(0xE0 | (c >> 12));
    s += char(0x80 | ((c >> 6) & 0x3F));
    s += char(0x80 | (c & 0x3F));
  } else {
    s += char(0xF0 | (c >> 18));
    s += char(0x80 | ((c >> 12) & 0x3F));
    s += char(0x80 | ((c >> 6) & 0x3F));
    s += char(0x80 | (c & 0x3F));
  }
  return s;
}

// Bytes in hexadecimal for failure messages ("-" for none).
inline std::string hex(const std::string& s) {
  std::string h;
  char b[4];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02X", c);
    h += b;
  }
  return h.empty() ? "-" : h;
}

// One iconv descriptor, reset before every use.
struct Iconv {
  iconv_t cd;
  Iconv(const char* to, const char* from) : cd(iconv_open(to, from)) {}
  ~Iconv() {
    if (cd != (iconv_t)-1) iconv_close(cd);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd != (iconv_t)-1; }
  // Converts all of in, with the closing shift of a stateful target
  // (Bytes: std::string or a vector of bytes). False, and out untouched,
  // when iconv refuses any of it (invalid, incomplete or unmappable).
  template <class Bytes>
  bool run(const Bytes& in, Bytes* out) {
    if (!ok()) return false;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    // Most calls convert one character: no allocation for those.
    char small[64];
    std::vector<char> large;
    size_t room = in.size() * 8 + 16;
    char* buf = small;
    if (room > sizeof small) {
      large.resize(room);
      buf = large.data();
    } else {
      room = sizeof small;
    }
    char* ip = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
    size_t il = in.size();
    char* op = buf;
    size_t ol = room;
    if (iconv(cd, &ip, &il, &op, &ol) == (size_t)-1 || il != 0) return false;
    if (iconv(cd, nullptr, nullptr, &op, &ol) == (size_t)-1) return false;
    out->assign(buf, op);
    return true;
  }
};

// Converts all of in from one charset to another with a fresh descriptor.
inline bool iconv_once(const char* to, const char* from, const std::string& in, std::string* out) {
  Iconv ic(to, from);
  return ic.run(in, out);
}

// Converts in with a prepared converter into `room` bytes of output (a guard
// byte after them must stay untouched): the result code; out gets what was
// written, consumed (when given) how much of in was read.
inline int convert_guarded(WucpConverter* c, const std::string& in, size_t room, std::string* out,
                           long* consumed = nullptr) {
  std::vector<char> buf(room + 1, '\x7e');
  char* op = buf.data();
  const char* ip = in.data();
  int rc = wucpCConvert(c, &op, buf.data() + room, &ip, in.data() + in.size());
  EXPECT_EQ('\x7e', buf[room]);
  out->assign(buf.data(), op);
  if (consumed) *consumed = ip - in.data();
  return rc;
}

inline int no_sleep(int) {
  return 0;
}

// Starts the converter from a clean state, without real sleeps. With `saved`
// the error hook is silenced (its old value kept there) for tests that provoke
// refusals on purpose.
inline void start_converter(WucpErrorHookFn* saved = nullptr) {
  wucp_reset_for_tests();
  wucpc_reset_for_tests();
  wucp_hooks = wucp_default_hooks;
  wucp_hooks.sleep = no_sleep;
  if (saved) {
    *saved = WucpErrorHook;
    WucpErrorHook = [](int code, int, int, const char*, int, int, const char*, const char*, const char*, int,
                       const char*, int) { return code; };
  }
  wucpi_startup();
}

// Undoes start_converter (the same `saved` gives the error hook back).
inline void stop_converter(WucpErrorHookFn* saved = nullptr) {
  if (saved) WucpErrorHook = *saved;
  wucpc_reset_for_tests();
  wucp_reset_for_tests();
  wucp_hooks = wucp_default_hooks;
}

// A converter prepared like the archive tool's (control codes allowed on
// both sides, '#' for what the target cannot carry).
struct Conv {
  WucpConverter c{};
  int prepare(const char* from, const char* to) {
    int rc = wucpCInit(&c, from, to);
    if (rc) return rc;
    c.ctrl_in = 1;
    c.ctrl_out = 1;
    return wucpCPrepare(&c, 1, 1);
  }
  // Converts all of in (short texts: one character or a few); false when a
  // character was substituted or the call failed.
  bool run(const std::string& in, std::string* out) {
    char buf[256];
    char* op = buf;
    const char* ip = in.data();
    int32_t before = c.subst_count;
    int rc = wucpCConvert(&c, &op, buf + sizeof buf, &ip, in.data() + in.size());
    out->assign(buf, op);
    return rc == 0 && ip == in.data() + in.size() && c.subst_count == before;
  }
};

}  // namespace wucptest
