/*
 * Runs the QovISSLSi socket calls against a real local socket pair and checks their return codes,
 * byte counts and remaining time. Each test builds its own Pair: the calls under test work on
 * fds[0] through the session or its socket record, while the test plays the peer on fds[1] with
 * plain write, recv and close. Timeouts go in by pointer, so a test can also check what is left of
 * them afterwards.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qsslint.h"

namespace {

// A connected pair of stream sockets; the session side is made non-blocking like a started session.
struct Pair {
  // -1 means nothing to close. A test that closes the peer early must put -1 back, or the
  // destructor would close that number a second time.
  int fds[2] = {-1, -1};
  SI_SOCK sock{};
  QSSL_SESSION sess;
  Pair() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    sock.socketNo = fds[0];
    sock.family = 1;
    sock.type = 1;
    sess.sock = &sock;
    sess.sock_no = fds[0];
    EXPECT_EQ(QovISSLSiSetBlockMode(&sock, 0), QOV_O_K);
  }
  ~Pair() {
    if (fds[0] >= 0) close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
  }
};

TEST(QsslSock, CautiousReceiveLeavesTheLastByteInTheSocket) {
  Pair p;
  ASSERT_EQ(write(p.fds[1], "0123456789", 10), 10);
  char buf[10];
  int got = 0;
  int timeout = -1;
  ASSERT_EQ(QovISSLSiRecv(&p.sess, buf, 10, 10, &timeout, &got, 1), QOV_O_K);
  EXPECT_EQ(got, 10);
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  // The tenth byte comes again with the next read.
  ASSERT_EQ(QovISSLSiRecv(&p.sess, buf, 10, 1, &timeout, &got, 0), QOV_O_K);
  EXPECT_EQ(got, 1);
  EXPECT_EQ(buf[0], '9');
}

TEST(QsslSock, ReceiveResults) {
  Pair p;
  char buf[16];
  // Starts nonzero so that the 0 checked below must have been written by the call.
  int got = 5;
  int zero = 0;
  // nothing waiting and no time allowed: would block
  EXPECT_EQ(QovISSLSiRecv(&p.sess, buf, 16, 4, &zero, &got, 0), QSSLRC_EWOULDBLOCK);
  EXPECT_EQ(got, 0);
  int small = 50;
  EXPECT_EQ(QovISSLSiRecv(&p.sess, buf, 16, 4, &small, &got, 0), QSSLRC_EWOULDBLOCK);
  EXPECT_EQ(small, 0);
  EXPECT_EQ(QovISSLSiRecv(&p.sess, buf, 0, 4, &zero, &got, 0), QSSLERR_INTERNAL_BUG);
  // peer closed
  close(p.fds[1]);
  p.fds[1] = -1;
  int forever = -1;
  EXPECT_EQ(QovISSLSiRecv(&p.sess, buf, 16, 4, &forever, &got, 0), QSSLRC_CONN_CLOSED);
  EXPECT_EQ(QovISSLSiSockStatus(&p.sock, 0), QSSLRC_CONN_CLOSED);
}

TEST(QsslSock, SendWithoutTimeReportsWhatWasAccepted) {
  Pair p;
  int size = 4096;
  setsockopt(p.fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  // 4 MiB with no reader far exceeds the small send buffer, so only part can be accepted.
  std::vector<char> big(4 * 1024 * 1024, 'x');
  int timeout = 0;
  int sent = -1;
  EXPECT_EQ(QovISSLSiSend(&p.sess, big.data(), static_cast<int>(big.size()), &timeout, &sent), QSSLRC_EWOULDBLOCK);
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, static_cast<int>(big.size()));
  // The peer receives exactly the bytes reported as sent.
  std::vector<char> in(big.size());
  int total = 0;
  for (;;) {
    // The session end is still open, so no end of stream comes; without MSG_DONTWAIT the loop
    // would hang once drained.
    ssize_t n = recv(p.fds[1], in.data() + total, in.size() - total, MSG_DONTWAIT);
    if (n <= 0) break;
    total += static_cast<int>(n);
  }
  EXPECT_EQ(total, sent);
}

TEST(QsslSock, SendToClosedPeerIsConnClosedWithoutSignal) {
  Pair p;
  close(p.fds[1]);
  p.fds[1] = -1;
  int timeout = -1;
  int sent = 0;
  // An unsuppressed SIGPIPE would end the test process here.
  EXPECT_EQ(QovISSLSiSend(&p.sess, "abc", 3, &timeout, &sent), QSSLRC_CONN_CLOSED);
  EXPECT_EQ(sent, 0);
  // Zero length succeeds even though the peer is gone.
  EXPECT_EQ(QovISSLSiSend(&p.sess, "abc", 0, &timeout, &sent), QOV_O_K);
  QSSL_SESSION none;
  EXPECT_EQ(QovISSLSiSend(&none, "abc", 3, &timeout, &sent), QSSLERR_NEED_SI_SOCK);
}

TEST(QsslSock, SelectCountsDownAndZeroDoesNotWait) {
  Pair p;
  short ready = 7;
  int zero = 0;
  // A zero timeout gives SI_OK even with nothing ready, unlike the expired 30 below, so callers
  // must look at ready too.
  EXPECT_EQ(QovISSLSiSelect(&p.sock, 1, &ready, &zero), SI_OK);
  EXPECT_EQ(ready, 0);  // not marked ready
  int t = 30;
  EXPECT_EQ(QovISSLSiSelect(&p.sock, 1, &ready, &t), SI_ETIMEOUT);
  EXPECT_EQ(t, 0);
  ASSERT_EQ(write(p.fds[1], "a", 1), 1);
  t = 5000;
  EXPECT_EQ(QovISSLSiSelect(&p.sock, 1, &ready, &t), SI_OK);
  EXPECT_EQ(ready, 1);
  EXPECT_GT(t, 0);
  EXPECT_LE(t, 5000);
  EXPECT_EQ(QovISSLSiSelect(nullptr, 1, &ready, &t), SI_EINVAL);
  EXPECT_EQ(QovISSLSiSockStatus(&p.sock, 0), QOV_O_K);
}

}  // namespace
