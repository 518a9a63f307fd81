// Helpers of the tests that reach into the TLS layer's session records and provider table.
#pragma once

#include <gtest/gtest.h>

#include "qsslint.h"

namespace qssl_test {

// A server session of ours on the accepted connection `fd`: no network handle of the interface
// behind it, only `sock`, which must outlive the session.
inline void ServerSessionOn(int fd, QSSL_AUTH_T auth, SI_SOCK* sock, QSSL_HDL* h) {
  *h = QSSL_INVALID_HDL;
  ASSERT_EQ(QovSSLSessionInit(h, ROLE_SERVER, auth), 0);
  *sock = SI_SOCK{fd, 2, 1, 0};
  (*h)->sock = sock;
  (*h)->sock_no = fd;
}

// A provider table for the tests of the session calls: the test's own functions in the slots that a
// session's start, reads and writes go through, every other slot empty.
inline QSSL_PROVIDER SessionProvider(int (*init)(QSSL_HDL), int (*done)(QSSL_HDL), int (*peer)(QSSL_HDL, int),
                                     int (*match)(QSSL_HDL), int (*start)(QSSL_HDL),
                                     int (*read)(QSSL_HDL, char*, int, int*),
                                     int (*write)(QSSL_HDL, const void*, int, int*)) {
  QSSL_PROVIDER p{};
  p.session_init = init;
  p.session_done = done;
  p.get_peer_info = peer;
  p.match_target_name = match;
  p.session_start_nb = start;
  p.read_nb = read;
  p.write_nb = write;
  return p;
}

}  // namespace qssl_test
