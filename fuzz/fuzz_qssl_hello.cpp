// Fuzz target: the TLS layer's record reader and ClientHello inspection on the server side. A server
// session (with a key file made at start-up) starts its handshake on one end of a socket pair; the
// other end has sent the input and closed its sending side, and the handshake has a short limit. The
// reader judges the record headers (peers that speak HTTP or no TLS at all, oversized records,
// records cut short), gathers the ClientHello (also over several records) and inspects its session
// id, cipher suites, extensions, server name and versions before the crypto library sees it. Any
// input must end in a return code of the session start, never a crash, a hang or a leak.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_qssl_common.h"
#include "qovssl.h"
#include "qssllimit.h"
#include "qsslprov.h"

namespace {

constexpr size_t kMaxInput = 65536;

// The TLS layer started with a server key file as the server's default credentials.
bool StartServerLayer() {
  const std::string dir = qssl_fuzz::MakeKeyFiles();
  if (dir.empty()) return false;
  static const std::string pse = dir + "/srv.p12";
  qovssl_init_params p{};
  p.size = sizeof p;
  p.default_creds = QSSL_DEFCRED_SERVER;
  p.crypto_lib = QOVCRYPTO_LIB;
  p.server_pse = pse.c_str();
  return QovSSLInit(0, &p, nullptr) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = StartServerLayer();
  if (!ready) std::abort();
  if (size > kMaxInput) return 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  // The pair's buffers take the whole input and the server's first flight without a reader.
  const int room = 4 * static_cast<int>(kMaxInput);
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = send(fds[1], data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(fds[1], SHUT_WR);
  QSSL_HDL h = QSSL_INVALID_HDL;
  if (QovSSLSessionInit(&h, ROLE_SERVER, AUTH_NO_CLIENT_CERT) == 0) {
    SI_SOCK sock{fds[0], 1, 1, 0};
    h->sock = &sock;
    h->sock_no = fds[0];
    if (QovISSLSetStartTimeout(h, 200) != 0) std::abort();
    const int rc = QovSSLSessionStart(h);
    if (rc == 0 && size == 0) std::abort();  // no handshake out of nothing
    QovSSLSessionDone(&h);
  }
  close(fds[0]);
  close(fds[1]);
  return 0;
}
