// Fuzz target: the TLS layer's client side. A client session of ours talks over a socket pair; the
// first input byte chooses what the other end sends:
// - bit 0 clear: the input (after the first byte) is the server's whole answer to the ClientHello,
//   sent at once with the sending side then closed; the handshake runs under a short limit. The
//   record reader, the handshake's judgement and the peer checks see whatever a server may say.
// - bit 0 set: a real handshake with a server session of ours on another thread first, then the
//   input goes raw onto the connection as the records that follow, read by the client with a buffer
//   size taken from the second byte. The data phase's reader sees any framing after a handshake.
// Bit 1 offers TLS 1.3 too; bit 2 makes the client skip the check of the server's certificate. Any
// input must end in return codes, never a crash, a hang or a leak.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "fuzz_qssl_common.h"
#include "qovssl.h"
#include "qovthr.h"
#include "qssllimit.h"
#include "qsslprov.h"

namespace {

constexpr size_t kMaxInput = 65536;

// The TLS layer started with a server key file and a trust file holding its certificate as the
// default credentials of servers and anonymous clients.
bool StartLayer() {
  const std::string dir = qssl_fuzz::MakeKeyFiles();
  if (dir.empty()) return false;
  // A server session and a client session run at the same time: the layer's shared tables lock.
  if (ThrInit() != 0) return false;
  thr_enabled = 1;
  static const std::string server_pse = dir + "/srv.p12";
  static const std::string trust_pse = dir + "/trust.p12";
  qovssl_init_params p{};
  p.size = sizeof p;
  p.default_creds = QSSL_DEFCRED_SERVER | QSSL_DEFCRED_ANON;
  p.crypto_lib = QOVCRYPTO_LIB;
  p.server_pse = server_pse.c_str();
  p.anon_pse = trust_pse.c_str();
  return QovSSLInit(0, &p, nullptr) == 0;
}

// A session on one end of the pair, without a network handle behind it.
QSSL_HDL SessionOn(int fd, QSSL_ROLE_T role, QSSL_AUTH_T auth, int limit, SI_SOCK* sock) {
  QSSL_HDL h = QSSL_INVALID_HDL;
  if (QovSSLSessionInit(&h, role, auth) != 0) return QSSL_INVALID_HDL;
  *sock = SI_SOCK{fd, 1, 1, 0};
  h->sock = sock;
  h->sock_no = fd;
  if (role != ROLE_SERVER && QovSSLSetTargetHostname(h, "localhost") != 0) std::abort();
  if (QovISSLSetStartTimeout(h, limit) != 0) std::abort();
  return h;
}

void SendAll(int fd, const uint8_t* data, size_t size) {
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = StartLayer();
  if (!ready) std::abort();
  if (size < 2 || size > kMaxInput) return 0;
  const uint8_t mode = data[0];
  const bool after_handshake = (mode & 1) != 0;
  const int buf_size = 1 + data[1] * 32;
  data += 2;
  size -= 2;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  const int room = 4 * static_cast<int>(kMaxInput);
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  SI_SOCK client_sock{}, server_sock{};
  // A server's answer comes at once or not at all; a real handshake may take its time on a busy machine.
  QSSL_HDL c = SessionOn(fds[0], ROLE_ANON_CLIENT, (mode & 4) ? AUTH_ANON_SRVCERT_NO_VERIFY : AUTH_NO_CLIENT_CERT,
                         after_handshake ? 10000 : 200, &client_sock);
  if (c == QSSL_INVALID_HDL) std::abort();
  if ((mode & 2) != 0 &&
      QovISSLProvider()->set_session_param(c, 6, nullptr, "1056:PFS:HIGH:!aECDSA::EC_X25519:EC_P256") != 0)
    std::abort();
  if (!after_handshake) {
    SendAll(fds[1], data, size);
    shutdown(fds[1], SHUT_WR);
    QovSSLSessionStart(c);
  } else {
    QSSL_HDL s = SessionOn(fds[1], ROLE_SERVER, AUTH_NO_CLIENT_CERT, 10000, &server_sock);
    if (s == QSSL_INVALID_HDL) std::abort();
    int server_rc = -1;
    std::thread server([&] { server_rc = QovSSLSessionStart(s); });
    const int client_rc = QovSSLSessionStart(c);
    server.join();
    if (client_rc == 0 && server_rc == 0) {
      SendAll(fds[1], data, size);
      shutdown(fds[1], SHUT_WR);
      std::string buf(static_cast<size_t>(buf_size), '\0');
      int n = 0;
      for (int i = 0; i < 1000 && QovSSLRead(c, buf.data(), buf_size, 200, &n) == 0; ++i) {
      }
    }
    QovSSLSessionDone(&s);
  }
  QovSSLSessionDone(&c);
  close(fds[0]);
  close(fds[1]);
  return 0;
}
