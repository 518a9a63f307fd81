// Shared set-up of the network-interface fuzz targets: the interface started once with a listening
// socket on 127.0.0.1 (never any other address), and per input one fresh connection whose far end
// has sent the input and closed its sending side, so that every read ends at the input's end.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ni_internal.h"

namespace fuzzni {

// The largest input sent: the loopback socket takes it whole before anything is read.
constexpr size_t kMaxInput = 32768;

// Cuts every receive and send of the interface to at most `cap` bytes (0: no cut), so that headers
// and messages arrive and leave in pieces as they may on a real network.
inline int g_cap = 0;
inline void CutIo(int cap) {
  g_cap = cap;
  if (cap == 0) {
    SiSetSysCallsForTests(nullptr);
    return;
  }
  SiSysCalls calls{};
  calls.recv = [](int fd, void* buf, unsigned long len, int flags) -> long {
    return ::recv(fd, buf, len < static_cast<unsigned long>(g_cap) ? len : static_cast<unsigned long>(g_cap), flags);
  };
  calls.send = [](int fd, const void* buf, unsigned long len, int flags) -> long {
    return ::send(fd, buf, len < static_cast<unsigned long>(g_cap) ? len : static_cast<unsigned long>(g_cap), flags);
  };
  SiSetSysCallsForTests(&calls);
}

struct Connection {
  NIHDL* hdl = nullptr;
  int peer = -1;
  ~Connection() {
    CutIo(0);
    if (hdl != nullptr) NiCloseHandle(hdl->mHdl);
    if (peer >= 0) ::close(peer);
  }
};

inline int Listener(uint16_t* port) {
  static int fd = -1;
  static uint16_t bound = 0;
  if (fd < 0) {
    if (NiInit() != QOV_O_K) std::abort();
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    bound = ntohs(a.sin_port);
  }
  *port = bound;
  return fd;
}

// Connects a handle of the interface to the listener; the far end sends `data` and shuts its sending
// side. False when the connection cannot be made (the input is then skipped).
inline bool Open(Connection* c, const uint8_t* data, size_t size) {
  uint16_t port = 0;
  const int lfd = Listener(&port);
  NI_NODEADDR loop{};
  loop.addr[10] = loop.addr[11] = 0xFF;
  loop.addr[12] = 127;
  loop.addr[15] = 1;
  NI_HDL h = NI_INVALID_HDL;
  const NI_RC rc = NiConnectAddr(&loop, htons(port), NI_BLOCK, &h);
  if (rc != QOV_O_K && rc != NIECONN_PENDING) return false;
  c->hdl = NiICheckHdl(h, "fuzz");
  c->peer = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  if (c->hdl == nullptr || c->peer < 0) return false;
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(c->peer, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(c->peer, SHUT_WR);
  return true;
}

}  // namespace fuzzni
