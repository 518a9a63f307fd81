// The provider's own parsing and arithmetic: ClientHello inspection on byte fixtures, the growth
// of the network read buffer, protocol-version flags, cipher-suite specifications, and the crypto
// library's SSL names being its own (not OpenSSL's of the same spelling).
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qssl_test_peers.h"
#include "qsslprov.h"
#include "cat.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the low 16 bits with the high byte first, as TLS wants its numbers: 300 becomes 01 2C.
void Put16(Bytes* b, size_t n) {
  b->push_back(static_cast<uint8_t>(n >> 8));
  b->push_back(static_cast<uint8_t>(n));
}

// Builds one extension: two bytes of type, two of length, then the data. Only 16 bits of the
// length are written, so the data must stay below 65536 bytes.
Bytes Ext(int type, const Bytes& data) {
  // Sized once and filled: grown piece by piece, the optimised g++ 12 build warns about the copy.
  Bytes e(4 + data.size());
  e[0] = static_cast<uint8_t>(type >> 8);
  e[1] = static_cast<uint8_t>(type);
  e[2] = static_cast<uint8_t>(data.size() >> 8);
  e[3] = static_cast<uint8_t>(data.size());
  std::copy(data.begin(), data.end(), e.begin() + 4);
  return e;
}

// server_name with the given host_name entries.
Bytes Sni(const std::vector<std::string>& names) {
  // Each entry is a type byte 0, a 16-bit length and the name, and the whole list has its own
  // length in front. For "a.org" the entry takes 8 bytes, the data 10 and the extension 14.
  Bytes list;
  for (const auto& n : names) {
    list.push_back(0);
    Put16(&list, n.size());
    list.insert(list.end(), n.begin(), n.end());
  }
  Bytes data;
  Put16(&data, list.size());
  data.insert(data.end(), list.begin(), list.end());
  return Ext(0, data);
}

// The list has a one-byte length in front. By default that is its true size; length_byte puts
// another value there without changing the bytes that follow.
Bytes Versions(const Bytes& list, int length_byte = -1) {
  Bytes data;
  data.push_back(static_cast<uint8_t>(length_byte < 0 ? static_cast<int>(list.size()) : length_byte));
  data.insert(data.end(), list.begin(), list.end());
  return Ext(43, data);
}

// Describes a ClientHello for Record, including deliberate errors. ext_len_delta changes the
// stated length of the extension block but not its bytes, and no_ext_block omits even the length
// field. The cases fill the members by position, so their order must be kept.
struct Hello {
  int sid_len = 0;
  std::vector<Bytes> exts;
  bool no_ext_block = false;
  int ext_len_delta = 0;
  int hs_len_override = -1;
};

// A ClientHello record: header, handshake header, client_version 3.3, random, session id, two
// cipher suites, one compression method, extensions.
Bytes Record(const Hello& h) {
  // Without a session id and extensions the body has 43 bytes: 2 of version, 32 of random, 1 for
  // the id length, 6 for the suites and 2 for the compression method.
  Bytes body = {3, 3};
  body.insert(body.end(), 32, 0x11);
  body.push_back(static_cast<uint8_t>(h.sid_len));
  body.insert(body.end(), static_cast<size_t>(h.sid_len), 0xAB);
  Put16(&body, 4);
  body.insert(body.end(), {0xC0, 0x2F, 0x00, 0x9E});
  body.push_back(1);
  body.push_back(0);
  if (!h.no_ext_block) {
    Bytes all;
    for (const auto& e : h.exts) all.insert(all.end(), e.begin(), e.end());
    // A delta of -1 becomes a huge unsigned number, but the sum wraps round to one less and Put16
    // keeps its low 16 bits.
    Put16(&body, all.size() + static_cast<size_t>(h.ext_len_delta));
    body.insert(body.end(), all.begin(), all.end());
  }
  Bytes rec = {22, 3, 1};
  // The record length includes the four bytes of the handshake header, while the handshake length
  // below counts the body alone.
  Put16(&rec, body.size() + 4);
  rec.push_back(1);
  const size_t hs = h.hs_len_override >= 0 ? static_cast<size_t>(h.hs_len_override) : body.size();
  rec.push_back(static_cast<uint8_t>(hs >> 16));
  rec.push_back(static_cast<uint8_t>(hs >> 8));
  rec.push_back(static_cast<uint8_t>(hs));
  rec.insert(rec.end(), body.begin(), body.end());
  return rec;
}

struct Inspected {
  int rc;
  std::string name;  // "<none>" when no server name was stored
  bool tls13;
  bool long_sid;
};

// Runs the inspection on a server session that lives only here. The handshake length is taken from
// bytes 6 to 8 of the record, so rec needs at least nine bytes.
Inspected Inspect(const Bytes& rec) {
  QSSL_SESSION s;
  s.role = ROLE_SERVER;
  VeltPSess ps;
  s.provider_session = &ps;
  const int hs_len = (rec[6] << 16) | (rec[7] << 8) | rec[8];
  // The braces matter: their values are evaluated from left to right, so the inspection has run
  // before its results are read from ps. The name is copied into a std::string before it is freed.
  Inspected r{veltssl_check_TLSextSNI(&s, rec.data(), rec[1], rec[2], static_cast<int>(rec.size()), hs_len),
              ps.head.server_name ? ps.head.server_name : "<none>", ps.client_tls13, ps.long_sid};
  std::free(ps.head.server_name);
  return r;
}

TEST(QsslProvHello, ClientHelloFixtures) {
  const std::string n200(200, 'a'), n300(300, 'b');
  struct Case {
    const char* what;
    Hello hello;
    int rc;
    std::string name;
    bool tls13;
  };
  // A stored name is in lower case with a blank turned into "#". One of 200 bytes is cut to 127
  // and marked with an asterisk, whereas 300 bytes are refused. The odd version list states its
  // true length of 3, but versions take two bytes each.
  const Case cases[] = {
      {"mixed case name", {0, {Sni({"Example.COM"})}}, 0, "example.com", false},
      {"blank in name", {0, {Sni({"a b.org"})}}, 0, "a#b.org", false},
      {"no extensions", {0, {}, true}, 0, "<none>", false},
      {"extensions without name", {0, {Versions({3, 3})}}, 0, "<none>", false},
      {"two server_name extensions", {0, {Sni({"a.org"}), Sni({"b.org"})}}, QSSLERR_BAD_CLIENTHELLO_TLSEXT, "", false},
      {"two host names", {0, {Sni({"a.org", "b.org"})}}, QSSLERR_BAD_CLIENTHELLO_TLSEXT, "", false},
      {"300-byte name", {0, {Sni({n300})}}, QSSLERR_BAD_CLIENTHELLO_TLSEXT, "", false},
      {"200-byte name", {0, {Sni({n200})}}, 0, qovtest::Cat(std::string(127, 'a'), "*"), false},
      {"TLS 1.3 offered", {0, {Versions({3, 4, 3, 3})}}, 0, "<none>", true},
      {"odd version list", {0, {Versions({3, 4, 3}, 3)}}, QSSLERR_BAD_CLIENTHELLO_TLSEXT, "", false},
      {"outer length short", {0, {Sni({"a.org"})}, false, -1}, QSSLERR_BAD_CLIENTHELLO_TLSEXT, "", false},
      {"session id of 33", {33, {}}, QSSLERR_BAD_CLIENTHELLO, "", false},
  };
  for (const Case& c : cases) {
    Inspected r = Inspect(Record(c.hello));
    EXPECT_EQ(r.rc, c.rc) << c.what;
    // After a refusal only the code counts; the empty names in those cases are not expectations.
    if (c.rc == 0) {
      EXPECT_EQ(r.name, c.name) << c.what;
      EXPECT_EQ(r.tls13, c.tls13) << c.what;
    }
  }
  // A session id of 16 bytes or more is noted.
  EXPECT_TRUE(Inspect(Record({32, {Sni({"a.org"})}})).long_sid);
  EXPECT_FALSE(Inspect(Record({15, {Sni({"a.org"})}})).long_sid);
  // A handshake length of 40 is too short for any ClientHello.
  Bytes short_hello = Record({0, {}, true});
  // Five bytes of record header, four of handshake header and 40 of body remain. The lengths are
  // then patched to agree, 44 for the record and 40 for the handshake, so the shortness alone is
  // refused. The smallest body, with one suite and one compression method, has 41 bytes.
  short_hello.resize(5 + 4 + 40);
  short_hello[3] = 0;
  short_hello[4] = 44;
  short_hello[6] = 0;
  short_hello[7] = 0;
  short_hello[8] = 40;
  EXPECT_EQ(Inspect(short_hello).rc, QSSLERR_BAD_CLIENTHELLO);
}

TEST(QsslProvNetbuf, GrowthFollowsTheSizeTable) {
  struct Case {
    int request;
    bool prefill, fragment;
    int rc, cap;
  };
  // Most pairs stand on either side of a limit. A request of 4064 already moves on to 8128, and
  // from 18465 the capacity is the request plus 32, giving 18497. Above 31776 the result depends
  // on the flags: refused without them, allowed with prefill, and with fragment allowed up to
  // 69584.
  const Case cases[] = {
      {3500, false, false, 0, 4064},   {4064, false, false, 0, 8128},
      {18464, false, false, 0, 20400}, {18465, false, false, 0, 18497},
      {31776, false, false, 0, 31808}, {31777, false, false, QSSLERR_TLS_RECORD_TOO_LARGE, 0},
      {31777, true, false, 0, 31809},  {66560, true, false, QSSLERR_BAD_PARAM_VALUE, 0},
      {69584, false, true, 0, 73648},  {69585, false, true, QSSLERR_TLS_FRAGMENT_TOO_LARGE, 0},
  };
  for (const Case& c : cases) {
    VeltNetBuf nb;
    EXPECT_EQ(veltssl_grow_netbuf(c.request, &nb, c.prefill, c.fragment), c.rc) << c.request;
    // A refused request must leave the buffer empty, with capacity 0.
    EXPECT_EQ(nb.cap, c.cap) << c.request;
    std::free(nb.data);
  }
  // Growing keeps the unread bytes and moves them to the front.
  VeltNetBuf nb;
  ASSERT_EQ(veltssl_grow_netbuf(100, &nb, false, false), 0);
  std::memcpy(nb.data, "xxxxhello", 9);
  // len is the end of the data, not the number of unread bytes: with off at 4 and len at 9 the
  // five bytes of "hello" are unread. After growing, off is 0 and len is 5.
  nb.off = 4;
  nb.len = 9;
  ASSERT_EQ(veltssl_grow_netbuf(5000, &nb, false, false), 0);
  EXPECT_EQ(nb.off, 0);
  EXPECT_EQ(nb.len, 5);
  EXPECT_EQ(std::memcmp(nb.data, "hello", 5), 0);
  std::free(nb.data);
}

// The function reads its settings from globals, so each case sets them anew and the old values are
// put back at the end. The loop uses EXPECT, not ASSERT, so that a failing case cannot skip that.
TEST(QsslProvFlags, SanitisingProtocolVersions) {
  const VeltState saved = velt_state;
  const bool saved_only = qssl_param.tls13_only;
  struct Case {
    bool tls13, only;
    int role;
    unsigned in, out;
  };
  // With TLS 1.3, 1056 (1024 + 32) gains 512 and becomes 1568, but stays as it is when only TLS
  // 1.3 is allowed. Without it, the 1024 goes, and a request of 0 gives the same 900 to a client.
  // Of the 17 (16 + 1) a client keeps the 16 and a server the 1: 916 and 901.
  const Case cases[] = {
      {true, false, ROLE_CLIENT, 1024, 1920}, {true, false, ROLE_CLIENT, 1056, 1568},
      {true, true, ROLE_CLIENT, 1056, 1056},  {false, false, ROLE_CLIENT, 1024, 900},
      {false, false, ROLE_CLIENT, 0, 900},    {false, false, ROLE_SERVER, 0, 901},
      {false, false, ROLE_CLIENT, 17, 916},   {false, false, ROLE_SERVER, 17, 901},
  };
  for (const Case& c : cases) {
    velt_state.no_pvsani = false;
    velt_state.tls13 = c.tls13;
    velt_state.best_pv = VELT_PV_TLS12;
    velt_state.cli_pvflags = 134;
    velt_state.srv_pvflags = 135;
    qssl_param.tls13_only = c.only;
    EXPECT_EQ(veltssl_sanitize_pvflags(nullptr, c.in, c.role, 0), c.out) << c.in << " role " << c.role;
  }
  // Switched off, only a server's CCec goes.
  velt_state.no_pvsani = true;
  EXPECT_EQ(veltssl_sanitize_pvflags(nullptr, 17, ROLE_SERVER, 0), 1u);
  EXPECT_EQ(veltssl_sanitize_pvflags(nullptr, 17, ROLE_CLIENT, 0), 17u);
  velt_state = saved;
  qssl_param.tls13_only = saved_only;
}

TEST(QsslProvFlags, LibraryVersionGates) {
  const VeltState saved = velt_state;
  struct Case {
    int ma, mi, pa;
    unsigned best;
    bool tls13;
    const char* warning;  // null: none besides the TLS 1.3 one
  };
  // The neighbours 8.4.30 and 8.4.31 show where TLS 1.2 begins, 8.5.52 and 8.5.53 where TLS 1.3
  // does. An unrecognised version falls back to TLS 1.0, although 7.0.0 is higher than 5.5.5.
  const Case cases[] = {
      {8, 4, 30, VELT_PV_TLS10, false, "Old Kelvarin 8.4.30 is limited to TLSv1.0"},
      {8, 4, 31, VELT_PV_TLS12, false, nullptr},
      {8, 5, 52, VELT_PV_TLS12, false, nullptr},
      {8, 5, 53, VELT_PV_TLS12, true, nullptr},
      {5, 5, 5, VELT_PV_TLS10, false, "Old QOVCRYPTOLIB 5.5.5pl7 is limited to TLSv1.0"},
      {7, 0, 0, VELT_PV_TLS10, false, "unrecognized Library version 7.0.0, presumably limited to TLSv1.0"},
  };
  for (const Case& c : cases) {
    qssl_test::TraceCapture trace(1);
    ASSERT_TRUE(trace.ok());
    // The gates write their result to velt_state and their warnings to the trace. The 7 appears
    // only in the text, as in "5.5.5pl7".
    veltssl_version_gates(c.ma, c.mi, c.pa, 7);
    const std::string text = trace.Stop();
    EXPECT_EQ(velt_state.best_pv, c.best) << c.ma << "." << c.mi << "." << c.pa;
    EXPECT_EQ(velt_state.tls13, c.tls13) << c.ma << "." << c.mi << "." << c.pa;
    if (c.warning != nullptr) {
      EXPECT_NE(text.find(c.warning), std::string::npos) << text;
    }
    // Both checks work in two directions: the warning must be there when it applies and absent
    // when it does not.
    EXPECT_EQ(text.find("Disabling TLS 1.3!") != std::string::npos, !c.tls13) << text;
    EXPECT_EQ(text.find("limited to TLSv1.0") != std::string::npos, c.warning != nullptr) << text;
  }
  velt_state = saved;
}

TEST(QsslProvFlags, CipherSuiteSpecifications) {
  struct Case {
    const char* spec;
    unsigned value;
    const char* list;  // null: none
  };
  // Leading blanks and tabs are skipped, and digits count as the value only before a colon or the
  // end. So "12ab" is a list with value 0, while "12a" yields neither a value nor a list.
  const Case cases[] = {
      {"12a", 0, nullptr},     {"12ab", 0, "12ab"},
      {"545:", 545, nullptr},  {"  9:AES", 9, "AES"},
      {"\t134", 134, nullptr}, {"HIGH:!aNULL", 0, "HIGH:!aNULL"},
      {"", 0, nullptr},        {"135:PFS:HIGH", 135, "PFS:HIGH"},
  };
  for (const Case& c : cases) {
    // Starting values that no case expects reveal an output the parser did not set.
    unsigned value = 99;
    const char* list = "x";
    veltssl_parse_csuite_spec(c.spec, &value, &list);
    EXPECT_EQ(value, c.value) << c.spec;
    if (c.list == nullptr) {
      EXPECT_EQ(list, nullptr) << c.spec;
    } else {
      EXPECT_STREQ(list, c.list) << c.spec;
    }
  }
}

TEST(QsslProvLibrary, SslNamesAreTheLibrarysOwn) {
  // RTLD_LOCAL keeps the library's symbols out of the global scope, and each name is looked up
  // through this handle, so a function of the same spelling elsewhere in the process is not picked
  // up.
  void* lib = dlopen(QOVCRYPTO_LIB, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto bio_new = reinterpret_cast<BIO_new_t>(dlsym(lib, "BIO_new"));
  auto bio_mem = reinterpret_cast<BIO_mem_get_mem_t>(dlsym(lib, "BIO_mem_get_mem"));
  auto bio_write = reinterpret_cast<BIO_write_t>(dlsym(lib, "BIO_write"));
  auto bio_read = reinterpret_cast<BIO_read_t>(dlsym(lib, "BIO_read"));
  auto bio_free = reinterpret_cast<BIO_free_t>(dlsym(lib, "BIO_free"));
  ASSERT_TRUE(bio_new && bio_mem && bio_write && bio_read && bio_free);
  // The library's memory channel: its record shows what was written.
  VELT_BIO* b = bio_new(VELT_BIO_TYPE_MEM);
  ASSERT_NE(b, nullptr);
  VELT_BIO_MEM* mem = nullptr;
  // mem points at the channel's own record, not a copy, which is why it shows the write that
  // follows.
  ASSERT_EQ(bio_mem(b, &mem), 1);
  EXPECT_EQ(bio_write(b, "hello", 5), 5);
  EXPECT_EQ(mem->count, 5);
  EXPECT_EQ(std::memcmp(mem->data, "hello", 5), 0);
  // A read channel reads from whatever bytes the caller points it at.
  VELT_BIO* r = bio_new(VELT_BIO_TYPE_MEM);
  VELT_BIO_MEM* rmem = nullptr;
  ASSERT_EQ(bio_mem(r, &rmem), 1);
  char src[] = "abcdef";
  // The channel now refers to an array on the stack, so src must outlive the reads. Reading four
  // of its six bytes leaves a count of 2.
  rmem->data = src;
  rmem->count = rmem->size = 6;
  char out[4] = {};
  EXPECT_EQ(bio_read(r, out, 4), 4);
  EXPECT_EQ(std::memcmp(out, "abcd", 4), 0);
  EXPECT_EQ(rmem->count, 2);
  EXPECT_EQ(bio_free(b), 1);
  EXPECT_EQ(bio_free(r), 1);
  // A context takes the library's cipher-suite syntax and offers forward-secret suites only.
  auto ctx_new = reinterpret_cast<SSL_CTX_new_t>(dlsym(lib, "SSL_CTX_new"));
  auto ctx_set = reinterpret_cast<SSL_CTX_set_default_cipher_suites_t>(dlsym(lib, "SSL_CTX_set_default_cipher_suites"));
  auto ctx_get = reinterpret_cast<SSL_CTX_get_default_cipher_suites_t>(dlsym(lib, "SSL_CTX_get_default_cipher_suites"));
  auto name_of = reinterpret_cast<SSL_CIPHER_SUITE_get_name_info_t>(dlsym(lib, "SSL_CIPHER_SUITE_get_name_info"));
  auto ctx_free = reinterpret_cast<SSL_CTX_free_t>(dlsym(lib, "SSL_CTX_free"));
  auto pse = reinterpret_cast<SSL_CTX_set_default_pse_by_name_t>(dlsym(lib, "SSL_CTX_set_default_pse_by_name"));
  auto last = reinterpret_cast<th_last_error_t>(dlsym(lib, "th_last_error"));
  ASSERT_TRUE(ctx_new && ctx_set && ctx_get && name_of && ctx_free && pse && last);
  VELT_SSL_CTX* ctx = nullptr;
  // These calls return 1 for success and 0 for failure, unlike the Qov calls, where 0 is success.
  ASSERT_EQ(ctx_new(&ctx, 768, VELT_SSL_TYPE_CLIENT, 0), 1);
  ASSERT_EQ(ctx_set(ctx, "134:PFS:HIGH:!aECDSA::EC_X25519:EC_P256:EC_HIGH"), 1);
  unsigned ids[63];
  int n = 0;
  // The last argument is the room in ids and must not exceed the size of the array.
  ASSERT_EQ(ctx_get(ctx, ids, &n, 63), 1);
  ASSERT_GT(n, 0);
  for (int i = 0; i < n; ++i) {
    const char* name = nullptr;
    ASSERT_EQ(name_of(ids[i], &name), 1);
    const std::string s = name;
    // TLS 1.3 suites do not name their key exchange, so they are let through by their prefix. For
    // the others, looking for "DHE" finds ECDHE as well.
    const bool tls13 = s.rfind("TLS_", 0) == 0;
    EXPECT_TRUE(tls13 || s.find("DHE") != std::string::npos) << s;
    EXPECT_EQ(s.find("ECDSA"), std::string::npos) << s;
  }
  EXPECT_EQ(ctx_set(ctx, "NOSUCHSUITE"), 0);
  EXPECT_EQ(pse(ctx, "/nonexistent/dir/x.pse"), 0);
  // Read directly after the failing call, before another library call can change the last error.
  EXPECT_EQ(last(), VELT_ERR_PSE_NOT_FOUND);
  EXPECT_EQ(ctx_free(ctx), 1);
  // The function pointers are invalid once the library is unloaded, so the context has to be freed
  // before this.
  dlclose(lib);
}

}  // namespace
