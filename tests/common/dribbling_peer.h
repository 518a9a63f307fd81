// A peer on 127.0.0.1 that answers slowly on purpose, for the tests of limits on whole calls: every
// single wait of the client is short, so only a limit that counts against a fixed deadline ends the
// call before the peer is through.
//
// The peer takes one connection. With an upstream port it first relays both ways between the client
// and that server (a TLS handshake with a real server, say) until Dribble() is called; without one it
// starts at once (after the client's first bytes, when asked to wait for them). Then it sends `head`
// and one zero byte every half millisecond until `fill` bytes are out, the client hangs up or
// `maxMs` have passed, whichever comes first; it stops by itself in any case.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "loopback.h"

namespace qovtest {

class DribblingPeer {
 public:
  DribblingPeer(std::string head, int fill, int maxMs, bool waitForClient = false, int upstreamPort = -1)
      : head_(std::move(head)), fill_(fill), maxMs_(maxMs), waitForClient_(waitForClient), upstream_(upstreamPort) {
    lfd_ = ListenOnLoopback(&port_);
    if (lfd_ < 0) return;
    dribble_ = upstream_ < 0;
    thread_ = std::thread([this] { Serve(); });
  }
  ~DribblingPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (lfd_ >= 0) close(lfd_);
  }
  DribblingPeer(const DribblingPeer&) = delete;
  DribblingPeer& operator=(const DribblingPeer&) = delete;

  int port() const { return lfd_ >= 0 ? port_ : -1; }
  // Ends the relaying: from now on the peer dribbles.
  void Dribble() { dribble_ = true; }
  // Waits (at most 15 s) until the peer is done; whether the client hung up before all was sent.
  bool CutOff() {
    for (int i = 0; i < 1500 && !done_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return cutOff_;
  }
  int sent() const { return sent_; }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
  }
  static bool Readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
  }
  // Copies what `from` has to `to`; false when `from` closed or a copy failed.
  static bool Relay(int from, int to) {
    char buf[16384];
    const ssize_t n = read(from, buf, sizeof buf);
    return n > 0 && send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
  }
  // Whether the client is gone: it closed (end of stream) or reset the connection.
  static bool ClientGone(int c) {
    if (!Readable(c, 0)) return false;
    char buf[4096];
    return read(c, buf, sizeof buf) <= 0;
  }
  void Serve() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs_);
    int c = -1;
    while (!stop_ && c < 0 && std::chrono::steady_clock::now() < end)
      if (Readable(lfd_, 50)) c = accept(lfd_, nullptr, nullptr);
    int up = -1;
    if (c >= 0 && upstream_ >= 0) {
      up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = Loopback(upstream_);
      if (up >= 0 && connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(up);
        up = -1;
      }
      if (up < 0) {
        close(c);
        c = -1;
      }
    }
    bool open = c >= 0;
    // Relaying until told to dribble.
    while (open && !stop_ && !dribble_ && std::chrono::steady_clock::now() < end) {
      pollfd p[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
      if (poll(p, 2, 5) <= 0) continue;
      if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !Relay(c, up)) open = false;
      if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !Relay(up, c)) open = false;
    }
    if (open && waitForClient_) {
      char buf[4096];
      while (!stop_ && std::chrono::steady_clock::now() < end && !Readable(c, 50)) {
      }
      open = read(c, buf, sizeof buf) > 0;
    }
    if (open) open = send(c, head_.data(), head_.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head_.size());
    const timespec gap{0, 500000};
    while (open && !stop_ && sent_ < fill_ && std::chrono::steady_clock::now() < end) {
      const char zero = 0;
      if (send(c, &zero, 1, MSG_NOSIGNAL) != 1 || ClientGone(c)) {
        cutOff_ = true;
        break;
      }
      ++sent_;
      nanosleep(&gap, nullptr);
    }
    // Through (or out of time): wait for the client to hang up, within the peer's time.
    while (open && !cutOff_ && !stop_ && std::chrono::steady_clock::now() < end && !ClientGone(c))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (up >= 0) close(up);
    if (c >= 0) close(c);
    done_ = true;
  }

  std::string head_;
  int fill_;
  int maxMs_;
  bool waitForClient_;
  int upstream_;
  int lfd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> dribble_{false};
  std::atomic<bool> cutOff_{false};
  std::atomic<bool> done_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

}  // namespace qovtest
