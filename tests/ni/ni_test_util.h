// Helpers of the network interface tests: trace capture, a fresh interface per test, and small peers
// on the loopback addresses (never any other address).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dptrc.h"
#include "errinfo.h"
#include "ni_internal.h"

namespace nitest {

inline std::string& Captured() {
  static std::string s;
  return s;
}
inline void Capture(const char* text, size_t len, void*) {
  Captured().append(text, len);
}

// Every test starts with the interface down, tracing captured at the given level; a fixture that sets
// startNi_ (see Started) has it started as well before the test body runs.
class NiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NiResetForTests();
    ErrResetForTest();
    Captured().clear();
    trc_output_hook = Capture;
    trc_file = stdout;
    trc_level = 3;
    if (startNi_) {
      ASSERT_EQ(NiInit(), QOV_O_K);
    }
  }
  void TearDown() override {
    NiResetForTests();
    SiSetSysCallsForTests(nullptr);
    NiPSetResolverForTests(nullptr);
    trc_level = 0;
    trc_output_hook = nullptr;
  }
  static bool Traced(const std::string& piece) { return Captured().find(piece) != std::string::npos; }
  static std::string Detail() { return ErrGetFld(ERR_FLD_DETAIL); }
  static std::string Text() { return ErrGetFld(ERR_FLD_TEXT); }

  bool startNi_ = false;
};

// A fixture with the interface started (NiInit) in SetUp; the fixture's own SetUp still runs after it.
template <class Fixture>
class Started : public Fixture {
 protected:
  Started() { this->startNi_ = true; }
};

// A resolver of the tests: answers any name "hN" with 127.0.1.N (canonical name the same), for
// filling a cache; any other name is unknown.
inline int NumberedGai(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  if (node == nullptr || node[0] != 'h') return EAI_NONAME;
  char addr[32];
  std::snprintf(addr, sizeof(addr), "127.0.1.%d", std::atoi(node + 1));
  addrinfo h{};
  h.ai_flags = AI_NUMERICHOST;
  h.ai_family = AF_INET;
  h.ai_socktype = SOCK_STREAM;
  if (::getaddrinfo(addr, service, &h, res) != 0) return EAI_NONAME;
  if (hints != nullptr && (hints->ai_flags & AI_CANONNAME) != 0) (*res)->ai_canonname = strdup(node);
  return 0;
}

// Starts the interface with IPv6 switched on and two local addresses, fd00::2 (not loopback) and ::1,
// so that it takes the IPv6 mode. The platform's address list and the switch are restored after.
inline void InitWithIPv6() {
  setenv("QOV_IPv6_ACTIVE", "1", 1);
  const NiLocalAddrFunc saved = ni_local_addr_func;
  ni_local_addr_func = [](NI_NODEADDR* addrs, uint8_t* markers, int, int, int* count) -> NI_RC {
    NiStrToAddr("fd00::2", &addrs[0]);
    std::memset(addrs[1].addr, 0, 16);
    addrs[1].addr[15] = 1;
    markers[0] = markers[1] = 1;
    *count = 2;
    return QOV_O_K;
  };
  const NI_RC rc = NiInit();
  ni_local_addr_func = saved;
  unsetenv("QOV_IPv6_ACTIVE");
  ASSERT_EQ(rc, QOV_O_K);
  ASSERT_EQ(ni_ip_mode, 6);
}

// A listening TCP socket on a loopback address, port chosen by the system.
struct Listener {
  int fd = -1;
  uint16_t port = 0;  // host order
  explicit Listener(bool v6 = false, int backlog = 8) {
    fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    ::listen(fd, backlog);
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  int Accept() const { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
};

// A port on 127.0.0.1 that nothing listens on: bound, then closed.
inline uint16_t ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline NI_NODEADDR Loop4() {
  NI_NODEADDR a{};
  a.addr[10] = a.addr[11] = 0xFF;
  a.addr[12] = 127;
  a.addr[15] = 1;
  return a;
}

inline void SendAll(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
    if (w <= 0) return;
    c += w;
    n -= static_cast<size_t>(w);
  }
}

inline std::string RecvExactly(int fd, size_t n) {
  std::string s(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, &s[got], n - got, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  s.resize(got);
  return s;
}

}  // namespace nitest
